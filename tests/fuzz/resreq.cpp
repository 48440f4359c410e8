// Fuzz target: the requirement parser over any text and flag word (four
// selector bytes), against the requirement tests' resource table; every
// translated selection is then evaluated on one host, by the Tcl evaluator
// or, for strict syntax (flag 0x2000), by the strict evaluator, and trimmed.
// Selector bit 0x40000 hands the text to the affinity parser alone; every
// affinity record is checked against its bounds and copied. The flag word's
// high byte picks the trimming: 0x01 trims the text itself instead, 0x02 the
// strict trim mode, 0x04 mem a criterion besides ncpus.
#include <cstdlib>
#include <cstring>
#include <string>

#include "resreq/affinity.h"
#include "resreq/parse_res_req.h"
#include "resreq/sections.h"
#include "resreq/strict/evaluator.h"
#include "resreq/syntax_msg.h"
#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"
#include "resreq/trim.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Both evaluators built from the table's names.
struct Evaluator {
    dok::test::ResTable table;
    dok::test::EvaluatorNames names{table};
    Evaluator() {
        initTcl(names.info());
        initNewParser(names.info());
        initResReqTrimResRefTab();
    }
};

bool isLevel(int v) {
    return v == 0 || (v >= 2 && v <= 5);
}

// A parsed affinity record holds only what the grammar can give, and its
// copy is equal to it.
void checkAffinity(const affinityResReq* rec) {
    if (rec == nullptr)
        return;
    bool pack = rec->distribution == 3;
    bool ok = rec->subtaskPu >= 2 && rec->subtaskPu <= 5 && rec->amount >= 1 && rec->amount <= 65536 &&
              isLevel(rec->same) && isLevel(rec->exclusivePu) && rec->exclusiveScope >= 0 &&
              rec->exclusiveScope <= 7 && (rec->exclusivePu == 0) == (rec->exclusiveScope == 0) &&
              rec->numSubtask >= 1 && rec->numSubtask <= 1024 && isLevel(rec->cpubind) && rec->membind >= 0 &&
              rec->membind <= 2 && rec->distribution >= 0 && rec->distribution <= 3 && isLevel(rec->packPu) &&
              (pack || rec->packPu == 0) && rec->packAmount == (pack ? 1 : -1);
    if (!ok)
        abort();
    affinityResReq* copy = nullptr;
    if (copyAffinityResReq(&copy, rec) != 0 || memcmp(copy, rec, sizeof *rec) != 0)
        abort();
    free(copy);
    dumpAffinityResReq(rec);
}

// The affinity parser on the text alone: a record within its bounds, or a
// refusal that leaves none and a message within the store.
void affinityAlone(const std::string& text) {
    resVal val;
    initResVal(&val);
    int rc = parseAffinity(text.c_str(), &val);
    if (rc == 0)
        checkAffinity(val.affinity);
    else if (rc != -1 || val.affinity != nullptr || strlen(getResreqSynErrMsg()) > 2047)
        abort();
    freeResVal(&val);
}

// Trims a text and checks the record: a result after success, a bounded
// message after a syntax error, nothing else.
void trim(const char* text, int selector) {
    setResReqTrimMode(selector & 0x02 ? 1 : 0);
    clearAllResReqTrimCriterion();
    addResReqTrimCriterion("ncpus");
    if (selector & 0x04)
        addResReqTrimCriterion("mem");
    tclTrimer t;
    memset(&t, 0x5a, sizeof t);
    int rc = trimTclResReq(&t, text);
    bool sound = rc == 0 ? t.result != nullptr && strncmp(t.result, "expr ", 5) == 0
                         : rc == -1 && t.result == nullptr &&
                               (t.status == 3 || (t.status == 2 && memchr(t.errMsg, '\0', sizeof t.errMsg)));
    freeTclTrimer(&t);
    if (!sound)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Evaluator ev;
    fuzz::Input in{data, size};
    int word = in.int32();
    int flags = word & 0x3FFFF;
    int trimSelector = (word >> 24) & 0xff;
    std::string text = in.text();
    if (word & 0x40000) {
        affinityAlone(text);
        return 0;
    }
    if (trimSelector & 0x01) {
        trim(text.c_str(), trimSelector);
        return 0;
    }
    resVal val;
    initResVal(&val);
    int rc = parseResReq(text.c_str(), &val, ev.table.info(), flags);
    // A later check may refuse the requirement after the section parsed.
    checkAffinity(val.affinity);
    if (rc == 0 && val.selectStr != nullptr) {
        float load[11] = {};
        int status[2] = {};
        char name[] = "h", type[] = "LINUX86", model[] = "PC200";
        tclHostData host{};
        host.hostName = name;
        host.hostType = host.fromHostType = type;
        host.hostModel = host.fromHostModel = model;
        host.loadIndex = load;
        host.status = status;
        host.cpuFactor = 1.0f;
        host.strictValues = 1;
        host.slot = -1;
        if (flags & 0x2000) {
            evalResReq_new(val.selectStr, &host, 0);
            newParserGC();
        } else {
            evalResReq(val.selectStr, &host, 0);
            trim(val.selectStr, trimSelector);
        }
    }
    freeResVal(&val);
    return 0;
}
