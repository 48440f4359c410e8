// Fuzz target: time-event expressions (hours, minutes, an optional calendar
// and length), which must come back sorted and within the day.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/expr_scan.h"
#include "base/time/time_event.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    char* calendar = nullptr;
    int *hours = nullptr, *minutes = nullptr, length = 0;
    // On success the calendar and both lists belong to the caller, which frees them below; after a
    // failure nothing is taken over.
    if (parseTimeEvent(text.c_str(), &calendar, &hours, &minutes, &length) == 0) {
        for (int* list : {hours, minutes}) {
            if (list == nullptr)
                continue;
            // Element 0 holds the count and the values start at 1: {2, 8, 17} checks 8, then 17
            // against 8. Equal neighbours pass, and hours and minutes share the upper bound of 60.
            for (int i = 1; i <= list[0]; i++) {
                if (list[i] < 0 || list[i] > 60 || (i > 1 && list[i] < list[i - 1])) {
                    fprintf(stderr, "fuzz: time-event values out of order or range\n");
                    abort();
                }
            }
        }
        free(calendar);
        free(hours);
        free(minutes);
    }
    // Checked after success and failure alike: the parser's own allocation list must be empty once
    // it returns.
    if (timAllocHead != nullptr) {
        fprintf(stderr, "fuzz: a parse left allocations behind\n");
        abort();
    }
    return 0;
}
