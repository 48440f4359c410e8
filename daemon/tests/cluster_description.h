// A remote cluster's description (request 200) as a test writes it, and the
// bytes of the request carrying it, as a remote master sends them on its
// channel.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/cinfo_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "daemon/tests/raw_request.h"

namespace daemontest {

// A remote cluster's description as a test writes it (cluster c2's master
// unless changed).
struct Description {
    std::string cluster = "c2";
    std::string master = "named-in-description";
    std::string manager = "alice";
    int status = 7;  // the sender's cluster number
    std::vector<std::string> types = {"SOLARIS", "LINUX64"};
    // Positions in types whose bit is set: 0 and 1 give the single word 3, so both names are
    // marked.
    std::vector<int> typeBits = {0, 1};
    std::vector<std::string> models = {"mx", "m1"};
    std::vector<int> modelBits = {1};
    std::vector<std::string> resources = {"nosuch", "bigmem", "b3", "vnode"};
    // Positions in resources, counted from 0: bits 0, 1 and 3 give the word 1 + 2 + 8 = 11, which
    // leaves "b3" at position 2 unmarked.
    std::vector<int> resBits = {0, 1, 3};
    std::vector<std::string> indices = {"r15s", "r1m", "their_idx"};
    std::vector<std::pair<std::string, int>> admins = {{"alice", 1001}, {"bob", 1002}};
    std::string auth;
    int version = NUV_XDR_VERSION;
    int reserved = 0;
};

// Bit numbers as the words of a bit array of count bits.
inline std::vector<int> descriptionBitWords(const std::vector<int>& bits, size_t count) {
    // One word more than count / 32, so 4 names take one word and 32 take two; an empty list still
    // gets a zero word. Every bit number must be non-negative and below 32 times the number of
    // words, as the loop does not check it.
    std::vector<int> words(count / 32 + 1, 0);
    for (int b : bits)
        words[(size_t)b / 32] |= 1 << (b % 32);
    return words;
}

// The body of request 200 carrying the description.
inline std::string descriptionBody(const Description& d) {
    cInfo info;
    // Whatever is not set below goes to the encoder as zero or null.
    memset(&info, 0, sizeof info);
    snprintf(info.clusterName, sizeof info.clusterName, "%s", d.cluster.c_str());
    snprintf(info.masterName, sizeof info.masterName, "%s", d.master.c_str());
    snprintf(info.clusterLabel, sizeof info.clusterLabel, "%s", d.manager.c_str());
    snprintf(info.clusterLabel3, sizeof info.clusterLabel3, "%s", d.auth.c_str());
    // Fixed, whatever admins holds; it equals the id of "alice" in the default list.
    info.adminUid = 1001;
    info.status = d.status;
    info.numServers = 4;
    info.numClients = 2;
    info.clusterWord2 = 0x5;
    info.typeClass = 0x3;
    info.modelClass = 0x2;
    std::vector<char*> resNames, indexNames, adminNames;
    // The structure wants writable char pointers and d is const, so the names are copied. The
    // copies must outlive the encoding, and their vector must not grow once pointers into it are
    // taken.
    std::vector<std::string> store(d.resources);
    for (std::string& r : store)
        resNames.push_back(r.data());
    std::vector<std::string> types(d.types), models(d.models), indices(d.indices);
    for (size_t i = 0; i < types.size(); i++)
        info.shortKxInfo.hostTypes[i] = types[i].data();
    for (size_t i = 0; i < models.size(); i++)
        info.shortKxInfo.hostModels[i] = models[i].data();
    info.shortKxInfo.nRes = (int)resNames.size();
    info.shortKxInfo.resName = resNames.data();
    info.shortKxInfo.nTypes = (int)types.size();
    info.shortKxInfo.nModels = (int)models.size();
    for (std::string& i : indices)
        indexNames.push_back(i.data());
    info.numIndexNames = (int)indexNames.size();
    info.indexNames = indexNames.data();
    std::vector<std::string> admins;
    std::vector<int> ids;
    // Names and ids stay parallel by position. The pointers are taken in a second loop, since a
    // push_back could move the strings.
    for (const auto& [name, id] : d.admins) {
        admins.push_back(name);
        ids.push_back(id);
    }
    for (std::string& a : admins)
        adminNames.push_back(a.data());
    info.nAdmins = (int)admins.size();
    info.admins = adminNames.data();
    info.adminIds = ids.data();
    std::vector<int> resWords = descriptionBitWords(d.resBits, d.resources.size());
    std::vector<int> typeWords = descriptionBitWords(d.typeBits, d.types.size());
    std::vector<int> modelWords = descriptionBitWords(d.modelBits, d.models.size());
    // These counts are of names, not of bitmap words: four resources travel with nRes 4 and one
    // word.
    info.nRes = (int)d.resources.size();
    info.resBitMap = resWords.data();
    info.nTypes = (int)d.types.size();
    info.typeBitMap = typeWords.data();
    info.nModels = (int)d.models.size();
    info.modelBitMap = modelWords.data();
    std::vector<char> buf(65536);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    // The codec gets no header here, so d.version does not shape the body. EXPECT is used because
    // ASSERT cannot return from a function with a value.
    EXPECT_TRUE(xdr_cInfo(&xdrs, &info, nullptr));
    // The position is the encoded length, and must be read before the stream is destroyed.
    std::string body(buf.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return body;
}

// The bytes of request 200 carrying the description.
inline std::string descriptionMessage(const Description& d) {
    RawHeader h;
    h.opCode = DOK_CLUST_INFO;
    h.refCode = 0;
    // Version and reserved change the header alone.
    h.version = d.version;
    h.reserved = d.reserved;
    return rawRequest(h, descriptionBody(d));
}

}  // namespace daemontest
