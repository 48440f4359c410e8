// Tests of the environment file, the sudoers files, the process environment
// and the one-time initialisation of the parameter tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/mbtext.h"
#include "base/mem_units.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "conf_test_util.h"

namespace {

using conftest::FreshConf;
using conftest::LogCapture;
using conftest::TempDir;
using conftest::value;
using conftest::writeFile;

const std::string kPlainBase = "QAL_CONFDIR=/conf\nQAL_SERVERDIR=/srv\n";

// Runs body in a child process and answers what it returned, or nothing when
// it has not answered within a generous bound (a reader held by the file it
// opened); the child is then killed.
std::optional<int> answerOfChild(const std::function<int()>& body) {
    // The pipe carries one int from the child to the parent.
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int answer = body();
        (void)!write(fds[1], &answer, sizeof answer);
        // Ends the child at once, without exit handlers, without flushing buffers copied from the
        // parent, and without returning into the rest of the tests.
        _exit(0);
    }
    // The parent must drop its own write end. Otherwise, if the child died without answering, the
    // pipe would stay open and poll would wait out its whole time.
    close(fds[1]);
    std::optional<int> answer;
    struct pollfd pfd = {fds[0], POLLIN, 0};
    int answerValue = 0;
    // Waits at most 60000 ms. A child that dies silently also wakes poll, but then read gives 0
    // bytes, so the size check leaves the answer empty.
    if (pid > 0 && poll(&pfd, 1, 60000) == 1 &&
        read(fds[0], &answerValue, sizeof answerValue) == (ssize_t)sizeof answerValue)
        answer = answerValue;
    close(fds[0]);
    // A failed fork gives -1, and kill(-1) would signal every process this user may signal, so
    // only a real child is killed and waited for.
    if (pid > 0) {
        if (!answer)
            kill(pid, SIGKILL);
        // Comes after the kill, since waiting for a child that is still blocked would hang the
        // parent as well.
        waitpid(pid, nullptr, 0);
    }
    return answer;
}

TEST(EnvLineSyntax, KeysValuesAndErrors) {
    // Blanks beside the = are errors, a second = belongs to the value, and a run of blanks inside
    // quotes shrinks to one. With the key K, 4092 characters of value pass (4094 with "K="), and
    // one more is error 25 instead of 68.
    struct Case {
        std::string line;
        int err;  // 0: good
        const char* key;
        // Null in a good row means the value is too long to write out here, and its length is
        // checked instead.
        const char* value;
    } cases[] = {
        {"KEY=", 0, "KEY", ""},
        {"KEY=\"\"", 0, "KEY", ""},
        {"KEY=\"a b\"", 0, "KEY", "a b"},
        {"KEY=\"a   b\"", 0, "KEY", "a b"},
        {"KEY=a=b", 0, "KEY", "a=b"},
        {"KEY=plain", 0, "KEY", "plain"},
        {"KEY=a\"b", 0, "KEY", "a\"b"},
        {"KEY= x", 68, nullptr, nullptr},
        {"KEY=\tx", 68, nullptr, nullptr},
        {"KEY =value", 68, nullptr, nullptr},
        {"KEY = value", 68, nullptr, nullptr},
        {"KEY=a b", 68, nullptr, nullptr},
        {"KEY=\"a b\" c", 68, nullptr, nullptr},
        {"KEY=\"open", 68, nullptr, nullptr},
        {"novalue", 68, nullptr, nullptr},
        {"K=" + std::string(4092, 'v'), 0, "K", nullptr},
        {"K=" + std::string(4093, 'v'), 25, nullptr, nullptr},
    };
    for (auto& c : cases) {
        // The parser takes writable text, so it gets a copy and c.line stays as it was for the
        // messages.
        std::string line = c.line;
        char* key = nullptr;
        char* val = nullptr;
        kxerrno = 0;
        int rc = parseConfLine(line.data(), &key, &val);
        // Keeps the rows with thousands of characters from flooding the output when a check fails.
        std::string shown = c.line.substr(0, 30);
        if (c.err != 0) {
            EXPECT_EQ(rc, -1) << shown;
            EXPECT_EQ(kxerrno, c.err) << shown;
            continue;
        }
        ASSERT_EQ(rc, 0) << shown;
        EXPECT_STREQ(key, c.key);
        if (c.value != nullptr)
            EXPECT_STREQ(val, c.value) << shown;
        else
            EXPECT_EQ(strlen(val), 4092u);
    }
}

// FreshConf resets the reader's state around each test, clears the variables it would look at, and
// makes an empty temporary directory the last resort of the file search.
class EnvFile : public FreshConf {};

TEST_F(EnvFile, EveryGoodLineIsStoredAndTheFirstBadOneRemembered) {
    TempDir dir;
    writeFile(dir / "f.conf",
              "# comment\n"
              "QAL_A=first\n"
              "QAL_B= bad\n"
              "QAL_A=second\n"
              "UNKNOWN=x\n"
              "QAL_B=\"a#b\"  # note\n"
              "QAL_C=a#b\n"
              "x\n"
              "NUV_D=\"d \\\n"
              "e\"\n");
    // A key found in both tables is stored in both, as QAL_A is. UNKNOWN is in neither and is
    // passed over without an error.
    confParam one[] = {{"QAL_A", nullptr}, {"QAL_B", nullptr}, {nullptr, nullptr}};
    confParam two[] = {{"QAL_A", nullptr}, {"QAL_C", nullptr}, {"NUV_D", nullptr}, {nullptr, nullptr}};
    // The result is -1 although the good lines are stored: a bad line does not stop the reading.
    EXPECT_EQ(readConfFile(one, two, (dir / "f.conf").c_str(), nullptr), -1);
    EXPECT_EQ(kxerrno, KXE_QAL_CONF_SYNTAX);
    EXPECT_EQ(errLineNum_, 3);
    EXPECT_EQ(value(one, 0), "second");
    // Inside quotes the # is part of the value, while in the unquoted QAL_C=a#b it starts a
    // comment and leaves "a".
    EXPECT_EQ(value(one, 1), "a#b");
    EXPECT_EQ(value(two, 0), "second");
    EXPECT_EQ(value(two, 1), "a");
    EXPECT_EQ(value(two, 2), "d e");
    // The values are heap strings that belong to whoever owns the table. They are also set to null
    // because table two is filled again below.
    for (confParam* t : {one, two})
        for (confParam* p = t; p->name != nullptr; p++) {
            free(p->value);
            p->value = nullptr;
        }

    // A skipped prefix stores nothing; a clean file reads as 0.
    writeFile(dir / "g.conf", "QAL_A=1\nNUV_D=2\n");
    EXPECT_EQ(readConfFile(nullptr, two, (dir / "g.conf").c_str(), "NUV_"), 0);
    // A read without errors clears the line number left by the earlier one.
    EXPECT_EQ(errLineNum_, 0);
    EXPECT_EQ(value(two, 0), "1");
    EXPECT_EQ(value(two, 2), "<null>");
    free(two[0].value);
    two[0].value = nullptr;

    EXPECT_EQ(readConfFile(one, two, (dir / "missing").c_str(), nullptr), -1);
    EXPECT_EQ(kxerrno, KXE_QAL_CONF_OPEN);
}

// Only a regular file (links followed) is read: a FIFO or a device in the
// file's place is refused at once instead of holding or flooding the reader.
TEST_F(EnvFile, OnlyARegularFileIsRead) {
    TempDir dir;
    writeFile(dir / "good.conf", "QAL_A=good\n");
    ASSERT_EQ(symlink((dir / "good.conf").c_str(), (dir / "link.conf").c_str()), 0);
    // Opening a FIFO for reading normally waits until someone opens it for writing, which nobody
    // does here.
    ASSERT_EQ(mkfifo((dir / "fifo.conf").c_str(), 0644), 0);
    // /dev/zero never ends and never gives a newline, so a reader looking for the end of the line
    // would not stop.
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.conf").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "dir.conf").c_str(), 0755), 0);
    // Under this name the same refusal is reported with the sudoers error code.
    std::string sudoers = etc_ + "/qal.sudoers";
    ASSERT_EQ(mkfifo(sudoers.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int err;  // 0: read
    } cases[] = {
        {dir / "link.conf", 0},
        {dir / "fifo.conf", KXE_QAL_CONF_OPEN},
        {dir / "zero.conf", KXE_QAL_CONF_OPEN},
        {dir / "dir.conf", KXE_QAL_CONF_OPEN},
        {sudoers, KXE_SUDOERS_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The read runs in a child, so that a reader that blocks fails this row instead of hanging
        // the whole run. The answer is 0 for the right value, the error code for a refusal, and -1
        // if the read succeeded with a wrong value.
        std::optional<int> answer = answerOfChild([&] {
            confParam t[] = {{"QAL_A", nullptr}, {nullptr, nullptr}};
            int rc = readConfFile(t, nullptr, c.path.c_str(), nullptr);
            if (rc != 0)
                return kxerrno;
            return value(t, 0) == "good" ? 0 : -1;
        });
        ASSERT_TRUE(answer.has_value()) << "the reader did not come back";
        EXPECT_EQ(*answer, c.err);
    }
}

// A logical line is read up to the length the parser refuses: a longer one is
// refused whatever its tail holds, and the lines after it are read.
TEST_F(EnvFile, AnOverLongLineIsRefusedAndTheNextOnesRead) {
    TempDir dir;
    std::string text = "QAL_A=" + std::string(100000, 'x') + "\n" +            // 1
                       "QAL_B=v" + std::string(5000, ' ') + "x\n" +            // 2
                       std::string(5000, ' ') + "QAL_C=c\n" +                  // 3
                       "QAL_E=" + std::string(3000, 'e') + "\\\n" +           // 4
                       std::string(3000, 'e') + "\n" +                         // 5
                       "QAL_D=ok\n";                                           // 6
    writeFile(dir / "long.conf", text);
    confParam t[] = {{"QAL_A", nullptr}, {"QAL_B", nullptr}, {"QAL_C", nullptr},
                     {"QAL_D", nullptr}, {"QAL_E", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(readConfFile(t, nullptr, (dir / "long.conf").c_str(), nullptr), -1);
    // Too great a length has its own code, different from that of a syntax error. As with syntax
    // errors, the first line concerned is the one remembered.
    EXPECT_EQ(kxerrno, KXE_BAD_ENVIRONMENT);
    EXPECT_EQ(errLineNum_, 1);
    for (int row : {0, 1, 2, 4})
        EXPECT_EQ(value(t, row), "<null>") << t[row].name;
    // The short last line is still read, so the reader finds its place again after each refused
    // line.
    EXPECT_EQ(value(t, 3), "ok");
    for (confParam* p = t; p->name != nullptr; p++)
        free(p->value);
}

TEST_F(EnvFile, SudoersFilesMustBeRootsAndPrivate) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the file to root or to another user needs root";
    // Any permission for the group or for others refuses the file, and so does an owner other than
    // root, even with mode 0600.
    struct Case {
        mode_t mode;
        uid_t owner;
        int err;
    } cases[] = {
        {0600, 0, 0},
        {0400, 0, 0},
        {0640, 0, KXE_SUDOERS_PERMISSION},
        {0604, 0, KXE_SUDOERS_PERMISSION},
        {0600, 1, KXE_SUDOERS_PERMISSION},
    };
    std::string path = etc_ + "/qal.sudoers";
    for (auto& c : cases) {
        writeFile(path, "QAL_EAUTH_USER=auth\n", c.mode);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        confParam t[] = {{"QAL_EAUTH_USER", nullptr}, {nullptr, nullptr}};
        int rc = readConfFile(t, nullptr, path.c_str(), nullptr);
        if (c.err == 0) {
            EXPECT_EQ(rc, 0) << std::oct << c.mode;
            EXPECT_EQ(value(t, 0), "auth");
        } else {
            EXPECT_EQ(rc, -1) << std::oct << c.mode;
            EXPECT_EQ(kxerrno, c.err);
            // A refused file leaves the table untouched, not partly filled.
            EXPECT_EQ(t[0].value, nullptr);
        }
        free(t[0].value);
    }
    // An absent file is told apart from one with the wrong owner or mode by its code.
    unlink(path.c_str());
    confParam t[] = {{"QAL_EAUTH_USER", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(readConfFile(t, nullptr, path.c_str(), nullptr), -1);
    EXPECT_EQ(kxerrno, KXE_SUDOERS_OPEN);
}

TEST_F(EnvFile, PlainModeReadsQalConfCopiesTwinsAndLetsTheEnvironmentWin) {
    TempDir env;
    writeFile(env / "qal.conf", kPlainBase +
                                    "QAL_ENABLE_NUV=N\n"
                                    "QAL_LOGDIR=/log\n"
                                    "QAL_MASTER_LIST=\"hostA hostB\"\n"
                                    "QAL_SERVER_HOSTS=a\"b\n"
                                    "NUV_MASTER_LIST=nm\n"
                                    "NUV_PREDEFINED_RESOURCES=r\n"
                                    "QAL_DOK_PORT=36000\n"
                                    "QAL_STRIP_DOMAIN=.file\n"
                                    "DOK_OWN=file\n"
                                    "DOK_BOTH=file\n"
                                    "QAL_SHIFT_JIS_INPUT=Y\n"
                                    "QAL_UNIT_FOR_LIMITS=MB\n");
    // These two keys are also in the file, with the value "file" or ".file", so the rows below
    // show which source won.
    env_.set("QAL_STRIP_DOMAIN", ".env");
    env_.set("DOK_BOTH", "env");
    // A variable set to the empty string still counts as set, and the row is expected to hold ""
    // and not null.
    env_.set("QAL_LOG_MASK", "");
    // The caller's table is filled along with the general one, from the same file and with the
    // same override by the environment.
    confParam mine[] = {{"DOK_OWN", nullptr}, {"DOK_BOTH", nullptr}, {"QAL_LOGDIR", nullptr},
                        {nullptr, nullptr}};
    // Starts from a value that is not 0, so the check below shows that success clears the error
    // code.
    kxerrno = 99;
    ASSERT_EQ(initenv_(mine, env.path().c_str()), 0) << kxerrno;
    EXPECT_EQ(kxerrno, 0);
    EXPECT_EQ(nuvEnabled, 0);
    EXPECT_EQ(confInitDone, 1);

    // NUV_STRIP_DOMAIN is expected as ".env" although only the QAL_ variable is set, so the
    // environment has to be applied before the twins are copied. The two KRB rows are set nowhere
    // in this test and show defaults.
    struct Row {
        int row;
        const char* want;
    } rows[] = {
        {GP_QAL_LOGDIR, "/log"},
        {GP_NUV_LOGDIR, "/log"},
        {GP_QAL_MASTER_LIST, "hostA hostB"},
        {GP_NUV_MASTER_LIST, "hostA hostB"},  // the QAL_ side wins in plain mode
        {GP_QAL_SERVER_HOSTS, "a b"},         // inner quotes blanked
        {GP_NUV_PREDEFINED_RESOURCES, "r"},   // a NUV_ key qal.conf may set
        {GP_NUV_DOK_PORT, "36000"},
        {GP_QAL_STRIP_DOMAIN, ".env"},
        {GP_NUV_STRIP_DOMAIN, ".env"},
        {GP_QAL_LOG_MASK, ""},
        {GP_QAL_KRB_SERVICE, "qald"},
        {GP_QAL_KRB_SRVTAB_FILE, "/etc/krb-srvtab"},
        {GP_NUV_SERVERDIR, "/srv"},
    };
    for (auto& r : rows)
        EXPECT_EQ(value(genParams_, r.row), r.want) << genParams_[r.row].name;
    EXPECT_EQ(value(mine, 0), "file");
    EXPECT_EQ(value(mine, 1), "env");
    EXPECT_EQ(value(mine, 2), "/log");
    // Besides the tables, initialisation settles values kept elsewhere: the temporary directory,
    // the text encoding, and the unit for limits, where MB gives 2.
    EXPECT_STREQ(kxTmpDir_, "/tmp");
    EXPECT_EQ(isSHIFT_JIS("\x81\x40"), 1);
    EXPECT_EQ(unifiedUnit, 2);

    // Once per process: a later call without a table reads nothing.
    writeFile(env / "qal.conf", kPlainBase + "QAL_LOGDIR=/changed\nDOK_OWN=again\n");
    EXPECT_EQ(initenv_(nullptr, env.path().c_str()), 0);
    EXPECT_EQ(value(genParams_, GP_QAL_LOGDIR), "/log");
    // With a table it fills that table alone, from the file chosen the first time.
    confParam later[] = {{"DOK_OWN", nullptr}, {"QAL_LOGDIR", nullptr}, {nullptr, nullptr}};
    TempDir other;
    EXPECT_EQ(initenv_(later, other.path().c_str()), 0);
    EXPECT_EQ(value(later, 0), "again");
    EXPECT_EQ(value(later, 1), "/changed");
    EXPECT_EQ(value(genParams_, GP_QAL_LOGDIR), "/log");
    for (confParam* t : {mine, later})
        for (confParam* p = t; p->name != nullptr; p++)
            free(p->value);
}

TEST_F(EnvFile, APlainBadLineFailsButKeepsWhatWasRead) {
    TempDir env;
    // The bad line is the fourth: two from kPlainBase, then QAL_ENABLE_NUV. QAL_TMPDIR comes after
    // it and must still be read.
    writeFile(env / "qal.conf", kPlainBase + "QAL_ENABLE_NUV=n\nQAL_LOGDIR= bad\nQAL_TMPDIR=/t\n");
    env_.set("QAL_LOGDIR", "/from-env");
    EXPECT_EQ(initenv_(nullptr, env.path().c_str()), -1);
    EXPECT_EQ(kxerrno, KXE_QAL_CONF_SYNTAX);
    EXPECT_EQ(errLineNum_, 4);
    // Stays 0 after a failure, so the next call does not take the tables as ready.
    EXPECT_EQ(confInitDone, 0);
    EXPECT_EQ(value(genParams_, GP_QAL_TMPDIR), "/t");
    // The environment is applied even though the file had an error, so this row has a value
    // despite its bad line.
    EXPECT_EQ(value(genParams_, GP_QAL_LOGDIR), "/from-env");
    // The next call starts again, and refuses a table that still holds values.
    EXPECT_EQ(initenv_(nullptr, env.path().c_str()), -1);
    // The general table still holds what the failed call read. dok::resetEnvFileState() clears the
    // way for another try, as the loops in later tests do.
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
}

TEST_F(EnvFile, PlatformModeReadsBothFilesAndTheNuvSideWins) {
    TempDir env;
    TempDir nuvConf;
    // An empty hosts file is enough to keep the warning checked below out of the log.
    writeFile(nuvConf / "hosts", "");
    writeFile(env / "qal.conf",
              kPlainBase + "QAL_LOGDIR=/qlog\nQAL_MASTER_LIST=qm\nQAL_LOG_MASK=LOG_ERR\n"
                           "NUV_MASTER_LIST=dropped\nNUV_DOK_DEBUG=dropped\nQAL_DOK_PORT=1\n");
    writeFile(env / "nuv.conf", "NUV_CONFDIR=" + nuvConf.path() +
                                    "\nNUV_SERVERDIR=/nsrv\nNUV_MASTER_LIST=nm\n"
                                    "QAL_LOGDIR=/ignored\nNUV_LOG_MASK=LOG_DEBUG\n");
    setNuvMode();
    LogCapture log;
    ASSERT_EQ(initenv_(nullptr, env.path().c_str()), 0) << kxerrno;
    EXPECT_EQ(log.text().find("could not find a hosts file"), std::string::npos);
    EXPECT_EQ(nuvEnabled, 1);
    // The master list of nuv.conf replaces "qm" in the QAL_ row too, while the one in qal.conf is
    // dropped. QAL_LOGDIR and QAL_DOK_PORT travel the other way, into NUV_ rows that nuv.conf left
    // empty.
    struct Row {
        int row;
        const char* want;
    } rows[] = {
        {GP_QAL_MASTER_LIST, "nm"},
        {GP_NUV_MASTER_LIST, "nm"},
        {GP_QAL_LOGDIR, "/qlog"},      // QAL_ keys of nuv.conf are ignored
        {GP_NUV_LOGDIR, "/qlog"},      // taken only because it was empty
        {GP_NUV_LOG_MASK, "LOG_DEBUG"},  // each keeps its own
        {GP_QAL_LOG_MASK, "LOG_ERR"},
        {GP_NUV_DOK_PORT, "1"},
        {GP_NUV_DOK_DEBUG, "<null>"},  // a NUV_ key qal.conf may not set
        {GP_NUV_SERVERDIR, "/nsrv"},
        {GP_QAL_SERVERDIR, "/srv"},    // not a copied pair in this mode
    };
    for (auto& r : rows)
        EXPECT_EQ(value(genParams_, r.row), r.want) << genParams_[r.row].name;
}

TEST_F(EnvFile, PlatformModeFailures) {
    const char* none = nullptr;
    // The table below keeps a pointer into this string, so it must live as long as the table.
    std::string longLine = "NUV_X=" + std::string(5000, 'x') + "\n";
    // The same mistake is reported by the file it is in: a syntax error has one code for nuv.conf
    // and another for qal.conf. An overlong line in nuv.conf shares its code with a missing server
    // directory.
    struct Case {
        const char* name;
        const char* qal;  // null: no qal.conf
        const char* nuv;  // null: no nuv.conf
        int rc;
        int err;
    } cases[] = {
        {"missing qal.conf is tolerated", none, "NUV_CONFDIR=/c\nNUV_SERVERDIR=/s\n", 0, 0},
        {"missing nuv.conf", "QAL_CONFDIR=/c\n", none, -1, KXE_NUV_CONF_OPEN},
        {"syntax in nuv.conf", "", "NUV_CONFDIR= /c\n", -1, KXE_NUV_CONF_SYNTAX},
        {"long line in nuv.conf", "", longLine.c_str(), -1, KXE_NUV_CONF_ERROR},
        {"no server directory", "", "NUV_CONFDIR=/c\n", -1, KXE_NUV_CONF_ERROR},
        {"syntax in qal.conf", "QAL_X x\n", "NUV_CONFDIR=/c\nNUV_SERVERDIR=/s\n", -1,
         KXE_QAL_CONF_SYNTAX},
    };
    for (auto& c : cases) {
        // initenv_ does its work once per process, so each row needs the state of a new one.
        dok::resetEnvFileState();
        setNuvMode();
        TempDir env;
        // Null writes no file at all, whereas "" writes an empty one, and the two cases end
        // differently.
        if (c.qal != nullptr)
            writeFile(env / "qal.conf", c.qal);
        if (c.nuv != nullptr)
            writeFile(env / "nuv.conf", c.nuv);
        LogCapture log;
        EXPECT_EQ(initenv_(nullptr, env.path().c_str()), c.rc) << c.name;
        if (c.rc < 0) {
            EXPECT_EQ(kxerrno, c.err) << c.name;
        }
        // The path left behind is that of the last place searched, the last-resort directory, and
        // not that of the directory passed in.
        if (c.err == KXE_NUV_CONF_OPEN) {
            EXPECT_STREQ(confFullPath, (etc_ + "/nuv.conf").c_str());
        }
    }
}

TEST_F(EnvFile, PlainModeNeedsItsDirectoriesAndItsFile) {
    TempDir env;
    // QAL_SERVERDIR is left out. The file itself reads well, and the failure comes from the check
    // made afterwards.
    writeFile(env / "qal.conf", "QAL_ENABLE_NUV=N\nQAL_CONFDIR=/c\n");
    EXPECT_EQ(initenv_(nullptr, env.path().c_str()), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ENVIRONMENT);

    dok::resetEnvFileState();
    // Makes the test's own directory the last resort, which is where the search below has to end.
    confEtcDir_ = etc_.c_str();
    TempDir empty;
    EXPECT_EQ(initenv_(nullptr, empty.path().c_str()), -1);
    EXPECT_EQ(kxerrno, KXE_QAL_CONF_OPEN);
    EXPECT_STREQ(confFullPath, (etc_ + "/qal.conf").c_str());
    // Keeps the system's reason for the failed open next to the library's own code.
    EXPECT_EQ(errOfOpenQalConf, ENOENT);
}

TEST_F(EnvFile, EnableNuvOnlyTurnsOffForN) {
    // Only the single letter N, in either case, turns the mode off: "no" leaves it on.
    struct Case {
        const char* setting;
        int enabled;
    } cases[] = {{"N", 0}, {"n", 0}, {"no", 1}, {"Y", 1}};
    for (auto& c : cases) {
        dok::resetEnvFileState();
        TempDir env;
        // DOK_K has a different value in each file, so the value stored tells which file had the
        // last word: q for plain mode, n when nuv.conf was read after it.
        writeFile(env / "qal.conf", std::string("QAL_ENABLE_NUV=") + c.setting + "\nDOK_K=q\n");
        // This QAL_ENABLE_NUV=N is in the wrong file and must not switch the mode off.
        writeFile(env / "nuv.conf", "DOK_K=n\nQAL_ENABLE_NUV=N\n");
        confParam mine[] = {{"DOK_K", nullptr}, {nullptr, nullptr}};
        // Neither file names the directories that initenv_ demands, yet this call succeeds. It
        // fills the caller's table alone, and the general one stays empty.
        EXPECT_EQ(kx_readconfenv(mine, env.path().c_str()), 0) << c.setting;
        EXPECT_EQ(nuvEnabled, c.enabled) << c.setting;
        EXPECT_EQ(value(mine, 0), c.enabled ? "n" : "q") << c.setting;
        EXPECT_EQ(genParams_[GP_QAL_ENABLE_NUV].value, nullptr);
        free(mine[0].value);
    }
}

TEST_F(EnvFile, ATooLongDirectoryIsRefusedNotCutIntoAnotherPath) {
    TempDir env;
    // "<dir>/qal.conf" cut at 255 characters would name this file.
    std::string dir = env.path() + "/" + std::string(250 - env.path().size(), 'd');
    // dir has 251 characters and "/qal.conf" adds 9, which makes 260. Cut at 255, the path ends in
    // "/qal", a file that does exist and holds a wrong value.
    std::string full = dir + "/qal.conf";
    std::string cut = full.substr(0, 255);
    writeFile(cut, kPlainBase + "QAL_LOGDIR=/wrong\n");
    // Guards the premise: if the path fitted, the test would prove nothing.
    ASSERT_GT(full.size(), 255u);
    confParam t[] = {{"QAL_LOGDIR", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(readconfenv_(t, nullptr, dir.c_str()), -1);
    EXPECT_EQ(kxerrno, KXE_QAL_CONF_OPEN);
    EXPECT_EQ(t[0].value, nullptr);
    EXPECT_EQ(errOfOpenQalConf, ENAMETOOLONG);
}

TEST_F(EnvFile, SearchOrderOfTheEnvironmentDirectory) {
    TempDir a, b;
    writeFile(b / "qal.conf", "");
    char* path = nullptr;

    // Without QAL_ENVDIR: the caller's directory, then the last resort.
    ASSERT_EQ(getQalConfPath_(b.path().c_str(), &path), 0);
    EXPECT_EQ(std::string(path), b / "qal.conf");
    // Chosen once: another directory no longer matters.
    ASSERT_EQ(getQalConfPath_(a.path().c_str(), &path), 0);
    EXPECT_EQ(std::string(path), b / "qal.conf");

    free4initVar();
    ASSERT_EQ(getQalConfPath_(a.path().c_str(), &path), 0);
    // The last resort is answered without a look at whether the file is there: nothing was written
    // to etc_, and the call still returns 0.
    EXPECT_EQ(std::string(path), etc_ + "/qal.conf");

    // QAL_ENVDIR without the file (a mistyped directory): an error naming the
    // file looked for, not the caller's directory's nor the last resort's.
    free4initVar();
    env_.set("QAL_ENVDIR", a.path());
    // Emptied so that the name checked below can only come from this call.
    confFullPath[0] = '\0';
    path = nullptr;
    EXPECT_EQ(getQalConfPath_(b.path().c_str(), &path), -1);
    EXPECT_EQ(kxerrno, KXE_QAL_CONF_OPEN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(std::string(confFullPath), a / "qal.conf");
    // Nothing was chosen: the file made there is found.
    writeFile(a / "qal.conf", "");
    ASSERT_EQ(getQalConfPath_(b.path().c_str(), &path), 0);
    EXPECT_EQ(std::string(path), a / "qal.conf");

    // nuv.conf: the directory NUV_ENVDIR names, else NUV_CONFDIR's (either
    // without the file is an error naming the file looked for, never another
    // directory's file: another cluster's, say); else QAL_NUV_ENVDIR, the
    // caller's directory, the last resort.
    TempDir n1, n2, n3, n4;
    // n1 is left out on purpose: the first step needs NUV_ENVDIR to name a directory without the
    // file.
    for (TempDir* d : {&n2, &n3, &n4})
        writeFile(*d / "nuv.conf", "");
    env_.set("NUV_ENVDIR", n1.path());
    env_.set("NUV_CONFDIR", n2.path());
    // Put straight into the table because no qal.conf is read here. It is a heap copy, like the
    // other values in the table.
    genParams_[GP_QAL_NUV_ENVDIR].value = strdup(n3.path().c_str());
    // The steps build on one another, each taking away the place that won before. Removing the
    // file of n2 while NUV_CONFDIR still names it is an error and does not lead on to n3. Removing
    // those of n3 and n4 does move the search on.
    struct Step {
        std::function<void()> change;
        std::string want;     // the path chosen, or
        std::string missing;  // the file named by the error
    } steps[] = {
        {[] {}, "", n1 / "nuv.conf"},
        {[&] { writeFile(n1 / "nuv.conf", ""); }, n1 / "nuv.conf", ""},
        {[&] { env_.unset("NUV_ENVDIR"); }, n2 / "nuv.conf", ""},
        {[&] { unlink((n2 / "nuv.conf").c_str()); }, "", n2 / "nuv.conf"},
        {[&] { env_.unset("NUV_CONFDIR"); }, n3 / "nuv.conf", ""},
        {[&] { unlink((n3 / "nuv.conf").c_str()); }, n4 / "nuv.conf", ""},
        {[&] { unlink((n4 / "nuv.conf").c_str()); }, etc_ + "/nuv.conf", ""},
    };
    for (auto& s : steps) {
        s.change();
        // Drops the path chosen in the step before, which would otherwise be answered again
        // whatever has changed.
        free4initVar();
        confFullPath[0] = '\0';
        path = nullptr;
        if (s.want.empty()) {
            EXPECT_EQ(getNuvConfPath_(n4.path().c_str(), &path), -1);
            // The path search reports a missing nuv.conf with the QAL code. From initenv_ the same
            // lack comes out as KXE_NUV_CONF_OPEN, as PlatformModeFailures expects.
            EXPECT_EQ(kxerrno, KXE_QAL_CONF_OPEN);
            EXPECT_EQ(path, nullptr);
            EXPECT_EQ(std::string(confFullPath), s.missing);
            continue;
        }
        ASSERT_EQ(getNuvConfPath_(n4.path().c_str(), &path), 0);
        EXPECT_EQ(std::string(path), s.want);
    }
}

TEST_F(EnvFile, SudoersRowsFromTheFileOfTheMode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a sudoers file counts only when root owns it, and only root can write one so";
    TempDir env;
    writeFile(env / "qal.conf", kPlainBase);
    writeFile(env / "nuv.conf", "NUV_CONFDIR=/nc\nNUV_SERVERDIR=/ns\n");
    writeFile(etc_ + "/qal.sudoers",
              "QAL_STARTUP_USERS=q1\nQAL_EAUTH_USER=auth\nNUV_STARTUP_PATH=no\n", 0600);
    // Each sudoers file also holds one key with the other's prefix, NUV_STARTUP_PATH there and
    // QAL_EAUTH_KEY here. Both must stay unset.
    writeFile(etc_ + "/nuv.sudoers", "NUV_STARTUP_USERS=n1\nQAL_EAUTH_KEY=no\n", 0600);
    setNuvMode();
    LogCapture log;
    ASSERT_EQ(initenv_(nullptr, env.path().c_str()), 0) << kxerrno;
    // The two user lists are joined and not replaced: the NUV_ users come first, then a blank and
    // the QAL_ users.
    EXPECT_EQ(value(sudoParams_, SP_NUV_STARTUP_USERS), "n1 q1");
    EXPECT_EQ(value(sudoParams_, SP_QAL_EAUTH_USER), "auth");
    EXPECT_EQ(value(sudoParams_, SP_NUV_STARTUP_PATH), "<null>");
    EXPECT_EQ(value(sudoParams_, SP_QAL_EAUTH_KEY), "<null>");

    // An unsafe sudoers file fills nothing and fails nothing.
    dok::resetEnvFileState();
    // Read permission for the group is enough to have the whole file ignored.
    chmod((etc_ + "/qal.sudoers").c_str(), 0640);
    writeFile(env / "qal.conf", kPlainBase + "QAL_ENABLE_NUV=N\n");
    ASSERT_EQ(initenv_(nullptr, env.path().c_str()), 0) << kxerrno;
    for (const confParam* p = sudoParams_; p->name != nullptr; p++)
        EXPECT_EQ(p->value, nullptr) << p->name;
}

TEST_F(EnvFile, EnvironmentOverride) {
    confParam t[] = {{"QAL_X", nullptr},         {"NUV_X", nullptr},
                     {"KXB_PACK_MESUB", nullptr}, {"KXB_MAX_PACK_JOBS", nullptr},
                     {"QAL_EMPTY", nullptr},      {nullptr, nullptr}};
    env_.set("QAL_X", "q");
    env_.set("NUV_X", "n");
    env_.set("KXB_PACK_MESUB", "p");
    env_.set("KXB_MAX_PACK_JOBS", "3");
    env_.set("QAL_EMPTY", "");
    env_.set("KXB_INTERNAL_DISABLE_PACK_ENV", "y");
    // In plain mode a NUV_ variable is not taken. The two packing keys are held back by
    // KXB_INTERNAL_DISABLE_PACK_ENV=y and not by the mode.
    nuvEnabled = 0;
    ASSERT_EQ(overrideParamsFromEnv(t), 0);
    EXPECT_EQ(value(t, 0), "q");
    EXPECT_EQ(value(t, 1), "<null>");
    EXPECT_EQ(value(t, 2), "<null>");
    EXPECT_EQ(value(t, 3), "<null>");
    EXPECT_EQ(value(t, 4), "");
    nuvEnabled = 1;
    // An empty value does not disable anything, so the packing keys are now taken.
    env_.set("KXB_INTERNAL_DISABLE_PACK_ENV", "");
    ASSERT_EQ(overrideParamsFromEnv(t), 0);
    EXPECT_EQ(value(t, 1), "n");
    EXPECT_EQ(value(t, 2), "p");
    for (confParam* p = t; p->name != nullptr; p++)
        free(p->value);
}

TEST_F(EnvFile, TwinCopyAndSingleValues) {
    // The first slot gives way to the second. An empty winner still wins, since "" is a value, but
    // a null one is filled from the loser.
    struct Case {
        const char* loser;
        const char* winner;
        const char* want;  // both slots afterwards
    } cases[] = {
        {"l", "w", "w"},
        {nullptr, "w", "w"},
        {"l", nullptr, "l"},
        {"l", "", ""},
        {nullptr, nullptr, nullptr},
    };
    for (auto& c : cases) {
        char* loser = c.loser ? strdup(c.loser) : nullptr;
        char* winner = c.winner ? strdup(c.winner) : nullptr;
        EXPECT_EQ(replaceQalByNuv(&loser, &winner), 0);
        if (c.want == nullptr) {
            EXPECT_EQ(loser, nullptr);
            EXPECT_EQ(winner, nullptr);
        } else {
            EXPECT_STREQ(loser, c.want);
            EXPECT_STREQ(winner, c.want);
        }
        // Both slots are freed, so after the copy each has to hold a string of its own.
        free(loser);
        free(winner);
    }
    char* slot = nullptr;
    // A null slot address is an error, unlike a slot that holds null.
    EXPECT_EQ(replaceQalByNuv(nullptr, &slot), -1);

    // Room for seven characters and the final zero. "ssh" fits, but the value of 19 characters
    // does not: the key is still reported as found, and the buffer comes back empty instead of
    // holding a cut value.
    char buf[8];
    EXPECT_EQ(setConfParam("QAL_RSH", "ssh"), 0);
    EXPECT_EQ(getConfParam("QAL_RSH", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "ssh");
    EXPECT_EQ(setConfParam("QAL_RSH", "a-much-longer-value"), 0);
    EXPECT_EQ(getConfParam("QAL_RSH", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    // A null value removes the setting, while setConfEnv2 below turns null into an empty string
    // and answers 1, not 0, when it succeeds.
    EXPECT_EQ(setConfParam("QAL_RSH", nullptr), 0);
    EXPECT_EQ(genParams_[GP_QAL_RSH].value, nullptr);
    EXPECT_EQ(setConfParam("NO_SUCH_KEY", "x"), -1);
    EXPECT_EQ(getConfParam("NO_SUCH_KEY", buf, sizeof buf), 0);
    EXPECT_EQ(setConfEnv2("QAL_RSH", nullptr, nullptr), 1);
    EXPECT_EQ(value(genParams_, GP_QAL_RSH), "");

    // Without overwrite a value already there stays.
    EXPECT_EQ(storeConfValue("QAL_RSH", "new", genParams_, 0), 0);
    // The empty string counts as a value already there, so "new" is not stored.
    EXPECT_EQ(value(genParams_, GP_QAL_RSH), "");
}

TEST_F(EnvFile, TemporaryDirectoryChoice) {
    TempDir t;
    // QAL_TMPDIR comes before TMPDIR, a directory that does not exist is passed over, and /tmp is
    // what remains.
    struct Case {
        const char* qal;
        const char* env;
        std::string want;
    } cases[] = {
        {t.path().c_str(), "/", t.path()},
        {"/no/such/dir", t.path().c_str(), t.path()},
        {nullptr, "/no/such/dir", "/tmp"},
    };
    for (auto& c : cases) {
        dok::resetEnvFileState();
        if (c.qal != nullptr)
            genParams_[GP_QAL_TMPDIR].value = strdup(c.qal);
        env_.set("TMPDIR", c.env);
        EXPECT_STREQ(getTempDir_(), c.want.c_str());
        // TMPDIR changes after the first answer, and the second call must repeat that answer
        // instead of searching again.
        env_.set("TMPDIR", "/");
        EXPECT_STREQ(getTempDir_(), c.want.c_str());  // chosen once
    }
}

}  // namespace
