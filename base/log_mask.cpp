// Log masks, debug classes and their names.
#include "base/log_mask.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "base/str_util.h"

// Turns log settings given as text into the mask, class bits, class flags and timing level that
// logging code tests, and turns such numbers back into display text. Each word of a class list is
// looked up in classNames by getLogClass_, which records a hit in both logclass and classFlags;
// putLogClass goes the other way through displayOrder. getLogMask and isLogMaskValid share the
// maskNames table. The class state is process-wide and has no lock here, and getLogClass_ clears
// it before filling it again.
int logclass = 0;
int timinglevel = 0;

namespace {

// Static storage starts zeroed, so every flag reads as off before the first getLogClass_. An
// enabled flag holds the character '1', not the number 1.
char classFlags[LOGCLASS_FLAGS];

// A mask sets the bits of its own level and all more severe ones, 2^(level + 1) - 1: LOG_WARNING
// is level 4 and gives 31, LOG_DEBUG3 is level 10 and gives 2047.
struct MaskName {
    const char* name;
    int mask;
};

const MaskName maskNames[] = {
    {"LOG_EMERG", 1},     {"LOG_ALERT", 3},      {"LOG_CRIT", 7},
    {"LOG_ERR", 15},      {"LOG_WARNING", 31},   {"LOG_NOTICE", 63},
    {"LOG_INFO", 127},    {"LOG_DEBUG", 255},    {"LOG_DEBUG1", 511},
    {"LOG_DEBUG2", 1023}, {"LOG_DEBUG3", 2047},
};

struct ClassName {
    const char* name;   // LC_ spelling
    const char* name2;  // LC2_ spelling
    int bit;            // 0 for classes that exist only as flags
    int flag;
};

// displayOrder points into this table by index, so a row inserted in the middle shifts every later
// name there; add rows at the end. The rows it refers to must have a non-null name, because
// putLogClass prints that name unchecked.
const ClassName classNames[] = {
    {"LC_SCHED", "LC2_SCHED", LC_SCHED, LC2_SCHED},
    {"LC_EXEC", "LC2_EXEC", LC_EXEC, LC2_EXEC},
    {"LC_TRACE", "LC2_TRACE", LC_TRACE, LC2_TRACE},
    {"LC_COMM", "LC2_COMM", LC_COMM, LC2_COMM},
    {"LC_XDR", "LC2_XDR", LC_XDR, LC2_XDR},
    {"LC_CHKPNT", "LC2_CHKPNT", LC_CHKPNT, LC2_CHKPNT},
    {"LC_FILE", "LC2_FILE", LC_FILE, LC2_FILE},
    {"LC_AFS", "LC2_AFS", LC_AFS, LC2_AFS},
    {"LC_AUTH", "LC2_AUTH", LC_AUTH, LC2_AUTH},
    {"LC_HANG", "LC2_HANG", LC_HANG, LC2_HANG},
    {"LC_MULTI", "LC2_MULTI", LC_MULTI, LC2_MULTI},
    {"LC_SIGNAL", "LC2_SIGNAL", LC_SIGNAL, LC2_SIGNAL},
    {"LC_DCE", "LC2_DCE", LC_DCE, LC2_DCE},
    {"LC_ZEB", "LC2_ZEB", LC_ZEB, LC2_ZEB},
    {"LC_MEMORY", "LC2_MEMORY", LC_MEMORY, LC2_MEMORY},
    {"LC_SYS", "LC2_SYS", LC_SYS, LC2_SYS},
    {"LC_JLIMIT", "LC2_JLIMIT", LC_JLIMIT, LC2_JLIMIT},
    {"LC_FAIR", "LC2_FAIR", LC_FAIR, LC2_FAIR},
    {"LC_PREEMPT", "LC2_PREEMPT", LC_PREEMPT, LC2_PREEMPT},
    {"LC_PEND", "LC2_PEND", LC_PEND, LC2_PEND},
    {"LC_EEVENTD", "LC2_EEVENTD", LC_EEVENTD, LC2_EEVENTD},
    {"LC_LOADINDX", "LC2_LOADINDX", LC_LOADINDX, LC2_LOADINDX},
    {"LC_RESOURCE", "LC2_RESOURCE", LC_RESOURCE, LC2_RESOURCE},
    {"LC_JGRP", "LC2_JGRP", LC_JGRP, LC2_JGRP},
    {"LC_JARRAY", "LC2_JARRAY", LC_JARRAY, LC2_JARRAY},
    {"LC_MPI", "LC2_MPI", LC_MPI, LC2_MPI},
    {"LC_EDOK", "LC2_EDOK", LC_EDOK, LC2_EDOK},
    {"LC_M_LOG", "LC2_M_LOG", LC_M_LOG, LC2_M_LOG},
    {"LC_PERFM", "LC2_PERFM", LC_PERFM, LC2_PERFM},
    {"LC_DLOG", "LC2_DLOG", LC_DLOG, LC2_DLOG},
    {"LC_HPC", "LC2_HPC", LC_HPC, LC2_HPC},
    {"LC_YORBEX", "LC2_YORBEX", LC_YORBEX, LC2_YORBEX},
    {"LC_XDRVERSION", "LC2_XDRVERSION", LC_XDRVERSION, LC2_XDRVERSION},
    {"LC_ADVRSV", "LC2_ADVRSV", LC_ADVRSV, LC2_ADVRSV},
    {"LC_RESREQ", "LC2_RESREQ", LC_RESREQ, LC2_RESREQ},
    {nullptr, "LC2_USER1", 0, LC2_USER1},
    {nullptr, "LC2_USER2", 0, LC2_USER2},
    {nullptr, "LC2_SCHMOD_DEFAULT", 0, LC2_SCHMOD_DEFAULT},
    {nullptr, "LC2_SCHMOD_FCFS", 0, LC2_SCHMOD_FCFS},
    {nullptr, "LC2_SCHMOD_FAIRSHARE", 0, LC2_SCHMOD_FAIRSHARE},
    {nullptr, "LC2_SCHMOD_LIMIT", 0, LC2_SCHMOD_LIMIT},
    {nullptr, "LC2_SCHMOD_PARALLEL", 0, LC2_SCHMOD_PARALLEL},
    {nullptr, "LC2_SCHMOD_RESERVE", 0, LC2_SCHMOD_RESERVE},
    {nullptr, "LC2_SCHMOD_JX", 0, LC2_SCHMOD_JX},
    {nullptr, "LC2_SCHMOD_PREEMPTION", 0, LC2_SCHMOD_PREEMPTION},
    {nullptr, "LC2_SCHMOD_ADVRSV", 0, LC2_SCHMOD_ADVRSV},
    {nullptr, "LC2_SCHMOD_PS", 0, LC2_SCHMOD_PS},
    {nullptr, "LC2_SCHMOD_APS", 0, LC2_SCHMOD_APS},
    {nullptr, "LC2_SCHMOD_CPUSET", 0, LC2_SCHMOD_CPUSET},
    {nullptr, "LC2_GUARANTEE", 0, LC2_GUARANTEE},
    {nullptr, "LC2_INTERNAL_TEST", 0, LC2_INTERNAL_TEST},
    {nullptr, "LC2_LIVECONF", 0, LC2_LIVECONF},
    {nullptr, "LC2_PERFTIME", 0, LC2_PERFTIME},
    {nullptr, "LC2_JX_RESOURCE", 0, LC2_JX_RESOURCE},
    {nullptr, "LC2_KRB", 0, LC2_KRB},
    {nullptr, "LC2_VY", 0, LC2_VY},
    {nullptr, "LC2_CGROUP", 0, LC2_CGROUP},
    {nullptr, "LC2_TOPOLOGY", 0, LC2_TOPOLOGY},
    {nullptr, "LC2_AFFINITY", 0, LC2_AFFINITY},
    {nullptr, "LC2_QAL_YV", 0, LC2_QAL_YV},
    {nullptr, "LC2_G_FAIR", 0, LC2_G_FAIR},
    {nullptr, "LC2_HOST_POWER", 0, LC2_HOST_POWER},
    {nullptr, "LC2_FANOUT", 0, LC2_FANOUT},
    {nullptr, "LC2_TWLAUNCH", 0, LC2_TWLAUNCH},
};

// Display order of putLogClass; the shared bits make both names appear and
// LC_RESOURCE, LC_EDOK and LC_XDRVERSION never do.
const ClassName* const displayOrder[] = {
    &classNames[0],  &classNames[1],  &classNames[2],  &classNames[3],   // SCHED EXEC TRACE COMM
    &classNames[4],  &classNames[5],  &classNames[6],  &classNames[7],   // XDR CHKPNT FILE AFS
    &classNames[8],  &classNames[9],  &classNames[10], &classNames[11],  // AUTH HANG MULTI SIGNAL
    &classNames[12], &classNames[13], &classNames[15], &classNames[16],  // DCE ZEB SYS JLIMIT
    &classNames[17], &classNames[18], &classNames[19], &classNames[20],  // FAIR PREEMPT PEND EEVENTD
    &classNames[21], &classNames[27], &classNames[28], &classNames[25],  // LOADINDX M_LOG PERFM MPI
    &classNames[23], &classNames[29], &classNames[30], &classNames[24],  // JGRP DLOG HPC JARRAY
    &classNames[31], &classNames[33], &classNames[14], &classNames[34],  // YORBEX ADVRSV MEMORY RESREQ
};

// Handed out through *warning, so a caller must not free it, and the next getLogMask call that
// warns overwrites the text.
char maskWarning[1536];

}  // namespace

char* logclassArray = classFlags;

// Takes a flag number, not a class bit: LC2_FILE is 9 while LC_FILE is 0x80. The range is tested
// before the array is indexed.
bool logclassFlag(int flag) {
    return flag >= 0 && flag < LOGCLASS_FLAGS && logclassArray != nullptr &&
           logclassArray[flag] == '1';
}

int getLogMask(char** warning, const char* maskName) {
    *warning = nullptr;
    // A null name is the ordinary default and gives no warning, unlike an unknown name, which
    // yields the same mask 31 with one.
    if (maskName == nullptr)
        return 31;
    for (const MaskName& m : maskNames)
        if (strcmp(maskName, m.name) == 0)
            return m.mask;
    // LOG_TRACE has no row in maskNames, so isLogMaskValid answers 0 for it although a usable mask
    // is returned here.
    if (strcmp(maskName, "LOG_TRACE") == 0) {
        snprintf(maskWarning, sizeof maskWarning, "%s",
                 "Dok not supported the log mask setting of LOG_TRACE. The log mask has "
                 "now been automatically set to LOG_DEBUG.");
        *warning = maskWarning;
        return 255;
    }
    // The warning must name the file and key of the mode in use, so both are picked by nuvEnabled.
    const char* file = nuvEnabled ? "nuv.conf" : "qal.conf";
    const char* key = nuvEnabled ? "NUV_LOG_MASK" : "QAL_LOG_MASK";
    snprintf(maskWarning, sizeof maskWarning,
             "Invalid log mask %s defined in the %s file, system will default to %s. To "
             "change the log mask, modify the %s setting in the %s file.",
             maskName, file, "LOG_WARNING", key, file);
    *warning = maskWarning;
    return 31;
}

int isLogMaskValid(const char* maskName) {
    if (maskName == nullptr)
        return 0;
    for (const MaskName& m : maskNames)
        if (strcmp(maskName, m.name) == 0)
            return 1;
    return 0;
}

int checkLogMask(int level) {
    // Rejected before the shift below, because shifting by a negative count is undefined.
    if (level < 0 || level > 30)
        return 0;
    // Builds the mask that ends at this level. For the masks in maskNames a plain comparison is
    // then enough: level 6 needs 127, which 255 meets and 63 does not.
    long need = (1L << (level + 1)) - 1;
    return (long)getCurLogMask() >= need ? 1 : 0;
}

// Everything is reset first, so a class missing from the new list is switched off, and a null or
// empty list switches all of them off. Names that match no row are skipped silently.
int getLogClass_(const char* classList, const char* timing) {
    timinglevel = 0;
    logclass = 0;
    memset(classFlags, 0, sizeof classFlags);
    // Points the public pointer back at the local table, since the loop below writes to classFlags
    // directly.
    logclassArray = classFlags;
    if (timing != nullptr && isint_(timing))
        timinglevel = atoi(timing);

    // Collected in an unsigned word because LC_XDRVERSION occupies the top bit. logclass receives
    // the result in one assignment at the end, while the flags change one by one during the scan.
    unsigned bits = 0;
    const char* p = classList;
    while (p != nullptr && *p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        // Reached with an empty word only when blanks end the list.
        if (p == start)
            break;
        std::string word(start, p - start);
        for (const ClassName& c : classNames) {
            // Either spelling sets both forms: "LC2_EXEC" gives flag 2 and bit 0x2. The null test
            // must come first, as flag-only classes have no LC_ name to compare. With a shared bit
            // only the named flag is set: "LC_ZEB" sets flag 16 but not 17, though bit 0x4000 also
            // stands for LC_MEMORY.
            if ((c.name != nullptr && word == c.name) || word == c.name2) {
                classFlags[c.flag] = '1';
                bits |= (unsigned)c.bit;
                break;
            }
        }
    }
    logclass = (int)bits;
    return 0;
}

// A negative word, which is one with the LC_XDRVERSION bit, leaves *text as it was, while 0 stores
// an empty text. Each name is followed by a blank, the last one too: 0x4001 gives "LC_SCHED LC_ZEB
// LC_MEMORY ".
void putLogClass(int bits, char** text) {
    if (bits < 0 || text == nullptr)
        return;
    char buf[1024];
    buf[0] = '\0';
    size_t len = 0;
    for (const ClassName* c : displayOrder) {
        if ((bits & c->bit) == 0)
            continue;
        int n = snprintf(buf + len, sizeof buf - len, "%s ", c->name);
        // snprintf returns the length it wanted, not what it wrote. Adding that after a cut would
        // push len past the buffer and make the remaining size wrap round.
        if (n < 0 || (size_t)n >= sizeof buf - len)
            break;
        len += n;
    }
    dok::setText(text, buf);
}

// The level counts steps beyond LOG_DEBUG, so 0 is "LOG_DEBUG" itself and 2 is "LOG_DEBUG2".
void _putMaskLevel(int debugLevel, char** text) {
    static const char* const names[] = {"LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2",
                                        "LOG_DEBUG3"};
    if (debugLevel < 0 || debugLevel > 3 || text == nullptr)
        return;
    dok::setText(text, names[debugLevel]);
}

void putTimeLevel(int timingLevel, char** text) {
    // Timing level 0 (off) is out of range here, so an earlier text stays in place rather than
    // being cleared.
    if (timingLevel < 1 || timingLevel > 5 || text == nullptr)
        return;
    char buf[16];
    snprintf(buf, sizeof buf, "%d", timingLevel);
    dok::setText(text, buf);
}

void cleanDynDbgEnv(void) {
    static const char* const names[] = {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY",
                                        "DYN_DBG_LOGLEVEL", "DYN_DBG_LOGDIR",
                                        "DYN_DBG_LOGFILENAME"};
    for (const char* n : names)
        if (getenv(n) != nullptr)
            putEnv(n, "");
}
