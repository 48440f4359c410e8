// Process-wide operating-mode switches: platform-layer mode and operation mode,
// IPv6 support, the batch side's HPC-extension words, the host network filter's
// malformed components, and the provisioning add-on's settings.
#pragma once

// Platform mode requested by the program (setNuvMode).
extern int nuvModeFlag;
// Operation mode of the host in the platform layer.
enum { NUV_OPMODE_ACTIVE = 0, NUV_OPMODE_LOWEST_PRIO = 1, NUV_OPMODE_INACTIVE = 2 };
extern int nuvOperationMode;
// IPv6 support on (isEnableSupport4IPv6).
extern int ipv6Support;
// 1 when IPv6 support is switched on by the configuration.
int isEnableSupport4IPv6(void);

// 1 when the platform layer is enabled (nuvEnabled) and the program runs in
// platform mode; 0 is plain mode.
int isNuvMode(void);
void setNuvMode(void);
void unsetNuvMode(void);

void setNuvOperationMode(int mode);
int getNuvOperationMode(void);

// IPv6 support becomes 1 when the text starts with "y" or "Y", else 0; the
// address functions are switched with it.
void setNuvSupport4IPv6(const char* text);

// Replaces the value of QAL_STRICT_CHECKING in genParams_ by a copy of the
// text; a null text changes nothing. 0, or -1 when memory ran out.
int resetGenParamsStrictCheck(const char* text);

// HPC-extension bits of the batch side.
enum {
    HPCEXT_SHORT_PIDLIST = 0x1,
    HPCEXT_SHORT_EVENTFILE = 0x2,
    HPCEXT_TV_SGIVOSK = 0x4,
    HPCEXT_CUMULATIVE_RUSAGE = 0x8,
    HPCEXT_DISP_RES_USAGE_LIMITS = 0x10,
    HPCEXT_RESERVE_BY_STARTTIME = 0x20,
    HPCEXT_TWRUN_WITH_TOPOLOGY = 0x40,
    HPCEXT_KXB_TEPH_AUTHENTICATION = 0x80,
    HPCEXT_KXB_TEPH_ALLOCATION = 0x100,
    HPCEXT_TASK_SWAPLIMIT = 0x200,
    HPCEXT_TASK_MEMLIMIT = 0x400,
    HPCEXT_SCH_SERIAL_JOB_SAME = 0x800,
    HPCEXT_KXB_HCLOSE_BY_HUX = 0x1000,
    HPCEXT_VOSK_REQUEUE_SELECT_TIMEOUT = 0x2000,
    HPCEXT_VOSK_HUX_PING_ENH = 0x4000,
    HPCEXT_HOST_RUSAGE = 0x8000,  // set unless the words hold NO_HOST_RUSAGE
};
// The HPC-extension bits named by the blank-separated words of the text (case
// ignored, unknown words ignored).
int getQALHPCExtensions_(const char* text);

// The host network filter made from QAL_HOST_NET_FILTER: the accepted patterns
// and the components that could not be parsed (an entry may be null).
struct hostNetFilter {
    int numFilters;
    char** filters;
    int numBadFilters;
    char** badFilters;
};
extern hostNetFilter qalHostNetFilter;
namespace dok {
// Fills qalHostNetFilter from the blank-separated address ranges of the text
// (QAL_HOST_NET_FILTER), replacing what it held: well-formed ranges become
// patterns, the others malformed components. A null text empties it. 0, or
// -1 when memory ran out (the filter is then empty).
int setQalHostNetFilter(const char* text);
}  // namespace dok
// Logs, at warning level, the leading text (when given) and every malformed
// component of the host network filter, under the caller's name
// ("logBadQalHostNetFIlters" when null). Nothing when there is none.
void logBadQalHostNetFIlters(const char* caller, const char* leading);

// The provisioning add-on: its configuration directory (QAL_VY_CONFDIR, null
// when unset), its installation directory (QAL_VANTO_INSTALL_DIR), whether
// either is set, and its time-out (QAL_VY_TIMEOUT when a whole number of 0 or
// more, else 5).
char* getRVConfDir(void);
char* getRV_qepTopDir(void);
int isRVEnabled(void);
int get_RV_timeout(void);

namespace dok {
// Restores the first state of the switches above. For tests.
void resetModeFlags(void);
}  // namespace dok
