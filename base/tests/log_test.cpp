// Tests of the logging facility: files and layouts per kind, masks and
// classes, repeat suppression, rotation, unsafe or unusable files and owners.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/time/clock.h"
#include "base/time/date_fmt.h"
#include "base/log.h"
#include "base/user_identity.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/local_time.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A local time whose date text is "Jun 30 21:49:08 1993".
time_t june30() {
    // The month is passed as 6 for June, so the helper counts months from 1, unlike tm_mon.
    return dok::test::localTime(1993, 6, 30, 21, 49, 8);
}

// This name ends every log file name of these tests. logPath() spells out the same "hosta", so the
// two must change together.
const char* fakeHost() {
    return "hosta";
}
// Acts as a host name that cannot be found, which leaves the log without a complete file name.
const char* noHost() {
    return nullptr;
}

// Lines that went to the system logger, in order. It lives outside the fixture because the sink is
// a plain function pointer and can carry no state.
std::vector<std::pair<int, std::string>> sunk;
void captureSink(int priority, const char* text) {
    sunk.emplace_back(priority, text);
}

// A missing file reads as "", just like an empty one, so a comparison with "" does not prove that
// the file exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines come back without their newline, so they compare directly with line(), while text from
// readFile() needs a "\n" added.
std::vector<std::string> fileLines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test gets its own log directory, host name, clock and system-logger
// capture; the shared repeat state is cleared with a line no test writes.
class Log : public ::testing::Test {
protected:
    // The repeat state belongs to the process, not to a log. The directory name in the reset text
    // differs per test, so it cannot count as a repeat of an earlier reset. sunk is cleared after
    // the last reset line because, with no directory, that line lands in the sink.
    void SetUp() override {
        dok::test::FakeClock::set(june30());
        FILE* devnull = fopen("/dev/null", "w");
        kx_errlog(devnull, "reset %s", dir.c_str());
        fclose(devnull);
        kx_syslog(-1, "never enabled");
        _kx_openlog("reset", nullptr, 0, nullptr);
        kx_syslog(LOG_ERR, "reset %s", dir.c_str());
        sunk.clear();
        pid = std::to_string(getpid());
    }
    // The tests fill these settings with strdup(), hence free(). The null afterwards leaves the
    // setting unset for the next test and makes a second free() harmless.
    void TearDown() override {
        for (int row : {GP_NUV_LOGFILE_OWNER, GP_QAL_LOGFILE_OWNER, GP_QAL_ENABLE_NUV, GP_QAL_USER_DOMAIN}) {
            free(genParams_[row].value);
            genParams_[row].value = nullptr;
        }
    }

    // Builds name, kind and host joined by dots, for example "dok.perflog.hosta" inside the test's
    // directory.
    fs::path logPath(const char* name = "dok", const char* kind = "log") const {
        return fs::path(dir) / (std::string(name) + "." + kind + ".hosta");
    }
    // The text of one line as the log writes it at the fake time.
    std::string line(int level, const std::string& msg) const {
        // The stamp is the fake time at the moment of this call, so build the expected text before
        // moving the clock on. At level 3 the result is the date, the pid, "3 1.2.7" and the
        // message.
        time_t now = kx_time();
        return std::string(i18n_ctime(0, 2, &now)) + " " + pid + " " + std::to_string(level) +
               " 1.2.7 " + msg;
    }

    // Must stay above dir, which is initialised from it: members are initialised in the order of
    // declaration.
    dok::test::TempDir tmp{0700, "dok-log-test"};
    std::string dir = tmp.path();
    std::string pid;
    // Both hooks are set while the fixture is constructed, before SetUp() runs, so even the reset
    // lines reach captureSink().
    dok::test::ScopedHook<const char* (*)(void)> hostHook{kxLogHostNameHook, fakeHost};
    dok::test::ScopedHook<void (*)(int, const char*)> sinkHook{kxSyslogSink, captureSink};
    dok::test::FakeClock clock;
};

TEST_F(Log, EachKindHasItsFileAndLayout) {
    // Only the last part of a program path names the file: "/opt/sbin/dok" gives dok.log.hosta.
    _kx_openlog("/opt/sbin/dok", dir.c_str(), 0, "LOG_INFO");
    _kx_openperflog("dok", dir.c_str(), 0, "LOG_INFO");
    _kx_openquerylog("dok", dir.c_str(), 0, "LOG_INFO");
    EXPECT_EQ(getLogFile(), logPath().string());
    // Destination 1 is the log file. The other tests expect 0 for the system logger and 2 for
    // standard error.
    EXPECT_EQ(getLog_dest(), 1);

    // %m must print the text of this errno, and the caller must still find the same value after
    // the log has done its own file work.
    errno = EACCES;
    kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "main", "open", "/x");
    EXPECT_EQ(errno, EACCES);
    kx_perflog(LOG_INFO, "perf %d", 1);
    kx_querylog(LOG_INFO, "query %s", "q1");
    // kx_errlog() writes to a stream the caller owns, opens and closes. Its layout has the version
    // but no level.
    FILE* fp = fopen(logPath().c_str(), "a");
    kx_errlog(fp, "no level");
    fclose(fp);

    EXPECT_EQ(readFile(logPath()),
              "Jun 30 21:49:08 1993 " + pid + " 3 1.2.7 main: open(/x) failed, Permission denied.\n" +
                  "Jun 30 21:49:08 1993 " + pid + " 1.2.7 no level\n");
    EXPECT_EQ(readFile(logPath("dok", "perflog")), line(LOG_INFO, "perf 1") + "\n");
    // The query log has the shortest layout: the date and the text, without pid, level or version,
    // and a blank before the newline.
    EXPECT_EQ(readFile(logPath("dok", "querylog")), "Jun 30 21:49:08 1993 query q1 \n");

    setLogVersion("9.9");
    kx_syslog(LOG_WARNING, "versioned");
    // The version holds for the whole process, and line() expects 1.2.7, so it has to be put back.
    setLogVersion("1.2.7");
    EXPECT_TRUE(contains(readFile(logPath()), " 4 9.9 versioned\n"));
    EXPECT_TRUE(sunk.empty());
}

TEST_F(Log, LevelsAreFilteredByTheMask) {
    // A line is written when its level is at or below the one the mask names. A null mask works
    // like LOG_WARNING: level 4 passes, LOG_NOTICE does not. Levels outside the known range, such
    // as 11 and -1, are dropped even under LOG_DEBUG3.
    struct Case {
        const char* mask;
        int level;
        bool written;
    } cases[] = {
        {"LOG_DEBUG1", LOG_DEBUG2, false}, {"LOG_DEBUG2", LOG_DEBUG2, true},
        {"LOG_WARNING", LOG_NOTICE, false}, {"LOG_WARNING", LOG_WARNING, true},
        {nullptr, LOG_WARNING, true},       {nullptr, LOG_NOTICE, false},
        {"LOG_DEBUG3", LOG_DEBUG3, true},   {"LOG_DEBUG3", 11, false},
        {"LOG_DEBUG3", -1, false},          {"LOG_EMERG", LOG_EMERG, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A file per case keeps the texts apart, and the name inside the message keeps one case
        // from being suppressed as a repeat of the one before.
        std::string name = "case" + std::to_string(n++);
        _kx_openlog(name.c_str(), dir.c_str(), 0, c.mask);
        kx_syslog(c.level, "message of %s", name.c_str());
        std::string text = readFile(logPath(name.c_str()));
        if (c.written)
            EXPECT_EQ(text, line(c.level, "message of " + name) + "\n") << name;
        else
            EXPECT_EQ(text, "") << name;
    }
    EXPECT_TRUE(sunk.empty());
}

TEST_F(Log, DebugClassesAndTimingLevelGateExtraLines) {
    _kx_openlog("dok", dir.c_str(), 0, "LOG_DEBUG");
    // Despite its name this call sets state: the first text selects the debug class, the second
    // becomes timinglevel.
    getLogClass_("LC_COMM", "2");
    EXPECT_EQ(getCurLogClass(), LC_COMM);
    EXPECT_EQ(timinglevel, 2);
    // How callers use them: a class-guarded debug line and a timing line.
    if (getCurLogClass() & LC_COMM)
        kx_syslog(LOG_DEBUG, "comm trace");
    // LC_TRACE was not selected, so this guard fails and the expected list below has no such line.
    if (getCurLogClass() & LC_TRACE)
        kx_syslog(LOG_DEBUG, "general trace");
    if (timinglevel >= 2)
        kx_syslog(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1, "step", 1.5,
                  0.25, 0.0);
    EXPECT_EQ(fileLines(logPath()),
              (std::vector<std::string>{
                  line(LOG_DEBUG, "comm trace"),
                  line(LOG_INFO, "L1 step rtime 1.50 ms, utime 0.25 ms, stime 0.00 ms")}));
    getLogClass_("", "");
}

TEST_F(Log, RepeatedLinesAreCountedThenSummarised) {
    _kx_openlog("dok", dir.c_str(), 0, "LOG_INFO");
    time_t t0 = kx_time();
    for (int i = 0; i < 5; i++) {
        // The five lines fall at t0, +10, +20, +30 and +40 seconds. The first is written and the
        // other four are only counted.
        dok::test::FakeClock::set(t0 + 10 * i);
        kx_syslog(LOG_ERR, "same");
    }
    EXPECT_EQ(fileLines(logPath()).size(), 1u);
    // The clock still stands at t0 + 40, the time of the last repeat. The summary carries this
    // time, not t0 + 55 when a different line finally causes it to be written.
    time_t fifth = kx_time();
    dok::test::FakeClock::set(t0 + 55);
    kx_syslog(LOG_ERR, "different");
    EXPECT_EQ(fileLines(logPath()),
              (std::vector<std::string>{
                  std::string(i18n_ctime(0, 2, &t0)) + " " + pid + " 3 1.2.7 same",
                  std::string(i18n_ctime(0, 2, &fifth)) + " " + pid +
                      " Last message repeated 4 time(s).",
                  line(LOG_ERR, "different")}));
}

TEST_F(Log, SuppressionWindowIs599Seconds) {
    // The window runs from the written line, not from the latest repeat. With a repeat at +100, a
    // third line at +599 is still held back. At +600 the summary of the one repeat comes out,
    // followed by the line itself, although only 500 seconds have passed since that repeat.
    struct Case {
        const char* name;
        int delay;
        std::vector<std::string> tail;  // lines after the first
    } cases[] = {
        {"w599", 599, {}},
        {"w600", 600, {"Last message repeated 1 time(s).", "3 1.2.7 again"}},
    };
    for (const Case& c : cases) {
        _kx_openlog(c.name, dir.c_str(), 0, "LOG_INFO");
        time_t t0 = kx_time();
        kx_syslog(LOG_ERR, "again");
        dok::test::FakeClock::set(t0 + 100);
        kx_syslog(LOG_ERR, "again");
        dok::test::FakeClock::set(t0 + c.delay);
        kx_syslog(LOG_ERR, "again");
        std::vector<std::string> lines = fileLines(logPath(c.name));
        ASSERT_EQ(lines.size(), 1 + c.tail.size()) << c.name;
        for (size_t i = 0; i < c.tail.size(); i++)
            EXPECT_TRUE(contains(lines[i + 1], c.tail[i])) << c.name << ": " << lines[i + 1];
        if (c.tail.size() == 2) {
            // The summary is stamped with the suppressed line's time, t0 + 100. rfind() with
            // position 0 can match only at the start, so this checks a prefix.
            time_t repeat = t0 + 100;
            EXPECT_EQ(lines[1].rfind(i18n_ctime(0, 2, &repeat), 0), 0u);
        }
        // Both cases log the same text, so a different line has to come between them, or the next
        // "again" would count as a repeat. It is written after the file was read, so a summary it
        // causes does not upset the line count.
        dok::test::FakeClock::set(kx_time() + 1000);
        kx_syslog(LOG_ERR, "separator %s", c.name);
    }
}

TEST_F(Log, SuppressionIsSharedByAllStreams) {
    _kx_openlog("dok", dir.c_str(), 0, "LOG_INFO");
    _kx_openperflog("dok", dir.c_str(), 0, "LOG_INFO");
    kx_perflog(LOG_ERR, "shared");
    // Held back although the earlier copy went to the performance log. The summary then goes where
    // the next different line goes, so the main log ends up with two lines and the performance log
    // keeps one.
    kx_syslog(LOG_ERR, "shared");
    kx_syslog(LOG_ERR, "next");
    EXPECT_EQ(fileLines(logPath("dok", "perflog")), (std::vector<std::string>{line(3, "shared")}));
    EXPECT_EQ(fileLines(logPath()).size(), 2u);
    EXPECT_TRUE(contains(readFile(logPath()), "Last message repeated 1 time(s)."));
}

TEST_F(Log, RotationShiftsTheNumberedCopies) {
    // A 12-character name: the live file keeps it, rotated copies use 9.
    const char* name = "abcdefghijkl";
    _kx_openlog(name, dir.c_str(), 0, "LOG_INFO");
    // A limit of 1, which is 1048576 bytes as the sizes below show, and three numbered copies.
    kx_setlogRotation(1, 3);
    fs::path live = logPath(name);
    std::string stem = (fs::path(dir) / "abcdefghi.log.hosta.").string();
    for (int i = 1; i <= 3; i++)
        std::ofstream(stem + std::to_string(i)) << "copy " << i;
    // Grows the file to exactly the limit. Only a file larger than the limit is rotated, so the
    // next line is still appended here.
    fs::resize_file(live, 1048576);

    // Rotation is checked at most once a second, so the clock must move or the check could be
    // skipped.
    dok::test::FakeClock::set(kx_time() + 5);
    kx_syslog(LOG_ERR, "at the limit");
    EXPECT_FALSE(fs::exists(stem + "4"));
    EXPECT_EQ(readFile(stem + "1"), "copy 1");

    // One extra byte, which the size expected below counts: 1048576, the line, its newline and
    // this "x" make the line's length plus 2.
    std::ofstream(live, std::ios::app) << "x";
    dok::test::FakeClock::set(kx_time() + 5);
    kx_syslog(LOG_ERR, "after rotation");
    // Each copy moved up one number: 2 became 3, 1 became 2 and the live file became 1. The old
    // copy 3 is gone, as no number 4 appears.
    EXPECT_EQ(readFile(stem + "3"), "copy 2");
    EXPECT_EQ(readFile(stem + "2"), "copy 1");
    EXPECT_EQ(fs::file_size(stem + "1"), 1048576u + line(3, "at the limit").size() + 2);
    EXPECT_FALSE(fs::exists(stem + "4"));
    // Rotation comes before the write, so the line that triggers it is the first in the new live
    // file.
    EXPECT_EQ(readFile(live), line(3, "after rotation") + "\n");
    EXPECT_EQ(fs::path(getLogFile()), live);
}

TEST_F(Log, RotationIsCheckedAtMostOncePerSecond) {
    _kx_openlog("dok", dir.c_str(), 0, "LOG_INFO");
    kx_setlogRotation(1, 2);
    dok::test::FakeClock::set(kx_time() + 5);
    // Uses up the check for this second while the file is still small. The file then grows to 2 MB
    // against a limit of 1 MB, yet the next line in the same second does not rotate it.
    kx_syslog(LOG_ERR, "checks now");
    fs::resize_file(logPath(), 2 << 20);
    kx_syslog(LOG_ERR, "same second");
    // "dok" is shorter than nine characters, so rotated copies simply add a number to the live
    // name.
    std::string stem = logPath().string() + ".";
    EXPECT_FALSE(fs::exists(stem + "1"));
    dok::test::FakeClock::set(kx_time() + 1);
    kx_syslog(LOG_ERR, "next second");
    EXPECT_TRUE(fs::exists(stem + "1"));
    EXPECT_EQ(readFile(logPath()), line(3, "next second") + "\n");
}

TEST_F(Log, UnsafeFileAtWriteTimeSendsLinesToTheSystemLogger) {
    enum Plant { SYMLINK, HARDLINK, FIFO, DIRECTORY };
    struct Case {
        const char* name;
        Plant plant;
    } cases[] = {{"sym", SYMLINK}, {"hard", HARDLINK}, {"fifo", FIFO}, {"dir", DIRECTORY}};
    fs::path target = fs::path(dir) / "target";
    for (const Case& c : cases) {
        _kx_openlog(c.name, dir.c_str(), 0, "LOG_INFO");
        fs::path live = logPath(c.name);
        kx_syslog(LOG_ERR, "first %s", c.name);
        ASSERT_EQ(getLog_dest(), 1);
        // Both links lead to this file, so any write through them would change its text. The live
        // file is removed first to make room for the planted entry.
        std::ofstream(target) << "untouched";
        fs::remove(live);
        switch (c.plant) {
        case SYMLINK: fs::create_symlink(target, live); break;
        case HARDLINK: fs::create_hard_link(target, live); break;
        // Opening a FIFO for writing normally blocks until a reader appears. There is none here,
        // so a log that opened it that way would hang the test.
        case FIFO: ASSERT_EQ(mkfifo(live.c_str(), 0600), 0); break;
        case DIRECTORY: fs::create_directory(live); break;
        }
        sunk.clear();
        kx_syslog(LOG_ERR, "second %s", c.name);
        EXPECT_EQ(readFile(target), "untouched") << c.name;
        EXPECT_EQ(getLog_dest(), 0) << c.name;
        // The move is told once, then the line follows.
        ASSERT_EQ(sunk.size(), 2u) << c.name;
        EXPECT_EQ(sunk[0], std::make_pair(LOG_ERR, "log file " + live.string() +
                                                       " cannot be written or is refused (a link, another owner or "
                                                       "not a regular file); lines go to the system logger"));
        EXPECT_EQ(sunk[1], std::make_pair(LOG_ERR, "second " + std::string(c.name)));
        // The path is remembered while lines go to the system logger, and that is what lets the
        // log return to its file below.
        EXPECT_EQ(fs::path(getLogFile()), live);

        // With the planted entry gone, the next line creates the file anew and sets the
        // destination back to 1. The return is not announced, so the sink stays at two lines.
        fs::remove(live);
        kx_syslog(LOG_ERR, "third %s", c.name);
        EXPECT_EQ(getLog_dest(), 1) << c.name;
        EXPECT_EQ(readFile(live), line(3, "third " + std::string(c.name)) + "\n");
        EXPECT_EQ(sunk.size(), 2u) << "nothing more";
        fs::remove(target);
    }
}

TEST_F(Log, UnusableLogAtOpenTimeFallsBackToTheSystemLogger) {
    fs::path target = fs::path(dir) / "target";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, logPath());
    // Two faults at once: the path is already a symbolic link and the mask name is unknown.
    _kx_openlog("dok", dir.c_str(), 0, "LOG_NOSUCH");
    EXPECT_EQ(getLog_dest(), 0);
    // Unlike a refusal at write time, a failed open leaves no file name behind.
    EXPECT_STREQ(getLogFile(), "");
    // 31 has bits 0 to 4 set, that is LOG_EMERG to LOG_WARNING. This default replaces the unknown
    // mask, so LOG_DEBUG3 is dropped below and LOG_WARNING passes.
    EXPECT_EQ(getCurLogMask(), 31);
    kx_syslog(LOG_DEBUG3, "dropped");
    kx_syslog(LOG_WARNING, "to syslog");
    EXPECT_EQ(readFile(target), "untouched");
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0].first, LOG_ERR);
    EXPECT_TRUE(contains(sunk[0].second, "Invalid log mask LOG_NOSUCH"));
    EXPECT_EQ(sunk[1], std::make_pair(LOG_WARNING, std::string("to syslog")));

    struct Case {
        const char* what;
        const char* dir;
        const char* (*host)(void);
    } cases[] = {{"no directory", nullptr, fakeHost},
                 {"empty directory", "", fakeHost},
                 {"no host name", dir.c_str(), noHost}};
    for (const Case& c : cases) {
        kxLogHostNameHook = c.host;
        _kx_openlog("other", c.dir, 0, "LOG_INFO");
        EXPECT_EQ(getLog_dest(), 0) << c.what;
        EXPECT_STREQ(getLogFile(), "") << c.what;
    }
    // With the host name restored, only the length is at fault. Such a directory must not be
    // handled like an unreachable one, which would move the log to the temporary directory and
    // give destination 1.
    std::string longDir(4097, 'd');
    kxLogHostNameHook = fakeHost;
    _kx_openlog("other", longDir.c_str(), 0, "LOG_INFO");
    EXPECT_EQ(getLog_dest(), 0);
}

TEST_F(Log, UnreachableDirectoryMovesTheLogToTheTemporaryDirectory) {
    fs::path tmp = fs::path(dir) / "tmp";
    fs::create_directory(tmp);
    // A regular file in place of a directory makes the open fail even for root, whom permission
    // bits would not stop.
    std::ofstream(fs::path(dir) / "notadir") << "";
    char* savedTmp = kxTmpDir_;
    std::string tmpText = tmp.string();
    // The global now points into tmpText, so the old pointer has to be put back before that string
    // goes out of scope.
    kxTmpDir_ = tmpText.data();
    _kx_openlog("dok", (fs::path(dir) / "notadir").c_str(), 0, "LOG_INFO");
    EXPECT_EQ(getLog_dest(), 1);
    EXPECT_EQ(fs::path(getLogFile()), tmp / "dok.log.hosta");
    kx_syslog(LOG_ERR, "in tmp");
    EXPECT_EQ(readFile(tmp / "dok.log.hosta"), line(3, "in tmp") + "\n");
    EXPECT_EQ(fs::status(tmp / "dok.log.hosta").permissions(), fs::perms(0644));
    kxTmpDir_ = savedTmp;
}

TEST_F(Log, OnlyTheHuxLogIsWorldWritable) {
    struct Case {
        const char* name;
        const char* mask;
        fs::perms mode;
    } cases[] = {
        {"hux", "LOG_WARNING", fs::perms(0666)},
        {"hux", "LOG_DEBUG2", fs::perms(0666)},
        {"dok", "LOG_DEBUG", fs::perms(0644)},
        {"dok", "LOG_WARNING", fs::perms(0644)},
    };
    for (const Case& c : cases) {
        // Without the removal a later case would meet the file of an earlier one and not show the
        // mode given at creation.
        fs::remove(logPath(c.name));
        _kx_openlog(c.name, dir.c_str(), 0, c.mask);
        EXPECT_EQ(fs::status(logPath(c.name)).permissions(), c.mode) << c.name << " " << c.mask;
    }
    // The performance log of a "hux" process is not shared.
    _kx_openperflog("hux", dir.c_str(), 0, "LOG_WARNING");
    EXPECT_EQ(fs::status(logPath("hux", "perflog")).permissions(), fs::perms(0644));

    // The mode drops to 0644 only when the argument is 1 and the mask is 31. With 1 under the
    // LOG_DEBUG mask, or 0 under mask 31, it stays 0666.
    _kx_openlog("hux", dir.c_str(), 0, "LOG_DEBUG");
    kx_changeHuxLog(1);
    EXPECT_EQ(fs::status(logPath("hux")).permissions(), fs::perms(0666));
    kx_setlogmask(31);
    kx_changeHuxLog(0);
    EXPECT_EQ(fs::status(logPath("hux")).permissions(), fs::perms(0666));
    kx_changeHuxLog(1);
    EXPECT_EQ(fs::status(logPath("hux")).permissions(), fs::perms(0644));
    // The change leaves the destination at 0 until the next line, which reaches the file and sets
    // it to 1 again. Nothing goes to the sink on the way.
    EXPECT_EQ(getLog_dest(), 0);
    kx_syslog(LOG_ERR, "still to the file");
    EXPECT_EQ(getLog_dest(), 1);
    EXPECT_TRUE(sunk.empty());
}

TEST_F(Log, RootGivesNewLogsToTheLogOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing file owners needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // getpwnam() may reuse its result for the next call, so the uid is copied before "daemon" is
    // looked up.
    uid_t nobodyUid = pw->pw_uid;
    pw = getpwnam("daemon");
    ASSERT_NE(pw, nullptr);
    uid_t daemonUid = pw->pw_uid;
    genParams_[GP_QAL_USER_DOMAIN].value = strdup("DOMAIN");
    // The domain matches the user domain set above, so it is dropped and the owner looked up is
    // "nobody".
    genParams_[GP_NUV_LOGFILE_OWNER].value = strdup("DOMAIN\\nobody");
    // The configuration library names the owner; here the test does.
    dok::test::ScopedHook ownerHook(kxLogOwnerHook, getAdminID);

    _kx_openlog("dok", dir.c_str(), 0, "LOG_INFO");
    struct stat st;
    ASSERT_EQ(stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobodyUid);
    kx_syslog(LOG_ERR, "owned by the log owner");
    EXPECT_EQ(readFile(logPath()), line(3, "owned by the log owner") + "\n");

    // A file someone else owns in the log directory is not written.
    ASSERT_EQ(chown(logPath().c_str(), daemonUid, 0), 0);
    kx_syslog(LOG_ERR, "not into a stranger's file");
    ASSERT_EQ(sunk.size(), 2u) << "the move told, then the line";
    EXPECT_EQ(sunk[1].second, "not into a stranger's file");
    EXPECT_EQ(getLog_dest(), 0);
    fs::remove(logPath());
    kx_syslog(LOG_ERR, "recreated");
    ASSERT_EQ(stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobodyUid);
}

TEST_F(Log, AdminIdComesFromTheOwnerSettingOrTheEnvironmentFile) {
    fs::path nuvDir = fs::path(dir) / "nuv", qalDir = fs::path(dir) / "qal";
    fs::create_directories(nuvDir);
    fs::create_directories(qalDir);
    std::ofstream(nuvDir / "nuv.conf") << "";
    std::ofstream(qalDir / "qal.conf") << "";
    bool root = geteuid() == 0;
    // Only root can give the two files different owners. For other users both belong to the
    // caller, and the cases cannot tell one file from the other.
    if (root) {
        ASSERT_EQ(chown((nuvDir / "nuv.conf").c_str(), 1, 2), 0);
        ASSERT_EQ(chown((qalDir / "qal.conf").c_str(), 3, 4), 0);
    }
    struct stat nuvSt, qalSt;
    stat((nuvDir / "nuv.conf").c_str(), &nuvSt);
    stat((qalDir / "qal.conf").c_str(), &qalSt);
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    genParams_[GP_QAL_USER_DOMAIN].value = strdup("DOM");

    // The order of choice is the NUV owner, the QAL owner, the owner of nuv.conf, then that of
    // qal.conf. An unknown name or a foreign domain falls through to nuv.conf, "N" skips nuv.conf,
    // and the user domain matches in any letter case ("dom" for DOM). A directory name that is too
    // long fails at once, even with qal.conf present.
    struct Case {
        const char* what;
        const char* nuvOwner;
        const char* qalOwner;
        const char* enableNuv;
        std::string nuvConfDir;
        std::string qalEnvDir;
        int result;
        uid_t uid;
    } cases[] = {
        {"NUV owner", "nobody", "root", nullptr, nuvDir, qalDir, 0, nobody->pw_uid},
        {"QAL owner", nullptr, "nobody", nullptr, nuvDir, qalDir, 0, nobody->pw_uid},
        {"user domain dropped", "dom\\nobody", nullptr, nullptr, nuvDir, qalDir, 0, nobody->pw_uid},
        {"other domain kept", "OTHER\\nobody", nullptr, nullptr, nuvDir, qalDir, 0, nuvSt.st_uid},
        {"unknown owner", "no-such-user-x", nullptr, nullptr, nuvDir, qalDir, 0, nuvSt.st_uid},
        {"nuv.conf", nullptr, nullptr, "y", nuvDir, qalDir, 0, nuvSt.st_uid},
        {"disabled", nullptr, nullptr, "N", nuvDir, qalDir, 0, qalSt.st_uid},
        {"no nuv.conf", nullptr, nullptr, nullptr, qalDir, qalDir, 0, qalSt.st_uid},
        {"none", nullptr, nullptr, nullptr, dir, dir, -1, 0},
        {"long dir", nullptr, nullptr, nullptr, std::string(4097, 'd'), qalDir, -1, 0},
    };
    for (const Case& c : cases) {
        for (auto [row, value] : {std::pair{GP_NUV_LOGFILE_OWNER, c.nuvOwner},
                                  std::pair{GP_QAL_LOGFILE_OWNER, c.qalOwner},
                                  std::pair{GP_QAL_ENABLE_NUV, c.enableNuv}}) {
            free(genParams_[row].value);
            genParams_[row].value = value != nullptr ? strdup(value) : nullptr;
        }
        setenv("NUV_CONFDIR", c.nuvConfDir.c_str(), 1);
        setenv("QAL_ENVDIR", c.qalEnvDir.c_str(), 1);
        uid_t uid = 12345;
        gid_t gid = 12345;
        EXPECT_EQ(getAdminID(&uid, &gid), c.result) << c.what;
        // The uid is compared only on success. The 0 in the failing rows is just a filler.
        if (c.result == 0) {
            EXPECT_EQ(uid, c.uid) << c.what;
        }
    }
    unsetenv("NUV_CONFDIR");
    unsetenv("QAL_ENVDIR");
}

TEST_F(Log, SystemLoggerGetsOneLineInElevenOfARun) {
    _kx_openlog("dok", nullptr, 0, "LOG_DEBUG2");
    // The first line goes out, the next ten are held back and the twelfth goes out again, which
    // makes two.
    for (int i = 0; i < 12; i++)
        kx_syslog(LOG_ERR, "flood");
    EXPECT_EQ(sunk, (std::vector<std::pair<int, std::string>>{{LOG_ERR, "flood"}, {LOG_ERR, "flood"}}));
    sunk.clear();
    for (int i = 0; i < 5; i++)
        kx_syslog(LOG_ERR, "flood");
    // A different line ends the run without a summary, so the "flood" after it goes out as new.
    // LOG_DEBUG2 reaches the system logger as LOG_DEBUG.
    kx_syslog(LOG_DEBUG2, "other %s", "text");
    kx_syslog(LOG_ERR, "flood");
    EXPECT_EQ(sunk, (std::vector<std::pair<int, std::string>>{{LOG_DEBUG, "other text"},
                                                              {LOG_ERR, "flood"}}));
}

TEST_F(Log, StandardErrorDestination) {
    // The third argument, 1, selects standard error. The directory is then not used, and no file
    // appears in it.
    _kx_openlog("dok", dir.c_str(), 1, "LOG_INFO");
    EXPECT_EQ(getLog_dest(), 2);
    testing::internal::CaptureStderr();
    kx_syslog(LOG_INFO, "to the terminal");
    kx_syslog(LOG_DEBUG, "filtered");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, line(LOG_INFO, "to the terminal") + "\n");
    EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(Log, ClosingTheDaemonLogSendsLinesToTheSystemLogger) {
    _kx_openlog("dok", dir.c_str(), 0, "LOG_INFO");
    kx_closelog_ext();
    // Closing clears the file name, so the next line goes to the sink, without the notice that a
    // refused file causes. setLogFile() alone brings the file back, with no new open.
    EXPECT_STREQ(getLogFile(), "");
    kx_syslog(LOG_ERR, "after close");
    EXPECT_EQ(sunk.size(), 1u);
    setLogFile(logPath().c_str());
    kx_syslog(LOG_ERR, "back in the file");
    EXPECT_EQ(readFile(logPath()), line(3, "back in the file") + "\n");
}

// A sink that logs again: the logging mutex must be recursive.
int sinkDepth = 0;
// The depth lets only the outermost call log again. "outer" enters at 0 and logs. The nested call
// finds 1 and just captures its text. Without this the sink would call itself endlessly.
void reenteringSink(int priority, const char* text) {
    captureSink(priority, text);
    if (sinkDepth++ == 0)
        kx_syslog(LOG_ERR, "from inside %s", text);
    sinkDepth--;
}

TEST_F(Log, ALineWrittenWhileWritingDoesNotDeadlock) {
    _kx_openlog("dok", nullptr, 0, "LOG_INFO");
    kxSyslogSink = reenteringSink;
    kx_syslog(LOG_ERR, "outer");
    EXPECT_EQ(sunk, (std::vector<std::pair<int, std::string>>{
                        {LOG_ERR, "outer"}, {LOG_ERR, "from inside outer"}}));
}

TEST_F(Log, LinesFromSeveralThreadsNeverInterleave) {
    _kx_openlog("dok", dir.c_str(), 0, "LOG_INFO");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // Each thread repeats one letter, so a mixed line shows up as a payload of unequal
            // characters. The thread and loop numbers make every message different, so none is
            // suppressed and 4 times 100 lines must arrive.
            std::string payload(500, (char)('a' + t));
            for (int i = 0; i < 100; i++)
                kx_syslog(LOG_ERR, "%d %d %s", t, i, payload.c_str());
        });
    for (auto& th : threads)
        th.join();
    std::vector<std::string> lines = fileLines(logPath());
    ASSERT_EQ(lines.size(), 400u);
    for (const std::string& l : lines) {
        size_t at = l.rfind(' ');
        ASSERT_NE(at, std::string::npos);
        std::string payload = l.substr(at + 1);
        EXPECT_EQ(payload, std::string(500, payload[0]));
    }
}

// Holds the logging mutex (a line to the system logger is being written)
// until the other thread has started to fork: a fork handler of the test,
// which runs before the log's own (registered earlier), says so. Only the
// first line waits.
std::atomic<bool> inSlowSink{false};
std::atomic<bool> forking{false};
void slowSink(int, const char*) {
    // exchange() returns the old value, so the first line gets false and waits, while later ones
    // return at once.
    if (inSlowSink.exchange(true))
        return;
    dok::test::waitFor([] { return forking.load(); });
}

TEST_F(Log, AChildForkedWhileAnotherThreadLogsCanLog) {
    // Must come before pthread_atfork() below, as prepare handlers run in reverse order of
    // registration. The other way round, the log's handler would wait for the mutex while its
    // holder still waited for forking.
    kx_init_safe_syslog();
    kx_init_safe_syslog();  // a second call registers nothing twice
    // Fork handlers cannot be unregistered, so a repeated run of this test must not add another.
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork([] { forking = true; }, nullptr, nullptr); });
    _kx_openlog("dok", nullptr, 0, "LOG_INFO");
    kxSyslogSink = slowSink;
    inSlowSink = false;
    forking = false;
    std::thread writer([] { kx_syslog(LOG_ERR, "slow line"); });
    // Forking only once the writer is inside the sink makes sure that the mutex is held at that
    // moment.
    EXPECT_TRUE(dok::test::waitFor([] { return inSlowSink.load(); }));
    pid_t child = fork();
    if (child == 0) {
        _kx_openlog("child", dir.c_str(), 0, "LOG_INFO");
        kx_syslog(LOG_ERR, "from the child");
        // _exit() skips the exit handlers and stream buffers the child copied from the test
        // program. Status 3 means that the child's line did not go to its file.
        _exit(getLog_dest() == 1 ? 0 : 3);
    }
    // Joined before any assertion that can return early, since destroying a joinable thread ends
    // the program.
    writer.join();
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t done = 0;
    // waitpid() with WNOHANG returns 0 while the child still runs, so a hung child becomes a
    // failed test instead of a hung one.
    dok::test::waitFor([&] { return (done = waitpid(child, &status, WNOHANG)) != 0; });
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung on the logging mutex";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(contains(readFile(logPath("child")), " 3 1.2.7 from the child\n"));
    // The parent logs on as before.
    kxSyslogSink = captureSink;
    kx_syslog(LOG_ERR, "parent after fork");
    EXPECT_EQ(sunk.back().second, "parent after fork");
}

TEST(ArgvMessage, JoinsAndCuts) {
    char a[] = "dok", b[] = "-d", c[] = "/etc";
    char* argv[] = {a, b, c, nullptr};
    EXPECT_STREQ(argvmsg_(3, argv), "dok -d /etc");
    EXPECT_STREQ(argvmsg_(2, argv), "dok -d");
    EXPECT_STREQ(argvmsg_(0, argv), "");
    EXPECT_STREQ(argvmsg_(5, argv), "dok -d /etc");  // a null element ends the list
    std::string longArg(200, 'z');
    char* big[] = {a, longArg.data()};
    // The text is cut at 127 characters: "dok " takes 4, which leaves 123 of the 200.
    EXPECT_EQ(std::string(argvmsg_(2, big)), "dok " + std::string(123, 'z'));
}

}  // namespace
