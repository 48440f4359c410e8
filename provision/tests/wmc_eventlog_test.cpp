// The event log: its file names, opening the event file (header, second
// open, links, owner and mode), every logging operation's record and
// refusals, a module that never opened its file, a full disk, and records
// from several threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "base/containers/link.h"
#include "provision/tests/wmc_event_samples.h"
#include "provision/wmc_eventlog.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fresh_process.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// 80 bytes with the line break, the same header as in the codec tests.
const std::string kEventHeader = "#80" + std::string(76, ' ') + "\n";

// Gives each test a directory of its own and a module that is initialised but has no event file
// open. A test opens the file itself, for appending or reading, which lets the same fixture serve
// the tests of a closed file.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(wmc_event_init("9.2", dir_.path().c_str(), nullptr), 0); }
    // Runs after failed tests too, so an event file left open does not reach the next test through
    // the module's global state.
    void TearDown() override { wmc_event_fini(0); }
    // vy.events is the name the module uses when the third argument of wmc_event_init is null.
    std::string events() const { return dir_ / "vy.events"; }

    // Declared before log_ and so destroyed after it. Both are built before SetUp runs, so the
    // lines of the first wmc_event_init are kept as well.
    TempDir dir_;
    ModuleLog log_;
};

// The module is already initialised by SetUp. Calling wmc_event_init again is allowed while no
// event file is open, and the names then follow the last successful call.
TEST_F(EventLog, InitChecksItsArgumentsAndNamesEveryFile) {
    struct Case {
        const char* version;
        const char* dir;
        const char* message;
    };
    const Case cases[] = {
        {"", "/tmp", "wmc_event_init: Invalid version is specified"},
        {nullptr, "/tmp", "wmc_event_init: Invalid version is specified"},
        {"9.2", "", "wmc_event_init: Invalid path is specified"},
        {"9.2", nullptr, "wmc_event_init: Invalid path is specified"},
    };
    for (const Case& c : cases) {
        // Two cases in a row expect the same message; without clearing, the second could pass on
        // the line left by the first.
        ModuleLog::clear();
        EXPECT_EQ(wmc_event_init(c.version, c.dir, nullptr), -1);
        EXPECT_TRUE(ModuleLog::has(c.message)) << ModuleLog::text();
    }
    // 251 characters before any file name is added; such a path is refused as a whole rather than
    // cut to some other directory.
    std::string longDir = "/" + std::string(250, 'd');
    EXPECT_EQ(wmc_event_init("9.2", longDir.c_str(), nullptr), -1);

    // Only names are built here: /w need not exist, since nothing is opened.
    ASSERT_EQ(wmc_event_init("9.2", "/w", nullptr), 0);
    EventLogFiles f = eventLogFiles();
    EXPECT_STREQ(wmc_event_get_filename(), "vy.events");
    EXPECT_STREQ(f.eventFile, "/w/vy.events");
    EXPECT_STREQ(f.switchTemp, "/w/vy.events.temp");
    EXPECT_STREQ(f.switchTemp1, "/w/vy.events.temp.1");
    EXPECT_STREQ(f.switchZero, "/w/vy.events.0");
    EXPECT_STREQ(f.inventory, "/w/vy.inventory");
    EXPECT_STREQ(f.inventoryTmp, "/w/vy.inventory.tmp");
    EXPECT_STREQ(f.inventoryBack, "/w/vy.inventory.back");
    // The third argument replaces vy.events as the base of the event file's name, so the zero file
    // becomes other.0.
    ASSERT_EQ(wmc_event_init("9.2", "/w", "other"), 0);
    EXPECT_STREQ(eventLogFiles().switchZero, "/w/other.0");
}

TEST_F(EventLog, HeaderGoesOnlyIntoAnEmptyFileAndASecondOpenIsRefused) {
    ASSERT_EQ(wmc_event_open_append(0), 0);
    EXPECT_EQ(fileText(events()), kEventHeader);
    struct stat st;
    ASSERT_EQ(stat(events().c_str(), &st), 0);
    // The mask takes in the set-ID and sticky bits, so the check also fails if one of those is
    // set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The file is still open from the first call. The second one must fail without touching that
    // stream, which the next record proves.
    EXPECT_EQ(wmc_event_open_append(0), -1);
    EXPECT_TRUE(log_.has("wmc_event_open_append: Must to call wmc_event_init() before"));
    // The first stream is still the one written to.
    EXPECT_EQ(wmc_log_provreq_clean("7"), 0);
    EXPECT_EQ(wmc_event_close_file(0), 0);
    // The file now has content, so it is opened for appending and gets no second header.
    ASSERT_EQ(wmc_event_open_append(0), 0);
    EXPECT_EQ(wmc_log_provreq_clean("8"), 0);
    std::string text = fileText(events());
    // rfind with position 0 looks only at the start of the text, so this is a test for a prefix.
    EXPECT_EQ(text.rfind(kEventHeader, 0), 0u);
    // The search starts behind the header's own #. The records written here contain none, so a hit
    // would be a second header.
    EXPECT_EQ(text.find('#', 1), std::string::npos) << text;
    EXPECT_NE(text.find("\"8\"\n"), std::string::npos);

    long size = 0;
    // The position must equal the file's size in bytes, header included. The text was read just
    // before, with no record written in between.
    ASSERT_EQ(wmc_getCurVyEventLogPos(&size), 0);
    EXPECT_EQ(size, static_cast<long>(text.size()));
    EXPECT_EQ(wmc_log_provreq_clean("9"), 0);  // reopened for appending
}

// One module state serves writing and reading: the file opened for appending has to be closed
// before it is opened for reading.
TEST_F(EventLog, ReadingTheEventFileGivesItsRecords) {
    ASSERT_EQ(wmc_event_open_append(0), 0);
    ASSERT_EQ(wmc_log_provreq_del("5", 1), 0);
    ASSERT_EQ(wmc_event_close_file(0), 0);
    // With no file open the call returns null and logs the reason; the null line number pointer is
    // accepted in this state.
    EXPECT_EQ(wmc_get_event_record(nullptr), nullptr);
    EXPECT_TRUE(log_.has("wmc_get_event_record: Should to open event file before"));
    ASSERT_EQ(wmc_event_open_read(0), 0);
    EXPECT_EQ(wmc_event_is_EOF(), 0);
    int lineNum = 0;
    wmc_eventrec_t* r = wmc_get_event_record(&lineNum);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, WMC_EVENT_PROVREQ_DEL);
    EXPECT_STREQ(r->version, "9.2");
    // Null alone could also mean a rejected line; wmc_event_is_EOF tells the two apart, which is
    // why it is asked before the first read and again after this one.
    EXPECT_EQ(wmc_get_event_record(&lineNum), nullptr);
    EXPECT_EQ(wmc_event_is_EOF(), 1);
}

TEST_F(EventLog, EveryOperationWritesItsRecord) {
    // Holds the time at 2000, so the expected lines can be written out in full.
    FakeClock clock(2000);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    // Only the number of entries reaches the record: two links give the 2 at the end of the
    // PROVREQ_NEW line, whatever they point to.
    link_t* subs = initLink();
    int a = 0, b = 0;
    inLink(subs, &a);
    inLink(subs, &b);
    char who[] = "alice";
    char workinfo[] = "job 12";
    wmc_prov_request_t req = {who, nullptr, workinfo, subs};
    char tmpl[] = "t1", host[] = "hv1", machid[] = "vm-3", ck[] = "/ck/3";
    // Compare with the ACTION_NEW line below: 15, 4, the machine ID, 2, 4096, the template and the
    // host are written, and the null becomes an empty field before the checkpoint name. The 1
    // after the 2 and the 0x10 do not appear in the line.
    wmc_prov_action_t action = {15, 4, tmpl, 4096, 2, 1, machid, host, 0x10, nullptr, ck};
    const std::string longReq(100, 'r');

    struct Case {
        // Wrapped in a function so that the table can be built first and the calls made in order,
        // after which the file must hold their lines in that same order.
        std::function<int()> call;
        const char* line;  // null: refused, nothing written
    };
    // Some values are changed on the way to the file. A finished request drops its message, a
    // missing workinfo becomes an empty text, an empty switch ID becomes 0, and the final action
    // states 2 and 4 are written as 0 and 1. wmc_log_action_trigger_ex brings its own time, 77, in
    // place of the clock's.
    const std::vector<Case> cases = {
        {[&] { return wmc_log_provreq_new("11", &req); }, "\"PROVREQ_NEW\" \"9.2\" 2000 \"11\" \"job 12\" \"alice\" 2"},
        {[&] { return wmc_log_provreq_new("11", nullptr); }, nullptr},
        {[&] { return wmc_log_provreq_new("", &req); }, nullptr},
        {[] { return wmc_log_provreq_fini("11", PROV_REQ_DONE, "ignored"); }, "\"PROVREQ_FINI\" \"9.2\" 2000 \"11\" 0 \"\""},
        {[] { return wmc_log_provreq_fini("12", PROV_REQ_FAILED, "no \"room\"\n"); },
         "\"PROVREQ_FINI\" \"9.2\" 2000 \"12\" 1 \"no  room  \""},
        {[] { return wmc_log_provreq_fini(nullptr, PROV_REQ_FAILED, "x"); }, nullptr},
        {[] { return wmc_log_provreq_del("13", 2); }, "\"PROVREQ_DEL\" \"9.2\" 2000 \"13\" 2"},
        {[] { return wmc_log_set_workinfo("vm-3", nullptr); }, "\"PROVREQ_SETWORKINFO\" \"9.2\" 2000 \"vm-3\" \"\""},
        {[] { return wmc_log_set_workinfo("", "w"); }, nullptr},
        {[] { return wmc_log_step_insert("14", 0, 2); }, "\"SET_INSERT\" \"9.2\" 2000 \"14\" 0 2"},
        {[] { return wmc_log_step_insert("14", 0, -1); }, nullptr},
        {[&] { return wmc_log_action_new("15", 1, 2, 3, &action); },
         "\"ACTION_NEW\" \"9.2\" 2000 \"15\" 1 2 3 15 4 \"vm-3\" 2 4096 \"t1\" \"hv1\" \"\" \"/ck/3\""},
        {[&] { return wmc_log_action_new("15", 1, -2, 3, &action); }, nullptr},
        {[] { return wmc_log_action_new("15", 1, 2, 3, nullptr); }, nullptr},
        {[] { return wmc_log_action_trigger_ex("16", 0, 0, 1, "act-1", "vm-3", 77); },
         "\"ACTION_TRIGGER\" \"9.2\" 77 \"16\" 0 0 1 \"act-1\" \"vm-3\""},
        {[] { return wmc_log_action_trigger("16", 0, 0, 1, nullptr, nullptr); },
         "\"ACTION_TRIGGER\" \"9.2\" 2000 \"16\" 0 0 1 \"\" \"\""},
        {[] { return wmc_log_action_fini("17", 0, 1, 2, 2); }, "\"ACTION_FINI\" \"9.2\" 2000 \"17\" 0 1 2 0"},
        {[] { return wmc_log_action_fini("17", 0, 1, 2, 4); }, "\"ACTION_FINI\" \"9.2\" 2000 \"17\" 0 1 2 1"},
        {[] { return wmc_log_provreq_clean("18"); }, "\"PROVREQ_CLEAN\" \"9.2\" 2000 \"18\""},
        {[] { return wmc_log_provreq_clean(nullptr); }, nullptr},
        {[] { return wmc_log_switchLog(""); }, "\"SWITCH_LOG\" \"9.2\" 2000 \"0\""},
        {[] { return wmc_log_switchLog("19"); }, "\"SWITCH_LOG\" \"9.2\" 2000 \"19\""},
        {[] { return wmc_log_host_ineligible("hv2"); }, "\"HOSTCTRL\" \"9.2\" 2000 \"hv2\" 1"},
        {[] { return wmc_log_host_eligible("hv2"); }, "\"HOSTCTRL\" \"9.2\" 2000 \"hv2\" 2"},
        {[] { return wmc_log_host_eligible(nullptr); }, nullptr},
        // A value longer than its field is cut, with a warning, so the line
        // stays readable.
        {[&] { return wmc_log_provreq_clean(longReq.c_str()); },
         "\"PROVREQ_CLEAN\" \"9.2\" 2000 \"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr\""},
    };
    // Built up from the accepted cases only. Comparing the whole file at the end also proves that
    // a refused call left nothing behind.
    std::string expected = kEventHeader;
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(cases[i].call(), cases[i].line != nullptr ? 0 : -1) << "case " << i;
        if (cases[i].line != nullptr)
            expected += std::string(cases[i].line) + "\n";
    }
    // Not before the loop has ended: the request used by the first case still points to this list.
    finLink(subs);
    // The event file is still open here, so the records must have left the stream's buffer by the
    // time the calls returned.
    EXPECT_EQ(fileText(events()), expected);
    EXPECT_TRUE(log_.has("wmc_log_step_insert: Invalid input argument reqID <14>, subreqID <0>, stepID <-1>"));
    EXPECT_TRUE(log_.has("wmc_log_provreq_new: Invalid input argument <provReq>"));
    // A request ID of 100 characters is cut to 63, and the call still succeeds.
    EXPECT_TRUE(log_.has("wmc_log_provreq_clean: reqID is longer than 63 characters; cut"));
}

TEST_F(EventLog, WithoutTheEventFileOpenEveryOperationFails) {
    // As in reduced inventory mode: initialised, the event file never opened.
    char who[] = "u";
    // The arguments are ones the operations would accept with an open file, so the refusals come
    // from the file's state and not from the argument checks.
    wmc_prov_request_t req = {who, nullptr, nullptr, nullptr};
    wmc_prov_action_t action = {};
    const std::vector<std::function<int()>> calls = {
        [&] { return wmc_log_provreq_new("1", &req); },
        [] { return wmc_log_provreq_fini("1", PROV_REQ_DONE, nullptr); },
        [] { return wmc_log_provreq_del("1", 0); },
        [] { return wmc_log_set_workinfo("m", "w"); },
        [] { return wmc_log_step_insert("1", 0, 0); },
        [&] { return wmc_log_action_new("1", 0, 0, 0, &action); },
        [] { return wmc_log_action_trigger("1", 0, 0, 0, "a", "m"); },
        [] { return wmc_log_action_fini("1", 0, 0, 0, 2); },
        [] { return wmc_log_provreq_clean("1"); },
        [] { return wmc_log_switchLog("1"); },
        [] { return wmc_log_host_ineligible("h"); },
        [] { return wmc_log_host_eligible("h"); },
    };
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(calls[i](), -1) << "operation " << i;
    // The operations do not share one message: PROVREQ_CLEAN speaks of a closed file, PROVREQ_DEL
    // of wmc_event_init.
    EXPECT_TRUE(log_.has("wmc_log_provreq_clean: Event file is closed or hasn't been opened yet"));
    EXPECT_TRUE(log_.has("wmc_log_provreq_del: should call wmc_event_init() first"));
    // A failed call must not create the file as a side effect either.
    EXPECT_FALSE(std::filesystem::exists(events()));
}

// Tries a symbolic link and then a hard link. Either would let a record meant for the event file
// end up in another file.
TEST_F(EventLog, ALinkInTheFilesPlaceIsNotFollowed) {
    std::string target = dir_ / "elsewhere";
    writeFile(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), events().c_str()), 0);
    EXPECT_EQ(wmc_event_open_append(0), -1);
    ASSERT_EQ(unlink(events().c_str()), 0);
    // A hard link looks like a regular file, so refusing to follow symbolic links is not enough to
    // detect it.
    ASSERT_EQ(link(target.c_str(), events().c_str()), 0);
    EXPECT_EQ(wmc_event_open_append(0), -1);
    // Not even a header may have been added to the target by the two refused calls.
    EXPECT_EQ(fileText(target), "keep\n");
}

TEST_F(EventLog, FilesAreMadeAsTheEventUser) {
    if (getuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    std::string dir = dir_.path();
    // The user set here and the effective user ID belong to the whole process, so the test runs in
    // a child and the other tests keep theirs. The path is captured by value.
    inForkedChild([dir] {
        // The directory was made by root; user 65534 needs write permission in it to create the
        // file.
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        wmc_event_set_user(0, 65534);
        ASSERT_EQ(wmc_event_open_append(1), 0);
        // The switch lasts only for the open: the file belongs to 65534, yet the process is back
        // to root afterwards, and again after closing.
        EXPECT_EQ(geteuid(), 0u);
        struct stat st;
        ASSERT_EQ(stat((dir + "/vy.events").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(wmc_log_provreq_clean("1"), 0);
        EXPECT_EQ(wmc_event_close_file(1), 0);
        EXPECT_EQ(geteuid(), 0u);
    });
}

TEST_F(EventLog, AFullDiskIsReportedAndLeavesNoPartOfTheRecord) {
    if (getuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    std::string mnt = dir_ / "small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    inForkedChild([mnt] {
        // A mount namespace of its own, in a child process, keeps the small file system away from
        // the rest of the machine. The namespace has to exist before anything is mounted.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        // A new namespace can still share mount events with the old one. Making the whole tree
        // private first keeps the tmpfs below from showing up outside.
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0);
        ModuleLog log;
        // Points the module at the small file system in place of the directory set by SetUp.
        ASSERT_EQ(wmc_event_init("9.2", mnt.c_str(), nullptr), 0);
        ASSERT_EQ(wmc_event_open_append(0), 0);
        // Filled only after the event file has been opened, so the header is already written and
        // the file holds its first page.
        UniqueFd fill(open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0600));
        char block[4096] = {};
        // Ends when a write returns nothing or an error, which is when no page is left.
        while (write(fill.get(), block, sizeof block) > 0) {
        }
        // tmpfs gives space by the page: records go on until one needs a
        // page that is not there.
        std::string msg(1000, 'm');
        // With pages of 4096 bytes, the 80-byte header and records of about a kilobyte soon reach
        // the end of the first page. The bound of 10 stops the loop if the disk never fills, and
        // the assertion after it then fails.
        int written = 0;
        while (written < 10 && wmc_log_provreq_fini("1", PROV_REQ_FAILED, msg.c_str()) == 0)
            written++;
        ASSERT_LT(written, 10);
        EXPECT_TRUE(log.has("wmc_log_provreq_fini: Out of disk space writing VY_WORKDIR (" + mnt + "/vy.events)"))
            << log.text();
        EXPECT_TRUE(log.has("wmc_log_provreq_fini: Failed to call _wmc_puteventrec_ex()"));
        // Room again: the next record starts on a line of its own.
        fill.reset();
        // tmpfs gives the pages back only when the file has neither a name nor an open descriptor,
        // so both the reset and the unlink are needed.
        unlink((mnt + "/fill").c_str());
        EXPECT_EQ(wmc_log_provreq_clean("2"), 0);
        ASSERT_EQ(wmc_event_close_file(0), 0);
        ASSERT_EQ(wmc_event_open_read(0), 0);
        int lineNum = 0, good = 0, lastType = 0;
        // A rejected line would also return null and end this loop early, before the PROVREQ_CLEAN
        // record, which the checks below would notice.
        while (wmc_eventrec_t* r = wmc_get_event_record(&lineNum)) {
            good++;
            lastType = r->type;
        }
        EXPECT_EQ(good, written + 1);
        // One line for each complete record plus the one written after room was made. A remainder
        // of the failed record would either add a line or spoil the one after it.
        EXPECT_EQ(lineNum, written + 1);
        EXPECT_EQ(lastType, WMC_EVENT_PROVREQ_CLEAN);
        // Closes the event file first; umount refuses a file system with open files.
        wmc_event_fini(0);
        umount(mnt.c_str());
    });
}

// Three threads log 300 records each through the one open event file, without any locking on the
// side of the test.
TEST_F(EventLog, RecordsOfSeveralThreadsStayWholeLines) {
    ASSERT_EQ(wmc_event_open_append(0), 0);
    constexpr int kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([t] {
            // Each thread fills its message with a letter of its own, a, b or c, so text from two
            // threads in one message can be recognised.
            std::string msg(900, static_cast<char>('a' + t));
            for (int i = 0; i < kPerThread; i++)
                wmc_log_provreq_fini(std::to_string(t * 1000 + i).c_str(), PROV_REQ_FAILED, msg.c_str());
        });
    for (std::thread& th : threads)
        th.join();
    // Only after the joins, since a thread still writing would find the file closed.
    ASSERT_EQ(wmc_event_close_file(0), 0);
    ASSERT_EQ(wmc_event_open_read(0), 0);
    int lineNum = 0, good = 0;
    // A torn line is rejected and ends the loop, so good would fall short of 900.
    while (wmc_eventrec_t* r = wmc_get_event_record(&lineNum)) {
        good++;
        // The message has 900 characters, so index 899 is its last one; a first and last letter
        // that differ mean two records were mixed.
        EXPECT_EQ(r->provreqFini.message[0], r->provreqFini.message[899]);
    }
    EXPECT_EQ(good, 3 * kPerThread);
    EXPECT_EQ(lineNum, 3 * kPerThread);
}

}  // namespace
}  // namespace dok::test
