// Fuzz target: weekly time windows ("8-17 18:30-7:45 5:18:00-1:08:00"),
// whose periods must come out apart, and the time parsers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/time/time_window.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// After any insertion no two periods of a day overlap or touch.
void checkDay(const windowInterval_t* list) {
    for (const windowInterval_t* w = list; w != nullptr; w = w->next) {
        // A period from 25 to 25 is a marker rather than a span of time; it is exempt here because
        // its equal ends would fail the test for empty periods below.
        bool closedMarker = w->begin == 25.0f && w->end == 25.0f;
        if (closedMarker)
            continue;
        if (w->begin >= w->end || w->begin < -1.0f || w->end > 25.0f) {
            fprintf(stderr, "fuzz: a day's window list holds an empty or impossible period\n");
            abort();
        }
        for (const windowInterval_t* v = w->next; v != nullptr; v = v->next) {
            // The comparisons include equality, so touching counts as overlap: 8-12 and 12-17
            // abort, while 8-12 and 13-17 pass because 13 <= 12 is false.
            if (!(v->begin == 25.0f && v->end == 25.0f) && v->begin <= w->end && w->begin <= v->end) {
                fprintf(stderr, "fuzz: two periods of a day overlap or touch\n");
                abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    // Going through c_str() cuts the text at its first null byte, so the copy made for
    // parse_time_ex holds the same text the other parsers see.
    std::string text = in.text().c_str();
    if ((how & 1) == 0) {
        timeWindow_t window{};
        int ok = createTimeWindow(text.c_str(), &window);
        if (ok == 1) {
            for (int day = 1; day <= 7; day++)
                checkDay(window.week[day]);
            getWindowStatus(&window);
        }
        // Runs after a failure too: the window starts zeroed, so a day that was never filled has a
        // null list.
        for (windowInterval_t* list : window.week)
            delWindow(list);
        free(window.expr);
        return 0;
    }
    double hours = 0;
    float fhours = 0;
    int day = 0;
    parse_time2(text.c_str(), &hours, &day);
    parse_time(text.c_str(), &fhours, &day);
    std::vector<char> buf(text.begin(), text.end());
    // The range copied from the string leaves out its terminator, which the parser needs.
    buf.push_back('\0');
    float minute = 0, hour = 0;
    parse_time_ex(buf.data(), &minute, &hour, &day);
    return 0;
}
