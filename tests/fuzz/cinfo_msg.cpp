// Fuzz target: the bodies that describe clusters (cluster-information request
// and reply, one cluster's short and full description, cluster-name lists).
#include <cstring>

#include "comm/wire/cinfo_msg.h"
#include "tests/fuzz/codec_round.h"

namespace {

using fuzz::plainBody;

// The table record a reply decodes its names into.
shortKxInfo table;

const fuzz::BodyCase cases[] = {
    {"clusterInfoReq",
     [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_clusterInfoReq); }},
    {"clusterInfoReply",
     [](std::vector<char> p, NUVHeader* h) {
         fuzz::codecRound<clusterInfoReply>(
             std::move(p), h, xdr_clusterInfoReply,
             [](clusterInfoReply* r) {
                 memset(&table, 0, sizeof table);
                 r->shortKxInfo = &table;
             },
             [](clusterInfoReply*, NUVHeader*) {}, true);
     }},
    {"shortCInfo", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_shortCInfo); }},
    {"cInfo", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_cInfo); }},
    {"clusterList", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_clusterList); }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::runFamily(cases, data, size);
}
