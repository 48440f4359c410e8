// A load reply as the tests read it: decoded into plain values, with the
// host names in reply order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"

namespace daemontest {

// A load reply as decoded.
struct LoadHost {
    std::string name;
    std::vector<int> status;
    std::vector<float> values;
};
struct Load {
    std::vector<std::string> indices;
    std::vector<LoadHost> hosts;
    int flags = 0;
    unsigned int count = 0;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const LoadHost& h : hosts)
            out.push_back(h.name);
        return out;
    }
    const LoadHost* host(const std::string& name) const {
        for (const LoadHost& h : hosts)
            if (h.name == name)
                return &h;
        return nullptr;
    }
};

// Decodes a reply body with the reply's header; none when it fails.
inline std::optional<Load> decodeLoad(const std::string& body, NUVHeader hdr) {
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    loadReply reply = {};
    bool ok = xdr_loadReply(&xdrs, &reply, &hdr);
    const bool whole = ok && xdr_getpos(&xdrs) == copy.size();
    xdr_destroy(&xdrs);
    if (!ok)
        return std::nullopt;
    EXPECT_TRUE(whole) << "bytes left after the reply";
    Load out;
    for (int j = 0; j < reply.nIndex; j++)
        out.indices.emplace_back(reply.indexNames[j]);
    for (int i = 0; i < reply.nHost; i++) {
        const loadEntry& e = reply.loadEntries[i];
        LoadHost h;
        h.name = e.hostName;
        h.status.assign(e.status, e.status + reply.nIndex / 32 + 2);
        h.values.assign(e.li, e.li + reply.nIndex);
        out.hosts.push_back(h);
    }
    out.flags = reply.flags;
    out.count = reply.updHostInfoCnt;
    xdr_qalfree((xdrproc_t)xdr_loadReply, &reply, &hdr);
    return out;
}

}  // namespace daemontest
