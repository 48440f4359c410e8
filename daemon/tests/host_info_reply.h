// Shared by the tests of the host-information answers: a reply's body decoded
// into plain records (names, figures, flags, tables) that outlive the codec's
// own buffers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/hinfo_msg.h"
#include "daemon/tests/raw_request.h"

namespace daemontest {

struct HostRecord {
    std::string name;
    int type = 0, model = 0, maxCpus = 0, maxMem = 0, maxSwap = 0, maxTmp = 0, nDisks = 0;
    int flags = 0, word1 = 0, numResWords = 0, statusWord = 0, procs = 0, cores = 0, threads = 0;
    std::string windows;
    bool hasAddr = false;
    bool hasTree = false;
};

struct HostReply {
    int nIndex = 0;
    int nTypes = 0;
    int nModels = 0;
    std::vector<HostRecord> hosts;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const HostRecord& h : hosts)
            out.push_back(h.name);
        return out;
    }
};

// The body of a DOKE_OK host-information reply, decoded as a client of the
// header's version does; none when it does not decode.
inline std::optional<HostReply> decodeHostReply(const std::string& body, NUVHeader hdr) {
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    shortKxInfo table = {};
    hostInfoReply reply = {};
    reply.shortKxInfo = &table;
    bool ok = xdr_hostInfoReply(&xdrs, &reply, &hdr);
    xdr_destroy(&xdrs);
    if (!ok)
        return std::nullopt;
    HostReply out;
    out.nIndex = reply.nIndex;
    out.nTypes = table.nTypes;
    out.nModels = table.nModels;
    for (int i = 0; i < reply.nHost; i++) {
        const shortHInfo& h = reply.hostMatrix[i];
        HostRecord r;
        r.name = h.hostName;
        r.type = h.hostType;
        r.model = h.hostModel;
        r.maxCpus = h.maxCpus;
        r.maxMem = h.maxMem;
        r.maxSwap = h.maxSwap;
        r.maxTmp = h.maxTmp;
        r.nDisks = h.nDisks;
        r.flags = h.hostFlags;
        r.word1 = h.hostWord1;
        r.numResWords = h.numResWords;
        r.statusWord = h.statusWord;
        r.procs = h.procs;
        r.cores = h.pct2;
        r.threads = h.pct3;
        r.windows = h.windows != nullptr ? h.windows : "";
        r.hasAddr = h.addr.ss_family != 0;
        r.hasTree = h.tree != nullptr && h.tree->children.count > 0;
        out.hosts.push_back(r);
    }
    return out;
}

inline std::optional<HostReply> decodeHostReply(const std::optional<RawReply>& r) {
    if (!r.has_value() || r->hdr.opCode != DOKE_OK)
        return std::nullopt;
    return decodeHostReply(r->body, r->hdr);
}

}  // namespace daemontest
