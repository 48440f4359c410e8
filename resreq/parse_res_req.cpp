// parseResReq: sizes the select buffer, splits the requirement, installs the
// defaults, runs each wanted section's parser, splits the rusage section into
// its "||" alternatives and checks the ptile list against the same section.
#include "resreq/parse_res_req.h"

#include <algorithm>
#include <string>

#include "base/containers/link.h"
#include "base/errors.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

namespace {

const char kRusageError[] = "Error in rusage section";

int failWith(const char* message, int code) {
    setResreqSynErrMsg("%s", message);
    return code;
}

// A section parser's failure: its section's message, except that running
// out of memory is reported as such whichever section it struck.
int sectionFailure(const char* message, int code) {
    if (code == -5)
        return dok::resreqNoMemory();
    return failWith(message, code);
}

// Strict select failures carry their own message behind the section's.
int strictSelectFailure(int code) {
    char composed[2048];
    snprintf(composed, sizeof composed, "%s: %s", "Error in select section", getResreqSynErrMsg());
    setResreqSynErrMsg("%s", composed);
    return code;
}

// Parses one rusage block with the driver's error rules.
int parseRusageBlock(std::string block, resVal* val, const kxInfo* info) {
    int rc = parseRusage(block.data(), val, info);
    if (rc == 0 || rc == -6)
        return rc;
    return sectionFailure(kRusageError, rc);
}

// A new sibling record with the defaults, already on val's list (so that
// freeResVal releases it whatever happens next); null with the message set.
resVal* newSibling(resVal* val, const kxInfo* info, int flags, int* rc) {
    auto* sib = dok::rrAlloc<resVal>(1);
    if (sib == nullptr) {
        *rc = dok::resreqNoMemory();
        return nullptr;
    }
    initResVal(sib);
    if (val->siblings == nullptr)
        val->siblings = initLink();
    if (val->siblings == nullptr || enqueueLink(val->siblings, sib) != 0) {
        freeResVal(sib);
        free(sib);
        *rc = dok::resreqNoMemory();
        return nullptr;
    }
    if (!dok::ensureSelectStr(sib, 128)) {
        *rc = dok::resreqNoMemory();
        return nullptr;
    }
    *rc = setResValDefaults(sib, info, flags);
    return *rc == 0 ? sib : nullptr;
}

// The rusage section: the first block into val, every further block (after
// exactly "||") into a sibling.
int parseRusageSection(const char* text, resVal* val, const kxInfo* info, int flags) {
    if ((flags & PR_COMPOUND) && strstr(text, "||") != nullptr)
        return failWith("A compound resource requirement does not support \"||\" (or) in the rusage section", -1);
    // Alternatives of an earlier parse into this record are replaced.
    while (val->siblings != nullptr && visitLink(val->siblings) != nullptr) {
        auto* old = static_cast<resVal*>(popLink(val->siblings));
        freeResVal(old);
        free(old);
    }
    const char* p = text;
    while (*p == '|')
        p++;
    bool first = true;
    for (;;) {
        const char* end = strchr(p, '|');
        std::string block(p, end != nullptr ? (size_t)(end - p) : strlen(p));
        if (end != nullptr) {
            size_t bars = strspn(end, "|");
            if (bars != 2)
                return failWith(kRusageError, -1);
        }
        resVal* target = val;
        if (!first) {
            int rc = 0;
            target = newSibling(val, info, flags, &rc);
            if (target == nullptr)
                return rc;
        }
        if ((flags & PR_MULTIPHASE) && block.find('(') != std::string::npos)
            target->options |= RV_MULTIPHASE;
        int rc = parseRusageBlock(block, target, info);
        if (rc != 0)
            return rc;
        if (end == nullptr || end[2] == '\0')
            return 0;
        p = end + 2;
        first = false;
    }
}

// The affinity section; an empty one that the requirement names is refused.
int parseAffinitySection(const char* text, const char* section, resVal* val) {
    int rc = parseAffinity(section, val);
    if (rc == -5)
        return dok::resreqNoMemory();
    if (rc == -1) {
        kxerrno = KXE_RESERVED_136;
        return -1;
    }
    if (val->affinity == nullptr) {
        for (const char* p = strstr(text, "affinity"); p != nullptr; p = strstr(p + 1, "affinity")) {
            const char* q = p + strlen("affinity");
            while (isspace((unsigned char)*q))
                q++;
            if (*q == '[') {
                kxerrno = KXE_RESERVED_136;
                return failWith("Error in resource requirement parsing: affinity section cannot be empty", -1);
            }
        }
    }
    return 0;
}

// The ptile list must agree with the same section.
int checkSpanSame(resVal* val) {
    const int opts = val->options;
    if (opts & (RV_PTILE_TYPE | RV_PTILE_MODEL)) {
        if (!(opts & RV_SAME) || !pTileMatchEqual(val))
            return failWith("Error in same section", -1);
    } else if (opts & RV_PTILE_BANG) {
        int add = 0;
        if (!(opts & RV_SAME) || !predefinedPtileMatchEqual(val, &add))
            return failWith("Error in same section", -1);
        val->options |= add;
    }
    return 0;
}

int parseSections(const char* text, char** sect, resVal* val, const kxInfo* info, int flags) {
    int rc;
    if (flags & PR_SELECT) {
        bool xorAllowed = (flags & PR_XOR) != 0;
        if (flags & PR_STRICT) {
            rc = parseSelect_New(sect[SECT_SELECT], val, info, xorAllowed, flags);
            if (rc != 0)
                return strictSelectFailure(rc);
        } else if ((rc = dok::parseSelect(sect[SECT_SELECT], val, info, xorAllowed, flags)) != 0) {
            return rc;
        }
    }
    if (flags & PR_ORDER) {
        char* order = sect[SECT_ORDER];
        val->orderGiven = trimSpaces(&order) == 0 ? 1 : 0;
        if ((rc = parseOrder(order, val, info)) != 0)
            return rc;
    }
    if ((flags & PR_RUSAGE) && (rc = parseRusageSection(sect[SECT_RUSAGE], val, info, flags)) != 0)
        return rc;
    if ((flags & PR_FILTER) && (rc = parseFilter(sect[SECT_FILTER], val, info)) != 0)
        return sectionFailure("Error in filter section", rc);
    if ((flags & PR_SPAN) && (rc = parseSpan(sect[SECT_SPAN], val, info)) != 0)
        return sectionFailure("Error in span section", rc);
    if (flags & PR_SAME) {
        if ((val->options & RV_XOR) && sect[SECT_SAME][0] != '\0')
            return failWith("Error in same section", -1);
        if ((rc = parseSame(sect[SECT_SAME], val, info)) != 0)
            return sectionFailure("Error in same section", rc);
    }
    if ((flags & PR_CU) && (rc = parseCu(text, sect[SECT_CU], val)) != 0)
        return rc;
    if ((flags & PR_AFFINITY) && (rc = parseAffinitySection(text, sect[SECT_AFFINITY], val)) != 0)
        return rc;
    return checkSpanSame(val);
}

}  // namespace

int parseResReq(const char* text, resVal* val, const kxInfo* info, int flags) {
    RESREQ_DEBUG(LC_SCHED | LC_TRACE, LOG_DEBUG3, "%s: resReq=%s", "parseResReq()", text != nullptr ? text : "");
    if (val == nullptr || info == nullptr)
        return -1;
    val->numRes = info->nRes;
    size_t len = text != nullptr ? strlen(text) : 0;
    if (len > (size_t)(INT_MAX / 4))
        return failWith("Error in select section", -1);
    int size = std::max((int)(3 * len + 1), 552);
    if (!dok::ensureSelectStr(val, size))
        return dok::resreqNoMemory();

    char* sect[SECT_COUNT];
    int rc = (flags & PR_STRICT) ? parseSection_new(text, sect) : splitResReqSections(text, sect);
    if (rc != 0)
        return rc;
    if ((rc = setResValDefaults(val, info, flags)) < 0)
        return rc;
    return parseSections(text != nullptr ? text : "", sect, val, info, flags);
}
