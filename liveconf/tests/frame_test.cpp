// The engine's frame: initialisation, failure state, message log, inline and
// threaded requests, write-back with backups and check sums, results.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "liveconf/tests/engine_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace dok::test {
namespace {

using Frame = LiveEngine;

// Drives the live-configuration engine through its C calls and checks what it leaves behind:
// failure codes and texts, the written file and its backup, check sums and history rows. A typical
// test starts the fixture, feeds it kQueue, sends updates through request() and then reads the
// file or dok::lic::g. recordHist, registered as the history hook, stores what it is given in
// gHist and answers with gHistAnswer, so tests that use it set both first. In the threaded tests
// request() only queues, and results may be read only after LiC_waitForLiveUpdateFinish.
const char* kQueue = "Begin Queue\nQUEUE_NAME = normal\nPRIORITY = 30\nEnd Queue\n";

// A missing file yields an empty string instead of an error, so a comparison with expected
// contents simply fails.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(Frame, InitialisationWithoutDirectory) {
    start(1, 0, false);
    EXPECT_EQ(LiC_checkPersistFail(), 2);
    std::string text = LiC_getPersistFailString();
    const std::string remedy =
        "You must configure QAL_LIVE_CONFDIR and run kxadmin dokrestart or kxadmin reconfig to use twconf.";
    // Only the end of the text is fixed here. If the text were shorter than the remedy, the
    // subtraction would wrap and substr would throw, which fails the test as well.
    EXPECT_EQ(text.substr(text.size() - remedy.size()), remedy);
    // Release and a second initialisation, this time complete (mode 1 gives 0).
    TearDown();
    EXPECT_EQ(LiC_confMappingInit((tmp_.path() + "/w").c_str(), 0, "dok"), 0);
    EXPECT_EQ(LiC_checkPersistFail(), 0);
}

TEST_F(Frame, FailureTextsAndStickyCodes) {
    start(1);
    struct Case {
        int code;
        const char* path;
        const char* text;
    };
    // Code 6 has no sentence of its own, so only the path part appears; code 0 gives a bare
    // newline.
    const Case cases[] = {
        {4, "/w", "Live reconfiguration cannot access </w>.\nYou must make QAL_LIVE_CONFDIR accessible and run kxadmin "
                  "dokrestart or kxadmin reconfig to use twconf."},
        {7, nullptr, "Live reconfiguration cannot create\nYou must make QAL_LIVE_CONFDIR accessible and run kxadmin "
                     "dokrestart or kxadmin reconfig to use twconf."},
        {12, nullptr, "Live reconfiguration disabled because request was made to reorder host group, but kxb.hosts "
                      "contains time-based configuration.\n"},
        {6, "/p", " </p>.\n"},
        {0, nullptr, "\n"},
    };
    for (const Case& c : cases) {
        // A code once set is not replaced by another, so without this reset every case after the
        // first would still show the text of code 4.
        LiC_setPersistFail(0, nullptr);
        LiC_setPersistFail(c.code, c.path);
        EXPECT_EQ(std::string(LiC_getPersistFailString()), c.text) << c.code;
    }
    LiC_setPersistFail(8, "/f");
    // The copy keeps the text as it stood before the second failure is reported, so the later
    // comparison is by content.
    std::string eight = LiC_getPersistFailString();
    LiC_setPersistFail(4, "/g");
    EXPECT_EQ(LiC_checkPersistFail(), 8);
    EXPECT_EQ(LiC_getPersistFailString(), eight);
    EXPECT_EQ(LiC_isPersistDisabled(), 1);
    LiC_setPersistFail(0, nullptr);
    EXPECT_STREQ(LiC_getPersistFailString(), "\n");
}

TEST(LiveMsglog, JoinsCapsAndIgnoresNullBuffer) {
    char buf[LIC_MSGBUF_SIZE] = "";
    LiC_msglog(LOG_DEBUG, "f", buf, "one %d", 1);
    LiC_msglog(LOG_DEBUG, "f", buf, "two");
    EXPECT_STREQ(buf, "one 1; two");
    std::string big(5000, 'x');
    // Messages are appended to what the buffer holds, so cutting the string at its first byte is
    // enough to start over.
    buf[0] = '\0';
    LiC_msglog(LOG_DEBUG, "f", buf, "%s", big.c_str());
    // Of the 5000 characters 4095 remain, which with the terminator fill 4096 bytes. The next
    // message finds no room and changes nothing.
    EXPECT_EQ(strlen(buf), 4095u);
    LiC_msglog(LOG_DEBUG, "f", buf, "more");
    EXPECT_EQ(strlen(buf), 4095u);
    LogCapture log;
    LiC_msglog(LOG_ERR, "f", nullptr, "never");
    EXPECT_EQ(log.text().find("never"), std::string::npos);
}

TEST_F(Frame, AttributeKeysAndComparisons) {
    start(2);
    EXPECT_STREQ(LiC_getAttrKey(LiC_OBJECT_QUEUE, "USERS"), "USERS@Queue");
    EXPECT_STREQ(LiC_getAttrKey(15, "X"), "X@");
    EXPECT_EQ(LiC_getAttrKey(LiC_OBJECT_GPOOL, "X"), nullptr);
    // The registered function answers 1 for equal, while LiC_compareAttr answers 0 for equal and
    // -1 for different. "Ab" and "aB" therefore give 1 here and 0 there; HOSTS has no such
    // function and compares them as different.
    LiC_registerAttrCmpFunc(LiC_OBJECT_QUEUE, "USERS", [](const char* a, const char* b) {
        return strcasecmp(a, b) == 0 ? 1 : 0;
    });
    EXPECT_EQ(LiC_compareAttr("USERS@Queue", "Ab", "aB"), 0);
    EXPECT_EQ(LiC_compareAttr("HOSTS@Queue", "Ab", "aB"), -1);
    EXPECT_EQ(LiC_compareAttr("HOSTS@Queue", "a", "a"), 0);
    EXPECT_EQ(LiC_getObjectType("queue"), LiC_OBJECT_QUEUE);
    EXPECT_EQ(LiC_getObjectType("nosuch"), -1);
}

// The texts are copied into strings, so a row stays readable after the hook has returned and the
// engine has released its own.
struct HistRow {
    std::string caller, version, keyValues, file;
    long long time;
    int rows, status, action;
};
std::vector<HistRow> gHist;
// What recordHist returns to the engine: 0 accepts the history, -1 makes the request fail.
int gHistAnswer = 0;
// Stack size of the thread that last ran the hook; it keeps its former value if the attributes
// cannot be read.
size_t gHookStack = 0;
int recordHist(liveConfReq*, const char* caller, long long time, const char* version, LiC_resultRow* rows, int n,
               int status) {
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &gHookStack);
        pthread_attr_destroy(&a);
    }
    // n is tested before rows[0] is touched, so a call without rows is stored with empty texts and
    // action -1. Of several rows only the first is kept, with their number in rows.
    gHist.push_back({caller ? caller : "", version, n > 0 && rows[0].keyValues ? rows[0].keyValues : "",
                     n > 0 && rows[0].fileName ? rows[0].fileName : "", time, n, status, n > 0 ? rows[0].action : -1});
    return gHistAnswer;
}

int request(const char* name, const char* key, const char* value, int stage = 1) {
    liveConfReq req{Lic_ACTION_UPDATE, LiC_OBJECT_QUEUE, const_cast<char*>(name), nullptr, nullptr, 0};
    // The entry with a null key ends the array and is not counted, hence the 1 passed to
    // LiC_confMappingReq.
    keyList keys[] = {{key, const_cast<char*>(value), -1}, {nullptr, nullptr, -1}};
    LiC_recordReq(&req);
    return LiC_confMappingReq(keys, 1, &req, 0, stage);
}

TEST_F(Frame, InlineRequestWritesAndRecordsHistory) {
    start(2);
    feed(kQueue);
    LiC_CreateObjectConfControlSum();
    LiC_createResultList("twconf results");
    LiC_registerLogHistFunc(recordHist);
    LiC_caller caller{0, "tester"};
    LiC_setCaller(&caller);
    LiC_setEffectiveTime(1234);
    LiC_setHistVersion("10.1");
    gHist.clear();
    gHistAnswer = 0;
    ASSERT_EQ(request("normal", "PRIORITY", "50"), 0);
    ASSERT_EQ(gHist.size(), 1u);
    EXPECT_EQ(gHist[0].caller, "tester");
    EXPECT_EQ(gHist[0].version, "10.1");
    EXPECT_EQ(gHist[0].time, 1234);
    EXPECT_EQ(gHist[0].keyValues, "PRIORITY=50");
    EXPECT_EQ(gHist[0].file, fileName_);
    EXPECT_EQ(gHist[0].status, -1);
    EXPECT_EQ(dok::lic::g.resultList->numEnts, 0);
    // The first write: the backup keeps the file as read, with its times.
    std::string live = workDir_ + "/" + fileName_;
    // Only the PRIORITY value differs from kQueue, 30 having become 50; the other lines come out
    // as they were fed.
    EXPECT_EQ(readWhole(live), "Begin Queue\nQUEUE_NAME = normal\nPRIORITY = 50\nEnd Queue\n");
    EXPECT_EQ(readWhole(live + ".bak"), kQueue);
    EXPECT_EQ(dok::lic::g.checkSums->numEnts, 2);
    struct stat bak, orig;
    stat((live + ".bak").c_str(), &bak);
    stat(gReadPath.c_str(), &orig);
    EXPECT_EQ(bak.st_mtime, orig.st_mtime);
    // The second write leaves the backup alone; the check sums still hold.
    std::filesystem::remove(live + ".bak");
    ASSERT_EQ(request("normal", "PRIORITY", "60"), 0);
    EXPECT_FALSE(std::filesystem::exists(live + ".bak"));
    // The engine's own two writes must not look like edits made by hand.
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    // Stages that apply nothing, and a hook that fails.
    EXPECT_EQ(request("normal", "PRIORITY", "70", 4), 0);
    // The returned string belongs to the caller, who frees it. It is still 60 because the request
    // with stage 4 returned 0 without applying its 70.
    char* priority = LiC_queryItemAttrValue(LiC_OBJECT_QUEUE, "normal", "PRIORITY");
    EXPECT_STREQ(priority, "60");
    free(priority);
    gHistAnswer = -1;
    EXPECT_EQ(request("normal", "PRIORITY", "80"), -1);
    char buf[256];
    LiC_getHistFailedString(buf, sizeof buf, "/h");
    EXPECT_STREQ(buf, "Live reconfiguration disabled because of history recording failure.");
}

// A rewrite of the file read by its own program, its row refreshed, is no
// foreign edit; the same rewrite unannounced is.
TEST_F(Frame, OwnRewriteIsNoManualChange) {
    start(2);
    feed(kQueue);
    LiC_CreateObjectConfControlSum();
    // The announced round has to come first: the other one sets failure code 8, which stays and
    // would spoil the check after it.
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        // The temporary stream is closed at the end of this statement, so the added line is in the
        // file before any check sum is taken.
        std::ofstream(gReadPath, std::ios::binary | std::ios::app) << "# rewritten " << announced << "\n";
        if (announced) {
            EXPECT_EQ(LiC_refreshConfControlSum(gReadPath.c_str()), 0);
        }
        EXPECT_EQ(LiC_CheckObjectConfControlSum(), announced ? 0 : -1);
        EXPECT_EQ(LiC_checkPersistFail(), announced ? 0 : 8);
    }
    // A file that has no check sum row cannot be refreshed.
    EXPECT_EQ(LiC_refreshConfControlSum((tmp_.path() + "/other").c_str()), -1);
}

TEST_F(Frame, ResultListStartsAfresh) {
    start(2);
    LiC_createResultList("a");
    liveConfReq req{2, 5, const_cast<char*>("q"), nullptr, nullptr, 0};
    LiC_recordReq(&req);
    LiC_recordReq(&req);
    LiC_createResultList("b");
    EXPECT_EQ(dok::lic::g.resultList->numEnts, 0);
}

TEST_F(Frame, ThreadWritesRequestsQueuedTogetherOnce) {
    LogCapture log(0);
    // Turns on the messages of this class, among them the thread's closing one looked for below;
    // it is global, so it is set back after the wait.
    logclassArray[LC2_LIVECONF] = '1';
    start(2, 1);
    feed(kQueue);
    LiC_CreateObjectConfControlSum();
    LiC_createResultList("twconf results");
    LiC_registerLogHistFunc(recordHist);
    gHist.clear();
    gHistAnswer = 0;
    {
        // While the lock is held the thread cannot start on the first request, so all three are
        // waiting when it is released. Without it the number of writes would depend on timing. The
        // lock must be given up before the wait below, or the thread could never finish.
        std::lock_guard<std::recursive_mutex> hold(dok::lic::engineLock());
        EXPECT_EQ(request("normal", "PRIORITY", "1"), 0);
        EXPECT_EQ(request("normal", "PRIORITY", "2"), 0);
        EXPECT_EQ(request("normal", "PRIORITY", "3"), 0);
    }
    EXPECT_EQ(LiC_waitForLiveUpdateFinish(), 0);
    logclassArray[LC2_LIVECONF] = 0;
    EXPECT_NE(log.text().find("live update thread quit."), std::string::npos);
    // Three requests lead to three history rows but a single write, which holds the last value, 3.
    EXPECT_EQ(dok::lic::g.writes, 1);
    ASSERT_EQ(gHist.size(), 3u);
    // Each request's value is collected as it is applied.
    EXPECT_EQ(gHist[0].keyValues, "PRIORITY=1");
    EXPECT_EQ(gHist[2].keyValues, "PRIORITY=3");
    EXPECT_GE(gHookStack, 2097152u);
    EXPECT_EQ(readWhole(workDir_ + "/" + fileName_), "Begin Queue\nQUEUE_NAME = normal\nPRIORITY = 3\nEnd Queue\n");
}

// Atomic because the hook counts on the engine's thread while the test reads it on its own.
std::atomic<int> gSleeps{0};
std::string gBlocker;
// Replaces the real sleep, so retries cost no time. Calls 1 to 3 leave the directory in place,
// call 4 removes it and the following write succeeds, so the count ends at 4.
void sleepThenClear(double) {
    // The fourth retry finds the way clear.
    if (++gSleeps == 4)
        std::filesystem::remove_all(gBlocker);
}

TEST_F(Frame, ThreadRetriesAFailedWrite) {
    ScopedHook sleep(licSleepHook, sleepThenClear);
    gSleeps = 0;
    start(2, 1);
    feed(kQueue);
    LiC_createResultList("twconf results");
    // A directory where the file goes: the rename fails until it is gone.
    gBlocker = workDir_ + "/" + fileName_;
    std::filesystem::create_directories(gBlocker + "/x");
    // Success here means only that the request was queued; the failed writes happen later on the
    // thread.
    EXPECT_EQ(request("normal", "PRIORITY", "5"), 0);
    EXPECT_EQ(LiC_waitForLiveUpdateFinish(), 0);
    EXPECT_EQ(gSleeps.load(), 4);
    // The failure code of the first attempts remains although a later retry wrote the file.
    EXPECT_EQ(LiC_checkPersistFail(), 5);
    EXPECT_EQ(readWhole(gBlocker), "Begin Queue\nQUEUE_NAME = normal\nPRIORITY = 5\nEnd Queue\n");
}

TEST_F(Frame, CopyAndProbe) {
    start(2);
    std::string src = tmp_.path() + "/src", dst = tmp_.path() + "/dst";
    // The empty file must still produce a copy, and the second round copies over the file left by
    // the first.
    for (size_t size : {0u, 20000u}) {
        std::ofstream(src, std::ios::binary) << std::string(size, 'c');
        struct timeval tv[2] = {{1000, 0}, {2000, 0}};
        // Set after the contents, since writing would move the modification time on again. The
        // second entry, 2000, is the modification time.
        utimes(src.c_str(), tv);
        ASSERT_EQ(LiC_copyFile(src.c_str(), dst.c_str()), 0);
        EXPECT_EQ(readWhole(dst), std::string(size, 'c'));
        struct stat st;
        stat(dst.c_str(), &st);
        EXPECT_EQ(st.st_mtime, 2000);
        EXPECT_EQ(st.st_gid, 0u);
    }
    std::string dir = tmp_.path() + "/a/b/c";
    EXPECT_EQ(LiC_checkWorkingDir(dir.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_FALSE(std::filesystem::exists(dir + "/.test"));
    // The probe never follows a link put in its place.
    std::filesystem::create_symlink(tmp_.path() + "/target", dir + "/.test");
    EXPECT_EQ(LiC_isDirWritable(dir.c_str()), 1);
    // The link's target does not exist, so opening the probe through the link would have created
    // it.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/target"));
}

}  // namespace
}  // namespace dok::test
