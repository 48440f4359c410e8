// Tests of the daemon's events: the plug-in text and the plug-ins it loads,
// the level threshold from the mask, the log level of an event level, and an
// event raised with its log line, through the recording plug-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/event_plugin.h"
#include "base/log.h"
#include "daemon/core/events.h"
#include "daemon/tests/sibling_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using daemontest::linesAtLevel;
using dok::test::readFile;

// DOK_BUILD_DIR is a string literal set by the build; the recording plug-in has to be built into
// its base directory before these tests run.
const std::string kPluginDir = std::string(DOK_BUILD_DIR) + "/base";

class Events : public testing::Test {
protected:
    // Runs after a failed ASSERT too, so no loaded plug-in reaches the next test. Tests that
    // already called event_fini in a loop get a second call here, which therefore has to be
    // harmless.
    void TearDown() override { event_fini(); }

    // The recording plug-in copied into the directory under a name.
    void plugin(const std::string& name) {
        // copy_file throws if the target exists, so a test can use each name only once.
        std::string to = dir / (name + ".so");
        std::filesystem::copy_file(kPluginDir + "/event_recorder.so", to);
        chmod(to.c_str(), 0755);
    }
    std::string recorded() const { return readFile(record); }

    dok::test::TempDir dir{0755, "dok-events"};
    // Initialised from dir, so it has to stay declared after it.
    std::string record = dir / "record";
    dok::test::EnvGuard env;
};

// The result is the number of plug-ins loaded, or -3 when none could be. In the first case the
// scan yields evlog with a=1 and evmail with x, so 2; a name without a bracket, as in the last
// case, yields no plug-in at all.
TEST_F(Events, ThePluginTextNamesEachPluginUpToItsBracketAndItsArgumentsUpToTheClosingOne) {
    struct Case {
        const char* text;
        int result;
        const char* inits;  // the plug-ins' initialisations, in load order
    } cases[] = {
        {"evlog[a=1]evmail[x]", 2, "init a=1 ok\ninit x ok\n"},
        // The blank belongs to the second name: " evmail" is no plug-in.
        {"evlog[a=1] evmail[x]", 1, "init a=1 ok\n"},
        // A "[" without its "]" ends the scan.
        {"evlog[a=1]evmail[x", 1, "init a=1 ok\n"},
        {"nothing[a=1]", -3, ""},
        {"evlog", -3, ""},
    };
    plugin("evlog");
    plugin("evmail");
    env.set("EVENT_RECORD_FILE", record);
    for (const Case& c : cases) {
        // Emptied for each case, so the comparison sees only the initialisations of this text and
        // the failing cases compare with an empty file.
        dok::test::writeFile(record, "");
        EXPECT_EQ(eventinit(dir.path().c_str(), c.text, nullptr), c.result) << c.text;
        EXPECT_EQ(recorded(), c.inits) << c.text;
        event_fini();
    }
}

TEST_F(Events, WithoutADirectoryThePluginIsItsNameAlone) {
    plugin("evlog");
    env.set("EVENT_RECORD_FILE", record);
    // The directory moves into the text: everything before the bracket is the name, so the file
    // loaded is evlog.so under dir.
    std::string text = dir / "evlog[alone]";
    EXPECT_EQ(eventinit(nullptr, text.c_str(), nullptr), 1);
    EXPECT_EQ(recorded(), "init alone ok\n");
}

TEST_F(Events, WithoutPluginsNothingIsSetUpAndAnEventIsOnlyLoggedAsAWarning) {
    // The cast gives both list elements one type; a bare nullptr beside "" would not compile.
    for (const char* none : {(const char*)nullptr, ""})
        EXPECT_EQ(eventinit(kPluginDir.c_str(), none, nullptr), 0);
    // KIV_DOWN comes out at LOG_WARNING here, though with a plug-in loaded the same event is
    // logged at LOG_ERR.
    std::string warned = linesAtLevel(
        LOG_WARNING, [] { event_trigger_msg(DOK_EVENT_COMPONENT, EVENT_SYS_KIV_DOWN, "kiv down on %s", "h1"); });
    EXPECT_NE(warned.find("kiv down on h1\n"), std::string::npos) << warned;
}

// Only LOG_INFO, LOG_WARNING and LOG_ERR choose their own threshold. The other masks tried, and a
// missing one, give 3, so LOG_DEBUG lets through no more than LOG_WARNING.
TEST_F(Events, TheMaskGivesTheThreshold) {
    struct Case {
        const char* mask;
        int threshold;
    } cases[] = {{"LOG_INFO", 4}, {"LOG_WARNING", 3}, {"LOG_ERR", 2}, {"LOG_DEBUG", 3}, {"LOG_CRIT", 3}, {nullptr, 3}};
    // The record file is named in the plug-in's arguments here, not through EVENT_RECORD_FILE.
    std::string plugins = "event_recorder[rec " + record + "]";
    for (const Case& c : cases) {
        ASSERT_EQ(eventinit(kPluginDir.c_str(), plugins.c_str(), c.mask), 1);
        EXPECT_EQ(event_getthreshold(), c.threshold) << (c.mask ? c.mask : "(unset)");
        event_fini();
    }
}

TEST_F(Events, EventLevelsMapToLogLevels) {
    // Indexed by event level: 0 shares LOG_WARNING with 3.
    const int expected[] = {LOG_WARNING, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO};
    for (int level = 0; level < 5; level++)
        EXPECT_EQ(event2loglevel(level), expected[level]) << level;
    // Just below the range, just above it and far beyond: each gives -1 instead of reading outside
    // the mapping.
    for (int level : {-1, 5, 100})
        EXPECT_EQ(event2loglevel(level), -1) << level;
}

TEST_F(Events, ADaemonEventIsLoggedAtItsLevelAsTextAndReachesThePlugins) {
    std::string plugins = "event_recorder[rec " + record + "]";
    ASSERT_EQ(eventinit(kPluginDir.c_str(), plugins.c_str(), nullptr), 1);
    // The host name carries conversions on purpose. The message may be formatted only once: passed
    // on as a format again, its %s and %d would read arguments that don't exist and %m would turn
    // into the errno text.
    const char* message = "System daemon KIV is down on host <h%s%d%m> in cluster <c1>";
    std::string errors = linesAtLevel(LOG_ERR, [] {
        event_trigger_msg(DOK_EVENT_COMPONENT, EVENT_SYS_KIV_DOWN,
                          "System daemon KIV is down on host <%s> in cluster <%s>", "h%s%d%m", "c1");
    });
    EXPECT_NE(errors.find(std::string(message) + "\n"), std::string::npos) << errors;
    EXPECT_NE(recorded().find(std::string("trigger nuv_dok 2 EVENT_SYS_KIV_DOWN Error 1 ") + message + "\n"),
              std::string::npos)
        << recorded();

    // wyrtax's event the same way.
    event_trigger_msg(DOK_EVENT_COMPONENT, EVENT_SYS_WYRTAX_DOWN, "wyrtax down");
    EXPECT_NE(recorded().find("trigger nuv_dok 1 EVENT_SYS_WYRTAX_DOWN Error 1 wyrtax down\n"), std::string::npos)
        << recorded();
}

TEST_F(Events, AnEventUnknownToTheFrameworkIsLoggedAsAWarningAndGoesNowhere) {
    std::string plugins = "event_recorder[rec " + record + "]";
    ASSERT_EQ(eventinit(kPluginDir.c_str(), plugins.c_str(), nullptr), 1);
    std::string warned =
        linesAtLevel(LOG_WARNING, [] { event_trigger_msg(DOK_EVENT_COMPONENT, 9, "no such event %d", 9); });
    EXPECT_NE(warned.find("no such event 9\n"), std::string::npos) << warned;
    // Looks for the trigger line, not for an empty record, because initialising a plug-in writes
    // to the record as well.
    EXPECT_EQ(recorded().find("trigger"), std::string::npos) << recorded();
}

}  // namespace
