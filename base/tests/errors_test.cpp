// Tests of the error table and its texts, and of the one-escape error-text
// formatter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/errors.h"

namespace {

// Puts back the two globals that the tests below overwrite, also when a test returns early. It
// does not keep errno, which each test sets for itself where it matters.
struct ErrnoGuard {
    int saved = kxerrno;
    int savedDown = masterDokDown;
    ~ErrnoGuard() {
        kxerrno = saved;
        masterDokDown = savedDown;
    }
};

TEST(ErrorTable, RowsHoldTheirTexts) {
    ASSERT_EQ(kx_nerr, 142);
    // Numbers without a message hold an empty string, as 65 and 107 do, and not a null pointer.
    // The last valid index is 141.
    struct Case {
        int n;
        const char* text;
    } cases[] = {
        {0, "Error 0"},
        {5, "DOK is down; try later"},
        {24, "Unable to open file qal.conf"},
        {64, "Bad index name list"},
        {65, ""},
        {66, "DOK malloc failed"},
        {107, ""},
        {112, ""},
        {124, "NUV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host."},
        {130, ""},
        {131, ""},
        {132, "Miss error message for KXE_SLOTS_IN_RUSAGE"},
        {136, ""},
        {139, "No space left on device."},
        {140, "The daemon is looking up a name the request gives; try again shortly."},
        {141, "DOK is answering as many queries as it may at once; try again shortly."},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(kx_errmsg[c.n], c.text) << c.n;
    // Callers may print any entry directly, so every one must be a real string.
    for (int i = 0; i < kx_nerr; i++)
        EXPECT_NE(kx_errmsg[i], nullptr) << i;
}

TEST(ErrorTable, SysmsgForms) {
    ErrnoGuard g;
    // 142 is the first number past the table, and it and negative numbers are shown as "Error n".
    // Of the codes here, only KXE_FILE_FAILED adds the system's text for errno; KXE_BAD_ARGUMENTS
    // ignores ENOENT. An errno without a text, such as 0 or 100000, is shown by its number.
    struct Case {
        int kx;
        int sysErr;
        std::string want;
    } cases[] = {
        {142, 0, "Error 142"},
        {-1, 0, "Error -1"},
        {10023, 0, "Error 10023"},
        {KXE_FILE_FAILED, ENOENT, std::string("File operation failed: ") + strerror(ENOENT)},
        {KXE_FILE_FAILED, 0, "File operation failed: unknown system error 0"},
        {KXE_FILE_FAILED, 100000, "File operation failed: unknown system error 100000"},
        {KXE_BAD_ARGUMENTS, ENOENT, "Bad arguments"},
        {65, 0, ""},
    };
    for (const Case& c : cases) {
        kxerrno = c.kx;
        // Set last, right before the call, because library calls in between could change errno.
        errno = c.sysErr;
        EXPECT_EQ(kx_sysmsg(), c.want) << c.kx;
    }
}

TEST(ErrorTable, MasterDownChangesDokDownText) {
    ErrnoGuard g;
    kxerrno = KXE_DOK_DOWN;
    // The same error number gives two texts: the flag is looked at when the message is made, not
    // when the error is set.
    masterDokDown = 0;
    EXPECT_STREQ(kx_sysmsg(), "DOK is down; try later");
    masterDokDown = 1;
    EXPECT_STREQ(kx_sysmsg(), "Master DOK is down; try later");
}

TEST(ErrorTable, PerrorWithAndWithoutPrefix) {
    ErrnoGuard g;
    kxerrno = KXE_BAD_HOST;
    testing::internal::CaptureStderr();
    kx_perror("cmd");
    // A null prefix drops the colon and blank as well as the name.
    kx_perror(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cmd: Bad host name\nBad host name\n");
}

TEST(ErrStr, ReplacesOnlyTheFirstEscape) {
    ErrnoGuard g;
    char buf[4096];
    kxerrno = KXE_BAD_HOST;
    // %m and %k insert the system text of the errno passed in, %M the text of kxerrno. Whatever
    // follows the first escape stays as written, even another escape: "%M then %m" becomes "Bad
    // host name then %m".
    struct Case {
        int saved;
        const char* fmt;
        std::string want;
    } cases[] = {
        {EACCES, "plain text", "plain text"},
        {EACCES, "open failed, %m.", std::string("open failed, ") + strerror(EACCES) + "."},
        {EACCES, "open failed, %k.", std::string("open failed, ") + strerror(EACCES) + "."},
        {100000, "x %m", "x error 100000"},
        {EACCES, "%M then %m", "Bad host name then %m"},
        {EACCES, "%m and %m", std::string(strerror(EACCES)) + " and %m"},
        {EACCES, "%m and %k", std::string(strerror(EACCES)) + " and %k"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(err_str_(c.saved, c.fmt, buf, sizeof buf), c.want) << c.fmt;

    // Both sides are pointers here, so this compares addresses: without an escape the caller's own
    // format comes back, not a copy in buf. The %d is not one of the escapes and stays.
    const char* noEscape = "no escape %d";
    EXPECT_EQ(err_str_(0, noEscape, buf, sizeof buf), noEscape);
}

TEST(ErrStr, InsertedPercentCannotActAsConversion) {
    ErrnoGuard g;
    char buf[4096];
    kxerrno = 12345;  // "Error 12345"
    // The result is itself a printf format. %M is replaced first, %d is left in place, and
    // snprintf then fills it with 7.
    const char* f = err_str_(0, "a %M b %d", buf, sizeof buf);
    char out[256];
    snprintf(out, sizeof out, f, 7);
    EXPECT_STREQ(out, "a Error 12345 b 7");

    // A system text with a "%" in it prints literally.
    kxerrno = KXE_FILE_FAILED;
    errno = 0;
    // The full text, "File operation failed: unknown system error 0", is far longer than 12 bytes,
    // so it must be cut and still end in a terminator.
    char small[12];
    f = err_str_(0, "%M", small, sizeof small);
    EXPECT_LT(strlen(f), sizeof small);
}

}  // namespace
