// Fuzz target: index expressions ([1-100:2,200,300-]%10), whose ranges must
// come back well formed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/expr_scan.h"
#include "base/index_expr.h"
#include "tests/fuzz/fuzz_util.h"

// Feeds the input to idxparse through the global yybuff, so text has to outlive the parse. On
// success it walks the returned list, which it owns and frees, and aborts on a range that breaks 1
// <= start <= end or has a step below 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    yybuff = text.c_str();
    idxRange_t* list = nullptr;
    int limit = -1;
    if (idxparse(&list, &limit) == 0) {
        while (list != nullptr) {
            if (list->start < 1 || list->end < list->start || list->step < 1) {
                fprintf(stderr, "fuzz: an index range that is not one\n");
                abort();
            }
            idxRange_t* next = list->next;
            free(list);
            list = next;
        }
    }
    // Checked after refused texts too.
    if (idxAllocHead != nullptr) {
        fprintf(stderr, "fuzz: a parse left allocations behind\n");
        abort();
    }
    return 0;
}
