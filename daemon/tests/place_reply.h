// A placement reply or job-transfer notice as the tests read it: its
// entries decoded into host names and task counts, in their order.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"

namespace daemontest {

using Placed = std::vector<std::pair<std::string, int>>;

// Decodes a placeReply body; none when it fails or leaves bytes over.
inline std::optional<Placed> decodePlace(const std::string& body, NUVHeader hdr) {
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    placeReply reply = {};
    const bool ok = xdr_placeReply(&xdrs, &reply, &hdr) && xdr_getpos(&xdrs) == copy.size();
    xdr_destroy(&xdrs);
    if (!ok)
        return std::nullopt;
    Placed out;
    for (int i = 0; i < reply.numHosts; i++)
        out.emplace_back(reply.placeEntries[i].hostName, reply.placeEntries[i].taskCount);
    return out;
}

// A job-transfer notice: its requirement and entries.
struct Notice {
    std::string resReq;
    Placed hosts;
};
inline std::optional<Notice> decodeNotice(const std::string& body, NUVHeader hdr) {
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    jobXfer xfer = {};
    const bool ok = xdr_jobXfer(&xdrs, &xfer, &hdr) && xdr_getpos(&xdrs) == copy.size();
    xdr_destroy(&xdrs);
    if (!ok)
        return std::nullopt;
    Notice out;
    out.resReq = xfer.resReq;
    for (int i = 0; i < xfer.numHosts; i++)
        out.hosts.emplace_back(xfer.placeEntries[i].hostName, xfer.placeEntries[i].taskCount);
    return out;
}

}  // namespace daemontest
