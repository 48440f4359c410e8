// The syntax-message store, token trimming, the evaluation debug line and
// the printers of parsed requirements.
#include "resreq/syntax_msg.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/containers/link.h"
#include "base/str_util.h"
#include "resreq/res_val.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"

namespace {

// Keeps one process-wide message buffer that parsers fill and callers read back, trims tokens
// inside the caller's own buffer, and logs evaluation verdicts and parsed requirements. The setter
// and the getter share synErrMsg, so a pointer obtained earlier shows whatever was stored last.
// The requirement printer picks its sections by a bit mask and hands the record, then each of its
// siblings, to the rusage printer.
char synErrMsg[2048];

}  // namespace

void setResreqSynErrMsg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(synErrMsg, sizeof synErrMsg, format, ap);
    va_end(ap);
    // Overlong text is not an error here: vsnprintf cuts and terminates it. Only a negative return
    // leaves the buffer's content unreliable, so the message is emptied.
    if (n < 0)
        synErrMsg[0] = '\0';
}

const char* getResreqSynErrMsg(void) {
    return synErrMsg;
}

int trimSpaces(char** cursor) {
    if (cursor == nullptr || *cursor == nullptr)
        return -1;
    char* s = *cursor;
    char* p = s;
    while (dok::isBlank(*p))
        p++;
    if (*p == '\0') {
        for (char* q = s; q < p; q++)
            *q = '\0';
        return -1;
    }
    for (char* q = s; q < p; q++)
        *q = '\0';
    // For "  ab " p stands on 'a' here; the loop below turns the last blank into a terminator, so
    // the cursor ends on "ab".
    char* end = p + strlen(p);
    while (end > p && dok::isBlank(end[-1]))
        *--end = '\0';
    *cursor = p;
    return 0;
}

void logEvaluationResult(int result, const char* caller, const char* hostName, const char* resReq) {
    const char* host = hostName != nullptr ? hostName : "unknown host";
    const char* req = resReq != nullptr ? resReq : "NULL";
    if (result == 1)
        RESREQ_DEBUG(LC_TRACE, LOG_DEBUG3, "%s: the result is TRUE on %s when evaluating res_req: <%s>", caller, host,
                     req);
    else if (result == 0)
        RESREQ_DEBUG(LC_TRACE, LOG_DEBUG3, "%s: the result is FALSE on %s when evaluting res_req: <%s>", caller, host,
                     req);
    else if (result < 0)
        kx_syslog(LOG_DEBUG2, "%s: %s fails when evaluating res_req: <%s>", caller, host, req);
}

namespace {

// Appends "piece:" to a 512-byte line, cutting where it is full.
void appendCut(std::string& line, const std::string& piece) {
    line += piece;
    line += ":";
    // A line of 510 characters given "ab" grows to 513 and is cut to 511, the room of a 512-byte C
    // string. Once full, it stays unchanged by later pieces.
    if (line.size() > 511)
        line.resize(511);
}

}  // namespace

void printResVal(int level, const resVal* val, const kxInfo* info, int what) {
    static const char fname[] = "printResVal";
    if (val == nullptr)
        return;
    kx_syslog(level, "%s: minslots <%d> maxslots <%d>", fname, val->minslots, val->maxslots);
    if (what & 0x1)
        kx_syslog(level, "%s: selectStr <%s>", fname, val->selectStr != nullptr ? val->selectStr : "NULL");
    if (what & 0x4) {
        std::string line;
        for (int i = 0; val->same != nullptr && i < val->numSame; i++)
            appendCut(line, val->same[i]);
        kx_syslog(level, "%s: same[%s]", fname, line.c_str());
    }
    if (what & 0x10) {
        std::string line;
        for (int i = 0; i < val->numOrder && i < 11; i++)
            appendCut(line, std::to_string(val->order[i]));
        kx_syslog(level, "%s: order[%s]", fname, line.c_str());
    }
    if (what & 0x8)
        kx_syslog(level, "%s: span numHosts <%d> pTile <%d>", fname, val->numHosts, val->pTile);
    if (what & 0x2) {
        char label[64];
        snprintf(label, sizeof label, "rusage %d:", 0);
        printResValRusage(level, val, info, label);
        linkiter_t it;
        traverseInit(val->siblings, &it);
        // The record's own rusage is labelled 0, so the siblings are numbered from 1.
        int n = 0;
        while (auto* sib = static_cast<resVal*>(traverseLink(&it))) {
            snprintf(label, sizeof label, "sibling rusage %d:", ++n);
            printResValRusage(level, sib, info, label);
        }
    }
    if ((what & 0x20) && val->numCu > 0 && val->cu != nullptr) {
        // Only the first cu entry is logged, whatever numCu says.
        const cuResReq& cu = val->cu[0];
        kx_syslog(level, "%s: cu typeStr <%s> type <%d> pref <%d> maxcus <%d> options <0x%x> usablecuslots <%d>",
                  fname, cu.typeStr != nullptr ? cu.typeStr : "NULL", cu.type, cu.pref, cu.maxcus, cu.options,
                  cu.usablecuslots);
    }
    if ((what & 0x40) && val->affinity != nullptr)
        dumpAffinityResReq(val->affinity);
}

void printResValRusage(int level, const resVal* val, const kxInfo* info, const char* label) {
    static const char fname[] = "printResValRusage";
    if (val == nullptr || info == nullptr)
        return;
    kx_syslog(level, "%s: %s", fname, label != nullptr ? label : "rusage");
    if (val->rusageBitmap == nullptr) {
        kx_syslog(level, "%s: empty rusage[]", fname);
        return;
    }
    // With items, itemOfRes maps each resource to the item holding its duration and decay. Without
    // them the record has a single pair, logged once before the resources.
    bool items = val->numRusageItems > 0 && val->itemOfRes != nullptr;
    if (!items)
        kx_syslog(level, "%s: duration <%d> decay <%f>", fname, val->duration, (double)val->decay);
    // A resource must lie inside both the table, which gives its name, and the record, which gives
    // its amount.
    for (int r = 0; r < info->nRes && r < val->numRes; r++) {
        if (!dok::testBit(val->rusageBitmap, r))
            continue;
        const char* name = info->resItems[r].name;
        double amount = val->values != nullptr ? val->values[r] : dok::RR_NONE;
        if (items) {
            // The cast keeps the index from going negative, so the upper bound alone is tested; an
            // index past the items prints RR_MAXINT and RR_NONE.
            int item = (unsigned char)val->itemOfRes[r];
            int duration = item < val->numRusageItems ? val->itemDuration[item] : dok::RR_MAXINT;
            double decay = item < val->numRusageItems ? val->itemDecay[item] : dok::RR_NONE;
            kx_syslog(level, "%s: %s=%f:duration=%d:decay=%f", fname, name, amount, duration, decay);
        } else {
            kx_syslog(level, "%s: %s=%f", fname, name, amount);
        }
        // The steps are printed only under the resource that the record's single phase belongs to.
        if (val->numPhases == 1 && val->phase != nullptr && val->phase->resIndex == r) {
            const rusagePhase& ph = *val->phase;
            for (int k = 0; k < ph.count; k++)
                kx_syslog(level, "%s: phase %d %s=%f:duration=%d:decay=%f", fname, k + 1, name, (double)ph.values[k],
                          ph.durations[k], (double)ph.decays[k]);
        }
    }
}
