// Fuzz target: the scanner shared by the calendar, time-event and index
// expressions, run to the end of a text, and the calendar-name check.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/expr_scan.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    yybuff = text.c_str();
    dok::yyScanReset();
    // Every token takes at least one character, and pushed-back ones are
    // bounded: more tokens than that is a scanner that does not move on.
    size_t bound = text.size() + YYPUSHBACK_MAX + 2;
    for (size_t n = 0; yylex() != TOK_END; n++) {
        if (n > bound) {
            fprintf(stderr, "fuzz: the scanner does not reach the end\n");
            abort();
        }
        if (n % 7 == 3)
            dok::yyTokenInt();
    }
    char* msg = nullptr;
    checkNameSpec(text.c_str(), &msg);
    return 0;
}
