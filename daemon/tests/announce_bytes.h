// Master announcements as they travel, built by the tests with the message
// codecs (header, masterReg, the slave-configuration block and the stamp),
// and handed to the announcement handler the way the dispatch hands it a
// datagram.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/announce_msg.h"
#include "comm/wire/header.h"
#include "daemon/master/election.h"
#include "daemon/tests/raw_request.h"

namespace daemontest {

// What an announcement says.
struct AnnSpec {
    std::string cluster = "local";
    std::string master;             // the master-name field: the sender, or the asker of a question
    int flags = 0;
    unsigned seqNo = 1;
    int checkSum = 0;
    int port = 36201;               // the master's TCP port (host order)
    std::vector<int> mask;
    std::optional<masterAnnSDOKConf> block;  // sent when flags has ANN_SLAVE_CONF
    // With a block of flag SDOK_CONF_FOLLOWS: a minimal configuration (no
    // resources beyond the built-in ones, no indices) follows the block.
    bool minConf = false;
    std::string stamp = "1700000000.5";
    int version = NUV_XDR_VERSION;  // the header's version; the body follows it
    // The header's code: an announcement's, or DOKE_OK for the master's answer
    // to the question over a connection.
    int opCode = DOK_MASTER_ANN;
};

namespace detail {
struct AnnBody {
    masterReg reg;
    masterAnnSDOKConf block;
    bool withBlock;
    bool withMinConf;
};
inline bool_t xdrAnnBody(XDR* xdrs, AnnBody* b, NUVHeader* hdr) {
    if (!xdr_masterReg(xdrs, &b->reg, hdr))
        return FALSE;
    if (b->withBlock && !xdr_masterAnnSDOKConf(xdrs, &b->block, hdr))
        return FALSE;
    if (b->withMinConf) {
        minSDokConfData conf;
        memset(&conf, 0, sizeof conf);
        conf.nRes = NBUILTINDEX;
        char empty[] = "";
        conf.clusterText = empty;
        conf.windowText = empty;
        if (!xdr_minSDokConfData(xdrs, &conf, hdr))
            return FALSE;
    }
    return xdr_masterRegExt(xdrs, &b->reg, hdr);
}
}  // namespace detail

// The bytes of the announcement: the header (its version patched to the
// spec's), the body, the block and the stamp as a sender of that version
// writes them.
inline std::string announcementBytes(const AnnSpec& a) {
    detail::AnnBody body;
    memset(&body, 0, sizeof body);
    snprintf(body.reg.clusterName, sizeof body.reg.clusterName, "%s", a.cluster.c_str());
    snprintf(body.reg.masterName, sizeof body.reg.masterName, "%s", a.master.c_str());
    body.reg.flags = a.flags;
    body.reg.seqNo = a.seqNo;
    body.reg.checkSum = a.checkSum;
    body.reg.portno = htons((uint16_t)a.port);
    std::vector<int> mask = a.mask;
    body.reg.numMaskWords = (int)mask.size();
    body.reg.maskWords = mask.empty() ? nullptr : mask.data();
    std::string stamp = a.stamp;
    body.reg.lastConfUpdate = stamp.data();
    body.withBlock = (a.flags & ANN_SLAVE_CONF) && a.block.has_value();
    if (body.withBlock)
        body.block = *a.block;
    body.withMinConf = body.withBlock && a.minConf;
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)a.opCode;
    hdr.version = (uint8_t)a.version;
    std::vector<char> buf(8192);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    // The body codecs follow the version the header carries.
    bool ok = xdr_encodeMsg_NUV(&xdrs, &body, &hdr, (xdrproc_t)detail::xdrAnnBody, 0, nullptr);
    u_int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    EXPECT_TRUE(ok) << "the announcement does not encode";
    std::string bytes(buf.data(), len);
    bytes[4] = (char)a.version;
    return bytes;
}

// Hands the bytes to masterRegister as the dispatch does: the stream after
// the decoded header.
inline void deliverAnnouncement(std::string bytes, struct sockaddr_storage from) {
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    ASSERT_TRUE(xdr_NUVHeader(&xdrs, &hdr));
    masterRegister(&xdrs, &from, &hdr);
    xdr_destroy(&xdrs);
}

// Hands the announcement to the confirmed path as the named sender's answer
// over a connection: the header carries DOKE_OK.
inline void deliverConfirmed(AnnSpec spec, const char* sender) {
    spec.opCode = DOKE_OK;
    const std::string bytes = announcementBytes(spec);
    dok::takeConfirmedAnnouncement(bytes.data(), (int)bytes.size(), sender);
}

}  // namespace daemontest
