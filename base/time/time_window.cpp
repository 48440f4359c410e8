// Weekly time windows: parsing of begin-end terms into per-weekday interval
// lists, merging, and the open/closed state with its next edge.
#include "base/time/time_window.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/str_util.h"

namespace {

constexpr float kDayStart = -1.0f;
constexpr float kDayEnd = 25.0f;
constexpr float kClosed = 25.0f;

bool isWholeDay(float b, float e) {
    return b == kDayStart && e == kDayEnd;
}

bool isClosedMarker(float b, float e) {
    return b == kClosed && e == kClosed;
}

// Offers (b, e) to one node. True when the node absorbed it (possibly by
// widening), false when the two are disjoint.
bool mergeW(windowInterval_t* node, float b, float e) {
    if (isWholeDay(node->begin, node->end))
        return true;
    if (isWholeDay(b, e)) {
        node->begin = kDayStart;
        node->end = kDayEnd;
        return true;
    }
    if (isClosedMarker(b, e) || b >= e)
        return true;  // nothing to add
    if (isClosedMarker(node->begin, node->end)) {
        node->begin = b;
        node->end = e;
        return true;
    }
    // A period from midnight or to midnight reaches the day's edge.
    float wb = b <= 0.0f ? kDayStart : b;
    float we = e >= 24.0f ? kDayEnd : e;
    if (node->begin > we || wb > node->end)
        return false;
    // Overlapping or touching: one period covers both.
    if (wb < node->begin)
        node->begin = wb;
    if (we > node->end)
        node->end = we;
    return true;
}

// Fills the days that still have no list with a closed marker, so that every
// day of a window that has terms carries a list.
void closeEmptyDays(windowInterval_t** week) {
    for (int d = 1; d <= 7; d++)
        if (week[d] == nullptr)
            insertW(&week[d], kClosed, kClosed);
}

// Parses a non-negative integer no larger than max (max < 0: no bound).
bool parsePart(const char* text, int max, int* out) {
    if (!isint_(text))
        return false;
    long v = strtol(text, nullptr, 10);
    if (v < 0 || (max >= 0 && v > max))
        return false;
    *out = (int)v;
    return true;
}

// The hour a time of day stands for.
float hoursOf(float hour, float minute) {
    return (float)(hour + minute / 60.0);
}

}  // namespace

windowInterval_t* new_wind(void) {
    static const char fname[] = "new_wind";
    auto* node = static_cast<windowInterval_t*>(malloc(sizeof(windowInterval_t)));
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    node->next = nullptr;
    node->begin = kClosed;
    node->end = kClosed;
    return node;
}

void delWindow(windowInterval_t* list) {
    while (list != nullptr) {
        windowInterval_t* next = list->next;
        free(list);
        list = next;
    }
}

windowInterval_t* dupWindows(windowInterval_t* list) {
    windowInterval_t* head = nullptr;
    windowInterval_t** tail = &head;
    for (; list != nullptr; list = list->next) {
        windowInterval_t* node = new_wind();
        if (node == nullptr)
            break;
        node->begin = list->begin;
        node->end = list->end;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

// A new node for (begin, end), or a closed marker when the period is empty.
static windowInterval_t* newPeriod(float begin, float end) {
    windowInterval_t* node = new_wind();
    if (node != nullptr && begin < end) {
        node->begin = begin;
        node->end = end;
    }
    return node;
}

void insertW(windowInterval_t** list, float begin, float end) {
    if (*list == nullptr) {
        *list = newPeriod(begin, end);
        return;
    }

    bool absorbed = false;
    windowInterval_t* last = nullptr;
    for (windowInterval_t* n = *list; n != nullptr; n = n->next) {
        if (mergeW(n, begin, end))
            absorbed = true;
        last = n;
    }

    if (!absorbed) {
        last->next = newPeriod(begin, end);
        return;
    }

    // Widened nodes may now overlap one another: rebuild the list from its
    // first node by inserting the others again.
    windowInterval_t* rest = (*list)->next;
    (*list)->next = nullptr;
    while (rest != nullptr) {
        windowInterval_t* next = rest->next;
        insertW(list, rest->begin, rest->end);
        free(rest);
        rest = next;
    }
}

int parse_time_ex(char* text, float* minute, float* hour, int* day) {
    if (text == nullptr || minute == nullptr || hour == nullptr || day == nullptr)
        return -1;
    int d = 0;
    int h = 0;
    int m = 0;
    // Colon and hyphen lie below every second byte of a Shift-JIS double-byte
    // character, so a plain byte search never takes half a character for one.
    char* colon = strrchr(text, ':');
    if (colon != nullptr) {
        *colon = '\0';
        if (!parsePart(colon + 1, 59, &m))
            return -1;
        char* dayColon = strrchr(text, ':');
        if (dayColon != nullptr) {
            *dayColon = '\0';
            if (!parsePart(dayColon + 1, 23, &h) || !parsePart(text, -1, &d))
                return -1;
            if (d == 0)
                d = 7;  // 0 and 7 both name Sunday
            if (d < 1 || d > 7)
                return -1;
        } else if (!parsePart(text, 23, &h)) {
            return -1;
        }
    } else if (!parsePart(text, 23, &h)) {
        return -1;
    }
    *minute = (float)m;
    *hour = (float)h;
    *day = d;
    return 0;
}

int parse_time2(const char* text, double* hours, int* day) {
    if (text == nullptr || hours == nullptr)
        return -1;
    std::string copy(text);
    float minute = 0;
    float hour = 0;
    if (parse_time_ex(copy.data(), &minute, &hour, day) < 0)
        return -1;
    *hours = hour + minute / 60.0;
    return 0;
}

int parse_time(const char* text, float* hours, int* day) {
    double h = 0;
    if (hours == nullptr || parse_time2(text, &h, day) < 0)
        return -1;
    *hours = (float)h;
    return 0;
}

int addWindow(char* term, windowInterval_t** week, const char* name) {
    if (term == nullptr || week == nullptr)
        return -1;
    if (name == nullptr)
        name = "";
    char* dash = strchr(term, '-');
    float bMin = 0, bHour = 0, eMin = 0, eHour = 0;
    int bDay = 0, eDay = 0;
    if (dash == nullptr) {
        kx_syslog(LOG_ERR, "Bad time expression in %s", name);
        return -1;
    }
    *dash = '\0';
    if (parse_time_ex(dash + 1, &eMin, &eHour, &eDay) < 0 ||
        parse_time_ex(term, &bMin, &bHour, &bDay) < 0) {
        kx_syslog(LOG_ERR, "Bad time expression in %s", name);
        return -1;
    }
    if ((bDay == 0) != (eDay == 0)) {
        kx_syslog(LOG_ERR, "Ambiguous time in %s", name);
        return -1;
    }
    float b = hoursOf(bHour, bMin);
    float e = hoursOf(eHour, eMin);

    if (bDay == 0) {
        // Every day alike.
        for (int d = 1; d <= 7; d++) {
            if (b == e) {
                insertW(&week[d], kClosed, kClosed);
            } else if (b > e) {
                insertW(&week[d], b, kDayEnd);
                insertW(&week[d], kDayStart, e);
            } else {
                insertW(&week[d], b, e);
            }
        }
        return 0;
    }

    if (bDay == eDay) {
        if (b > e) {
            // A term cannot wrap a whole week.
            kx_syslog(LOG_ERR, "Ambiguous time in %s", name);
            return -1;
        }
        if (b == e)
            insertW(&week[bDay], kClosed, kClosed);
        else
            insertW(&week[bDay], b, e);
        closeEmptyDays(week);
        return 0;
    }

    // From the begin day to the end day, wrapping from Sunday to Monday.
    insertW(&week[bDay], b, kDayEnd);
    for (int d = bDay % 7 + 1; d != eDay; d = d % 7 + 1)
        insertW(&week[d], kDayStart, kDayEnd);
    insertW(&week[eDay], kDayStart, e);
    closeEmptyDays(week);
    return 0;
}

int createTimeWindow(const char* expr, timeWindow_t* window) {
    static const char fname[] = "createWindow";
    if (expr == nullptr || window == nullptr)
        return 0;
    for (windowInterval_t*& head : window->week)
        head = nullptr;
    window->nextEdge = 0;
    window->expr = nullptr;
    if (strlen(expr) > MAX_WINDOW_EXPR) {
        // Cutting the text could silently change the window; refuse it instead.
        kx_syslog(LOG_ERR, "%s: time window expression longer than %d characters", fname,
                  MAX_WINDOW_EXPR);
        return 0;
    }
    window->expr = putstr_(expr);
    if (window->expr == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return 0;
    }

    std::string work(expr);
    size_t pos = 0;
    for (;;) {
        pos = work.find_first_not_of(" \t\n\r\f\v", pos);
        if (pos == std::string::npos)
            break;
        size_t end = work.find_first_of(" \t\n\r\f\v", pos);
        if (end == std::string::npos)
            end = work.size();
        std::string term = work.substr(pos, end - pos);
        pos = end;
        if (addWindow(term.data(), window->week, fname) < 0) {
            free(window->expr);
            window->expr = nullptr;
            window->nextEdge = 0;
            return 0;
        }
        // Evaluate at the first check.
        window->nextEdge = kx_time();
    }
    return 1;
}

void getDayHour(dayHour_t* dh, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    dh->day = (short)(tm.tm_wday == 0 ? 7 : tm.tm_wday);
    dh->hour = (float)(tm.tm_hour + tm.tm_min / 60.0);
}

void checkWindow(dayHour_t dh, char* open, time_t* nextEdge, windowInterval_t* interval,
                 time_t now) {
    static const char fname[] = "checkWindow";
    if (dok::debugOn(LC_SCHED | LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: Entering this routine...", fname);
    double c = dh.hour;
    double x;
    if (interval->begin <= dh.hour && dh.hour < interval->end) {
        *open = 1;
        x = interval->end;
    } else {
        x = interval->begin < 24.0f ? interval->begin : 24.0;
        if (c > x)
            x = 24.0;  // behind us today: next look at midnight
    }
    time_t edge = (time_t)((double)now + 3600.0 * (x - c));
    if (edge < *nextEdge)
        *nextEdge = edge;
}

// The state at dh from today's list, lowering the window's next edge to the
// earliest edge of today's intervals.
static int todaysStatus(timeWindow_t* window, dayHour_t dh, time_t now) {
    windowInterval_t* list = window->week[dh.day];
    if (list == nullptr)
        return WINDOW_CLOSED;
    char open = 0;
    for (windowInterval_t* w = list; w != nullptr; w = w->next)
        checkWindow(dh, &open, &window->nextEdge, w, now);
    return open ? WINDOW_OPEN : WINDOW_CLOSED;
}

int getWindowStatus(timeWindow_t* window) {
    if (window == nullptr)
        return WINDOW_NONE;
    time_t now = kx_time();
    dayHour_t dh;
    getDayHour(&dh, now);
    return todaysStatus(window, dh, now);
}

int checkWindowStatus(timeWindow_t* window) {
    if (window == nullptr)
        return WINDOW_NONE;
    time_t now = kx_time();
    if (window->nextEdge == 0 || window->nextEdge > now)
        return 0;
    dayHour_t dh;
    getDayHour(&dh, now);
    window->nextEdge = (time_t)((double)now + 3600.0 * (24.0 - (double)dh.hour));
    return todaysStatus(window, dh, now);
}
