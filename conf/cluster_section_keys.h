// The keywords of a cluster file's Parameters section and the columns of its
// Host section: one list each, which the library's readers and the daemon's share.
#pragma once

#include <array>

#include "conf/section.h"

// The Parameters section's keywords in row order. The row enum and the key
// table are both made from this one list.
#define CLUSTER_PARAM_KEYS(X) \
    X(EXINTERVAL) \
    X(EDOKARGS) \
    X(PROBE_TIMEOUT) \
    X(EDOK_POLL_INTERVAL) \
    X(HOST_INACTIVITY_LIMIT) \
    X(MASTER_INACTIVITY_LIMIT) \
    X(RETRY_LIMIT) \
    X(ADJUST_DURATION) \
    X(CLUSTER_CACHE_INTERVAL) \
    X(FLOAT_CLIENTS) \
    X(FLOAT_CLIENTS_ADDR_RANGE) \
    X(QAL_EDOK_DEBUG) \
    X(QAL_EDOK_BLOCKTIME) \
    X(QAL_EDOK_RESTARTS) \
    X(QAL_HOST_ADDR_RANGE) \
    X(EDOK_REPEAT_INTERVAL) \
    X(NUV_EDOK_DEBUG) \
    X(NUV_EDOK_BLOCKTIME) \
    X(NUV_EDOK_RESTARTS) \
    X(NUV_HOST_ADDR_RANGE)

// Row numbers of the Parameters key table: CP_<KEYWORD>.
enum clusterParamRow {
#define CLUSTER_PARAM_ROW(key) CP_##key,
    CLUSTER_PARAM_KEYS(CLUSTER_PARAM_ROW)
#undef CLUSTER_PARAM_ROW
    CP_NROWS
};

// The Host section's columns after its load-index columns, in this order.
enum hostSectionColumn {
    HC_HOSTNAME,
    HC_MODEL,
    HC_TYPE,
    HC_ND,
    HC_RESOURCES,
    HC_RUNWINDOW,
    HC_REXPRI,
    HC_SERVER,
    HC_R,
    HC_S,
    HC_NCOLUMNS
};

namespace dok {

// A Parameters key table: every keyword in row order without a value
// (position -1), ended by a row whose key is null. The values read into it
// are the caller's to free.
using ClusterParamKeys = std::array<keyList, CP_NROWS + 1>;
ClusterParamKeys clusterParamKeys();

// The titles of the Host section's columns, indexed by hostSectionColumn.
extern const char* const hostSectionColumns[HC_NCOLUMNS];

}  // namespace dok
