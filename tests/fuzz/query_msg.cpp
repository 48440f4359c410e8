// Fuzz target: the bodies of the client queries and their replies (decision
// requests, placement and load replies, job transfers, the master's identity,
// the resource table, shared-resource requests and replies).
#include "comm/wire/query_msg.h"
#include "tests/fuzz/codec_round.h"

namespace {

using fuzz::plainBody;

const fuzz::BodyCase cases[] = {
    {"decisionReq", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_decisionReq); }},
    {"placeReply", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_placeReply); }},
    {"jobXfer", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_jobXfer); }},
    {"loadReply", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_loadReply); }},
    {"masterInfo", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_masterInfo); }},
    {"resItem", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_resItem); }},
    {"kxInfo", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_kxInfo); }},
    {"resourceInfoReq",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_resourceInfoReq); }},
    {"resourceInfoReply",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_resourceInfoReply); }},
    {"placeEntry", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_placeEntry); }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::runFamily(cases, data, size);
}
