// Tests of the date formatter: every form of one time, padding, bad times and
// the buffers it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "base/time/date_fmt.h"
#include "tests/support/local_time.h"

namespace {

TEST(DateFormat, EveryFormOfOneTime) {
    // Its ctime text is "Wed Jun 30 21:49:08 1993\n".
    time_t t = dok::test::localTime(1993, 6, 30, 21, 49, 8);
    // Forms 1 to 6 select their own layouts. 0, 7 and -1 all give the full ctime text, and those
    // are the rows that end in a newline.
    struct Case {
        int form;
        const char* text;
    } cases[] = {
        {1, "Wed Jun 30 21:49:08 1993"},   {2, "Jun 30 21:49:08 1993"},
        {3, "Wed Jun 30 21:49:08"},        {4, "Jun 30 21:49"},
        {5, "06/30/1993"},                 {6, "21:49:08"},
        {0, "Wed Jun 30 21:49:08 1993\n"}, {7, "Wed Jun 30 21:49:08 1993\n"},
        {-1, "Wed Jun 30 21:49:08 1993\n"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(i18n_ctime(0, c.form, &t), c.text) << "form " << c.form;
}

TEST(DateFormat, DayIsPaddedWithABlank) {
    // A one-digit day takes a blank in form 2 ("Feb  5") but a zero in form 5 ("02/05/2024").
    time_t t = dok::test::localTime(2024, 2, 5, 7, 3, 9);
    EXPECT_STREQ(i18n_ctime(0, 2, &t), "Feb  5 07:03:09 2024");
    EXPECT_STREQ(i18n_ctime(0, 5, &t), "02/05/2024");
}

TEST(DateFormat, FiveDigitYearAndBadTimesStayInsideTheBuffer) {
    // The year 12000 makes form 2's text 21 characters long, one more than a four-digit year
    // gives.
    time_t t = dok::test::localTime(12000, 1, 1, 12, 0, 0);
    EXPECT_STREQ(i18n_ctime(0, 2, &t), "Jan  1 12:00:00 12000");
    EXPECT_STREQ(i18n_ctime(0, 0, nullptr), "");
    // 2^62 seconds is a year far too large for the int tm_year. A time that cannot be converted
    // gives an empty string, as a null pointer does.
    time_t huge = (time_t)1 << 62;  // beyond what localtime can convert
    EXPECT_STREQ(i18n_ctime(0, 1, &huge), "");
}

TEST(DateFormat, InitCopiesTheFormsAndPrintfUsesItsBuffer) {
    EXPECT_EQ(_i18n_init(), 0);
    EXPECT_EQ(I18nInitFlag, 1);
    EXPECT_EQ(_i18n_end(3), 0);
    _i18n_ctime_init();
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(i18nCTFormatStr[i], i18n_ct_format[i]);
    EXPECT_STREQ(i18n_ct_format[2], "%b %d %T %Y");

    EXPECT_STREQ(_i18n_printf("%s-%d", "host", 7), "host-7");
    // 3000 characters are cut to 1023, which with the terminator fill 1024 bytes.
    std::string longText(3000, 'x');
    EXPECT_EQ(strlen(_i18n_printf("%s", longText.c_str())), 1023u);
}

}  // namespace
