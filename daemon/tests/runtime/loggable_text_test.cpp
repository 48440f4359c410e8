// What a log line shows of a text from a request: nothing that could forge a
// line of its own or reach a log reader as anything but plain ASCII.
#include <gtest/gtest.h>

#include <string>

#include "daemon/runtime/reply.h"

namespace {

TEST(LoggableText, ControlCharactersAndBytesBeyondAsciiAreShownHarmlessly) {
    const struct {
        const char* text;
        size_t max;
        const char* shown;
    } cases[] = {
        {"hostd", 64, "hostd"},
        {"a\nb\rc\x1b[2Jd\x7f", 64, "a?b?c?[2Jd?"},
        {"h\xc3\xa9te", 64, "h\\xC3\\xA9te"},
        {"\xff\x80", 64, "\\xFF\\x80"},
        {"\xe2\x80\xae" "dcba", 64, "\\xE2\\x80\\xAEdcba"},  // a right-to-left override
        {"abcdef", 3, "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dok::loggableText(c.text, c.max), c.shown) << c.text;
    EXPECT_EQ(dok::loggableText(nullptr, 8), "");
}

}  // namespace
