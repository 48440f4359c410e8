// Name tables cut to a requester's protocol version, and reply size bounds
// (see info_tables.h).
#include "daemon/master/info_tables.h"

#include <algorithm>

#include "comm/net/sockaddr.h"
#include "comm/wire/codec.h"
#include "comm/wire/topo_codec.h"
#include "daemon/model/resource_table.h"

shortKxInfo oldShortInfo;

namespace {

struct Limits {
    int types;
    int models;
    int resources;  // -1: all
};

Limits limitsOf(int version) {
    if (version <= 3)
        return {25, 30, 32};
    if (version <= 5)
        return {25, 30, -1};
    return {128, 128, -1};
}

}  // namespace

shortKxInfo* getCShortInfo(int version) {
    if (version >= 18)
        return &shortInfo;
    const Limits lim = limitsOf(version);
    shortKxInfo& old = oldShortInfo;
    old = shortKxInfo{};
    old.nRes = lim.resources < 0 ? shortInfo.nRes : std::min(shortInfo.nRes, lim.resources);
    old.resName = shortInfo.resName;
    old.stringResBitMaps = shortInfo.stringResBitMaps;
    old.numericResBitMaps = shortInfo.numericResBitMaps;
    old.nTypes = std::clamp(shortInfo.nTypes, 0, lim.types);
    std::copy_n(shortInfo.hostTypes, old.nTypes, old.hostTypes);
    old.nModels = std::clamp(shortInfo.nModels, 0, lim.models);
    std::copy_n(shortInfo.hostModels, old.nModels, old.hostModels);
    std::copy_n(shortInfo.cpuFactor, old.nModels, old.cpuFactor);
    return &old;
}

int xdrsize_shortKxInfo(const shortKxInfo* table) {
    if (table == nullptr)
        return 0;
    return 13384 + 48 * table->nRes + 40 * table->nTypes + 44 * table->nModels;
}

int xdrsize_shortHInfo(const shortHInfo* host, int nIndex) {
    if (host == nullptr)
        return 0;
    char text[KX_ADDRLEN + 1] = "";
    int addrSize = host->addr.ss_family != 0 && sockaddr_ntop_address(&host->addr, text, sizeof text, 0) != nullptr
                       ? getXdrStrlen(text)
                       : 1;
    return 184 + addrSize + getXdrStrlen(host->hostName) + 12 + getXdrStrlen(host->windows) + 4 * nIndex + 24 +
           4 * std::max(host->numResWords, 0) + 4;
}

int xdrsize_shortHInfoEx(const shortHInfo* host, int nIndex) {
    if (host == nullptr)
        return 0;
    int size = xdrsize_shortHInfo(host, nIndex);
    if (host->tree != nullptr)
        size += 4 + xtree_xdrsize(host->tree);
    return size;
}

int xdrsize_hostInfoReply(const hostInfoReply* reply) {
    if (reply == nullptr)
        return 0;
    int size = 24 + xdrsize_shortKxInfo(reply->shortKxInfo);
    for (int i = 0; i < reply->nHost && reply->hostMatrix != nullptr; i++) {
        const shortHInfo& h = reply->hostMatrix[i];
        size += xdrsize_shortHInfoEx(&h, reply->nIndex) + 4 + 4 * std::max(h.numResWords, 0) + 4 + 20;
    }
    return size;
}
