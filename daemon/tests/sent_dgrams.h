// Shared by the tests that watch what the daemon sends from its UDP socket:
// every datagram recorded with its destination and port instead of leaving
// (or only the master announcements, for tests that read the replies), the
// host a destination is, and an announcement decoded back with the message
// codecs (a minimal configuration in it read past).
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <rpc/xdr.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "comm/wire/announce_msg.h"
#include "comm/wire/header.h"
#include "daemon/runtime/reply.h"
#include "daemon/model/host_node.h"

namespace daemontest {

// One datagram the daemon sent.
struct SentDgram {
    std::string to;  // destination address text
    int port = 0;    // destination port, host order
    std::string bytes;
};

inline std::vector<SentDgram>& sentDgrams() {
    static std::vector<SentDgram> kept;
    return kept;
}

// Records the datagram in place of the daemon's socket.
inline int recordDgram(const char* buf, int len, struct sockaddr_storage* to) {
    SentDgram d;
    char text[INET6_ADDRSTRLEN] = "";
    if (to->ss_family == AF_INET) {
        auto* in = reinterpret_cast<const struct sockaddr_in*>(to);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        d.port = ntohs(in->sin_port);
    }
    d.to = text;
    d.bytes.assign(buf, (size_t)len);
    sentDgrams().push_back(d);
    return 0;
}

// The name of the host among hosts whose first address is addr (as a
// destination's text), or addr itself when none has it.
inline std::string hostAt(const std::string& addr, const std::vector<hostNode*>& hosts) {
    for (const hostNode* h : hosts) {
        if (h == nullptr || h->numAddrs < 1)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&h->addrs[0])->sin_addr, text, sizeof text);
        if (addr == text)
            return h->name;
    }
    return addr;
}

// The header the bytes begin with; an opCode of -1 when they hold none.
inline NUVHeader headerOf(const std::string& bytes) {
    std::string copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    if (!xdr_NUVHeader(&xdrs, &hdr))
        hdr.opCode = -1;
    xdr_destroy(&xdrs);
    return hdr;
}

// Whether the bytes begin with the header of a master announcement.
inline bool isAnnouncementDgram(const char* buf, int len) {
    return headerOf(std::string(buf, (size_t)len)).opCode == DOK_MASTER_ANN;
}

// Records a master announcement in place of the daemon's socket; every other
// datagram (a reply) leaves on the socket as usual, for tests that read the
// replies from senders of their own.
inline int recordAnnouncements(const char* buf, int len, struct sockaddr_storage* to) {
    if (isAnnouncementDgram(buf, len))
        return recordDgram(buf, len, to);
    return dok::sendOnDaemonSocket(buf, len, to);
}

// An announcement decoded back with the codecs of comm/wire.
struct Announcement {
    NUVHeader hdr;
    masterReg reg;
    std::vector<int> mask;
    bool hasBlock = false;
    masterAnnSDOKConf block = {};
    std::string stamp;
    bool complete = false;  // every byte decoded, none left over
    int minConfBytes = 0;   // with a minimal configuration: where it ended
};

inline std::optional<Announcement> decodeAnnouncement(const std::string& bytes) {
    Announcement a;
    memset(&a.reg, 0, sizeof a.reg);
    std::string copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    bool ok = xdr_NUVHeader(&xdrs, &a.hdr) && xdr_masterReg(&xdrs, &a.reg, &a.hdr);
    if (ok && (a.reg.flags & MASTER_REG_ANN_CONF)) {
        a.hasBlock = true;
        ok = xdr_masterAnnSDOKConf(&xdrs, &a.block, &a.hdr);
        if (ok && (a.block.flags & SDOK_CONF_FOLLOWS)) {
            minSDokConfData conf;
            memset(&conf, 0, sizeof conf);
            ok = xdr_minSDokConfData(&xdrs, &conf, &a.hdr);
            a.minConfBytes = ok ? (int)xdr_getpos(&xdrs) : 0;
            XDR freeConf;
            freeConf.x_op = XDR_FREE;
            xdr_minSDokConfData(&freeConf, &conf, &a.hdr);
        }
    }
    ok = ok && xdr_masterRegExt(&xdrs, &a.reg, &a.hdr);
    a.complete = ok && xdr_getpos(&xdrs) == copy.size() && a.hdr.length + 16 == copy.size();
    xdr_destroy(&xdrs);
    if (a.reg.maskWords != nullptr)
        a.mask.assign(a.reg.maskWords, a.reg.maskWords + a.reg.numMaskWords);
    if (a.reg.lastConfUpdate != nullptr)
        a.stamp = a.reg.lastConfUpdate;
    XDR release;
    release.x_op = XDR_FREE;
    xdr_masterReg(&release, &a.reg, &a.hdr);
    xdr_masterRegExt(&release, &a.reg, &a.hdr);
    if (!ok)
        return std::nullopt;
    return a;
}

}  // namespace daemontest
