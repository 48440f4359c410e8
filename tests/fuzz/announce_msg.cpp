// Fuzz target: the messages of master election and host registration (the
// whole announcement datagram body, its parts, a host's static information,
// the registration between the masters of clusters).
#include "comm/wire/announce_msg.h"
#include "tests/fuzz/codec_round.h"

namespace {

using fuzz::plainBody;

// An announcement body as a receiver reads it: the announcement, the block
// and the minimal configuration when the flags announce them, then the tail.
struct Announcement {
    masterReg reg;
    masterAnnSDOKConf block;
    minSDokConfData conf;
};

bool_t codeAnnouncement(XDR* x, Announcement* a, NUVHeader* h) {
    if (!xdr_masterReg(x, &a->reg, h))
        return FALSE;
    if ((a->reg.flags & MASTER_REG_ANN_CONF) != 0 && h->version >= 17) {
        if (!xdr_masterAnnSDOKConf(x, &a->block, h))
            return FALSE;
        if ((a->block.flags & SDOK_CONF_FOLLOWS) != 0 && !xdr_minSDokConfData(x, &a->conf, h))
            return FALSE;
    }
    return xdr_masterRegExt(x, &a->reg, h);
}

void releaseAnnouncement(Announcement* a, NUVHeader* h) {
    xdr_qalfree(reinterpret_cast<xdrproc_t>(xdr_masterReg), &a->reg, h);
    xdr_qalfree(reinterpret_cast<xdrproc_t>(xdr_masterRegExt), &a->reg, h);
    xdr_qalfree(reinterpret_cast<xdrproc_t>(xdr_minSDokConfData), &a->conf, h);
}

const fuzz::BodyCase cases[] = {
    {"announcement",
     [](std::vector<char> p, NUVHeader* h) {
         fuzz::codecRound<Announcement>(std::move(p), h, codeAnnouncement, [](Announcement*) {},
                                        releaseAnnouncement, true);
     }},
    {"masterReg", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_masterReg); }},
    {"masterAnnSDOKConf",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_masterAnnSDOKConf); }},
    {"minSDokConfData",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_minSDokConfData); }},
    {"statInfo", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_statInfo); }},
    {"clusterReg", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_clusterReg); }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::runFamily(cases, data, size);
}
