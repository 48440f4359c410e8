// Tests of the small toolkit: owners give up and take over what they hold,
// the text setter, the yes/no reading and the number parsers' tables of good
// and bad texts with their type ranges.
#include "base/toolkit.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <utility>

namespace {

// Exercises the owning types, setText, paramIsYes and the number parsers on real descriptors, heap
// text and tables. Ownership is checked from outside: isOpen() asks the kernel about the bare
// descriptor number, since F_GETFD fails on a closed one, while the owners move, release or go out
// of scope. The parser tests preload the output with a value that no row expects, to show that a
// refusal leaves it untouched.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Toolkit, UniqueFdClosesOnceAndMovesOwnership) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        // Ownership passes from a to b to c. The descriptor must stay open at every step and be
        // closed once, at the end of this block.
        dok::UniqueFd a(raw);
        dok::UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        dok::UniqueFd c;
        c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_TRUE(isOpen(raw));
        // From here until the reset below no owner holds the descriptor, so leaving the block in
        // between would leak it.
        int given = c.release();
        EXPECT_EQ(given, raw);
        EXPECT_FALSE(c.valid());
        c.reset(given);  // taken back; closed when c goes
    }
    EXPECT_FALSE(isOpen(raw));

    // reset to the same descriptor keeps it open; errno survives a close.
    int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    dok::UniqueFd d(other);
    d.reset(other);
    EXPECT_TRUE(isOpen(other));
    errno = ENOENT;
    d.reset();
    // Checked before isOpen, whose fcntl sets errno itself when the descriptor is closed.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(isOpen(other));
}

TEST(Toolkit, UniqueFileAndUniqueMallocFreeWhatTheyHold) {
    // Declared outside the block so that the number can still be tested after the owner is gone.
    // fileno only lends it; closing stays with f.
    int fd = -1;
    {
        dok::UniqueFile f(fopen("/dev/null", "r"));
        ASSERT_NE(f, nullptr);
        fd = fileno(f.get());
        EXPECT_TRUE(isOpen(fd));
        dok::UniqueFile none;  // an empty owner closes nothing
    }
    EXPECT_FALSE(isOpen(fd));

    dok::UniqueMalloc<char> text(strdup("kept"));
    dok::UniqueMalloc<char> moved = std::move(text);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(moved.get(), "kept");
    // After release the text belongs to the test, which must free it.
    char* given = moved.release();
    EXPECT_EQ(moved, nullptr);
    free(given);
}

TEST(Toolkit, SetTextReplacesOrClearsTheSlot) {
    char* slot = nullptr;
    ASSERT_TRUE(dok::setText(&slot, "first"));
    EXPECT_STREQ(slot, "first");
    char* before = slot;
    // Works only if the new copy is made before the old text is freed, as both are the same memory
    // here.
    ASSERT_TRUE(dok::setText(&slot, before));  // the old text may be the new value
    EXPECT_STREQ(slot, "first");
    ASSERT_TRUE(dok::setText(&slot, ""));
    EXPECT_STREQ(slot, "");
    // Null frees the text and leaves a null slot, while "" leaves an allocated empty string.
    // Ending on null also leaves the test nothing to free.
    ASSERT_TRUE(dok::setText(&slot, nullptr));
    EXPECT_EQ(slot, nullptr);
}

TEST(Toolkit, ParamIsYesReadsTheFirstCharacter) {
    struct Case {
        const char* text;
        bool yes;
    } cases[] = {{"y", true}, {"Y", true}, {"yes", true}, {"Yonder", true}, {"n", false},
                 {"", false}, {" y", false}, {"no", false}, {nullptr, false}};
    // Only the first character counts, so "Yonder" is yes and " y" is no. The message replaces a
    // null text because a null char pointer must not be streamed.
    for (const Case& c : cases)
        EXPECT_EQ(dok::paramIsYes(c.text), c.yes) << (c.text != nullptr ? c.text : "(null)");
}

TEST(Toolkit, ParseNumberTakesOnlyAWholeNumberInRange) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
    } ints[] = {
        {"0", true, 0},          {"42", true, 42},       {"-7", true, -7},
        {"2147483647", true, INT_MAX}, {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0}, {"-2147483649", false, 0},
        {"", false, 0},          {" 1", false, 0},       {"1 ", false, 0},
        {"+1", false, 0},        {"1x", false, 0},       {"0x10", false, 0},
        {"-", false, 0},         {"1.5", false, 0},
    };
    for (const Case& c : ints) {
        int out = 99;
        EXPECT_EQ(dok::parseNumber(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 99) << c.text;  // untouched on failure
    }

    uint16_t port = 0;
    EXPECT_TRUE(dok::parseNumber("65535", port));
    EXPECT_EQ(port, 65535);
    // One past the largest uint16_t: the range is that of the output type, not of int.
    EXPECT_FALSE(dok::parseNumber("65536", port));
    EXPECT_FALSE(dok::parseNumber("-1", port));
    unsigned hex = 0;
    // Base 16 is taken without a prefix: 15 * 16 + 15 = 255.
    EXPECT_TRUE(dok::parseNumber("ff", hex, 16));
    EXPECT_EQ(hex, 255u);
    double d = 0;
    EXPECT_TRUE(dok::parseNumber("2.5e3", d));
    EXPECT_DOUBLE_EQ(d, 2500.0);
    EXPECT_FALSE(dok::parseNumber("2.5e3x", d));
    float f = 0;
    EXPECT_FALSE(dok::parseNumber("1e999", f));
}

TEST(Toolkit, ParseLeadingNumberReadsAsStrtolDoes) {
    struct Case {
        const char* text;
        size_t used;
        long value;
    } cases[] = {
        {"12", 2, 12},     {"  12abc", 4, 12}, {"\t\n-3;", 4, -3}, {"+8", 2, 8},
        {"+-8", 0, 0},     {"", 0, 0},         {"   ", 0, 0},      {"x1", 0, 0},
        {"-", 0, 0},       {"99999999999999999999", 0, 0},
    };
    // The result counts the characters consumed, leading blanks included: "  12abc" gives 4, two
    // blanks and two digits. 0 means no number was stored, which covers a value too large for the
    // type as well as text without digits.
    for (const Case& c : cases) {
        long out = 5;
        EXPECT_EQ(dok::parseLeadingNumber(c.text, out), c.used) << c.text;
        EXPECT_EQ(out, c.used > 0 ? c.value : 5) << c.text;
    }
    // 4294967296 is 2^32; cut to 32 bits it would store 0, so the 1 still there proves that
    // nothing was written.
    int narrow = 1;
    EXPECT_EQ(dok::parseLeadingNumber("4294967296", narrow), 0u);
    EXPECT_EQ(narrow, 1);
}

}  // namespace
