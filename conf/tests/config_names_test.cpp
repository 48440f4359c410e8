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
        {"h1.example.com", true},
        {"3com", true},
        // An address the resolver reads is no host's name, in any of its
        // forms, nor is a name with the root's final dot.
        {"198.18.0.7", false},
        {"0xc6124f14", false},
        {"3323088660", false},
        {"198.18.7", false},
        {"0306.0022.0.7", false},
        {"hosta.", false},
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
