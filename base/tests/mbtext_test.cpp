// Tests of the multi-byte text helpers: Shift-JIS byte ranges and the escapes
// of input text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/mbtext.h"

namespace {

// Switches Shift-JIS mode for one test and back off afterwards.
struct ShiftJisMode {
    explicit ShiftJisMode(int on) { jop_set_shift_jis(on); }
    ~ShiftJisMode() { jop_set_shift_jis(0); }
};

TEST(ShiftJis, ByteRanges) {
    struct Case {
        unsigned char byte;
        int first, second;
    } cases[] = {
        {0x80, 0, 1}, {0x81, 1, 1}, {0x9F, 1, 1}, {0xA0, 0, 1}, {0xDF, 0, 1}, {0xE0, 1, 1},
        {0xF5, 1, 1}, {0xF6, 0, 1}, {0xFC, 0, 1}, {0xFD, 0, 0}, {0x3F, 0, 0}, {0x40, 0, 1},
        {0x5C, 0, 1}, {0x7E, 0, 1}, {0x7F, 0, 0}, {0x00, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSJIS1(c.byte), c.first) << std::hex << (int)c.byte;
        EXPECT_EQ(isSJIS2(c.byte), c.second) << std::hex << (int)c.byte;
    }
}

TEST(ShiftJis, SecondByteIsNotASeparator) {
    // A double-byte character whose second byte is the backslash, then a real one.
    const char text[] = "ab\x95\x5c" "cd\\ef|\x95|";
    {
        ShiftJisMode mode(1);
        EXPECT_EQ(isSHIFT_JIS(text + 2), 1);
        EXPECT_EQ(isSHIFT_JIS(text), 0);
        EXPECT_EQ(jop_strchr(text, '\\'), text + 6);
        EXPECT_EQ(jop_strrchr(text, '\\'), text + 6);
        // 0x95 0x7C is a double-byte character too: the last real "|" is at 9.
        EXPECT_EQ(jop_strrchr(text, '|'), text + 9);
        EXPECT_EQ(jop_strchr(text, 0x95), text + 2);
    }
    EXPECT_EQ(isSHIFT_JIS(text + 2), 0);
    EXPECT_EQ(jop_strchr(text, '\\'), text + 3);
    EXPECT_EQ(jop_strrchr(text, '|'), text + 11);
}

TEST(ShiftJis, TerminatorNullAndAbsent) {
    const char text[] = "a:b";
    for (int on : {0, 1}) {
        ShiftJisMode mode(on);
        EXPECT_EQ(jop_strchr(text, 0), text + 3);
        EXPECT_EQ(jop_strrchr(text, 0), nullptr);
        EXPECT_EQ(jop_strchr(text, '#'), nullptr);
        EXPECT_EQ(jop_strrchr(text, '#'), nullptr);
        EXPECT_EQ(jop_strchr(nullptr, ':'), nullptr);
        EXPECT_EQ(jop_strrchr(nullptr, ':'), nullptr);
        // A first byte at the very end has no second byte to swallow the zero.
        const char tail[] = "x\x95";
        EXPECT_EQ(jop_strchr(tail, 0), tail + 2);
    }
}

TEST(EscapeInput, EightBitEscapesOnlyWhenAsked) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a\\x344b", "a\xe4" "b"},
        {"\\x200\\x377", "\x80\xff"},
        {"\\x144", "\\x144"},
        {"\\x289", "\\x289"},
        {"\\x34", "\\x34"},
        {"\\x\\x344", "\\x\xe4"},
        {"plain", "plain"},
    };
    for (const char* setting : {"y", "Y"}) {
        setenv("QAL_CONVERT_8BIT_INPUT", setting, 1);
        for (const Case& c : cases) {
            std::string buf = c.in;
            char* argv[] = {buf.data(), nullptr};
            kx_convertInput(1, argv);
            EXPECT_EQ(std::string(argv[0]), c.out) << c.in;
        }
    }
    for (const char* setting : {"yes", "n", ""}) {
        setenv("QAL_CONVERT_8BIT_INPUT", setting, 1);
        std::string buf = "\\x344";
        char* argv[] = {buf.data(), nullptr};
        kx_convertInput(1, argv);
        EXPECT_EQ(std::string(argv[0]), "\\x344") << setting;
    }
    unsetenv("QAL_CONVERT_8BIT_INPUT");
    std::string buf = "\\x344";
    char* argv[] = {buf.data(), nullptr};
    kx_convertInput(1, argv);
    EXPECT_EQ(std::string(argv[0]), "\\x344");
}

TEST(EscapeInput, UnicodeEscapesBecomeUtf8) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"\\u00e4", "\xc3\xa4"},
        {"x\\u4e2dy", "x\xe4\xb8\xad" "y"},
        {"\\u07FF", "\xdf\xbf"},
        {"\\u0041", "A"},
        {"\\uFFFF", "\xef\xbf\xbf"},
        {"\\u12G4", "\\u12G4"},
        {"\\u12", "\\u12"},
        {"\\\\u00e4", "\\\xc3\xa4"},
        {"none", "none"},
    };
    for (const Case& c : cases) {
        std::string buf = c.in;
        convertToUTF8(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
    }
    // Code point 0 becomes two bytes and does not end the text.
    char zero[] = "a\\u0000b";
    convertToUTF8(zero);
    EXPECT_EQ(std::string(zero), "a\xc0\x80" "b");
    convertToUTF8(nullptr);
}

}  // namespace
