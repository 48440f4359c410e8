// The daemon's parameter table, its twin copying and the mode tests.
#include "daemon/runtime/dok_params.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/log.h"
#include "conf/env_file.h"

// The table and the row enum expand the same key list, so dokParams[DP_X] is the row named X as
// long as keys are added only through DOK_PARAM_KEYS. Values start null, and the extra row at
// index DP_NROWS has a null name to end the table.
confParam dokParams[DP_NROWS + 1] = {
#define DOK_PARAM_NAME(key) {#key, nullptr},
    DOK_PARAM_KEYS(DOK_PARAM_NAME)
#undef DOK_PARAM_NAME
    {nullptr, nullptr},
};

// Adding or removing a key in DOK_PARAM_KEYS stops the build until this number is changed with it.
static_assert(DP_NROWS == 163, "dokParams has 163 keys");

const int nuvEnabledPara[][2] = {
    {DP_QAL_CLUSTER_ID, DP_NUV_CLUSTER_ID},
    {DP_QAL_CONF_RETRY_INT, DP_NUV_CONF_RETRY_INT},
    {DP_QAL_CONF_RETRY_MAX, DP_NUV_CONF_RETRY_MAX},
    {DP_QAL_DEBUG_DOK, DP_NUV_DEBUG_DOK},
    {DP_QAL_DYNAMIC_HOST_TIMEOUT, DP_NUV_DYNAMIC_HOST_TIMEOUT},
    {DP_QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE},
    {DP_QAL_DYNAMIC_HOST_WAIT_TIME, DP_NUV_DYNAMIC_HOST_WAIT_TIME},
    {DP_QAL_EDOK_BLOCKTIME, DP_NUV_EDOK_BLOCKTIME},
    {DP_QAL_EDOK_DEBUG, DP_NUV_EDOK_DEBUG},
    {DP_QAL_EDOK_DIR, DP_NUV_EDOK_DIR},
    {DP_QAL_EDOK_RESTARTS, DP_NUV_EDOK_RESTARTS},
    {DP_QAL_ENABLE_DUALCORE, DP_NUV_ENABLE_DUALCORE},
    {DP_QAL_DOK_DEBUG, DP_NUV_DOK_DEBUG},
    {DP_QAL_DOK_IGNORE_CHECKSUM, DP_NUV_DOK_IGNORE_CHECKSUM},
    {DP_QAL_DOK_PORT, DP_NUV_DOK_PORT},
    {DP_QAL_LOCAL_RESOURCES, DP_NUV_LOCAL_RESOURCES},
    {DP_QAL_MASTER_LIST, DP_NUV_MASTER_LIST},
    {DP_QAL_JX_ALLOW_ADDRESS_MAPPING, DP_NUV_JX_ALLOW_ADDRESS_MAPPING},
    {DP_QAL_TIME_DOK, DP_NUV_TIME_DOK},
    {DP_QAL_GET_CONF, DP_NUV_GET_CONF},
    {-1, -1},
};

// The plain-mode table also carries the directories; the debug-class and timing
// keys are copied by start-up itself in plain mode.
const int nuvDisabledPara[][2] = {
    {DP_NUV_DYNAMIC_HOST_WAIT_TIME, DP_QAL_DYNAMIC_HOST_WAIT_TIME},
    {DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, DP_QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE},
    {DP_NUV_JX_ALLOW_ADDRESS_MAPPING, DP_QAL_JX_ALLOW_ADDRESS_MAPPING},
    {DP_NUV_DYNAMIC_HOST_TIMEOUT, DP_QAL_DYNAMIC_HOST_TIMEOUT},
    {DP_NUV_EDOK_BLOCKTIME, DP_QAL_EDOK_BLOCKTIME},
    {DP_NUV_EDOK_RESTARTS, DP_QAL_EDOK_RESTARTS},
    {DP_NUV_DOK_IGNORE_CHECKSUM, DP_QAL_DOK_IGNORE_CHECKSUM},
    {DP_NUV_LOCAL_RESOURCES, DP_QAL_LOCAL_RESOURCES},
    {DP_NUV_CONF_RETRY_MAX, DP_QAL_CONF_RETRY_MAX},
    {DP_NUV_CONF_RETRY_INT, DP_QAL_CONF_RETRY_INT},
    {DP_NUV_EDOK_DEBUG, DP_QAL_EDOK_DEBUG},
    {DP_NUV_ENABLE_DUALCORE, DP_QAL_ENABLE_DUALCORE},
    {DP_NUV_MASTER_LIST, DP_QAL_MASTER_LIST},
    {DP_NUV_DOK_DEBUG, DP_QAL_DOK_DEBUG},
    {DP_NUV_DOK_PORT, DP_QAL_DOK_PORT},
    {DP_NUV_CLUSTER_ID, DP_QAL_CLUSTER_ID},
    {DP_NUV_EDOK_DIR, DP_QAL_EDOK_DIR},
    {DP_NUV_GET_CONF, DP_QAL_GET_CONF},
    {DP_NUV_CONFDIR, DP_QAL_NUV_ENVDIR},
    {DP_NUV_LIBDIR, DP_QAL_LIBDIR},
    {DP_NUV_SERVERDIR, DP_QAL_SERVERDIR},
    {DP_NUV_QAL_ENVDIR, DP_QAL_ENVDIR},
    {DP_NUV_QAL_CONFDIR, DP_QAL_CONFDIR},
    {-1, -1},
};

// The + 1 is the closing {-1, -1} pair, so a new pair needs the 20 raised to 21.
static_assert(sizeof nuvEnabledPara / sizeof nuvEnabledPara[0] == 20 + 1, "20 platform-mode pairs");
static_assert(sizeof nuvDisabledPara / sizeof nuvDisabledPara[0] == 23 + 1, "23 plain-mode pairs");

namespace {

// The daemon's platform-mode flag; only checkNuvMode changes it.
int platformFlag = 1;

}  // namespace

void setDOKParams(const int (*pairs)[2]) {
    static const char fname[] = "setDOKParams()";
    if (pairs == nullptr)
        return;
    // Row 0 is a real key, QAL_CONFDIR, so only a negative number ends the walk.
    for (const int(*p)[2] = pairs; (*p)[0] >= 0 && (*p)[1] >= 0; p++) {
        confParam& first = dokParams[(*p)[0]];
        confParam& second = dokParams[(*p)[1]];
        // The comparison has to come before the copy, which makes the two values equal. With
        // QAL_DOK_PORT=7000 and NUV_DOK_PORT=7001 in platform mode, the warning names both and the
        // QAL_ row then takes 7001.
        if (nuvEnabled && first.value != nullptr && second.value != nullptr &&
            strcmp(first.value, second.value) != 0)
            kx_syslog(LOG_WARNING, "%s: %s=%s is different from %s=%s. %s will overwrite %s.", fname,
                      first.name, first.value, second.name, second.value, second.name, first.name);
        // The row that would have received the copy is the one left empty when
        // memory runs out: a stale value must not pass for the governing one.
        char** receiver = second.value != nullptr ? &first.value : &second.value;
        // The receiver is chosen before this call, while the values still show which side governs:
        // the first row if the second has a value, else the second row.
        if (replaceQalByNuv(&first.value, &second.value) != 0) {
            // Setting the pointer to null after the free keeps a later copy or reset from freeing
            // the same text twice. The loop then goes on to the remaining pairs.
            free(*receiver);
            *receiver = nullptr;
        }
    }
}

// Both flags must be nonzero, so the initial platformFlag of 1 alone does not give platform mode.
int inNuvMode(void) {
    return nuvEnabled && platformFlag ? 1 : 0;
}

char* checkNuvMode(void) {
    // The order decides: with NUV_CONFDIR and QAL_ENVDIR both set, NUV_CONFDIR is returned and the
    // flag is 1. A variable set to empty text still counts as found.
    for (const char* name : {"NUV_ENVDIR", "NUV_CONFDIR"}) {
        if (char* dir = getenv(name)) {
            platformFlag = 1;
            // The text belongs to the process environment: the caller must not free it, and a
            // later change to that variable may invalidate it.
            return dir;
        }
    }
    if (char* dir = getenv("QAL_ENVDIR")) {
        platformFlag = 0;
        return dir;
    }
    // Written even though 1 is the initial value, because an earlier call may have left 0.
    platformFlag = 1;
    return nullptr;
}

namespace dok {

// Pointers taken from the table's values must not be used after this. It does not assign
// nuvEnabled, the other half of what inNuvMode tests.
void resetDokParams(void) {
    clearParamValues(dokParams);
    platformFlag = 1;
}

}  // namespace dok
