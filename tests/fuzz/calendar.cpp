// Fuzz target: calendar expressions (years, periods, days, named calendars,
// explicit dates, the set operators) parsed and evaluated over two years.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/time/calendar.h"
#include "base/expr_scan.h"
#include "base/containers/int_set.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Two named calendars an expression may refer to, one of them invalid.
calendar_t* holidays = nullptr;
calendar_t* broken = nullptr;

// calloc leaves every field not set below at zero, the reference count included. The expression is
// parsed here, once, and the record is kept for the life of the process.
calendar_t* newRecord(const char* name, const char* text, int status) {
    auto* cal = static_cast<calendar_t*>(calloc(1, sizeof(calendar_t)));
    cal->name = strdup(name);
    cal->desc = strdup("fuzz calendar");
    cal->calExpr = strdup(text);
    cal->status = status;
    cal->calTree = calCreate(text, "fuzz");
    return cal;
}

// The invalid calendar answers only to its full name with "@SYS"; a bare "broken" is unknown.
calendar_t* findCal(const char* name) {
    std::string n = name;
    if (n == "holidays" || n == "holidays@fuzz")
        return holidays;
    if (n == "broken@SYS")
        return broken;
    return nullptr;
}

// Only the count drops: both records are shared by all inputs and must not be freed.
void releaseCal(calendar_t* cal) {
    cal->refCount--;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A fixed zone keeps the results independent of the machine, so a saved input replays alike.
    setenv("TZ", "UTC", 1);
    tzset();
    holidays = newRecord("holidays", "(2015/0/1) || (2015/11/25) || *:*:sat", 0);
    broken = newRecord("broken", "(2015/0/1)", -1);
    qoz_func.getCalendar = findCal;
    qoz_func.releaseCal = releaseCal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    calExpr_t* tree = calCreate(text.c_str(), "fuzz");
    // Checked before the tree is looked at, so it holds for refused texts too.
    if (calAllocHead != nullptr) {
        fprintf(stderr, "fuzz: a parse left allocations behind\n");
        abort();
    }
    if (tree != nullptr) {
        int* days = nullptr;
        int n = getCalExprOccs(tree, dateToInt(2015, 0, 1), dateToInt(2016, 11, 31), &days);
        // Months count from 0, so the range is 1 January 2015 to 31 December 2016: 365 + 366 = 731
        // days at most.
        if (n < 0 || n > 731) {
            fprintf(stderr, "fuzz: %d days in two years\n", n);
            abort();
        }
        free(days);
        freeCalExpr(tree);
    }
    collectFreeSet();
    return 0;
}
