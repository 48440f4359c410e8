// Date texts in the library's fixed forms and the formatted-text buffer.
#include "base/time/date_fmt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Builds the full ctime-style line once and cuts the shorter date forms out of it by position; the
// purely numeric forms are printed from the broken-down time instead. Results come back in static
// buffers, one for dates and one for printf-style text, so a caller that keeps a text must copy it
// before the next call. The formatting does not depend on the start and end functions having run.
int I18nInitFlag = 0;

const char* const i18n_ct_format[7] = {
    "%Ec\n", "%a %b %d %T %Y", "%b %d %T %Y", "%a %b %d %T",
    "%b %d %H:%M", "%m/%d/%Y", "%H:%M:%S",
};

const char* i18nCTFormatStr[7];

namespace {

char dateText[96];
char printText[1024];

// The ctime(3) layout, written here rather than by ctime_r so that a year of
// more than four digits cannot overrun the system's 26-byte limit.
bool ctimeText(const struct tm& tm, char* buf, size_t size) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Both values index the name tables below, so they are checked before the lookup.
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return false;
    // The day fills three columns, so every field before the year has a fixed offset that
    // i18n_ctime can cut at.
    int n = snprintf(buf, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", days[tm.tm_wday],
                     months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (long long)tm.tm_year + 1900);
    return n > 0 && (size_t)n < size;
}

}  // namespace

int _i18n_init(void) {
    I18nInitFlag = 1;
    return 0;
}

int _i18n_end(int) {
    return 0;
}

void _i18n_ctime_init(void) {
    for (int i = 0; i < 7; i++)
        i18nCTFormatStr[i] = i18n_ct_format[i];
}

char* i18n_ctime(int, int form, const time_t* t) {
    dateText[0] = '\0';
    struct tm tm;
    char full[96];
    if (t == nullptr || localtime_r(t, &tm) == nullptr || !ctimeText(tm, full, sizeof full))
        return dateText;
    size_t len = strlen(full);  // at least 25: 24 characters and the newline
    switch (form) {
    case 1:
        snprintf(dateText, sizeof dateText, "%.*s", (int)(len - 1), full);
        break;
    case 2:
        // Skips "Wed " and drops the newline: of 25 characters, 20 remain from offset 4.
        snprintf(dateText, sizeof dateText, "%.*s", (int)(len - 5), full + 4);
        break;
    case 3:
        snprintf(dateText, sizeof dateText, "%.19s", full);
        break;
    case 4:
        snprintf(dateText, sizeof dateText, "%.12s", full + 4);
        break;
    case 5:
        snprintf(dateText, sizeof dateText, "%.2d/%.2d/%.4lld", tm.tm_mon + 1, tm.tm_mday,
                 (long long)tm.tm_year + 1900);
        break;
    case 6:
        snprintf(dateText, sizeof dateText, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    default:
        snprintf(dateText, sizeof dateText, "%s", full);
        break;
    }
    return dateText;
}

char* _i18n_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(printText, sizeof printText, fmt, ap);
    va_end(ap);
    return printText;
}
