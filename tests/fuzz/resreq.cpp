// Fuzz target: the requirement parser over any text and flag word (four
// selector bytes), against the requirement tests' resource table; every
// translated selection is then evaluated on one host, by the Tcl evaluator
// or, for strict syntax (flag 0x2000), by the strict evaluator.
#include <string>

#include "resreq/parse_res_req.h"
#include "resreq/strict/evaluator.h"
#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Both evaluators built from the table's names.
struct Evaluator {
    dok::test::ResTable table;
    dok::test::EvaluatorNames names{table};
    Evaluator() {
        initTcl(names.info());
        initNewParser(names.info());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Evaluator ev;
    fuzz::Input in{data, size};
    int flags = in.int32() & 0x3FFFF;
    std::string text = in.text();
    resVal val;
    initResVal(&val);
    if (parseResReq(text.c_str(), &val, ev.table.info(), flags) == 0 && val.selectStr != nullptr) {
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
        }
    }
    freeResVal(&val);
    return 0;
}
