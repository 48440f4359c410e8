// A join as a joining daemon sends it, for the tests and the load driver
// that play joining hosts: the body with its proof of the sender's address
// (empty on a first join, the master's token on the next), the same body
// with another proof, and the token of a master's answer that asks for the
// proof (DOKE_PROVE_ADDRESS).
#pragma once

#include <rpc/xdr.h>

#include <string>
#include <utility>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/header.h"
#include "comm/wire/xdr_util.h"

namespace dok::test {

using JoinPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs a joining daemon sends after its own: HOSTNAME and server 1.
inline JoinPairs joiningPairs(const std::string& name, JoinPairs own = {}) {
    own.push_back({"HOSTNAME", name});
    own.push_back({"server", "1"});
    return own;
}

// The encoded body of a join of the name with the pairs and the proof: ""
// on a first join, the master's token on the one after it; null leaves the
// field out, as a daemon that never learnt of it does. Empty when it does
// not encode.
inline std::string joinBody(const std::string& name, const JoinPairs& pairs, const char* proof = "") {
    std::string n = name;
    JoinPairs keep = pairs;
    std::vector<char*> keys, values;
    for (auto& [k, v] : keep) {
        keys.push_back(k.data());
        values.push_back(v.data());
    }
    std::string p = proof != nullptr ? proof : "";
    qalAddHost body{n.data(), (int)keep.size(), keys.data(), values.data(), proof != nullptr ? p.data() : nullptr};
    std::vector<char> buf(64 * 1024);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    const bool ok = xdr_qalAddHost(&xdrs, &body, &hdr);
    std::string out = ok ? std::string(buf.data(), xdr_getpos(&xdrs)) : std::string();
    xdr_destroy(&xdrs);
    return out;
}
inline std::string joinBody(const std::string& name, const char* proof = "") {
    return joinBody(name, joiningPairs(name), proof);
}

// The join's body carrying the proof instead of its own; the body as it is
// when it does not decode as a join.
inline std::string withProof(const std::string& body, const std::string& proof) {
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    qalAddHost join{};
    std::string out = body;
    if (xdr_qalAddHost(&xdrs, &join, &hdr) && join.hostName != nullptr) {
        JoinPairs pairs;
        for (int i = 0; i < join.numPairs; i++)
            pairs.push_back({join.keys[i] != nullptr ? join.keys[i] : "", join.values[i] != nullptr ? join.values[i] : ""});
        out = joinBody(join.hostName, pairs, proof.c_str());
    }
    xdr_destroy(&xdrs);
    xdr_qalfree((xdrproc_t)xdr_qalAddHost, &join, &hdr);
    return out;
}

// The token of an answer (its code and body) that asks for the proof of the
// sender's address; empty for any other answer.
inline std::string proofAsked(int code, const std::string& body) {
    if (code != DOKE_PROVE_ADDRESS)
        return "";
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    qalJoinProof proof{};
    std::string token;
    if (xdr_qalJoinProof(&xdrs, &proof, &hdr) && proof.token != nullptr)
        token = proof.token;
    xdr_destroy(&xdrs);
    xdr_qalfree((xdrproc_t)xdr_qalJoinProof, &proof, &hdr);
    return token;
}

}  // namespace dok::test
