// Fuzz target: the bodies of the administrative requests and their replies
// (locks, configuration files and updates, administrators, hosts added and
// removed, passwords, activation, environment, announcements, live changes).
#include "comm/wire/admin_msg.h"
#include "tests/fuzz/codec_round.h"

namespace {

using fuzz::plainBody;

// The table lets bodies of different types share one signature: each lambda captures nothing,
// takes the packet bytes by value, moves them on and differs from its neighbours only in the xdr
// routine it passes. That routine is all that tells plainBody which body it handles, so the name
// beside it must be kept in step by hand.
const fuzz::BodyCase cases[] = {
    {"dokLock", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_dokLock); }},
    {"qalConfFile", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_qalConfFile); }},
    {"qalUpdConf", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_qalUpdConf); }},
    {"qalUpdAdmins", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_qalUpdAdmins); }},
    {"qalAddHost", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_qalAddHost); }},
    {"qalRemoveHost",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_qalRemoveHost); }},
    {"userPasswd", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_userPasswd); }},
    {"userPasswdWithAuth",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_userPasswdWithAuth); }},
    {"nuvActivate", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_nuvActivate); }},
    {"nuvEdokEnv", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_nuvEdokEnv); }},
    {"dokHostAnnReq",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_dokHostAnnReq); }},
    {"liveHostReplay",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_liveHostReplay); }},
    {"qalLiveConf", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_qalLiveConf); }},
};

}  // namespace

// libFuzzer finds this function by its unmangled name, hence the C linkage, and calls it
// repeatedly in one process, so nothing may be kept from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The family's result goes back to libFuzzer, which expects 0 for an ordinary input.
    return fuzz::runFamily(cases, data, size);
}
