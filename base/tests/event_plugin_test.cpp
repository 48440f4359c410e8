// Tests of the event framework: delivery by threshold, argument limits,
// look-ups, defaults and the plug-ins it refuses to load.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/event_plugin.h"
#include "base/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Library paths are given without their suffix; event_loadplugin adds ".so" itself.
const std::string pluginDir = std::string(DOK_BUILD_DIR) + "/base/";

// The daemon's own two events and three more of levels 0, 4 and 2 (the last
// one disabled) in a second component.
const eventDef_t table[] = {
    {"nuv_dok", 1, "EVENT_SYS_WYRTAX_DOWN", 2, 1, "When the wyrtax goes down.", 2},
    {"nuv_dok", 2, "EVENT_SYS_KIV_DOWN", 2, 1, "When the kiv goes down.", 2},
    {"test", 1, "EVENT_ZERO", 0, 1, nullptr, 0},
    {"test", 2, "EVENT_INFO", 4, 1, "info", 0},
    {"test", 3, "EVENT_OFF", 2, 0, "off", 0},
};
constexpr int tableSize = sizeof(table) / sizeof(table[0]);

// Gives each test a fresh directory and a framework that holds the table above with threshold 3
// and no plug-ins. The recording plug-in writes one line per call to the log file, and the tests
// compare those lines with what they expect.
class EventFramework : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir = fs::temp_directory_path() / ("evtest." + std::to_string(getpid()));
        fs::create_directories(dir);
        log = (dir / "calls").string();
        ASSERT_EQ(event_init("nuv", tableSize, table, 3), EVENT_OK);
    }
    void TearDown() override {
        // Finishing comes before the directory is removed, because registered plug-ins still write
        // their fini lines to the log in it.
        event_fini();
        fs::remove_all(dir);
    }
    // Loads the recording plug-in under a name, with an optional misbehaviour.
    int load(const std::string& name, const std::string& mode = "ok",
             const std::string& lib = pluginDir + "event_recorder") {
        // The plug-in gets one string with three fields parted by blanks: its name, the log's path
        // and the mode. "rec" with the default mode is logged as "init rec ok".
        std::string arg = name + " " + log + " " + mode;
        return event_loadplugin(lib.c_str(), arg.c_str());
    }
    // A log that does not exist reads as an empty list, so tests can use this to show that no
    // plug-in code ran.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    fs::path dir;
    std::string log;
};

TEST_F(EventFramework, DeliversEnabledEventsAtOrBelowTheThreshold) {
    ASSERT_EQ(load("rec"), EVENT_OK);
    EXPECT_EQ(event_getthreshold(), 3);
    // A dropped event is not an error for the caller: EVENT_OK comes back although no plug-in sees
    // it. Only the log tells delivery and dropping apart.
    EXPECT_EQ(event_trigger("test", 2, 0), EVENT_OK);  // level 4: dropped
    EXPECT_EQ(event_trigger("test", 3, 0), EVENT_OK);  // disabled: dropped
    EXPECT_EQ(event_trigger("test", 1, 1, "zero"), EVENT_OK);
    // The threshold now equals the level of the nuv_dok events, and they must still be delivered:
    // the limit itself is included.
    event_setthreshold(2);
    EXPECT_EQ(event_trigger("nuv_dok", 2, 1, "System daemon KIV is down on host <a> in cluster <c>"),
              EVENT_OK);
    // While event 1 is disabled, "first" is dropped, and it is not held back for later: after
    // enabling, only "second" reaches the plug-in.
    EXPECT_EQ(event_setstatus4code("nuv_dok", 1, 0), EVENT_OK);
    EXPECT_EQ(event_trigger("nuv_dok", 1, 1, "first"), EVENT_OK);
    EXPECT_EQ(event_setstatus4code("nuv_dok", 1, 1), EVENT_OK);
    EXPECT_EQ(event_trigger("nuv_dok", 1, 1, "second"), EVENT_OK);
    // An unknown code, an unknown component and a null component are all reported alike, unlike a
    // dropped event.
    EXPECT_EQ(event_trigger("nuv_dok", 9, 0), EVENT_NO_EVENT);
    EXPECT_EQ(event_trigger("nobody", 1, 0), EVENT_NO_EVENT);
    EXPECT_EQ(event_trigger(nullptr, 1, 0), EVENT_NO_EVENT);

    // Each trigger line holds component, code, name, level name, argument count and the arguments.
    // Level 0 has the name "NULL" and level 2 "Error".
    std::vector<std::string> want = {
        "init rec ok",
        "trigger test 1 EVENT_ZERO NULL 1 zero",
        "trigger nuv_dok 2 EVENT_SYS_KIV_DOWN Error 1 System daemon KIV is down on host <a> in "
        "cluster <c>",
        "trigger nuv_dok 1 EVENT_SYS_WYRTAX_DOWN Error 1 second",
    };
    EXPECT_EQ(calls(), want);
}

TEST_F(EventFramework, PassesAtMost32Arguments) {
    ASSERT_EQ(load("rec"), EVENT_OK);
    const char* a[40];
    std::vector<std::string> texts;
    for (int i = 0; i < 40; i++)
        texts.push_back("a" + std::to_string(i));
    // The pointers are taken in a second loop, once the vector has stopped growing. Growth moves
    // the strings, and a short string keeps its characters inside the object, so pointers taken
    // earlier would dangle.
    for (int i = 0; i < 40; i++)
        a[i] = texts[i].c_str();
    EXPECT_EQ(event_trigger("test", 1, 40, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                            a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18],
                            a[19], a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28],
                            a[29], a[30], a[31], a[32], a[33], a[34], a[35], a[36], a[37], a[38],
                            a[39]),
              EVENT_OK);
    // The count handed to the plug-in is cut along with the list: it reads 32, with a0 to a31, and
    // not the 40 the caller gave.
    std::string want = "trigger test 1 EVENT_ZERO NULL 32";
    for (int i = 0; i < 32; i++)
        want += " a" + std::to_string(i);
    // One init line and one trigger line: the surplus arguments are dropped, not sent as a second
    // event.
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1], want);
}

TEST_F(EventFramework, LookUps) {
    const char* text = nullptr;
    int n = -1;
    EXPECT_EQ(event_getname4code("nuv_dok", 2, &text), EVENT_OK);
    EXPECT_STREQ(text, "EVENT_SYS_KIV_DOWN");
    EXPECT_EQ(event_getname4code("nuv_dok", 3, &text), EVENT_NO_EVENT);
    EXPECT_EQ(event_getname4code("nuv_dok", 2, nullptr), EVENT_NULL_ARG);
    // The way back from a name gives both halves of the key, since codes repeat between
    // components: code 2 exists in "nuv_dok" and in "test".
    EXPECT_EQ(event_getcode4name("EVENT_INFO", &text, &n), EVENT_OK);
    EXPECT_STREQ(text, "test");
    EXPECT_EQ(n, 2);
    // Event names are matched with regard to case.
    EXPECT_EQ(event_getcode4name("event_info", &text, &n), EVENT_NO_NAME);
    EXPECT_EQ(event_getdesc4code("test", 1, &text), EVENT_OK);
    // A definition without a description is still found. The call succeeds and overwrites the
    // earlier text with null, so callers must check the pointer as well as the result.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(event_getdesc4code("nuv_dok", 1, &text), EVENT_OK);
    EXPECT_STREQ(text, "When the wyrtax goes down.");
    EXPECT_EQ(event_getstatus4code("test", 3, &n), EVENT_OK);
    EXPECT_EQ(n, 0);
    // Changes the level in the framework's own definitions, from 4 to 1, as the read below shows;
    // the table here is const.
    EXPECT_EQ(event_setlevel4code("test", 2, 1), EVENT_OK);
    EXPECT_EQ(event_getlevel4code("test", 2, &n), EVENT_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(event_setlevel4code("test", 7, 1), EVENT_NO_EVENT);
    EXPECT_EQ(event_getlevel4code("test", 2, nullptr), EVENT_NULL_ARG);

    struct Case {
        const char* name;
        int rc;
        int level;
    } byName[] = {{"NULL", 0, 0},         {"Critical", 0, 1}, {"Warning", 0, 3},
                  {"Information", 0, 4},  {"warning", 5, -1}, {nullptr, 5, -1}};
    for (const Case& c : byName) {
        // Set to -1 before each call, so that the rows for unknown names show that a failed
        // look-up leaves the output alone.
        n = -1;
        EXPECT_EQ(event_getlevel4name(c.name, &n), c.rc) << (c.name ? c.name : "null");
        EXPECT_EQ(n, c.level) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(event_getlevel4name("Error", nullptr), EVENT_NULL_ARG);
    EXPECT_EQ(event_getname4level(2, &text), EVENT_OK);
    EXPECT_STREQ(text, "Error");
    // Levels run from 0 to 4, so 5 is the first bad one.
    EXPECT_EQ(event_getname4level(5, &text), EVENT_BAD_LEVEL);
    EXPECT_EQ(event_getname4level(0, nullptr), EVENT_NULL_ARG);
}

TEST_F(EventFramework, InitDefaultsAndIncompleteDefinitions) {
    // A null first argument is accepted, and a threshold of 0 yields 3, so 0 cannot be used to ask
    // for level 0 events only.
    ASSERT_EQ(event_init(nullptr, tableSize, table, 0), EVENT_OK);
    EXPECT_EQ(event_getthreshold(), 3);

    // The first row is complete, since a description may be null; the second lacks its name. One
    // bad row refuses the whole table, so "x" 1 is not found afterwards either.
    eventDef_t bad[] = {
        {"x", 1, "EVENT_X", 1, 1, nullptr, 0},
        {"x", 2, nullptr, 1, 1, nullptr, 0},
    };
    EXPECT_EQ(event_init("nuv", 2, bad, 4), EVENT_NULL_ARG);
    // The definitions held before stay usable.
    const char* name = nullptr;
    EXPECT_EQ(event_getname4code("nuv_dok", 1, &name), EVENT_OK);
    EXPECT_EQ(event_getname4code("x", 1, &name), EVENT_NO_EVENT);
    // Now every name is present and the first row lacks its component, which is refused in the
    // same way.
    bad[1].name = "EVENT_Y";
    bad[0].component = nullptr;
    EXPECT_EQ(event_init("nuv", 2, bad, 4), EVENT_NULL_ARG);
}

TEST_F(EventFramework, RefusedPluginsLeaveNoTrace) {
    // The calls show how far each load got. Without an entry point or a library nothing runs. An
    // init that reports failure is not followed by fini. If init succeeds but leaves no name or no
    // trigger, fini does run, so that the plug-in can release what it set up.
    struct Case {
        const char* name;
        const char* mode;
        std::string lib;
        int rc;
        std::vector<std::string> calls;  // what the plug-in saw
    } cases[] = {
        {"a", "ok", pluginDir + "event_no_entry", EVENT_PLUGIN_NO_INIT, {}},
        {"a", "ok", pluginDir + "missing", EVENT_PLUGIN_OPEN, {}},
        {"a", "fail", pluginDir + "event_recorder", EVENT_PLUGIN_INIT, {"init a fail"}},
        {"a", "noname", pluginDir + "event_recorder", EVENT_PLUGIN_NO_NAME,
         {"init a noname", "fini (null)"}},
        {"a", "notrigger", pluginDir + "event_recorder", EVENT_PLUGIN_INIT,
         {"init a notrigger", "fini a"}},
    };
    for (const Case& c : cases) {
        // Each case starts without a log, so its list holds its own calls alone.
        fs::remove(log);
        EXPECT_EQ(load(c.name, c.mode, c.lib), c.rc) << c.mode << " " << c.lib;
        EXPECT_EQ(calls(), c.calls) << c.mode << " " << c.lib;
    }
    EXPECT_EQ(event_loadplugin(nullptr, "x"), EVENT_NULL_ARG);

    // Nothing was registered: an event reaches nobody.
    fs::remove(log);
    // With no plug-in registered, a known event still returns EVENT_OK.
    EXPECT_EQ(event_trigger("test", 1, 0), EVENT_OK);
    EXPECT_TRUE(calls().empty());
}

TEST_F(EventFramework, SecondPluginOfTheSameNameIsRefused) {
    ASSERT_EQ(load("rec"), EVENT_OK);
    // The duplicate shows only after the copy's init has run, which is why the log has a second
    // "init rec ok" before the refusal.
    EXPECT_EQ(load("rec"), EVENT_PLUGIN_DUP);
    ASSERT_EQ(load("other"), EVENT_OK);
    EXPECT_EQ(event_trigger("test", 1, 1, "x"), EVENT_OK);
    // Called here so that the fini lines can be checked. TearDown calls it once more, when no
    // plug-ins are left.
    EXPECT_EQ(event_fini(), EVENT_OK);
    // The refused copy's fini ran before its library was closed; the two
    // registered plug-ins each saw the event once and were finished in load
    // order.
    std::vector<std::string> want = {
        "init rec ok",
        "init rec ok",
        "fini rec",
        "init other ok",
        "trigger test 1 EVENT_ZERO NULL 1 x",
        "trigger test 1 EVENT_ZERO NULL 1 x",
        "fini rec",
        "fini other",
    };
    EXPECT_EQ(calls(), want);
    // After fini no definitions are left.
    EXPECT_EQ(event_trigger("test", 1, 0), EVENT_NO_EVENT);
}

TEST_F(EventFramework, LibrariesOthersCouldChangeAreNotLoaded) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the library another owner";
    fs::path good = dir / "good";
    fs::copy_file(pluginDir + "event_recorder.so", good.string() + ".so");
    // Sets the mode outright, so that neither the build's umask nor the copied mode affects the
    // cases below.
    chmod((good.string() + ".so").c_str(), 0755);
    // Each refused row departs from the last, accepted one in a single point: 0775 adds group
    // write, 0757 adds write for others, 65534 is an owner other than root, and the link points to
    // a file that would itself be accepted.
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool link;
        int rc;
    } cases[] = {
        {"group-writable", 0775, 0, false, EVENT_PLUGIN_OPEN},
        {"world-writable", 0757, 0, false, EVENT_PLUGIN_OPEN},
        {"owned by another user", 0755, 65534, false, EVENT_PLUGIN_OPEN},
        {"a symbolic link", 0755, 0, true, EVENT_PLUGIN_OPEN},
        {"owned by root, read-only for others", 0755, 0, false, EVENT_OK},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string base = (dir / ("lib" + std::to_string(i++))).string();
        if (c.link) {
            fs::create_symlink(good.string() + ".so", base + ".so");
        } else {
            fs::copy_file(good.string() + ".so", base + ".so");
            ASSERT_EQ(chown((base + ".so").c_str(), c.owner, 0), 0);
            ASSERT_EQ(chmod((base + ".so").c_str(), c.mode), 0);
        }
        // i has already moved on, so the five cases are named p1 to p5 and the accepted one is p5.
        // Distinct names also rule out a refusal as a duplicate.
        std::string name = "p" + std::to_string(i);
        EXPECT_EQ(load(name, "ok", base), c.rc) << c.what;
    }
    // Only the last, sound library ran any code.
    EXPECT_EQ(calls(), std::vector<std::string>{"init p5 ok"});
}

// A sound library file in a directory others could change (a user's, or
// one others may write), there or above it, could be replaced by theirs:
// it is not loaded, and the log names the directory and why. Root's again,
// the directory serves.
TEST_F(EventFramework, LibrariesOfADirectoryOthersCouldChangeAreNotLoaded) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    const fs::path others = dir / "others";
    fs::create_directories(others / "sub");
    // The library lies once directly in the directory that will be changed and once a level below
    // it. The second place shows that the directories above are checked too, not just the one that
    // holds the file.
    for (const fs::path& at : {others, others / "sub"}) {
        fs::copy_file(pluginDir + "event_recorder.so", at / "lib.so");
        ASSERT_EQ(chmod((at / "lib.so").c_str(), 0755), 0);
    }
    int n = 0;
    for (const fs::path& at : {others, others / "sub"}) {
        for (const dok::test::OthersDir& kind : dok::test::othersDirs()) {
            SCOPED_TRACE(at.string() + ", " + kind.what);
            ASSERT_TRUE(dok::test::makeOthers(others.string(), kind));
            // A new capture for each case, so a message from an earlier one cannot satisfy the
            // check.
            dok::test::LogCapture capture;
            const std::string name = "p" + std::to_string(++n);
            EXPECT_EQ(load(name, "ok", (at / "lib").string()), EVENT_PLUGIN_OPEN);
            // The message names the library by its full path with the suffix, but gives the
            // changed directory as the cause, even when the library is in "sub".
            EXPECT_EQ(capture.levelOf("event_loadplugin: Library " + (at / "lib.so").string() +
                                      " is not loaded: " + others.string() + kind.fault),
                      LOG_ERR)
                << capture.text();
            // Restored within the loop, so the next kind starts from a directory that would be
            // accepted.
            ASSERT_TRUE(dok::test::makeRoots(others.string()));
            EXPECT_EQ(calls(), std::vector<std::string>{}) << "the library ran";
        }
    }
    // The same file that was refused before now loads, so the refusals came from the directory's
    // state and not from the library.
    EXPECT_EQ(load("sound", "ok", (others / "sub" / "lib").string()), EVENT_OK);
    EXPECT_EQ(calls(), std::vector<std::string>{"init sound ok"});
}

}  // namespace
