// Fuzz target: the requirement parser over any text and flag word (four
// selector bytes), against the requirement tests' resource table; every
// translated selection is then evaluated by the Tcl evaluator on one host
// and trimmed. The flag word's high byte picks the trimming: 0x01 trims the
// text itself instead, 0x02 the strict trim mode, 0x04 mem a criterion
// besides ncpus.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resreq/parse_res_req.h"
#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"
#include "resreq/trim.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// The evaluator's names: every load index and resource of the table.
struct Evaluator {
    dok::test::ResTable table;
    std::vector<char*> indexNames, resNames;
    std::vector<int> strings, numerics;
    tclKxInfo names{};
    Evaluator() {
        kxInfo* info = table.info();
        int nRes = info->nRes - info->numIndx;
        strings.assign((size_t)(nRes / 32 + 1), 0);
        numerics.assign((size_t)(nRes / 32 + 1), 0);
        for (int i = 0; i < info->nRes; i++) {
            resItem& item = info->resItems[i];
            if (i < info->numIndx) {
                indexNames.push_back(item.name);
                continue;
            }
            int r = i - info->numIndx;
            resNames.push_back(item.name);
            if (item.valueType == 2)
                strings[(size_t)r / 32] |= 1 << (r % 32);
            if (item.valueType == 1)
                numerics[(size_t)r / 32] |= 1 << (r % 32);
        }
        names = {info->numIndx, indexNames.data(), nRes, resNames.data(), strings.data(), numerics.data()};
        initTcl(&names);
        initResReqTrimResRefTab();
    }
};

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
    if (trimSelector & 0x01) {
        trim(text.c_str(), trimSelector);
        return 0;
    }
    resVal val;
    initResVal(&val);
    if (parseResReq(text.c_str(), &val, ev.table.info(), flags) == 0 && val.selectStr != nullptr &&
        !(flags & 0x2000)) {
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
        evalResReq(val.selectStr, &host, 0);
        trim(val.selectStr, trimSelector);
    }
    freeResVal(&val);
    return 0;
}
