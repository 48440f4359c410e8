// Reading the instances of a resource-map location text.
#include "conf/location_text.h"

#include <cstring>

namespace dok {

LocationStep nextLocationInstance(const char** cursor, LocationInstance* out) {
    const char* p = *cursor;
    while (*p == ' ')
        p++;
    if (*p == '\0') {
        *cursor = p;
        return LocationStep::End;
    }
    const char* start = p;
    *out = LocationInstance{};
    if (*p != '[') {
        out->valueGiven = true;
        const char* v = p;
        while (*p != '\0' && *p != '@' && *p != ' ')
            p++;
        out->value.assign(v, p);
        if (*p == ' ')
            p++;
        out->malformed = *p != '@';
        if (*p != '\0')
            p++;
    }
    if (*p == ' ')
        p++;
    if (*p != '\0' && *p != '[') {
        out->badChar = *p;
        p++;
    }
    if (*p == ' ')
        p++;
    if (*p != '[') {
        out->text.assign(start, p);
        const char* close = strchr(p, ']');
        if (close == nullptr) {
            *cursor = p + strlen(p);
            return LocationStep::NoBracketEnd;
        }
        *cursor = close + 1;
        return LocationStep::NoBracket;
    }
    const char* close = strchr(p, ']');
    if (close == nullptr) {
        out->text = start;
        *cursor = p + strlen(p);
        return LocationStep::Unclosed;
    }
    out->text.assign(start, close);
    out->hostText.assign(p + 1, close);
    *cursor = close + 1;
    return LocationStep::Instance;
}

bool locationBracketsBalanced(const char* location) {
    int opens = 0;
    int closes = 0;
    for (const char* p = location; *p != '\0'; p++) {
        opens += *p == '[' ? 1 : 0;
        closes += *p == ']' ? 1 : 0;
    }
    return opens == closes;
}

}  // namespace dok
