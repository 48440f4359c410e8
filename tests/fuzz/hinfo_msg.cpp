// Fuzz target: the host information reply (name table, per-host records with
// their topology trees, the per-host fields of later versions), and one host
// record decoded into room of its own.
#include <cstring>

#include "comm/wire/hinfo_msg.h"
#include "comm/wire/topo_codec.h"
#include "tests/fuzz/codec_round.h"

namespace {

// The table record a reply decodes its names into.
shortKxInfo table;

// A host record with the room a decoder needs.
constexpr int MAX_INDICES = 64;
constexpr int MAP_WORDS = 8;
struct HostRoom {
    shortHInfo h;
    int nIndex;
    char windows[KX_RESREQLEN + 1];
    float thresholds[MAX_INDICES];
    int map[MAP_WORDS];
    int map2[MAP_WORDS];
    xtree tree;
};
int hostIndices = 0;

void prepareHost(HostRoom* r) {
    r->nIndex = hostIndices;
    r->h.windows = r->windows;
    r->h.thresholds = r->thresholds;
    r->h.numResWords = MAP_WORDS;
    r->h.resBitMap = r->map;
    r->h.resBitMap2 = r->map2;
    xtree_init(&r->tree);
    r->h.tree = &r->tree;
}

bool_t codeHost(XDR* x, HostRoom* r, NUVHeader* h) {
    return xdr_shortHInfoEx(x, &r->h, h, &r->nIndex);
}

const fuzz::BodyCase cases[] = {
    {"hostInfoReply",
     [](std::vector<char> p, NUVHeader* h) {
         fuzz::codecRound<hostInfoReply>(
             std::move(p), h, xdr_hostInfoReply,
             [](hostInfoReply* r) {
                 memset(&table, 0, sizeof table);
                 r->shortKxInfo = &table;
             },
             [](hostInfoReply*, NUVHeader*) {}, true);
     }},
    {"shortKxInfo",
     [](std::vector<char> p, NUVHeader* h) { fuzz::plainBody(std::move(p), h, xdr_shortKxInfo); }},
    {"shortHInfoEx",
     [](std::vector<char> p, NUVHeader* h) {
         // The index count is the receiver's: the first payload byte.
         hostIndices = p.empty() ? 0 : (unsigned char)p[0] % MAX_INDICES;
         if (!p.empty())
             p.erase(p.begin());
         fuzz::codecRound<HostRoom>(std::move(p), h, codeHost, prepareHost,
                                    [](HostRoom* r, NUVHeader*) { xtree_fini(&r->tree); }, true);
     }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::runFamily(cases, data, size);
}
