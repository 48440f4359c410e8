// Task lists: loading the task files, eligibility, in-memory edits, and task
// files that read back as the tables they were written from.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "conf/env_file.h"
#include "comm/client/task_file.h"
#include "tests/support/params.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_hook.h"

using dok::test::EnvGuard;
using dok::test::readFile;
using dok::test::TempDir;
using dok::test::writeFile;

namespace {

// The hook is a plain function pointer and can carry no state, so the name it returns is kept
// here. A test that changes it must do so before the first call that loads the tables.
const char* clusterName = nullptr;
const char* testCluster() {
    return clusterName;
}

// A table of the tests' own, freed at the end.
struct Table {
    // Copying is ruled out because two objects would free the same table. The overloaded & gives
    // the hTab inside, so a Table can be passed as &local wherever an hTab* is wanted.
    hTab tab;
    Table() { h_initTab_(&tab, 0); }
    ~Table() { h_freeTab_(&tab, nullptr); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    hTab* operator&() { return &tab; }
};

// Copies the sorted entries out. An error and an empty table both give an empty vector, so a test
// that must tell them apart calls the list function itself.
std::vector<std::string> listOf(hTab* table) {
    char** list = nullptr;
    int n = listtask_(&list, table, 1);
    return n > 0 ? std::vector<std::string>(list, list + n) : std::vector<std::string>{};
}

// Unlike listOf, this and localTasks go through the calls that load the task files when the tables
// are not loaded yet, so the files must be written first.
std::vector<std::string> remoteTaskNames() {
    char** list = nullptr;
    int n = kx_listrtask(&list, 1);
    return n > 0 ? std::vector<std::string>(list, list + n) : std::vector<std::string>{};
}

std::vector<std::string> localTasks() {
    char** list = nullptr;
    int n = kx_listltask(&list, 1);
    return n > 0 ? std::vector<std::string>(list, list + n) : std::vector<std::string>{};
}

using Tasks = std::vector<std::string>;

// A configuration directory, a home directory and cluster "clus"; the task
// tables are loaded anew in every test.
class TaskFiles : public ::testing::Test {
protected:
    // The environment and the configuration directory are in place before cleanupTaskTabs drops
    // the tables of the previous test, so the next load sees only this test's files.
    void SetUp() override {
        dok::test::useTestEnvDir();
        env.unset("QAL_TRS");
        env.set("HOME", home.path());
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        rows.set(GP_QAL_CONFDIR, conf.path().c_str());
        clusterName = "clus";
        cleanupTaskTabs();
    }
    void TearDown() override {
        cleanupTaskTabs();
        rows.restore();
    }

    // The three files in the order they are applied: system, then cluster with the cluster's name
    // as suffix, then the user's in the home directory. A later one can undo an earlier one.
    void systemFile(const std::string& text) { writeFile(conf / "qal.task", text); }
    void clusterFile(const std::string& text) { writeFile(conf / "qal.task.clus", text); }
    void userFile(const std::string& text) { writeFile(home / ".qaltask", text); }

    TempDir conf{0755};
    TempDir home;
    EnvGuard env;
    dok::test::ParamRows rows;
    dok::test::ScopedHook<const char* (*)(void)> clusterHook{kxTaskClusterNameHook, testCluster};
    // These tests see the task files without the client library's check.
    dok::test::ScopedHook<int (*)(const char*)> checkHook{kxTaskCheckResreqHook, nullptr};
};

}  // namespace

TEST_F(TaskFiles, LaterFilesAddToAndRemoveFromEarlierOnes) {
    systemFile("Begin LocalTasks\nmake\nvi\nEnd LocalTasks\n"
               "Begin RemoteTasks\n+ \"sim/select[mem>100]\"\ncc\nEnd RemoteTasks\n");
    clusterFile("Begin RemoteTasks\n- cc\n+ ld/type==any\nEnd RemoteTasks\n"
                "Begin LocalTasks\nls\nEnd LocalTasks\n");
    userFile("Begin LocalTasks\n-make\nEnd LocalTasks\n");
    // make and vi come from the system file, ls from the cluster file, and the user file takes
    // make out, which leaves ls and vi.
    EXPECT_EQ(localTasks(), (Tasks{"ls", "vi"}));
    // The cluster file removes cc and adds ld. A stored entry keeps its requirement after the
    // slash.
    EXPECT_EQ(remoteTaskNames(), (Tasks{"ld/type==any", "sim/select[mem>100]"}));

    // Loaded once: later changes of the files are not seen...
    userFile("Begin LocalTasks\n-vi\nEnd LocalTasks\n");
    EXPECT_EQ(localTasks(), (Tasks{"ls", "vi"}));
    // ...until the tables are cleaned up.
    cleanupTaskTabs();
    // The user file now removes vi instead, so make is back: the tables were built anew from all
    // three files and not changed in place.
    EXPECT_EQ(localTasks(), (Tasks{"ls", "make"}));
}

TEST_F(TaskFiles, ClusterNameThatIsAPathIsNotFollowed) {
    systemFile("Begin LocalTasks\nls\nEnd LocalTasks\n");
    std::filesystem::create_directories(conf / "qal.task.x");
    writeFile(conf / "evil", "Begin RemoteTasks\nevil\nEnd RemoteTasks\n");
    clusterName = "x/../../evil";
    EXPECT_EQ(kx_resreq("evil"), nullptr);
    // The system file's entries are there all the same, so a cluster name of this shape does not
    // cost the other files.
    EXPECT_EQ(localTasks(), Tasks{"ls"});
}

TEST_F(TaskFiles, EligibilityByMode) {
    systemFile("Begin LocalTasks\nls\nEnd LocalTasks\n"
               "Begin RemoteTasks\n+ \"sim/select[mem>100]\"\ncc\nEnd RemoteTasks\n");
    struct Case {
        const char* cmd;
        int mode;
        int eligible;
        const char* resreq;
    };
    // Mode 1 accepts only commands on the remote list, mode 2 everything not on the local list. So
    // "other" is eligible in mode 2 and not in mode 1, and a null command is never eligible. A
    // path is also looked up by its last part, as /usr/bin/sim shows.
    const Case cases[] = {
        {"/usr/bin/sim", 1, 1, "select[mem>100]"},
        {"sim", 2, 1, "select[mem>100]"},
        {"cc", 1, 1, ""},
        {"ls", 2, 0, ""},
        {"ls", 1, 0, ""},
        {"/bin/other", 2, 1, ""},
        {"other", 1, 0, ""},
        {"other", 0, 0, ""},
        {nullptr, 2, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd != nullptr ? c.cmd : "<null>") + " mode " +
                     std::to_string(c.mode));
        // The buffer starts with old text, so the empty results show that it is cleared even when
        // the command is not eligible.
        char resreq[512] = "stale";
        EXPECT_EQ(kx_eligible(c.cmd, resreq, c.mode), c.eligible);
        EXPECT_STREQ(resreq, c.resreq);
    }
    ASSERT_NE(kx_resreq("/usr/bin/sim"), nullptr);
    EXPECT_STREQ(kx_resreq("/usr/bin/sim"), "select[mem>100]");
    // Null means the task is not on the remote list, an empty string that it is listed without a
    // requirement; callers have to keep the two apart.
    ASSERT_NE(kx_resreq("cc"), nullptr);
    EXPECT_STREQ(kx_resreq("cc"), "");
    EXPECT_EQ(kx_resreq("other"), nullptr);
}

TEST_F(TaskFiles, SeparatorFromQalTrs) {
    // With ':' as separator a slash is an ordinary character, so sh/a below is a whole name with
    // no requirement.
    env.set("QAL_TRS", ":x");
    systemFile("Begin RemoteTasks\n/opt/sim:select[mem>100]:more\nsh/a\nEnd RemoteTasks\n");
    ASSERT_NE(kx_resreq("/opt/sim"), nullptr);
    // The first separator ends the name, and later ones belong to the requirement.
    EXPECT_STREQ(kx_resreq("/opt/sim"), "select[mem>100]:more");
    // The whole path names the command.
    EXPECT_EQ(kx_resreq("/usr/opt/sim"), nullptr);
    EXPECT_EQ(kx_resreq("sim"), nullptr);
    ASSERT_NE(kx_resreq("sh/a"), nullptr);
    EXPECT_STREQ(kx_resreq("sh/a"), "");
    EXPECT_EQ(remoteTaskNames(), (Tasks{"/opt/sim:select[mem>100]:more", "sh/a"}));
}

TEST_F(TaskFiles, ReadingAFile) {
    struct Case {
        const char* what;
        const char* text;  // null: no file
        int result;
        int kxerr;
        Tasks local;
        Tasks remote;
    };
    // The error tells the kind of fault: KXE_FILE_FAILED for a file that cannot be opened,
    // KXE_BAD_TASK_FILE for broken sections, KXE_BAD_RESREQ for a bad entry or End line. Entries
    // read before a fault stay in the tables, so make is listed although its section has no End.
    // Removing a name that is not there, as "- absent" does, is no error.
    const Case cases[] = {
        {"sections, signs, comments, quotes and continuation",
         "# a comment\n"
         "begin localtasks\n"
         "  + make # why\n"
         "-rm\n"
         "+ \\\n  vi\n"
         "END LOCALTASKS\n"
         "\n"
         "Begin RemoteTasks\n"
         "+ \"sim/select[mem > 100]\"\n"
         "+\"cc/type == any\"\n"
         "-\"old\"\n"
         "\"plain/x\" words after the entry are ignored\n"
         "- absent\n"
         "End RemoteTasks\n",
         0, 0, {"make", "vi"}, {"cc/type == any", "plain/x", "sim/select[mem > 100]"}},
        {"no file", nullptr, -1, KXE_FILE_FAILED, {}, {}},
        {"last section without End", "Begin LocalTasks\nmake\n", -1, KXE_BAD_TASK_FILE, {"make"}, {}},
        {"entry outside a section", "make\n", -1, KXE_BAD_TASK_FILE, {}, {}},
        {"unknown section", "Begin Other\nEnd Other\n", -1, KXE_BAD_TASK_FILE, {}, {}},
        {"End of the other kind", "Begin RemoteTasks\nsim\nEnd LocalTasks\nmore\n", -1,
         KXE_BAD_RESREQ, {}, {"sim"}},
        {"End alone", "Begin LocalTasks\nEnd\n", -1, KXE_BAD_RESREQ, {}, {}},
        {"lone sign", "Begin LocalTasks\nls\n+\nEnd LocalTasks\n", -1, KXE_BAD_RESREQ, {"ls"}, {}},
        {"unclosed quote", "Begin RemoteTasks\n+ \"sim/x\nEnd RemoteTasks\n", -1, KXE_BAD_RESREQ,
         {}, {}},
        // A bad entry is refused alone: the lines after it still apply.
        {"bad entries among good ones",
         "Begin LocalTasks\n+\nls\n+/\n+ /req\n-/\nmake\nEnd LocalTasks\n"
         "Begin RemoteTasks\n+ \"sim/x\n\"\"\ncc\nEnd RemoteTasks\n",
         -1, KXE_BAD_RESREQ, {"ls", "make"}, {"cc"}},
        {"a sign inside quotes keeps no blank",
         "Begin RemoteTasks\n\"+ sim/select[a]\"\n\"+cc\"\n\"+  ld  x\"\nold\n\"- old\"\n"
         "End RemoteTasks\n",
         0, 0, {}, {"cc", "ld x", "sim/select[a]"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / "tasks";
        // The path is shared by the cases, so the file of the previous one must go, or the "no
        // file" case would read it.
        std::filesystem::remove(path);
        if (c.text != nullptr)
            writeFile(path, c.text);
        Table local, remote;
        kxerrno = 0;
        // With null removal tables and a last argument of 0, a "-" line only deletes from the
        // tables and is not recorded.
        EXPECT_EQ(readtaskfile_(path.c_str(), nullptr, nullptr, &local, &remote, 0), c.result);
        EXPECT_EQ(kxerrno, c.kxerr);
        EXPECT_EQ(listOf(&local), c.local);
        EXPECT_EQ(listOf(&remote), c.remote);
    }
}

TEST_F(TaskFiles, RemovalsOfUnknownTasksAreKeptWhenAsked) {
    TempDir dir;
    writeFile(dir / "tasks", "Begin LocalTasks\n-make\n-ls\nEnd LocalTasks\n"
                             "Begin RemoteTasks\n- \"sim/x\"\nEnd RemoteTasks\n");
    Table lrm, rrm, local, remote;
    ASSERT_EQ(inserttask_("ls", &local), 0);
    // The last argument 1 asks for unmatched removals to be recorded. ls is in the local table, so
    // its line just deletes it; make is not, so it goes to the removal table.
    ASSERT_EQ(readtaskfile_((dir / "tasks").c_str(), &lrm, &rrm, &local, &remote, 1), 0);
    EXPECT_EQ(listOf(&local), Tasks{});
    EXPECT_EQ(listOf(&lrm), Tasks{"make"});
    EXPECT_EQ(listOf(&rrm), Tasks{"sim/x"});
}

// A "+" line after a "-" line for the same name adds it: the name is not
// also kept as a removal, so the file written from the tables adds it too.
TEST_F(TaskFiles, TheLastLineForANameWins) {
    TempDir dir;
    writeFile(dir / "tasks", "Begin LocalTasks\n- vi\n+ vi\n- rm\nEnd LocalTasks\n"
                             "Begin RemoteTasks\n- sim\n+ \"sim/select[a]\"\n- cc\nEnd RemoteTasks\n");
    Table lrm, rrm, local, remote;
    // "- vi" is recorded as a removal at first, and "+ vi" then adds the name and takes that
    // record back. rm and cc have no later "+" line, so they stay as removals.
    ASSERT_EQ(readtaskfile_((dir / "tasks").c_str(), &lrm, &rrm, &local, &remote, 1), 0);
    EXPECT_EQ(listOf(&local), Tasks{"vi"});
    EXPECT_EQ(listOf(&lrm), Tasks{"rm"});
    EXPECT_EQ(listOf(&remote), Tasks{"sim/select[a]"});
    EXPECT_EQ(listOf(&rrm), Tasks{"cc"});

    // Tables that both add and remove a name: the addition is written (a
    // removal line after it would drop the name on reading back).
    ASSERT_EQ(inserttask_("rm", &local), 0);
    // rm is now in both the local and the local removal table. The file gets only its "+" line, so
    // on reading back it is a local task and lrm2 is empty.
    ASSERT_EQ(writetaskfile_((dir / "tasks").c_str(), &lrm, &rrm, &local, &remote), 0);
    Table lrm2, rrm2, local2, remote2;
    ASSERT_EQ(readtaskfile_((dir / "tasks").c_str(), &lrm2, &rrm2, &local2, &remote2, 1), 0);
    EXPECT_EQ(listOf(&local2), (Tasks{"rm", "vi"}));
    EXPECT_EQ(listOf(&lrm2), Tasks{});
    EXPECT_EQ(listOf(&remote2), Tasks{"sim/select[a]"});
    EXPECT_EQ(listOf(&rrm2), Tasks{"cc"});
}

// The name is what stands before the first slash, so "/" and "/select[a]" have none even though
// the entry is not empty.
TEST_F(TaskFiles, AnEmptyNameIsRefused) {
    Table t;
    for (const char* entry : {"", "/", "/select[a]"}) {
        SCOPED_TRACE(entry);
        kxerrno = 0;
        EXPECT_EQ(inserttask_(entry, &t), -1);
        EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    }
    EXPECT_EQ(listOf(&t), Tasks{});
}

// The loader takes a file whose only faults are bad entries: its other
// entries count.
TEST_F(TaskFiles, ABadEntryDoesNotCostTheFile) {
    // The reader returns -1 for such a file, so the loader has to tell bad entries from broken
    // sections, which do cost the file.
    userFile("Begin LocalTasks\n+\nls\n+/\nEnd LocalTasks\n");
    EXPECT_EQ(localTasks(), Tasks{"ls"});
    char resreq[512];
    EXPECT_EQ(kx_eligible("ls", resreq, 2), 0);
    // An unlisted command is eligible in mode 2 only when some task file was loaded, so the 1
    // shows that this file was accepted.
    EXPECT_EQ(kx_eligible("cc", resreq, 2), 1);
}

// The name alone is the key: sim/b replaces sim/a, and sim without a requirement replaces both.
// Deleting looks at the name only, so sim/whatever removes sim.
TEST_F(TaskFiles, InsertReplacesAndDeleteNeedsTheTask) {
    Table t;
    ASSERT_EQ(inserttask_("sim/a", &t), 0);
    ASSERT_EQ(inserttask_("sim/b", &t), 0);
    EXPECT_EQ(listOf(&t), Tasks{"sim/b"});
    ASSERT_EQ(inserttask_("sim", &t), 0);
    EXPECT_EQ(listOf(&t), Tasks{"sim"});
    ASSERT_EQ(inserttask_("cc/", &t), 0);
    // An empty requirement is dropped together with its slash, so "cc/" is listed as "cc".
    EXPECT_EQ(listOf(&t), (Tasks{"cc", "sim"}));
    EXPECT_EQ(deletetask_("sim/whatever", &t), 0);
    kxerrno = 0;
    EXPECT_EQ(deletetask_("sim", &t), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    EXPECT_EQ(listOf(&t), Tasks{"cc"});
}

TEST_F(TaskFiles, InMemoryEditsAndTheDaemonCheck) {
    systemFile("Begin LocalTasks\nls\nEnd LocalTasks\n");
    // Without a requirement nothing is asked.
    EXPECT_EQ(kx_insertrtask("sim"), 0);
    EXPECT_EQ(kx_insertrtask("cc/"), 0);
    // With one the daemon must accept it; without the client library it
    // cannot be asked, so the table stays as it was.
    kxerrno = 0;
    // sim is already in the table without a requirement. The refusal must come before the old
    // entry is replaced, or sim would be lost or changed.
    EXPECT_EQ(kx_insertrtask("sim/select[mem>100]"), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);
    // The 600-character requirement is refused for its length. The error is not KXE_DOK_DOWN, so
    // the length is checked before the daemon is asked.
    EXPECT_EQ(kx_insertrtask(("big/" + std::string(600, 'r')).c_str()), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_RESREQ);
    EXPECT_EQ(remoteTaskNames(), (Tasks{"cc", "sim"}));
    EXPECT_EQ(expSyntax_(nullptr), -1);

    // A local task is never checked with the daemon; what follows the slash is kept as text.
    EXPECT_EQ(kx_insertltask("make/ignored"), 0);
    EXPECT_EQ(localTasks(), (Tasks{"ls", "make/ignored"}));
    EXPECT_EQ(kx_deleteltask("ls"), 0);
    EXPECT_EQ(kx_deleteltask("ls"), -1);
    // Removing needs no check either, and the requirement given does not have to match.
    EXPECT_EQ(kx_deletertask("sim/x"), 0);
    EXPECT_EQ(remoteTaskNames(), Tasks{"cc"});
}

TEST_F(TaskFiles, ListsAreSortedOnRequestAndEmptyListsLeaveThePointer) {
    systemFile("Begin LocalTasks\nls\nEnd LocalTasks\n");
    // A marker that is never followed. An empty list returns 0 without touching the pointer, so
    // callers must go by the count before they use it.
    char** list = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(kx_listrtask(&list, 1), 0);
    EXPECT_EQ(list, reinterpret_cast<char**>(0x1));

    for (const char* t : {"zz", "b/r", "aa", "m", "ab"})
        ASSERT_EQ(kx_insertltask(t), 0);
    // Five inserted tasks and ls from the file make six. The array has a null entry after the last
    // one.
    ASSERT_EQ(kx_listltask(&list, 0), 6);
    std::vector<std::string> unsorted(list, list + 6);
    EXPECT_EQ(list[6], nullptr);
    ASSERT_EQ(kx_listltask(&list, 1), 6);
    std::vector<std::string> sorted(list, list + 6);
    EXPECT_EQ(sorted, (Tasks{"aa", "ab", "b/r", "ls", "m", "zz"}));
    // No order is promised without the sort flag, so the unsorted list is compared only after
    // sorting it here.
    std::sort(unsorted.begin(), unsorted.end());
    EXPECT_EQ(unsorted, sorted);
}

TEST_F(TaskFiles, NoReadableTaskFile) {
    char resreq[512] = "x";
    // Without a loaded task file even mode 2 refuses the command, and the old text in the buffer
    // is cleared.
    EXPECT_EQ(kx_eligible("ls", resreq, 2), 0);
    EXPECT_STREQ(resreq, "");
    kxerrno = 0;
    EXPECT_EQ(kx_insertltask("ls"), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_TASK_FILE);
    char** list = nullptr;
    // -1 sets this apart from the 0 of an empty list.
    EXPECT_EQ(kx_listltask(&list, 1), -1);
    EXPECT_EQ(kx_resreq("ls"), nullptr);

    // A file with an error still counts as none read.
    userFile("Begin LocalTasks\nls\n");
    // Needed to make the next call look at the files again. The section has no End, which is a
    // fault of the whole file, so its ls entry does not count.
    cleanupTaskTabs();
    EXPECT_EQ(kx_insertltask("ls"), -1);
}

TEST_F(TaskFiles, WrittenLayoutReadsBackTheSame) {
    TempDir dir;
    Table lrm, rrm, local, remote;
    for (const char* t : {"vi", "make"})
        inserttask_(t, &local);
    inserttask_("rm", &lrm);
    for (const char* t : {"sim/select[mem > 100]", "cc"})
        inserttask_(t, &remote);
    for (const char* t : {"old", "older/x"})
        inserttask_(t, &rrm);
    std::string path = dir / "qal.task";
    // The existing file has a mode of its own, and the check further down wants it unchanged after
    // the rewrite.
    writeFile(path, "old contents\n", 0600);
    ASSERT_EQ(writetaskfile_(path.c_str(), &lrm, &rrm, &local, &remote), 0);
    // Within a section the additions come first, sorted, then the removals. Remote additions are
    // quoted, which lets a requirement contain blanks.
    EXPECT_EQ(readFile(path), "Begin LocalTasks\n"
                              "+ make\n"
                              "+ vi\n"
                              "- rm\n"
                              "End LocalTasks\n"
                              "\n"
                              "Begin RemoteTasks\n"
                              "+ \"cc\"\n"
                              "+ \"sim/select[mem > 100]\"\n"
                              "- old\n"
                              "- older/x\n"
                              "End RemoteTasks\n"
                              "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Table lrm2, rrm2, local2, remote2;
    ASSERT_EQ(readtaskfile_(path.c_str(), &lrm2, &rrm2, &local2, &remote2, 1), 0);
    EXPECT_EQ(listOf(&local2), listOf(&local));
    EXPECT_EQ(listOf(&remote2), listOf(&remote));
    EXPECT_EQ(listOf(&lrm2), listOf(&lrm));
    EXPECT_EQ(listOf(&rrm2), listOf(&rrm));

    kxerrno = 0;
    // The parent directory does not exist, so the file cannot be created. In the last call a
    // missing table is refused as well.
    EXPECT_EQ(writetaskfile_((dir / "no/such/dir").c_str(), &lrm, &rrm, &local, &remote), -1);
    EXPECT_EQ(kxerrno, KXE_FILE_FAILED);
    EXPECT_EQ(writetaskfile_(path.c_str(), nullptr, &rrm, &local, &remote), -1);
}

// Whatever the writer writes reads back as the tables it was written from,
// entries with blanks, comment signs, quotes, signs and backslashes included.
TEST_F(TaskFiles, WhatIsWrittenReadsBackAsTheSameTables) {
    struct Case {
        Tasks local, localRemovals, remote, remoteRemovals;
    };
    // Entries that could be mistaken for syntax. "+plus" needs its own sign in front to keep the
    // plus, and "end" would otherwise read as a section's End line. A remote entry may end in one
    // backslash, while a local one survives with two but not with one, as the next test shows.
    const Case cases[] = {
        {{"make", "cc/ignored", "+plus", "-minus", "end", "a\"#b", "dbl\\\\"},
         {"rm", "-dash", "x\"#y", "END"},
         {"sim/select[mem > 100] rusage[mem=10]", "hash#tag/select[x]", "q\"uote", "back\\",
          "back\\/select[a b]", "+plus", "-minus", "end", "End/x", "#lead", "x/a\\#b c"},
         {"gone with blank", "gone#hash", "gone\\", "q\"gone", "plain", "+more", "eNd"}},
        {{}, {}, {"only/remote"}, {}},
        {{}, {"only"}, {}, {}},
    };
    TempDir dir;
    std::string path = dir / "tasks";
    for (const Case& c : cases) {
        Table lrm, rrm, local, remote;
        struct Fill {
            const Tasks& entries;
            hTab* table;
        } fills[] = {{c.local, &local}, {c.localRemovals, &lrm}, {c.remote, &remote},
                     {c.remoteRemovals, &rrm}};
        // The entries go straight into the tables, so the writer meets the raw names and not ones
        // a reader has already cleaned.
        for (const Fill& f : fills)
            for (const std::string& e : f.entries)
                ASSERT_EQ(inserttask_(e.c_str(), f.table), 0) << e;
        ASSERT_EQ(writetaskfile_(path.c_str(), &lrm, &rrm, &local, &remote), 0);
        // Puts the written file into the message of a failing check.
        SCOPED_TRACE(readFile(path));
        Table lrm2, rrm2, local2, remote2;
        kxerrno = 0;
        EXPECT_EQ(readtaskfile_(path.c_str(), &lrm2, &rrm2, &local2, &remote2, 1), 0);
        // The reader must find no fault at all: a skipped bad entry would show here even if the
        // lists happened to agree.
        EXPECT_EQ(kxerrno, 0);
        EXPECT_EQ(listOf(&local2), listOf(&local));
        EXPECT_EQ(listOf(&lrm2), listOf(&lrm));
        EXPECT_EQ(listOf(&remote2), listOf(&remote));
        EXPECT_EQ(listOf(&rrm2), listOf(&rrm));
    }
}

// An entry that no line of its section can hold is refused by the writer,
// which then leaves the old file: it never writes a file that reads back as
// other tables.
TEST_F(TaskFiles, EntriesNoLineCanHoldAreRefusedByTheWriter) {
    // The values index tables[] below, so their order and the array size of 4 belong together.
    enum Which { local, localRemovals, remote, remoteRemovals };
    struct Case {
        Which which;
        const char* entry;
    };
    // Local entries fail on plain blanks, on "c#d" and on a single backslash at the end, which
    // would join the next line. Remote entries may hold single blanks, but the reader merges runs
    // of them, so "two  blanks" would come back changed, as would blanks at either end.
    const Case cases[] = {
        {local, "a b"},          {local, "c#d"},           {local, "e\\"},
        {local, "x/a b"},
        {local, "new\nline"},    {localRemovals, "f g"},   {localRemovals, "h\\"},
        {remote, "two  blanks"}, {remote, "tab\there"},    {remote, " lead"},
        {remote, "trail "},      {remote, "x/a\\ b c"},    {remote, "\"lead"},
        {remoteRemovals, "a\"b c"},
    };
    TempDir dir;
    std::string path = dir / "tasks";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        writeFile(path, "old\n");
        Table tables[4];
        // Every table also holds an entry that can be written, so the refusal comes from the one
        // bad entry and must cover the whole file.
        for (Table& t : tables)
            ASSERT_EQ(inserttask_("fine", &t), 0);
        ASSERT_EQ(inserttask_(c.entry, &tables[c.which]), 0);
        kxerrno = 0;
        // The removal tables come first in the argument list, which is not the order of the enum.
        EXPECT_EQ(writetaskfile_(path.c_str(), &tables[localRemovals], &tables[remoteRemovals],
                                 &tables[local], &tables[remote]),
                  -1);
        EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
        // The old text is intact, so the entries are checked before the file is replaced.
        EXPECT_EQ(readFile(path), "old\n");
    }
}
