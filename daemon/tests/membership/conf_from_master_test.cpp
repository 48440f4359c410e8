// Covers the configuration from the master: the master's critical text, the
// image's set-or-insert, applying a text on a host (tables, local files,
// re-execution), the local file rewrite, the resource check, the
// re-executed daemon's arguments, and a re-execution whose program cannot
// start.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/containers/vector.h"
#include "base/daemon_util.h"
#include "base/log.h"
#include "base/params.h"
#include "base/seams.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/names/host_cache.h"
#include "conf/env_file.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/local_resources.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/master_role.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_proc.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/record_run.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::EnvGuard;
using dok::test::LogCapture;
using dok::test::ParamRows;
using dok::test::ScopedHook;
using dok::test::TempDir;
using dok::test::readFile;
using dok::test::writeFile;

// An image made of blocks: a block's entries, a null entry between blocks.
void* makeImage(const std::vector<std::vector<std::string>>& blocks) {
    void* image = qal_Vector((int)sizeof(char*));
    for (size_t b = 0; b < blocks.size(); b++) {
        if (b > 0)
            qal_Vector_pushback_p(&image, nullptr);
        for (const std::string& e : blocks[b])
            qal_Vector_pushback_p(&image, strdup(e.c_str()));
    }
    return image;
}

std::vector<std::string> imageText(void* image) {
    std::vector<std::string> out;
    char** e = static_cast<char**>(image);
    for (int i = 0, n = image != nullptr ? qal_Vector_size(image) : 0; i < n; i++)
        out.emplace_back(e[i] != nullptr ? e[i] : "<null>");
    return out;
}

int relifeCalls = 0;
int recordRelife(void) {
    relifeCalls++;
    return 0;
}

// What the last restart named to the next daemon.
std::string namedByRelife;
int recordNamedRelife(void) {
    const char* v = getenv(dok::kRestartedForVariable);
    namedByRelife = v != nullptr ? v : "<unset>";
    return recordRelife();
}

class ConfFromMaster : public ::testing::Test {
protected:
    void SetUp() override {
        relifeCalls = 0;
        mdokstartup[0] = '\0';
        rows_.set(DP_QAL_CONFDIR, dir_.path().c_str());
        rows_.set(DP_NUV_CONFDIR, dir_.path().c_str());
        // Rows that applying a text may change, put back afterwards.
        for (int row : {DP_NUV_MASTER_LIST, DP_QAL_MASTER_LIST, DP_NUV_SLAVE_CTRL_REMOTE_HOST, DP_NUV_SIMPLIFIED_WEM})
            rows_.set(row, dokParams[row].value);
        for (int row : {GP_NUV_MASTER_LIST, GP_QAL_MASTER_LIST, GP_NUV_SIMPLIFIED_WEM})
            gen_.set(row, genParams_[row].value);
    }
    void TearDown() override {
        mdokstartup[0] = '\0';
    }
    // A host of NUV_GET_CONF=DOK (or one that keeps its own files).
    void getsConf(bool fromMaster) { rows_.set(DP_NUV_GET_CONF, fromMaster ? "DOK" : nullptr); }
    // The start of a daemon from the environment directory given (-d, which
    // start-up exports as QAL_ENVDIR and NUV_ENVDIR): its environment files
    // are looked for afresh there and read into the image.
    void startFrom(const std::string& envDir) {
        free4initVar();
        env_.set("QAL_ENVDIR", envDir);
        env_.set("NUV_ENVDIR", envDir);
        dok::setText(&env_dir, envDir.c_str());
        ASSERT_EQ(readLocalConfs(nullptr), 0);
    }

    EnvGuard env_;
    TempDir dir_;
    ParamRows rows_{dokParams};
    ParamRows gen_{genParams_};
    ScopedHook<int> platform_{nuvEnabled, 1};
    ScopedHook<int> single_{nuvSingleUserMode, 0};
    ScopedHook<int> ready_{dokConfReady, 1};
    ScopedHook<int (*)(void)> relife_{dokRelifeHook, recordRelife};
};

TEST_F(ConfFromMaster, TheMastersCriticalTextIsExactAndCarriedAsTheStamp) {
    snprintf(mdokstartup, sizeof mdokstartup, "%s", "1700000000.5");
    gen_.set(GP_NUV_MASTER_LIST, "a b");
    localConfImage = makeImage({{"NUV_SIMPLIFIED_WEM=Y", "QAL_LOG_MASK=LOG_DEBUG", "NUV_MASTER_LIST=a b",
                                 "NUV_GET_CONF=qal.shared qal.cluster.x", "NUV_KD_PORT=1", "NUV_KIV_PORT=2",
                                 "NUV_SLAVE_CTRL_REMOTE_HOST=N", "NUV_GPU_ENABLED=Y", "NUV_GPU_MAX_TRY=3",
                                 "NUV_GET_CONFX=no"},
                                {"A=1", "B=two words"},
                                {"C=3"}});
    char* stamp = getLastConfUpdate();
    ASSERT_NE(stamp[0], '\0');
    char* text = prepareConf4Send();
    ASSERT_NE(text, nullptr);
    std::string want = std::string("LAST_UPDATE=") + stamp + "\nMDOK_STARTUP=1700000000.5\n" +
                       "NUV_SIMPLIFIED_WEM=Y\nNUV_MASTER_LIST=a b\nNUV_GET_CONF=qal.shared qal.cluster.x\n"
                       "NUV_KD_PORT=1\nNUV_KIV_PORT=2\nNUV_SLAVE_CTRL_REMOTE_HOST=N\nNUV_GPU_ENABLED=Y\n"
                       "NUV_GPU_MAX_TRY=3\n\nA=1\nB=two words\n\nC=3\n";
    EXPECT_EQ(text, want);
    EXPECT_EQ(prepareConf4Send(), text) << "built once";
    EXPECT_EQ(getLastConfUpdate(), stamp);
    EXPECT_FALSE(needUpdateConf(stamp));
    EXPECT_TRUE(needUpdateConf("1.2"));
    updateConfCache("1.2");
    EXPECT_EQ(confCacheStale, 1);
    EXPECT_STREQ(confUpdateStamp, "1.2");
}

TEST_F(ConfFromMaster, SetOrInsertReplacesKeepsOrInsertsBeforeTheBlocksEnd) {
    struct Case {
        const char* what;
        int start;
        const char* name;
        const char* value;
        int result;
        std::vector<std::string> after;
    } cases[] = {
        {"replace", 0, "A", "9", 1, {"A=9", "AB=2", "<null>", "A=3"}},
        {"unchanged", 0, "AB", "2", 0, {"A=1", "AB=2", "<null>", "A=3"}},
        {"insert before the null", 0, "C", "4", 1, {"A=1", "AB=2", "C=4", "<null>", "A=3"}},
        {"prefix is no match", 0, "AB", "5", 1, {"A=1", "AB=5", "<null>", "A=3"}},
        {"second block", 3, "A", "3", 0, {"A=1", "AB=2", "<null>", "A=3"}},
        {"insert at the end", 3, "D", "", 1, {"A=1", "AB=2", "<null>", "A=3", "D="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* image = makeImage({{"A=1", "AB=2"}, {"A=3"}});
        EXPECT_EQ(setOrInsert(&image, c.start, c.name, c.value), c.result);
        EXPECT_EQ(imageText(image), c.after);
        dok::freeConfImage(image);
    }
}

TEST_F(ConfFromMaster, AChangedMasterListRewritesTheLocalFileAndReExecutesAfterTheWrite) {
    getsConf(true);
    setRebootIfConfChange(1);
    writeFile(dir_ / "nuv.conf", "# head\nNUV_GET_CONF=DOK\nNUV_MASTER_LIST=old\n");
    ASSERT_NO_FATAL_FAILURE(startFrom(dir_.path()));
    ASSERT_EQ(imageText(localConfImage), (std::vector<std::string>{"NUV_GET_CONF=DOK", "NUV_MASTER_LIST=old"}));
    std::string seen;
    static std::string* seenAt;
    seenAt = &seen;
    static std::string path;
    path = dir_ / "nuv.conf";
    ScopedHook<int (*)(void)> relife{dokRelifeHook, +[]() {
                                         *seenAt = readFile(path);
                                         relifeCalls++;
                                         return 0;
                                     }};
    char text[] = "LAST_UPDATE=5.6\nMDOK_STARTUP=1.1\nNUV_MASTER_LIST=m1 m2\n\n";
    recvConfFiles(text);
    EXPECT_EQ(relifeCalls, 1);
    EXPECT_EQ(seen, "# head\nNUV_GET_CONF=DOK\nNUV_MASTER_LIST=\"m1 m2\"\n")
        << "written before the re-execution";
    EXPECT_STREQ(confUpdateStamp, "5.6");
    for (confParam* table : {genParams_, dokParams}) {
        for (const char* key : {"NUV_MASTER_LIST", "QAL_MASTER_LIST"}) {
            for (int i = 0; table[i].name != nullptr; i++) {
                if (strcmp(table[i].name, key) == 0) {
                    EXPECT_STREQ(table[i].value, "m1 m2") << key;
                }
            }
        }
    }
}

// The host's own environment file (-d's) and the cluster's configuration
// directory, which holds the master's: what the host takes goes into the
// file it read, and the master's stays as it was, byte for byte.
TEST_F(ConfFromMaster, TheMastersSettingsGoIntoTheEnvironmentFileReadAtStartAndNoOther) {
    getsConf(true);
    setRebootIfConfChange(1);
    struct Case {
        const char* what;
        int platform;
        bool link;      // the host's file a link to the master's
        bool relative;  // -d relative to the directory the daemon started in, which it has left since
    } cases[] = {
        {"qal.conf of -d", 0, false, false},
        {"nuv.conf of -d with the platform layer on", 1, false, false},
        {"a link to the master's file: the link becomes the host's own file", 0, true, false},
        {"a relative -d, the daemon in another directory since", 0, false, true},
    };
    // The working directory a case changes, put back.
    struct Cwd {
        std::string was = std::filesystem::current_path().string();
        ~Cwd() { std::filesystem::current_path(was); }
    } cwd;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nuvEnabled = c.platform;
        const char* file = c.platform ? "nuv.conf" : "qal.conf";
        TempDir own, shared, elsewhere;
        rows_.set(DP_QAL_CONFDIR, shared.path().c_str());
        rows_.set(DP_NUV_CONFDIR, shared.path().c_str());
        const std::string master = "# the master's\nQAL_MASTER_LIST=\"h0\"\nQAL_CONFDIR=" + shared.path() + "\n";
        writeFile(shared / file, master);
        if (c.link)
            ASSERT_EQ(symlink((shared / file).c_str(), (own / file).c_str()), 0);
        else
            writeFile(own / file, "# this host's\nQAL_GET_CONF=DOK\n");
        if (c.relative) {
            const std::filesystem::path ownDir(own.path());
            std::filesystem::current_path(ownDir.parent_path());
            ASSERT_NO_FATAL_FAILURE(startFrom(ownDir.filename().string()));
            std::filesystem::current_path(elsewhere.path());
        } else {
            ASSERT_NO_FATAL_FAILURE(startFrom(own.path()));
        }
        // The list the host started on, h0, as the master's file had it.
        for (int row : {GP_QAL_MASTER_LIST, GP_NUV_MASTER_LIST})
            gen_.set(row, "h0");
        relifeCalls = 0;
        LogCapture log;
        char text[] = "LAST_UPDATE=1.1\nNUV_MASTER_LIST=h1\n\n";
        recvConfFiles(text);
        EXPECT_EQ(readFile(shared / file), master) << "the master's file is not the host's";
        struct stat st;
        ASSERT_EQ(lstat((own / file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        const std::string setting = c.platform ? "NUV_MASTER_LIST" : "QAL_MASTER_LIST";
        EXPECT_NE(readFile(own / file).find("\n" + setting + "=h1\n"), std::string::npos) << readFile(own / file);
        EXPECT_TRUE(log.contains(std::string("recvConfFiles: local ") + file +
                                 " has been updated according to master dok"))
            << log.text();
        EXPECT_EQ(relifeCalls, 1);
    }
}

// A restart for the master's critical settings names them to the next
// daemon; a daemon that finds the same difference again (or part of it)
// restarts nothing for it and says so: whatever keeps it (a file that is
// not the one read, a value of the daemon's environment, which overrides
// the file) would keep it through every restart.
TEST_F(ConfFromMaster, TheSameDifferenceAfterTheRestartForItRestartsNothingAndSaysSo) {
    setRebootIfConfChange(1);
    nuvEnabled = 0;
    ScopedHook<int (*)(void)> relife{dokRelifeHook, recordNamedRelife};
    struct Case {
        const char* what;
        bool fromMaster;
        const char* file;           // the host's qal.conf
        const char* remote;         // NUV_SLAVE_CTRL_REMOTE_HOST of the tables
        const char* restartedFor;   // what the daemon before restarted for; null: a plain start
        const char* text;
        int relifes;
        const char* named;          // what the restart names to the next daemon
    } cases[] = {
        {"a first difference restarts", true, "QAL_GET_CONF=DOK\n", nullptr, nullptr, "NUV_MASTER_LIST=h1\n\n", 1,
         "QAL_MASTER_LIST=h1"},
        {"the same difference after the restart for it", true, "QAL_GET_CONF=DOK\n", nullptr, "QAL_MASTER_LIST=h1",
         "NUV_MASTER_LIST=h1\n\n", 0, ""},
        {"another value than the one restarted for", true, "QAL_GET_CONF=DOK\n", nullptr, "QAL_MASTER_LIST=h0",
         "NUV_MASTER_LIST=h1\n\n", 1, "QAL_MASTER_LIST=h1"},
        {"a change besides the one restarted for", true, "QAL_GET_CONF=DOK\n", nullptr, "QAL_MASTER_LIST=h1",
         "NUV_MASTER_LIST=h1\nNUV_KD_PORT=7\n\n", 1, "NUV_KD_PORT=7\nQAL_MASTER_LIST=h1"},
        {"what is left of what the restart was for", true, "QAL_GET_CONF=DOK\nNUV_KD_PORT=7\n", nullptr,
         "NUV_KD_PORT=7\nQAL_MASTER_LIST=h1", "NUV_KD_PORT=7\nNUV_MASTER_LIST=h1\n\n", 0, ""},
        {"a host keeping its files, N of its environment turned Y again", false, "NUV_MASTER_LIST=old\n", "N",
         "NUV_SLAVE_CTRL_REMOTE_HOST=Y", "NUV_MASTER_LIST=old\n\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        getsConf(c.fromMaster);
        rows_.set(DP_NUV_SLAVE_CTRL_REMOTE_HOST, c.remote);
        TempDir own;
        writeFile(own / "qal.conf", c.file);
        if (c.restartedFor != nullptr)
            env_.set(dok::kRestartedForVariable, c.restartedFor);
        else
            env_.unset(dok::kRestartedForVariable);
        dok::takeRestartedFor();
        EXPECT_EQ(getenv(dok::kRestartedForVariable), nullptr) << "read once: no program the daemon starts sees it";
        ASSERT_NO_FATAL_FAILURE(startFrom(own.path()));
        relifeCalls = 0;
        namedByRelife.clear();
        LogCapture log;
        std::string text = c.text;
        recvConfFiles(text.data());
        EXPECT_EQ(relifeCalls, c.relifes);
        EXPECT_EQ(namedByRelife, c.named);
        EXPECT_EQ(getenv(dok::kRestartedForVariable), nullptr) << "the restart did not happen after all";
        const int level = log.levelOf("and still differs from the master in them: it does not restart again");
        if (c.relifes == 0)
            EXPECT_EQ(level, LOG_ERR) << log.text();
        else
            EXPECT_EQ(level, -1) << log.text();
    }
}

// A restart for the master's critical settings that did not happen (its
// program cannot start) is owed: the next configuration restarts the daemon
// though it finds nothing new, the tables already holding what the first
// brought, and names to the next daemon the changes of the attempt that
// failed with any new ones. A note without them would have the next daemon
// find those changes again and restart once more for them.
TEST_F(ConfFromMaster, AnOwedRestartNamesTheChangesOfTheAttemptThatFailed) {
    nuvEnabled = 0;
    static std::vector<std::string> notes;
    static int failing;
    ScopedHook<int (*)(void)> relife{dokRelifeHook, +[]() {
                                         const char* v = getenv(dok::kRestartedForVariable);
                                         notes.push_back(v != nullptr ? v : "<unset>");
                                         return failing-- > 0 ? -1 : 0;
                                     }};
    struct Case {
        const char* what;
        bool fromMaster;
        const char* file;    // the host's qal.conf
        const char* second;  // the configuration after the failed attempt
        const char* named;   // what the owed restart names
    } cases[] = {
        {"the same configuration again", true, "QAL_GET_CONF=DOK\n", "NUV_MASTER_LIST=h1\n\n", "QAL_MASTER_LIST=h1"},
        {"a further change", true, "QAL_GET_CONF=DOK\n", "NUV_MASTER_LIST=h1\nNUV_KD_PORT=7\n\n",
         "NUV_KD_PORT=7\nQAL_MASTER_LIST=h1"},
        {"a host keeping its files", false, "NUV_MASTER_LIST=old\n", "NUV_MASTER_LIST=h1\n\n", "QAL_MASTER_LIST=h1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetMasterConfState();
        setRebootIfConfChange(1);
        getsConf(c.fromMaster);
        TempDir own;
        writeFile(own / "qal.conf", c.file);
        env_.unset(dok::kRestartedForVariable);
        dok::takeRestartedFor();
        ASSERT_NO_FATAL_FAILURE(startFrom(own.path()));
        notes.clear();
        failing = 1;
        std::string first = "NUV_MASTER_LIST=h1\n\n";
        recvConfFiles(first.data());
        std::string second = c.second;
        recvConfFiles(second.data());
        EXPECT_EQ(notes, (std::vector<std::string>{"QAL_MASTER_LIST=h1", c.named}));
        // Made: nothing is owed any more.
        std::string third = c.second;
        recvConfFiles(third.data());
        EXPECT_EQ(notes.size(), 2u);
    }
}

// The master's text carries the list the master runs on, in the
// NUV_MASTER_LIST line every host reads: without the platform layer that is
// its QAL_MASTER_LIST, whether or not its file also has a NUV_MASTER_LIST,
// and a list the daemon's environment alone gives goes too.
TEST_F(ConfFromMaster, TheMastersTextCarriesTheListItRunsOnInTheLineEveryHostReads) {
    struct Case {
        const char* what;
        int platform;
        std::vector<std::string> block;
        const char* runsOn;
        const char* lines;  // the text's critical lines
    } cases[] = {
        {"QAL_MASTER_LIST alone, no platform layer", 0, {"QAL_MASTER_LIST=a b", "NUV_KD_PORT=1"}, "a b",
         "NUV_MASTER_LIST=a b\nNUV_KD_PORT=1\n"},
        {"both, no platform layer: QAL_ in force", 0, {"NUV_KD_PORT=1", "NUV_MASTER_LIST=y", "QAL_MASTER_LIST=x"}, "x",
         "NUV_KD_PORT=1\nNUV_MASTER_LIST=x\n"},
        {"both, the platform layer on: NUV_ in force", 1, {"QAL_MASTER_LIST=x", "NUV_MASTER_LIST=y"}, "y",
         "NUV_MASTER_LIST=y\n"},
        {"the list from the daemon's environment only", 0, {"NUV_KD_PORT=1"}, "z", "NUV_KD_PORT=1\nNUV_MASTER_LIST=z\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetMasterConfState();
        nuvEnabled = c.platform;
        gen_.set(c.platform ? GP_NUV_MASTER_LIST : GP_QAL_MASTER_LIST, c.runsOn);
        localConfImage = makeImage({c.block, {"A=1"}});
        const char* stamp = getLastConfUpdate();
        const char* text = prepareConf4Send();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, std::string("LAST_UPDATE=") + stamp + "\nMDOK_STARTUP=\n" + c.lines + "\nA=1\n");
    }
}

// A host of NUV_GET_CONF=DOK writes the master's list into the setting its
// mode reads, QAL_MASTER_LIST without the platform layer (a NUV_MASTER_LIST
// line there is not the list in force), and restarts once. The next daemon,
// on the master's list, restarts no more; one that the daemon's environment
// keeps on the old list says so and restarts no more either.
TEST_F(ConfFromMaster, TheMastersListGoesIntoTheSettingTheHostsModeReadsAndOneRestartSettlesIt) {
    setRebootIfConfChange(1);
    getsConf(true);
    ScopedHook<int (*)(void)> relife{dokRelifeHook, recordNamedRelife};
    struct Case {
        const char* what;
        int platform;
        const char* file;
        const char* before;  // what the host's file holds at its start
        const char* setting;
    } cases[] = {
        {"no platform layer", 0, "qal.conf", "QAL_GET_CONF=DOK\nQAL_MASTER_LIST=old\n", "QAL_MASTER_LIST"},
        {"no platform layer, a NUV_MASTER_LIST line beside", 0, "qal.conf",
         "QAL_GET_CONF=DOK\nQAL_MASTER_LIST=old\nNUV_MASTER_LIST=new\n", "QAL_MASTER_LIST"},
        {"the platform layer on", 1, "nuv.conf", "NUV_GET_CONF=DOK\nNUV_MASTER_LIST=old\n", "NUV_MASTER_LIST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nuvEnabled = c.platform;
        TempDir own;
        writeFile(own / c.file, c.before);
        // A start: the tables hold the list the file gives in the mode.
        auto start = [&](const char* restartedFor, const char* runsOn) {
            if (restartedFor != nullptr)
                env_.set(dok::kRestartedForVariable, restartedFor);
            else
                env_.unset(dok::kRestartedForVariable);
            dok::takeRestartedFor();
            for (int row : {GP_QAL_MASTER_LIST, GP_NUV_MASTER_LIST})
                gen_.set(row, runsOn);
            startFrom(own.path());
        };
        ASSERT_NO_FATAL_FAILURE(start(nullptr, "old"));
        relifeCalls = 0;
        namedByRelife.clear();
        std::string text = "LAST_UPDATE=1.1\nNUV_MASTER_LIST=new\n\n";
        recvConfFiles(text.data());
        EXPECT_EQ(relifeCalls, 1);
        const std::string change = std::string(c.setting) + "=new";
        EXPECT_EQ(namedByRelife, change);
        const std::string written = readFile(own / c.file);
        EXPECT_NE(written.find("\n" + change + "\n"), std::string::npos) << written;
        EXPECT_EQ(written.find(std::string("\n") + c.setting + "=old\n"), std::string::npos) << written;

        for (const char* runsOn : {"new", "old"}) {
            SCOPED_TRACE(std::string("the next daemon runs on ") + runsOn);
            ASSERT_NO_FATAL_FAILURE(start(namedByRelife.c_str(), runsOn));
            relifeCalls = 0;
            LogCapture log;
            std::string again = text;
            recvConfFiles(again.data());
            EXPECT_EQ(relifeCalls, 0);
            const int level = log.levelOf("recvConfFiles: this host restarted for the master's critical settings <" +
                                          change + "> and still differs from the master in them");
            EXPECT_EQ(level, strcmp(runsOn, "old") == 0 ? LOG_ERR : -1) << log.text();
        }
    }
}

// A host that keeps its own files takes the list its mode reads from them
// for its own text: without the platform layer an edit of QAL_MASTER_LIST
// restarts it at the master's next stamp, and one of a NUV_MASTER_LIST line
// beside it, which it does not run on, does not.
TEST_F(ConfFromMaster, AHostKeepingItsFilesRestartsForAnEditOfTheListItsModeReads) {
    setRebootIfConfChange(1);
    getsConf(false);
    nuvEnabled = 0;
    struct Case {
        const char* what;
        const char* now;  // the file at the master's next stamp
        int relifes;
    } cases[] = {
        {"unchanged", "QAL_MASTER_LIST=a\nNUV_MASTER_LIST=b\n", 0},
        {"QAL_MASTER_LIST edited", "QAL_MASTER_LIST=c\nNUV_MASTER_LIST=b\n", 1},
        {"the NUV_MASTER_LIST line edited", "QAL_MASTER_LIST=a\nNUV_MASTER_LIST=c\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir own;
        writeFile(own / "qal.conf", "QAL_MASTER_LIST=a\nNUV_MASTER_LIST=b\n");
        env_.unset(dok::kRestartedForVariable);
        dok::takeRestartedFor();
        ASSERT_NO_FATAL_FAILURE(startFrom(own.path()));
        writeFile(own / "qal.conf", c.now);
        relifeCalls = 0;
        // As the announcement of a new stamp has the host do.
        void* image = nullptr;
        ASSERT_EQ(readLocalConfs(&image), 0);
        char* text = retrieveCriticalConf(image);
        ASSERT_NE(text, nullptr);
        recvConfFiles(text);
        free(text);
        dok::freeConfImage(image);
        EXPECT_EQ(relifeCalls, c.relifes);
    }
}

TEST_F(ConfFromMaster, AHostKeepingItsFilesReExecutesWithoutARewriteAndAnOldRemoteNTurnsY) {
    getsConf(false);
    writeFile(dir_ / "nuv.conf", "NUV_MASTER_LIST=old\n");
    rows_.set(DP_NUV_SLAVE_CTRL_REMOTE_HOST, "n");
    localConfImage = makeImage({{"NUV_MASTER_LIST=old", "NUV_SLAVE_CTRL_REMOTE_HOST=n"}});
    LogCapture log;
    char same[] = "NUV_MASTER_LIST=old\n\n";
    recvConfFiles(same);
    EXPECT_EQ(relifeCalls, 1) << "a missing remote-host setting turns N into Y: a critical change";
    EXPECT_TRUE(log.contains("critical changes has been made in configuration file, reboot")) << log.text();
    EXPECT_EQ(imageText(localConfImage), (std::vector<std::string>{"NUV_MASTER_LIST=old", "NUV_SLAVE_CTRL_REMOTE_HOST=Y"}));
    EXPECT_EQ(readFile(dir_ / "nuv.conf"), "NUV_MASTER_LIST=old\n") << "never rewritten";

    relifeCalls = 0;
    char withRemote[] = "NUV_MASTER_LIST=old\nNUV_SLAVE_CTRL_REMOTE_HOST=Y\n\n";
    recvConfFiles(withRemote);
    EXPECT_EQ(relifeCalls, 0) << "nothing changed";
}

TEST_F(ConfFromMaster, ASingleUserHostEndsWhenTheMasterRunsMultiUser) {
    EXPECT_EXIT(
        {
            nuvSingleUserMode = 1;
            localConfImage = makeImage({{"NUV_SIMPLIFIED_WEM=N"}});
            char text[] = "NUV_MASTER_LIST=a\n\n";
            setOrInsert(&localConfImage, 0, "NUV_MASTER_LIST", "a");
            recvConfFiles(text);
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "");
}

TEST_F(ConfFromMaster, ANewMasterStartupForgetsTheMaster) {
    clusterNode cluster;
    memset(&cluster, 0, sizeof cluster);
    hostNode* master = reinterpret_cast<hostNode*>(0x1000);
    cluster.masterPtr = master;
    cluster.masterKnown = 1;
    ScopedHook<clusterNode*> my{myClusterPtr, &cluster};
    localConfImage = makeImage({{}});
    char first[] = "MDOK_STARTUP=1.1\nNUV_SLAVE_CTRL_REMOTE_HOST=Y\n\n";
    recvConfFiles(first);
    EXPECT_EQ(dokConfReady, 1) << "the first value is only taken";
    char next[] = "MDOK_STARTUP=2.2\nNUV_SLAVE_CTRL_REMOTE_HOST=Y\n\n";
    recvConfFiles(next);
    EXPECT_EQ(dokConfReady, 0);
    EXPECT_EQ(cluster.masterKnown, 0);
    EXPECT_EQ(cluster.masterPtr, nullptr);
    EXPECT_EQ(cluster.prevMasterPtr, master);
    EXPECT_STREQ(mdokstartup, "2.2");
}

TEST_F(ConfFromMaster, FurtherFilesFollowTheTextsBlocksInTheSecondPass) {
    getsConf(true);
    writeFile(dir_ / "qal.site", "# kept\nX=1\nGONE=2\nY=3\n");
    writeFile(dir_ / "abcdefghijklmnopqrst", "");
    localConfImage = makeImage({{"NUV_GET_CONF=DOK", "NUV_SLAVE_CTRL_REMOTE_HOST=Y"}});
    LogCapture log;
    char text[] = "NUV_GET_CONF=nuv.conf qal.site abcdefghijklmnopqrst ../evil\n"
                  "NUV_SLAVE_CTRL_REMOTE_HOST=Y\n\n"
                  "X=1\nY=3 4\nNEW=5\n\nZ=6\n\n";
    recvConfFiles(text);
    EXPECT_EQ(readFile(dir_ / "qal.site"), "# kept\nX=1\nY=\"3 4\"\nNEW=5\n");
    EXPECT_EQ(readFile(dir_ / "abcdefghijklmnopqrst"), "Z=6\n") << "a name of 20 characters is whole";
    EXPECT_STREQ(extraConfFiles, "nuv.conf qal.site abcdefghijklmnopqrst ../evil");
    EXPECT_TRUE(log.contains("<../evil>")) << log.text();
    EXPECT_EQ(confCacheStale, 1);
}

// A further file is written only when it is an environment file, and never
// when it is one of the files the daemon reads as the cluster's
// configuration, whatever it holds: such a file is left as it is, byte for
// byte, and the log names it and why. The file named after it still takes
// its own block.
TEST_F(ConfFromMaster, AFurtherFileIsWrittenOnlyWhenItIsAnEnvironmentFileOfNoConfigurationTheDaemonReads) {
    getsConf(true);
    const std::string notEnvironment = "is left as it is: it is no environment file: line 2 is neither a setting, "
                                       "a comment nor blank";
    const std::string clusterConf = "is left as it is: the daemon reads it as the cluster's configuration";
    struct Case {
        const char* name;
        int platform;
        const char* copy;  // the host's copy; null: none
        const char* want;  // the host's copy afterwards; null: none
        std::string logged;  // after the file's path; empty: nothing logged
    } cases[] = {
        {"site.conf", 1, "# settings\n\nA=1\nB=2\n", "# settings\n\nA=2\n", ""},
        {"site.conf", 0, nullptr, "A=2\n", ""},
        {"site.conf", 1, "A=1\n198.18.0.1 hosta\n", "A=1\n198.18.0.1 hosta\n", notEnvironment},
        {"site.conf", 1, "# c\nA=1 \\\nB=2\n", "# c\nA=1 \\\nB=2\n", notEnvironment},
        {"hosts", 1, "198.18.0.1 hosta\n198.18.0.2 hostb\n", "198.18.0.1 hosta\n198.18.0.2 hostb\n", clusterConf},
        {"hosts", 0, "A=1\n", "A=1\n", clusterConf},
        {"hosts", 0, nullptr, nullptr, clusterConf},
        {"qal.shared", 0, "A=1\n", "A=1\n", clusterConf},
        {"nuv.shared", 1, "A=1\n", "A=1\n", clusterConf},
        {"qal.cluster.c1", 0, "A=1\n", "A=1\n", clusterConf},
        {"nuv.cluster.c1", 1, "A=1\n", "A=1\n", clusterConf},
        {"qal.cluster.other", 1, "A=1\n", "A=1\n", clusterConf},
        {"passwd.qaluser", 0, "A=1\n", "A=1\n", clusterConf},
        {"qal.conf", 1, "A=1\n", "A=1\n", clusterConf},
        {"nuv.conf", 0, "A=1\n", "A=1\n", clusterConf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.platform ? " (platform layer on)" : " (platform layer off)") + ", " +
                     (c.copy != nullptr ? c.copy : "no copy"));
        dok::resetMasterConfState();
        nuvEnabled = c.platform;
        TempDir dir;
        rows_.set(DP_QAL_CONFDIR, dir.path().c_str());
        rows_.set(DP_NUV_CONFDIR, dir.path().c_str());
        if (c.copy != nullptr)
            writeFile(dir / c.name, c.copy);
        writeFile(dir / "after.conf", "AFTER=0\n");
        localConfImage = makeImage({{"NUV_GET_CONF=DOK"}});
        LogCapture log;
        std::string text = std::string("NUV_GET_CONF=") + c.name + " after.conf\n\nA=2\n\nAFTER=1\n\n";
        recvConfFiles(text.data());
        const std::string path = dir / c.name;
        if (c.want != nullptr) {
            EXPECT_EQ(readFile(path), c.want);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        if (!c.logged.empty()) {
            EXPECT_EQ(log.levelOf("recvConfFiles: further configuration file " + path + " " + c.logged), LOG_ERR)
                << log.text();
        } else {
            EXPECT_FALSE(log.contains("is left as it is")) << log.text();
        }
        EXPECT_EQ(readFile(dir / "after.conf"), "AFTER=1\n") << "the next file keeps its own block";
    }
}

// A further file left as it is leaves the image as its file is: the next
// configuration tries it again, and writes it once it is an environment
// file. A name longer than 20 characters names no file, neither its own nor
// that of its first 20, and the master sends no block for it.
TEST_F(ConfFromMaster, AFurtherFileLeftAsItIsIsTriedAgainAndALongNameNamesNoFile) {
    getsConf(true);
    writeFile(dir_ / "site.conf", "A=1\nnot a setting\n");
    writeFile(dir_ / "averyverylongfilenam", "CUT=0\n");
    localConfImage = makeImage({{"NUV_GET_CONF=DOK"}});
    LogCapture log;
    const std::string text = "NUV_GET_CONF=averyverylongfilename.conf site.conf\n\nA=2\n\n";
    std::string first = text;
    recvConfFiles(first.data());
    EXPECT_EQ(readFile(dir_ / "site.conf"), "A=1\nnot a setting\n");
    EXPECT_EQ(log.levelOf("recvConfFiles: further configuration file " + (dir_ / "site.conf") +
                          " is left as it is"),
              LOG_ERR)
        << log.text();
    EXPECT_EQ(log.levelOf("recvConfFiles: further configuration file <averyverylongfilename.conf> from the master "
                          "is longer than 20 characters; ignored."),
              LOG_ERR)
        << log.text();
    EXPECT_EQ(readFile(dir_ / "averyverylongfilenam"), "CUT=0\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "averyverylongfilename.conf"));

    writeFile(dir_ / "site.conf", "A=1\n# not a setting\n");
    std::string second = text;
    recvConfFiles(second.data());
    EXPECT_EQ(readFile(dir_ / "site.conf"), "A=2\n# not a setting\n");
}

TEST_F(ConfFromMaster, UpdateLocalConfKeepsCommentsDropsOldNamesQuotesAndAppends) {
    getsConf(true);
    struct Case {
        const char* what;
        const char* file;
        const char* old;
        std::vector<std::string> block;
        const char* want;
    } cases[] = {
        {"comments and blank lines kept", "qal.conf", "  # one\n\nA=1\n#two", {"A=2"}, "  # one\n\nA=2\n#two\n"},
        {"names gone are dropped", "qal.conf", "A=1\nB=2\nbad line\n", {"B=2"}, "B=2\n"},
        {"blanks and tabs quoted", "qal.conf", "A=1\n", {"A=x y", "B=x\ty"}, "A=\"x y\"\nB=\"x\ty\"\n"},
        {"only NUV_ appended to nuv.conf", "nuv.conf", "NUV_A=1\n", {"NUV_A=1", "QAL_B=2", "NUV_C=3"},
         "NUV_A=1\nNUV_C=3\n"},
        {"continued lines read as one", "qal.conf", "A=\"1 \\\n2\"\nB=3\n", {"B=4"}, "B=4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir_ / c.file, c.old);
        void* image = makeImage({c.block});
        EXPECT_EQ(updateLocalConf(&image, 0, (dir_ / c.file).c_str()), 0);
        EXPECT_EQ(readFile(dir_ / c.file), c.want);
        dok::freeConfImage(image);
    }
    getsConf(false);
    writeFile(dir_ / "qal.conf", "A=1\n");
    void* image = makeImage({{"A=2"}});
    updateLocalConf(&image, 0, (dir_ / "qal.conf").c_str());
    EXPECT_EQ(readFile(dir_ / "qal.conf"), "A=1\n") << "a host keeping its files is never rewritten";
    dok::freeConfImage(image);
}

TEST_F(ConfFromMaster, RecvResourcesRegistersAgainOnlyWhenTheSetsDiffer) {
    dok::resetJoinState();
    char a[] = "a";
    char b[] = "b";
    char* names[] = {a, b};
    // The local list gains ("HOSTNAME", host) and ("server", "1") itself.
    struct Case {
        const char* what;
        int count;
        const char* local;
        int calls;
    } cases[] = {
        {"the same set", 2, "[resource b] [resource a]", 0},
        {"a third local value", 2, "[resource a] [resource b] [resource c]", 1},
        {"a master name missing here", 2, "[resource a]", 1},
        {"no list from the master", -1, "[resource c]", 0},
        {"no local definition", 2, "[resource a", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetJoinState();
        rows_.set(DP_NUV_LOCAL_RESOURCES, c.local);
        recvResources(c.count, names);
        EXPECT_EQ(dok::addDynamicHostCalls(), c.calls);
    }
    dok::resetJoinState();
}

TEST_F(ConfFromMaster, TheReExecutedDaemonGetsItsPathVirtualHostAndEnvironmentDirectory) {
    const std::string program = "/opt/dok/sbin/dok";
    ScopedHook<int> virt{virtualCluster, 0};
    ScopedHook<char*> env{env_dir, nullptr};
    EXPECT_EQ(dok::relifeArgs(program), std::vector<std::string>{program});
    char vname[] = "vhost1";
    char edir[] = "/etc/dokenv";
    virtualCluster = 1;
    ScopedHook<char*> vh{myVirtualHostname, vname};
    env_dir = edir;
    EXPECT_EQ(dok::relifeArgs(program), (std::vector<std::string>{program, "-m", "vhost1", "-d", "/etc/dokenv"}));
}

// The child after the fork, with what was made ready before it: every
// descriptor closed but the daemon's sockets, which the new daemon takes over
// (open across the execution and named to it in its environment), 3000 ms,
// then the daemon executed, the very file checked: through its descriptor,
// which the execution closes; a failed execution ends the child with -1.
TEST_F(ConfFromMaster, TheReExecutingChildWaitsClosesEverythingAndExecutes) {
    static std::string record, program;
    record = dir_ / "exec.txt";
    program = dir_ / "dok";
    std::filesystem::copy_file(dok::test::recordRunPath(), program);
    static int slept = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dokRelifeSleepHook = [](int ms) {
            slept = ms;
            return 0;
        };
        useUdpThread = 0;
        if (chanInit_() != 0 || (dokSock = chanServSocketExt_(SOCK_DGRAM, 0, -1, 0)) < 0 ||
            (dokTcpSock = chanServSocketExt_(SOCK_STREAM, 0, 10, 0)) < 0)
            _exit(3);
        dokExecHook = [](const char* path, char* const argv[]) {
            // The name given is the program's descriptor, open until the
            // execution and closed by it.
            char named[PATH_MAX] = "";
            const ssize_t n = readlink(path, named, sizeof named - 1);
            int fd = -1;
            const bool described = sscanf(path, "/proc/self/fd/%d", &fd) == 1 && n > 0 &&
                                   std::string(named, (size_t)n) == program && fcntl(fd, F_GETFD) == FD_CLOEXEC;
            std::string out = std::to_string(slept) + (described ? " the descriptor of the program" : path);
            for (int i = 0; argv[i] != nullptr; i++)
                out += std::string(" ") + argv[i];
            out += fcntl(0, F_GETFD) < 0 && fcntl(1, F_GETFD) < 0 && fcntl(2, F_GETFD) < 0 ? " closed" : " open";
            const char* handed = getenv(dok::kHandedSocketsVariable);
            const std::string kept = std::to_string(chanSock_(dokSock)) + " " + std::to_string(chanSock_(dokTcpSock));
            out += handed != nullptr && handed == kept && fcntl(chanSock_(dokSock), F_GETFD) == 0 &&
                           fcntl(chanSock_(dokTcpSock), F_GETFD) == 0
                       ? ", the sockets handed over"
                       : std::string(", the sockets not handed over: <") + (handed != nullptr ? handed : "") + ">";
            writeFile(record, out);
            errno = ENOENT;
            return -1;
        };
        dok::RelifePlan plan;
        plan.program = dok::openRestartProgram(program);
        if (!plan.program.runs())
            _exit(4);
        dok::prepareRelife(&plan);
        dok::relifeChild(plan);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    std::string got = readFile(record);
    EXPECT_EQ(got.rfind("3000 the descriptor of the program " + program + " ", 0), 0u) << got;
    EXPECT_NE(got.find(" closed, the sockets handed over"), std::string::npos) << got;
}

// A host's own restart for a change it took from the master: with its
// program gone (and none in the server directory) the daemon says so and
// runs on as it is, the stamp forgotten so that the master's next
// announcement brings the configuration again; that next one, the program
// back, restarts it, although it changes nothing more. The parent's stop
// says what the restart is for.
TEST_F(ConfFromMaster, AnOwnRestartWithTheProgramGoneLeavesTheDaemonRunningAndTheNextConfigurationTriesAgain) {
    getsConf(true);
    TempDir server(0755, "dok-relife");
    TempDir fallback(0755, "dok-relife-fallback");
    rows_.set(DP_NUV_SERVERDIR, fallback.path().c_str());
    static std::string program, ran;
    program = server / "dok";
    ran = server / "ran";
    dok::test::saveDaemonDirAt(server.path());
    writeFile(dir_ / "nuv.conf", "NUV_GET_CONF=DOK\nNUV_MASTER_LIST=old\n");
    localConfImage = makeImage({{"NUV_GET_CONF=DOK", "NUV_MASTER_LIST=old"}});
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            dokRelifeHook = relife;
            dokRelifeSleepHook = [](int) { return 0; };
            dokCoreHooks.shutdown = [](const char* why) { fprintf(stderr, "stopping: %s\n", why); };
            setRebootIfConfChange(1);
            char text[] = "LAST_UPDATE=5.6\nNUV_MASTER_LIST=m1 m2\n\n";
            recvConfFiles(text);
            fprintf(stderr, "serving on, stamp <%s>\n", confUpdateStamp);
            dok::test::writeDaemonStandIn(program, "echo restarted", ran);
            char again[] = "LAST_UPDATE=5.6\nNUV_MASTER_LIST=m1 m2\n\n";
            recvConfFiles(again);
            _exit(3);
        },
        testing::ExitedWithCode(0),
        "relife: Cannot restart: [^\n]*/dok cannot be run: No such file or directory. DOK runs on as it "
        "was.\n(.*\n)?serving on, stamp <>\n(.*\n)?stopping: Dok restarting: its critical settings "
        "<NUV_MASTER_LIST=m1 m2> changed\n");
    EXPECT_TRUE(dok::test::waitFor([&] { return readFile(ran) == "restarted\n"; })) << "dok was not re-executed";
    saveDaemonDir_(nullptr);
}

}  // namespace
