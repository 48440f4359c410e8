// Operating-mode switches of the process and the small settings that other
// parts ask for instead of reading the parameter table themselves.
#include "conf/mode.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

#include "base/addr_range.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "base/seams.h"
#include "base/str_util.h"
#include "conf/env_file.h"
#include "base/lexer.h"

int nuvModeFlag = 0;
int nuvOperationMode = NUV_OPMODE_ACTIVE;
int ipv6Support = 0;
hostNetFilter qalHostNetFilter = {0, nullptr, 0, nullptr};
void (*kxAddressFamilyHook)(int) = nullptr;

namespace {

// The socket-address helpers follow the IPv6 switch.
void switchAddressFamilies(int on) {
    if (kxAddressFamilyHook != nullptr)
        kxAddressFamilyHook(on);
}

}  // namespace

int isNuvMode(void) {
    return nuvEnabled && nuvModeFlag ? 1 : 0;
}

void setNuvMode(void) {
    nuvModeFlag = 1;
}

void unsetNuvMode(void) {
    nuvModeFlag = 0;
}

void setNuvOperationMode(int mode) {
    nuvOperationMode = mode;
}

int getNuvOperationMode(void) {
    return nuvOperationMode;
}

int isEnableSupport4IPv6(void) {
    return ipv6Support;
}

void setNuvSupport4IPv6(const char* text) {
    ipv6Support = dok::paramIsYes(text) ? 1 : 0;
    switchAddressFamilies(ipv6Support);
}

int resetGenParamsStrictCheck(const char* text) {
    if (text == nullptr)
        return 0;
    return dok::replaceParamValue(&genParams_[GP_QAL_STRICT_CHECKING].value, text);
}

int getQALHPCExtensions_(const char* text) {
    static const struct {
        const char* word;
        int bit;
    } words[] = {
        {"SHORT_PIDLIST", HPCEXT_SHORT_PIDLIST},
        {"SHORT_EVENTFILE", HPCEXT_SHORT_EVENTFILE},
        {"TV_SGIVOSK", HPCEXT_TV_SGIVOSK},
        {"CUMULATIVE_RUSAGE", HPCEXT_CUMULATIVE_RUSAGE},
        {"DISP_RES_USAGE_LIMITS", HPCEXT_DISP_RES_USAGE_LIMITS},
        {"RESERVE_BY_STARTTIME", HPCEXT_RESERVE_BY_STARTTIME},
        {"TWRUN_WITH_TOPOLOGY", HPCEXT_TWRUN_WITH_TOPOLOGY},
        {"KXB_TEPH_AUTHENTICATION", HPCEXT_KXB_TEPH_AUTHENTICATION},
        {"KXB_TEPH_ALLOCATION", HPCEXT_KXB_TEPH_ALLOCATION},
        {"TASK_SWAPLIMIT", HPCEXT_TASK_SWAPLIMIT},
        {"TASK_MEMLIMIT", HPCEXT_TASK_MEMLIMIT},
        {"SCH_SERIAL_JOB_SAME", HPCEXT_SCH_SERIAL_JOB_SAME},
        {"KXB_HCLOSE_BY_HUX", HPCEXT_KXB_HCLOSE_BY_HUX},
        {"VOSK_REQUEUE_SELECT_TIMEOUT", HPCEXT_VOSK_REQUEUE_SELECT_TIMEOUT},
        {"VOSK_HUX_PING_ENH", HPCEXT_VOSK_HUX_PING_ENH},
    };
    int bits = 0;
    bool hostRusage = true;
    char* cursor = const_cast<char*>(text);
    char* word;
    while ((word = getNextWord_(&cursor)) != nullptr) {
        if (strcasecmp(word, "NO_HOST_RUSAGE") == 0) {
            hostRusage = false;
            continue;
        }
        for (const auto& w : words) {
            if (strcasecmp(word, w.word) == 0)
                bits |= w.bit;
        }
    }
    return hostRusage ? bits | HPCEXT_HOST_RUSAGE : bits;
}

namespace {

void freeTexts(char** texts, int count) {
    for (int i = 0; texts != nullptr && i < count; i++)
        free(texts[i]);
    free(texts);
}

void clearHostNetFilter() {
    freeTexts(qalHostNetFilter.filters, qalHostNetFilter.numFilters);
    freeTexts(qalHostNetFilter.badFilters, qalHostNetFilter.numBadFilters);
    qalHostNetFilter = {0, nullptr, 0, nullptr};
}

// Heap array of heap copies; null when memory ran out.
char** copyTexts(const std::vector<std::string>& texts) {
    auto** out = static_cast<char**>(calloc(texts.size() + 1, sizeof(char*)));
    for (size_t i = 0; out != nullptr && i < texts.size(); i++) {
        out[i] = strdup(texts[i].c_str());
        if (out[i] == nullptr) {
            freeTexts(out, (int)i);
            out = nullptr;
        }
    }
    return out;
}

}  // namespace

int dok::setQalHostNetFilter(const char* text) {
    clearHostNetFilter();
    if (text == nullptr)
        return 0;
    std::vector<std::string> good, bad;
    std::string copy(text);
    char* cursor = copy.data();
    char* word;
    while ((word = getNextWord_(&cursor)) != nullptr)
        (validateAddrRange(word) ? good : bad).emplace_back(word);
    char** filters = copyTexts(good);
    char** badFilters = copyTexts(bad);
    if (filters == nullptr || badFilters == nullptr) {
        freeTexts(filters, (int)good.size());
        freeTexts(badFilters, (int)bad.size());
        return -1;
    }
    qalHostNetFilter = {(int)good.size(), filters, (int)bad.size(), badFilters};
    return 0;
}

void logBadQalHostNetFIlters(const char* caller, const char* leading) {
    if (qalHostNetFilter.numBadFilters <= 0)
        return;
    const char* fname = caller != nullptr ? caller : "logBadQalHostNetFIlters";
    if (leading != nullptr)
        kx_syslog(LOG_WARNING, "%s: %s", fname, leading);
    for (int i = 0; i < qalHostNetFilter.numBadFilters; i++) {
        const char* bad =
            qalHostNetFilter.badFilters != nullptr ? qalHostNetFilter.badFilters[i] : nullptr;
        kx_syslog(LOG_WARNING,
                  "%s: a component of QAL_HOST_NET_FILTER has an incorrect format, <%s>", fname,
                  bad != nullptr ? bad : "NULL");
    }
}

char* getRVConfDir(void) {
    return genParams_[GP_QAL_VY_CONFDIR].value;
}

char* getRV_qepTopDir(void) {
    return genParams_[GP_QAL_VANTO_INSTALL_DIR].value;
}

int isRVEnabled(void) {
    return getRVConfDir() != nullptr || getRV_qepTopDir() != nullptr ? 1 : 0;
}

int get_RV_timeout(void) {
    const char* v = genParams_[GP_QAL_VY_TIMEOUT].value;
    if (v != nullptr && isint_(v)) {
        int n = atoi(v);
        if (n >= 0)
            return n;
    }
    return 5;
}

void dok::resetModeFlags(void) {
    clearHostNetFilter();
    nuvModeFlag = 0;
    nuvOperationMode = NUV_OPMODE_ACTIVE;
    ipv6Support = 0;
}
