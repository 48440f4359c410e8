// Tests of log masks and debug classes: mask names, warnings and validity,
// class lists, their display texts and the dynamic-debug environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"

namespace {

// A name gives the bits of its own level and of all more severe ones: LOG_ERR is level 3, so bits
// 0 to 3 make 15. A null name quietly gives the LOG_WARNING mask, 31, while an unknown name gives
// the same mask with a warning. Case matters.
TEST(LogMask, NamesGiveMasks) {
    struct Case {
        const char* name;
        int mask;
        bool warns;
    } cases[] = {
        {nullptr, 31, false},       {"LOG_EMERG", 1, false},   {"LOG_ALERT", 3, false},
        {"LOG_CRIT", 7, false},     {"LOG_ERR", 15, false},    {"LOG_WARNING", 31, false},
        {"LOG_NOTICE", 63, false},  {"LOG_INFO", 127, false},  {"LOG_DEBUG", 255, false},
        {"LOG_DEBUG1", 511, false}, {"LOG_DEBUG2", 1023, false}, {"LOG_DEBUG3", 2047, false},
        {"LOG_TRACE", 255, true},   {"log_debug2", 31, true},  {"", 31, true},
    };
    for (const Case& c : cases) {
        // A non-null start value, so that a null afterwards proves getLogMask cleared it. It is
        // only compared with null and must never be read through.
        char* warning = reinterpret_cast<char*>(1);
        EXPECT_EQ(getLogMask(&warning, c.name), c.mask) << (c.name ? c.name : "null");
        EXPECT_EQ(warning != nullptr, c.warns) << (c.name ? c.name : "null");
    }
}

TEST(LogMask, WarningTexts) {
    char* warning = nullptr;
    getLogMask(&warning, "LOG_TRACE");
    EXPECT_STREQ(warning,
                 "Dok not supported the log mask setting of LOG_TRACE. The log mask has now been "
                 "automatically set to LOG_DEBUG.");

    // nuvEnabled is a global that picks the file and setting named in the warning, so it is
    // restored at the end for later tests.
    int saved = nuvEnabled;
    nuvEnabled = 1;
    getLogMask(&warning, "log_debug2");
    EXPECT_STREQ(warning,
                 "Invalid log mask log_debug2 defined in the nuv.conf file, system will default to "
                 "LOG_WARNING. To change the log mask, modify the NUV_LOG_MASK setting in the "
                 "nuv.conf file.");
    nuvEnabled = 0;
    getLogMask(&warning, "BAD");
    EXPECT_STREQ(warning,
                 "Invalid log mask BAD defined in the qal.conf file, system will default to "
                 "LOG_WARNING. To change the log mask, modify the QAL_LOG_MASK setting in the "
                 "qal.conf file.");
    nuvEnabled = saved;
}

TEST(LogMask, Validity) {
    EXPECT_EQ(isLogMaskValid("LOG_DEBUG3"), 1);
    // getLogMask still turns this name into 255 with a warning, but it does not count as valid.
    EXPECT_EQ(isLogMaskValid("LOG_TRACE"), 0);
    EXPECT_EQ(isLogMaskValid("log_err"), 0);
    EXPECT_EQ(isLogMaskValid(nullptr), 0);
}

TEST(LogMask, CheckLogMaskNeedsEveryLevelUpToIt) {
    int saved = getCurLogMask();
    // 255 holds bits 0 to 7, so level 7 passes. 127 lacks bit 7, so level 7 fails while level 6
    // passes.
    kx_setlogmask(255);
    EXPECT_EQ(checkLogMask(7), 1);
    kx_setlogmask(127);
    EXPECT_EQ(checkLogMask(7), 0);
    EXPECT_EQ(checkLogMask(6), 1);
    kx_setlogmask(saved);
}

TEST(LogClass, ListSetsBitsAndFlags) {
    getLogClass_("LC_TRACE LC2_COMM NOT_A_CLASS", "3");
    EXPECT_EQ(logclass, LC_TRACE | LC_COMM);
    EXPECT_EQ(timinglevel, 3);
    EXPECT_TRUE(logclassFlag(3));
    EXPECT_TRUE(logclassFlag(4));
    // The count over all flags shows that NOT_A_CLASS set none.
    int set = 0;
    for (int i = 0; i < LOGCLASS_FLAGS; i++)
        set += logclassFlag(i);
    EXPECT_EQ(set, 2);
    EXPECT_EQ(getCurLogClass(), LC_TRACE | LC_COMM);

    // Each call replaces the earlier state, so flag 3 is gone. This name has a flag but no bit in
    // logclass, and a level that is not a number gives 0.
    getLogClass_("LC2_LIVECONF", "x");
    EXPECT_EQ(logclass, 0);
    EXPECT_EQ(timinglevel, 0);
    EXPECT_TRUE(logclassFlag(LC2_LIVECONF));
    EXPECT_FALSE(logclassFlag(3));

    // Names are case-sensitive; shared bits come from either name.
    getLogClass_("lc_trace LC_MEMORY LC2_ADVRSV", nullptr);
    EXPECT_EQ(logclass, 0x4000 | 0x10000000);
    EXPECT_TRUE(logclassFlag(17));
    EXPECT_TRUE(logclassFlag(37));
    EXPECT_FALSE(logclassFlag(16));

    getLogClass_("LC_XDRVERSION", nullptr);
    // The top bit makes the int negative, so it is compared as unsigned.
    EXPECT_EQ((unsigned)logclass, 0x80000000u);
    getLogClass_("", nullptr);
}

// One bit can print several names: 0x4004 has two bits but gives three. A bit without a name
// prints nothing, and every name is followed by a blank.
TEST(LogClass, DisplayTexts) {
    struct Case {
        int bits;
        const char* want;
    } cases[] = {
        {0x4004, "LC_TRACE LC_ZEB LC_MEMORY "},
        {0x2000000, ""},
        {0, ""},
        {0x14200001, "LC_SCHED LC_LOADINDX LC_M_LOG LC_DLOG LC_ADVRSV LC_RESREQ "},
        {0x0DC00000, "LC_M_LOG LC_PERFM LC_MPI LC_JGRP LC_JARRAY LC_RESREQ "},
    };
    for (const Case& c : cases) {
        // The function hands back heap text even when no name matches, and the caller frees it.
        char* text = nullptr;
        putLogClass(c.bits, &text);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.want) << std::hex << c.bits;
        free(text);
    }
    // Values out of range must leave the old text in place. It comes from strdup because it ends
    // up in free, which a literal could not.
    char* text = strdup("keep");
    putLogClass(-1, &text);
    EXPECT_STREQ(text, "keep");
    _putMaskLevel(4, &text);
    EXPECT_STREQ(text, "keep");
    putTimeLevel(6, &text);
    EXPECT_STREQ(text, "keep");
    _putMaskLevel(2, &text);
    EXPECT_STREQ(text, "LOG_DEBUG2");
    _putMaskLevel(0, &text);
    EXPECT_STREQ(text, "LOG_DEBUG");
    putTimeLevel(5, &text);
    EXPECT_STREQ(text, "5");
    free(text);
}

TEST(LogClass, CleanDynDbgEnvEmptiesOnlyPresentVariables) {
    // One variable is absent and the other set, so the test sees that the first is not created and
    // that the second is emptied, not removed.
    unsetenv("DYN_DBG_LOGDIR");
    setenv("DYN_DBG_LOGCLASS", "LC_TRACE", 1);
    cleanDynDbgEnv();
    ASSERT_NE(getenv("DYN_DBG_LOGCLASS"), nullptr);
    EXPECT_STREQ(getenv("DYN_DBG_LOGCLASS"), "");
    EXPECT_EQ(getenv("DYN_DBG_LOGDIR"), nullptr);
    unsetenv("DYN_DBG_LOGCLASS");
}

}  // namespace
