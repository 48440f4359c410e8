// A decision request (placement, load or host query) as a test builds it:
// its fields, the record a handler holds after decoding, and its body on
// the wire.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/codec.h"
#include "comm/wire/query_msg.h"

namespace daemontest {

// A decision request whose names and texts live as long as it does.
struct Request {
    int kind = 0;  // decisionKind: 1 when the names restrict the candidates
    int options = 0;
    int numHosts = 1;
    std::string resReq = " ";
    std::vector<std::string> names = {"hosta"};

    // The record as a handler holds it after decoding; valid while this
    // object lives unchanged.
    decisionReq& get() {
        req_ = decisionReq{};
        req_.decisionKind = kind;
        req_.options = options;
        snprintf(req_.reqName, sizeof req_.reqName, "%s", " ");
        req_.numHosts = numHosts;
        snprintf(req_.resReq, sizeof req_.resReq, "%s", resReq.c_str());
        ptrs_.clear();
        for (std::string& n : names)
            ptrs_.push_back(n.data());
        req_.numNames = (int)names.size();
        req_.hostNames = ptrs_.empty() ? nullptr : ptrs_.data();
        return req_;
    }
    // The request's body on the wire.
    std::string encode() {
        std::vector<char> buf(65536);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        bool ok = xdr_decisionReq(&xdrs, &get(), nullptr);
        size_t len = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        EXPECT_TRUE(ok);
        return std::string(buf.data(), len);
    }

private:
    decisionReq req_ = {};
    std::vector<char*> ptrs_;
};

}  // namespace daemontest
