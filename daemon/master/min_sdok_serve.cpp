// The master writes the minimal configuration on a host's TCP channel (see
// min_sdok_serve.h).
#include "daemon/master/min_sdok_serve.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/seams.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/socket.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/master/channel_maps.h"
#include "daemon/master/min_sdok_conf.h"

namespace {

const char kFname[] = "sendMinSDokConfTCP";
// The least buffer the record is encoded into.
constexpr int kMinBuffer = 8192;

// Packs the record for the host and writes it on the channel. 0, or -1
// (logged).
int packAndWrite(hostNode* host, int chfd) {
    minSDokConfData data;
    if (packMinSDokConfData(&data, host) < 0) {
        kx_syslog(LOG_ERR, "error when pack MinSDokConfData");
        return -1;
    }
    int size = estimateMinSDokConfSize(&data);
    if (size < kMinBuffer)
        size = kMinBuffer;
    std::vector<char> buf;
    try {
        buf.resize((size_t)size);
    } catch (const std::bad_alloc&) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "malloc");
        return -1;
    }
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOKE_OK;
    hdr.refCode = 0;
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    if (!xdr_encodeMsg_NUV(&xdrs, &data, &hdr, (xdrproc_t)xdr_minSDokConfData, 0, nullptr)) {
        xdr_destroy(&xdrs);
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_encodeMsg_NUV");
        return -1;
    }
    const int len = (int)xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (chanWrite_(chfd, buf.data(), len) != len) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "chanWrite_");
        return -1;
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: minSDokConfData is packed and sent via Blocking TCP. bufSize = %d", kFname,
                  size);
    return 0;
}

// The channel written in blocking mode, so that a large record goes out
// whole.
void blockChannel(int chfd) {
    if (io_block_(chanSock_(chfd)) < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "io_block_");
}

}  // namespace

void sendMinSDokConfTCP(XDR*, NUVHeader*, int chfd) {
    clientMapEntry* rec = chfd >= 0 && chfd < DOK_CHANNEL_MAP_SIZE ? clientMap[chfd] : nullptr;
    hostNode* host = rec != nullptr ? rec->fromHost : nullptr;
    if (host == nullptr) {
        kx_syslog(LOG_ERR, "the fromHost is NULL");
        return;
    }
    if (getenv("SDOKCONF_MDOK_FORK") == nullptr) {
        blockChannel(chfd);
        packAndWrite(host, chfd);
        return;
    }
    pid_t pid = dokQueryForkHook();
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "fork");
        return;
    }
    if (pid > 0)
        return;
    if (dokQueryChildHook != nullptr)
        dokQueryChildHook(DOK_SDOKCONF_REQ);
    // The child writes from the master's state at the fork and ends without
    // running the parent's exit handlers, so none of the daemon's files or
    // sockets but this channel is touched. Terminating signals end it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    blockChannel(chfd);
    packAndWrite(host, chfd);
    _exit(0);
}
