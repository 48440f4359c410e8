// Receiving the minimal configuration (see min_sdok_fetch.h).
#include "daemon/master/min_sdok_fetch.h"

#include <cstring>

#include "base/log.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "daemon/core/debug_log.h"
#include "daemon/core/slave_conf_stand_ins.h"
#include "daemon/master/min_sdok_unpack.h"

int getMinSDokConfUDP(XDR* xdrs, NUVHeader* hdr) {
    static const char fname[] = "getMinSDokConfUDP";
    minSDokConfData data;
    memset(&data, 0, sizeof data);
    if (!xdr_minSDokConfData(xdrs, &data, hdr)) {
        xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, hdr);
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_minSDokConfData");
        return -1;
    }
    if (unpackMinSDokConfData(&data) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "unpackMinSDokConfData");
        xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, hdr);
        return -1;
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: minSDokConfData unpacked, and length = %d", fname, (int)xdr_getpos(xdrs));
    xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &data, hdr);
    slaveOnlyPostConf();
    return 0;
}
