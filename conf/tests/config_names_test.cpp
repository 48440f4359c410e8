// The host-name rule that guards what outside requests write into the
// cluster's files: plain names pass, anything a file or a path could read
// otherwise is refused with its reason.
#include <gtest/gtest.h>

#include <string>

#include "conf/config_names.h"

namespace {

TEST(PlainHostName, OnlyPlainHostNamesPass) {
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"hosta", true},
        {"host-a.example.com", true},
        {"node_01", true},
        {"HostA", true},
        {"198.18.0.7", true},  // the address rule, not this one, judges it
        {std::string(255, 'h'), true},
        {std::string(256, 'h'), false},
        {"", false},
        {"End", false},
        {"begin", false},
        {"ALL", false},
        {"others", false},
        {"default", false},
        {"../../etc/cron.d/x", false},
        {"a/b", false},
        {"x=1", false},
        {"x,y", false},
        {"h[1-3]", false},
        {"h{1..3}", false},
        {"*", false},
        {"-h", false},
        {".hidden", false},
        {"a..b", false},
        {"a b", false},
        {"a\nEnd Host", false},
        {"a\\", false},
        {"a\"b", false},
        {"h\x01", false},
        {"h\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        const char* why = nullptr;
        EXPECT_EQ(dok::isPlainHostName(c.name.c_str(), &why), c.plain) << "name: " << c.name;
        if (!c.plain) {
            EXPECT_NE(why, nullptr) << "name: " << c.name;
        }
    }
    EXPECT_FALSE(dok::isPlainHostName(nullptr));
}

}  // namespace
