// Receiving the minimal configuration (see min_sdok_fetch.h).
#include "daemon/master/min_sdok_fetch.h"

#include <cstring>

#include "base/log.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/call_master.h"
#include "daemon/master/min_sdok_unpack.h"
#include "base/seams.h"


namespace {

// What a host outside the master list does with the configuration it was
// given; 0, or -1 when that failed.
int postConf() {
    // Without a hook there is nothing to complete, which counts as success.
    if (dokCoreHooks.slavePostConf == nullptr)
        return 0;
    return dokCoreHooks.slavePostConf(dok_CheckMode, &kernelPerm) < 0 ? -1 : 0;
}

}  // namespace

// Decodes into a zeroed local record, installs copies from it and frees it on every path before
// the start-up is completed.
int getMinSDokConfUDP(XDR* xdrs, NUVHeader* hdr) {
    static const char fname[] = "getMinSDokConfUDP";
    minSDokConfData data;
    memset(&data, 0, sizeof data);
    if (!xdr_minSDokConfData(xdrs, &data, hdr)) {
        // A decode that fails half-way may already have allocated members; the zeroed start lets
        // them be freed here.
        xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, hdr);
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_minSDokConfData");
        return -1;
    }
    if (unpackMinSDokConfData(&data) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "unpackMinSDokConfData");
        xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, hdr);
        return -1;
    }
    // The length is the stream position, so it also counts the bytes that preceded the record.
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: minSDokConfData unpacked, and length = %d", fname, (int)xdr_getpos(xdrs));
    xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, hdr);
    return postConf();
}

int getMinSDokConfTCP(hostNode* master, int retries, int pauseMs) {
    static const char fname[] = "getMinSDokConfTCP";
    if (retries < 1)
        retries = 2;
    if (pauseMs < 1)
        pauseMs = 500;
    // The loop has no end condition and leaves only through a return. With retries 2 there are at
    // most three calls: the first two failures each pause, the third gives up.
    for (int attempt = 1;; attempt++) {
        // Each attempt needs a fresh zeroed record, because the previous one was freed.
        minSDokConfData data;
        memset(&data, 0, sizeof data);
        NUVHeader reply;
        initNUVHeader_(&reply);
        int rc = callMasterTcp(DOK_SDOKCONF_REQ, master, nullptr, nullptr, &data, (xdrproc_t)xdr_minSDokConfData, 0,
                               0, &reply);
        // A negative result ends the fetch at once; only a positive one, a network error, is tried
        // again.
        if (rc < 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "callMasterTcp");
            return -1;
        }
        if (rc > 0) {
            xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, &reply);
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "Network Error %d", rc);
            if (attempt > retries) {
                kx_syslog(LOG_ERR, "Network Error after %d retry[s]", attempt);
                return -1;
            }
            dokSlaveConfSleepHook(pauseMs);
            continue;
        }
        // A refused record is not asked for again.
        if (unpackMinSDokConfData(&data) < 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "unpackMinSDokConfData");
            xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, &reply);
            return -1;
        }
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: minSDokConfData unpacked OK", fname);
        xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, &reply);
        return postConf();
    }
}
