// The cluster file's working copy and its three edits: the text each edit
// leaves, the refusals that leave the file as it was, the files a begin will
// not touch, and every file whole after a writer killed anywhere.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/membership/cluster_file_edit.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/tests/host_fixture.h"
#include "daemon/tests/pair_arrays.h"
#include "tests/support/crash_rewrite.h"

namespace daemontest {
namespace {

using dok::test::readFile;

// The tests build a cluster file by joining these pieces, and the expected texts reuse them, so an
// edit that disturbs a neighbouring section or its blank line shows up as a difference.
const std::string kParams = "Begin Parameters\nEXINTERVAL = 15\nEnd Parameters\n\n";
// Defined before kHosts, which is built from it: strings at namespace scope are set up in the
// order they stand in the file. The column order also fixes where each value lands in a line the
// code writes.
const std::string kHostTitle = "HOSTNAME  model  type  server  r1m  RESOURCES  #Keywords\n";
// The rows are padded unevenly so that a rewritten row can be told from one left alone. node1 is a
// prefix of node10, so a match on the start of a name would hit the wrong row.
const std::string kHosts = "Begin Host\n" + kHostTitle +
                           "hosta   !  !  1  3.5  (bigmem)\n"
                           "node1   !  !  1  -    ()\n"
                           "node10  !  !  1  -    ()   # stays\n"
                           "End Host\n\n";
// Kept apart from its end line so that a case can put its own map lines between the two.
const std::string kMapHead = "Begin ResourceMap\nRESOURCENAME  LOCATION\n";
const std::string kMapEnd = "End ResourceMap\n";

// Gives each test two configuration directories of its own, one for the qal set and one for the
// nuv set. With no nuv cluster file written, the changes go to the qal paths below, which is what
// most tests here rely on.
class ClusterFileEdit : public HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
        // looked at here before dir_ is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        conf_ = dir_ / "c1conf";
        mkdir(conf_.c_str(), 0755);
        nuvConf_ = dir_ / "nuvconf";
        mkdir(nuvConf_.c_str(), 0755);
        setParam(DP_QAL_CONFDIR, conf_.c_str());
        setParam(DP_NUV_CONFDIR, nuvConf_.c_str());
        strcpy(myClusterName, "c1");
        // Begin, edit and end are separate calls that share the state of the change between them.
        // It is dropped here so that a test starts with no change open, as the refusal before the
        // first begin needs.
        dok::resetClusterFileChange();
    }
    void TearDown() override {
        myClusterName[0] = '\0';
        HostModel::TearDown();
    }
    // The cluster file, its working copy and its backup lie in one directory; the last two carry a
    // leading dot.
    std::string file() const { return conf_ + "/qal.cluster.c1"; }
    std::string work() const { return conf_ + "/.qal.cluster.c1"; }
    std::string backup() const { return conf_ + "/.qal.cluster.c1.bak"; }

    // Adds the host's line or updates the one it has; the 1 after the host asks for that, where
    // removeHostLine passes 0. PairArrays is a named local so that the name and value arrays
    // outlive the call. The result is 1 for an edit made and 0 for one refused.
    static int addHost(const char* host, const Pairs& pairs) {
        PairArrays p(pairs);
        return addHostToClstFile("c1", host, 1, p.count(), p.names.data(), p.values.data());
    }
    static int removeHostLine(const char* host) { return addHostToClstFile("c1", host, 0, 0, nullptr, nullptr); }

    std::string conf_, nuvConf_;
};

// Begin, the edits, end: what the cluster file holds afterwards.
TEST_F(ClusterFileEdit, EditsGiveTheExpectedText) {
    // Columns not given get a filler: hostd with server 2 and resource bigmem becomes "hostd ! ! 2
    // () (bigmem)", with ! for model and type and () for r1m. An updated row keeps its other
    // values but loses its padding, and a value with a blank is put in parentheses, so type "t
    // one" reads "(t one)". Rows not edited keep their spacing and trailing comments.
    struct Case {
        const char* what;
        std::string hosts;  // the Host section
        std::string map;    // the ResourceMap lines between title and End
        // Must return 1 for success, so a case of several calls has to fold their results into
        // one.
        std::function<int()> edit;
        std::string hostsAfter;
        std::string mapAfter;
    } cases[] = {
        {"a new host gets a line before End Host", kHosts, "",
         [] { return addHost("hostd", {{"HOSTNAME", "hostd"}, {"server", "2"}, {"resource", "bigmem"}}); },
         "Begin Host\n" + kHostTitle +
             "hosta   !  !  1  3.5  (bigmem)\nnode1   !  !  1  -    ()\nnode10  !  !  1  -    ()   # stays\n"
             "hostd ! ! 2 () (bigmem)\nEnd Host\n\n",
         ""},
        {"a known host's line is updated in place, none added", kHosts, "",
         [] { return addHost("hosta", {{"HOSTNAME", "hosta"}, {"r1m", "4.0"}, {"type", "t one"}}); },
         "Begin Host\n" + kHostTitle +
             "hosta ! (t one) 1 4.0 (bigmem)\nnode1   !  !  1  -    ()\nnode10  !  !  1  -    ()   # stays\n"
             "End Host\n\n",
         ""},
        {"node10 untouched when node1 goes", kHosts, "", [] { return removeHostLine("node1"); },
         "Begin Host\n" + kHostTitle +
             "hosta   !  !  1  3.5  (bigmem)\nnode10  !  !  1  -    ()   # stays\nEnd Host\n\n",
         ""},
        {"hostA leaves every map line", kHosts,
         "lic  (2@[hostA] 3@[hostB])\n"
         "lic2 (3@[hostB] 2@[hostA])   # last\n"
         "solo 1@[hostA]\n"
         "flag [hostA]\n"
         "pair [hostA hostB]\n"
         "pairv 2@[hostB hostA]\n"
         "dflt [default]\n"
         "near 1@[hostAx]\n"
         "digit 1@[2hostA]\n",
         [] { return rmvRsrcmapFromClstFile("hostA"); }, kHosts,
         "lic  (3@[hostB])\n"
         "lic2 (3@[hostB])   # last\n"
         "pair [hostB]\n"
         "pairv 2@[hostB]\n"
         "dflt [default]\n"
         "near 1@[hostAx]\n"
         "digit 1@[2hostA]\n"},
        {"hostC's instances added", kHosts,
         "lic  (2@[hostA] 3@[hostB])\n"
         "solo 1@[hostA]   # one\n"
         "dflt [default]\n"
         "everyone [all]\n",
         [] {
             // Five calls that each give 1 make 5 - 4 = 1, the result the loop expects; one
             // refusal among them gives 0. The calls for dflt and everyone count as successes
             // though their lines stay as they are. solo held a single bare instance and so gains
             // parentheses, and newres, which had no line, gets one before the section's end.
             return addRsrcmapToClstFile("c1", 1, "lic", "1@[hostC]", "hostC") +
                    addRsrcmapToClstFile("c1", 1, "solo", "4@[hostC]", "hostC") +
                    addRsrcmapToClstFile("c1", 1, "dflt", "1@[hostC]", "hostC") +
                    addRsrcmapToClstFile("c1", 1, "everyone", "[hostC]", "hostC") +
                    addRsrcmapToClstFile("c1", 1, "newres", "1@[hostC]", "hostC") - 4;
         },
         kHosts,
         "lic  (2@[hostA] 3@[hostB] 1@[hostC])\n"
         "solo \t(1@[hostA] 4@[hostC]) # one\n"
         "dflt [default]\n"
         "everyone [all]\n"
         "newres 1@[hostC]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = kParams + c.hosts + kMapHead + c.map + kMapEnd;
        // Each case starts from a fresh cluster file, so the edits of the case before do not carry
        // over.
        writeFile(file(), before);
        ASSERT_EQ(beginClusterFileChange("c1"), 1);
        // Checked before the edit, which shows that the backup is already made by begin.
        EXPECT_EQ(readFile(backup()), before);
        ASSERT_EQ(c.edit(), 1);
        EXPECT_EQ(readFile(file()), before) << "edits touch only the working copy";
        ASSERT_EQ(endClusterFileChange("c1"), 1);
        EXPECT_EQ(readFile(file()), kParams + c.hostsAfter + kMapHead + c.mapAfter + kMapEnd);
        // The backup still holds the text from before the change, so end has not replaced it with
        // the edited one.
        EXPECT_EQ(readFile(backup()), before);
    }
}

// A refused edit changes nothing: the working copy stays as begin left it.
TEST_F(ClusterFileEdit, RefusedEditsLeaveTheWorkingCopyAsItWas) {
    // The unclosed bracket is there for the removal of hostA further down, which has to give up on
    // the whole edit when it meets such a line.
    const std::string before = kParams + kHosts + kMapHead + "bad 2@[hostA\n" + kMapEnd;
    writeFile(file(), before);
    // Has to run before the begin below, since hosta does have a line and would be removed once a
    // change is open.
    EXPECT_EQ(removeHostLine("hosta"), 0) << "no change begun";
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    // Each value would spoil the line if written as given: # would cut off the rest as a comment,
    // a newline would start a line of its own that reads "Begin Host", and a parenthesis or a
    // trailing backslash would upset how the line is split or where it ends.
    struct Bad {
        const char* what;
        Pairs pairs;
    } bad[] = {
        {"another host's name", {{"HOSTNAME", "hostx"}}},
        {"a comment", {{"model", "m#1"}}},
        {"a newline", {{"type", "t\nBegin Host"}}},
        {"a parenthesis", {{"r1m", "(1"}}},
        {"a continuation", {{"r1m", "1\\"}}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // All the refusals share the one change begun above, so a stray edit would also show in
        // every later comparison.
        EXPECT_EQ(addHost("hostd", b.pairs), 0);
        EXPECT_EQ(readFile(work()), before);
    }
    EXPECT_EQ(removeHostLine("nohost"), 0);
    // Written out, the newline in this value would close the ResourceMap section early.
    EXPECT_EQ(addRsrcmapToClstFile("c1", 1, "lic", "1@[x]\nEnd ResourceMap", "x"), 0);
    EXPECT_EQ(addRsrcmapToClstFile("c1", 1, "End", "1@[x]", "x"), 0) << "a line read as the section's end";
    EXPECT_EQ(rmvRsrcmapFromClstFile("hostA"), 0) << "an unclosed bracket abandons the removal";
    EXPECT_EQ(addHostToClstFile("other", "hostd", 1, 0, nullptr, nullptr), 0) << "not the change begun";
    EXPECT_EQ(readFile(work()), before);
}

// Begin refuses a working copy or backup that is a link or has another name,
// and an empty cluster file; a cluster file that is a link is replaced at its
// target.
TEST_F(ClusterFileEdit, BeginRefusesLinkedCopiesAndEndFollowsALinkedClusterFile) {
    const std::string before = kParams + kHosts;
    writeFile(file(), before);
    // A file outside the configuration directory that the planted links lead to. Its text shows
    // whether begin wrote through one of them.
    const std::string elsewhere = dir_ / "elsewhere";
    writeFile(elsewhere, "precious\n");
    struct Case {
        const char* what;
        std::function<void()> make;
        // Where the link was planted. It is removed after the case, because a name left behind
        // would make the next begin refuse for the wrong reason.
        std::string path;
    } cases[] = {
        {"working copy a link", [&] { symlink(elsewhere.c_str(), work().c_str()); }, work()},
        {"working copy with a second link", [&] { link(elsewhere.c_str(), work().c_str()); }, work()},
        {"backup a link", [&] { symlink(elsewhere.c_str(), backup().c_str()); }, backup()},
        {"backup with a second link", [&] { link(elsewhere.c_str(), backup().c_str()); }, backup()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(beginClusterFileChange("c1"), 0);
        EXPECT_EQ(readFile(elsewhere), "precious\n");
        unlink(c.path.c_str());
    }
    writeFile(file(), "");
    EXPECT_EQ(beginClusterFileChange("c1"), 0) << "an empty cluster file";

    const std::string target = dir_ / "real.cluster";
    writeFile(target, before);
    // symlink fails when the name is already taken, so the regular file has to go first.
    unlink(file().c_str());
    ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    ASSERT_EQ(removeHostLine("node1"), 1);
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    // lstat looks at the link itself; stat would follow it to the target and S_ISLNK could not be
    // true. A link still here means that end replaced the target and not the name that leads to
    // it.
    struct stat st;
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The blank after node1 matters: without it the search would find node10, which stays in the
    // file.
    EXPECT_EQ(readFile(target).find("node1 "), std::string::npos);
    EXPECT_EQ(endClusterFileChange("c1"), 0) << "the change is closed";
}

// The nuv set wins when its cluster file exists; a leftover working copy of
// the qal set is neither edited nor copied over a cluster file.
TEST_F(ClusterFileEdit, TheSetBeginChoseIsTheOnlyOneTouched) {
    const std::string before = kParams + kHosts;
    writeFile(nuvConf_ + "/nuv.cluster.c1", before);
    writeFile(file(), before);
    // This text differs from both cluster files, so it would be noticed if end copied it over one
    // of them, and its own loss would show that begin had rewritten it.
    writeFile(work(), "leftover\n");
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    ASSERT_EQ(removeHostLine("node1"), 1);
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    EXPECT_EQ(readFile(nuvConf_ + "/.nuv.cluster.c1.bak"), before);
    EXPECT_EQ(readFile(nuvConf_ + "/nuv.cluster.c1").find("node1 "), std::string::npos);
    EXPECT_EQ(readFile(work()), "leftover\n");
    EXPECT_EQ(readFile(file()), before);
}

// With a live copy in QAL_LIVE_CONFDIR, the file the daemon reads, that copy
// is edited, with its working copy and backup beside it, and nothing in the
// configuration directories; a link planted at the working copy or the
// backup there is refused as anywhere.
TEST_F(ClusterFileEdit, TheLiveCopyIsTheFileEditedAndItsPlantedLinksAreRefused) {
    const std::string before = kParams + kHosts;
    const std::string live = dir_ / "live";
    mkdir(live.c_str(), 0755);
    // From here on three cluster files with the same text exist, and only the live one may change.
    setParam(DP_QAL_LIVE_CONFDIR, live.c_str());
    writeFile(nuvConf_ + "/nuv.cluster.c1", before);
    writeFile(file(), before);
    writeFile(live + "/qal.cluster.c1", before);
    const std::string elsewhere = dir_ / "elsewhere";
    writeFile(elsewhere, "precious\n");
    // Only one link is planted at a time, so each pass shows that this name alone is enough for a
    // refusal. Both must be gone before the begin that is to succeed.
    for (const std::string& planted : {live + "/.qal.cluster.c1", live + "/.qal.cluster.c1.bak"}) {
        SCOPED_TRACE(planted);
        ASSERT_EQ(symlink(elsewhere.c_str(), planted.c_str()), 0);
        EXPECT_EQ(beginClusterFileChange("c1"), 0);
        EXPECT_EQ(readFile(elsewhere), "precious\n");
        unlink(planted.c_str());
    }
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    ASSERT_EQ(removeHostLine("node1"), 1);
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    EXPECT_EQ(readFile(live + "/qal.cluster.c1").find("node1 "), std::string::npos);
    EXPECT_EQ(readFile(live + "/.qal.cluster.c1.bak"), before);
    // The nuv and qal files still list node1, so the answer that it has no line can only come from
    // the live copy.
    EXPECT_TRUE(dok::clusterFileHasHostLine("c1", "node10"));
    EXPECT_FALSE(dok::clusterFileHasHostLine("c1", "node1")) << "asked of the file edited";
    for (const std::string& untouched : {nuvConf_ + "/nuv.cluster.c1", file()})
        EXPECT_EQ(readFile(untouched), before) << untouched;
    EXPECT_EQ(readFile(nuvConf_ + "/.nuv.cluster.c1.bak"), "");
}

// A batch of joins edits a working copy held in memory, with the Host lines
// found through an index; what it writes must be what the same edits give
// one change at a time, whatever the layout. The steps run in batches of
// three, so that a batch also takes on the document of the one before.
TEST_F(ClusterFileEdit, AHeldBatchWritesWhatSingleChangesWrite) {
    // Lets one host be known by two names: the first case's file spells it alias7, while its steps
    // ask for hostq and hostq.example.
    nstest::dns().add("alias7", {"198.18.7.7"}, "hostq.example");
    using Step = std::function<int()>;
    // Captures by value, since a step runs after this call has returned and is run twice, once
    // alone and once in a batch.
    const auto add = [](const char* host, Pairs pairs = {}) { return Step([=] { return addHost(host, pairs); }); };
    // Turns the answer into 1 or 0 so that lookups and edits share one list of results.
    const auto has = [](const char* host) {
        return Step([=] { return dok::clusterFileHasHostLine("c1", host) ? 1 : 0; });
    };
    // The sections have different titles, so an update of hostz must use the columns of the
    // section its line is in and not those of the first.
    const std::string twoSections = "Begin Host\nHOSTNAME model\nhosta !\nEnd Host\n\n"
                                    "Begin Host\nHOSTNAME model type\nhostz m1 t1   # second\nEnd Host\n";
    // results has one entry for each step and must hold for both ways of running them. In the
    // first case hostf is refused for its # and the lookup after it gives 0, so a refused join
    // must leave no trace in the index; "node" gives 0 although node1 and node10 exist, and NODE10
    // finds node10 in spite of its case.
    struct Case {
        const char* what;
        std::string file;
        std::vector<Step> steps;
        std::vector<int> results;
    } cases[] = {
        {"joins, repeats and known hosts",
         kParams + kHosts + "Begin Host\nHOSTNAME model\nalias7 !\nEnd Host\n" + kMapHead + "lic (1@[hosta])\n" +
             kMapEnd,
         {add("hostd"), add("hoste", {{"resource", "bigmem"}}), has("hostd"), add("hostd", {{"r1m", "2.5"}}),
          add("hosta", {{"type", "t2"}}), add("hostf", {{"model", "m#1"}}), has("hostf"),
          add("hostq", {{"model", "mq"}}), has("hostq.example"), has("node1"), has("node"),
          Step([] { return addRsrcmapToClstFile("c1", 1, "lic", "2@[hoste]", "hoste"); }), add("hostg"),
          add("hoste", {{"server", "2"}}), add("NODE10", {{"r1m", "9"}}), has("hostg"), has("hostx")},
         {1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0}},
        {"the host's line only in a second Host section", twoSections,
         {add("hostz", {{"model", "m2"}}), has("hostz"), add("hostz", {{"model", "m3"}}), add("hosty")},
         {1, 1, 1, 1}},
        {"a Host section without titles goes by", "Begin Host\nEnd Host\n\n" + kHosts,
         {add("hostd"), add("hostd", {{"server", "3"}}), has("hostd")},
         {1, 1, 1}},
        {"another section begun inside the Host section",
         "Begin Host\nHOSTNAME model\nhosta !\nBegin Misc\nhostm !\nEnd Misc\nhostn !\nEnd Host\n",
         {has("hostm"), has("hosta"), add("hostm", {{"model", "m2"}}), has("hostn"), add("hostn"), has("hostn")},
         {0, 1, 1, 0, 0, 0}},
        {"two HOSTNAME columns", "Begin Host\nHOSTNAME model HOSTNAME\nhosta ! hostb\nEnd Host\n",
         {has("hosta"), has("hostb"), add("hostb", {{"model", "m2"}}), add("hosta")},
         {1, 0, 1, 1}},
        {"no Host section", kParams + kMapHead + kMapEnd, {add("hostd"), has("hostd")}, {0, 0}},
        // The daemon would end the Host section at such a line.
        {"a line that would read as a section marker is refused", "Begin Host\nmodel HOSTNAME\n! hosta\nEnd Host\n",
         {add("hosta", {{"model", "Begin"}}), has("hosta"), add("hostd", {{"model", "End"}}), has("hostd"),
          add("hoste")},
         {0, 1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file(), c.file);
        // First pass: each step is a change of its own, written to the file before the next
        // begins.
        std::vector<int> single;
        for (const Step& step : c.steps) {
            ASSERT_EQ(beginClusterFileChange("c1"), 1);
            single.push_back(step());
            // A step that gives 0 is left without an end, and the begin of the next step must
            // still succeed. A lookup that finds its host is ended too, though it edited nothing.
            if (single.back() == 1) {
                ASSERT_EQ(endClusterFileChange("c1"), 1);
            }
        }
        EXPECT_EQ(single, c.results);
        // What the single changes wrote is the measure for the held pass, so the layouts need no
        // expected text written out by hand.
        const std::string expected = readFile(file());

        writeFile(file(), c.file);
        // The file was just put back to its first text behind the code's back, so whatever is
        // remembered from the single changes is dropped as well.
        dok::resetClusterFileChange();
        std::vector<int> held;
        // The 17 steps of the first case make five batches of three and one of two; std::min keeps
        // the last batch within the list.
        for (size_t at = 0; at < c.steps.size(); at += 3) {
            dok::holdClusterFileChanges();
            for (size_t i = at; i < std::min(at + 3, c.steps.size()); i++) {
                ASSERT_EQ(beginClusterFileChange("c1"), 1);
                held.push_back(c.steps[i]());
                if (held.back() == 1) {
                    ASSERT_EQ(endClusterFileChange("c1"), 1);
                }
            }
            dok::ClusterFileWrite w;
            // False is no failure here: in the case without a Host section both steps give 0, so
            // there is no edit to write.
            if (dok::takeHeldClusterFileWrite(w)) {
                ASSERT_EQ(dok::writeClusterFileChange(w, nullptr), 0);
            }
        }
        EXPECT_EQ(held, c.results);
        EXPECT_EQ(readFile(file()), expected);
    }
}

// A join that fails half-way takes back what it changed in the held copy,
// its Host line and any edit of the text; the next batch reads the file
// anew when someone else has changed it since the last write.
TEST_F(ClusterFileEdit, AHeldJoinIsTakenBackAndAChangedFileIsReadAnew) {
    const std::string before = kParams + kHosts + kMapHead + kMapEnd;
    writeFile(file(), before);
    dok::holdClusterFileChanges();
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    // Joined before the mark is taken, so hostd has to survive both roll-backs below.
    ASSERT_EQ(addHost("hostd", {}), 1);
    // The first pass changes only Host lines, the second also the map text, so taking back is
    // tried for both kinds of edit.
    for (bool textEdit : {false, true}) {
        SCOPED_TRACE(textEdit);
        const dok::HeldClusterFileMark mark = dok::markHeldClusterFile();
        ASSERT_EQ(addHost("hoste", {}), 1);
        // Changes a row that was there before the join. Rolling back has to restore its old value
        // and not just drop the new row; the text compared after the write shows 3.5 again.
        ASSERT_EQ(addHost("hosta", {{"r1m", "7"}}), 1);
        if (textEdit) {
            ASSERT_EQ(addRsrcmapToClstFile("c1", 1, "lic", "1@[hoste]", "hoste"), 1);
        }
        ASSERT_TRUE(dok::clusterFileHasHostLine("c1", "hoste"));
        dok::rollBackHeldClusterFile(mark);
        EXPECT_FALSE(dok::clusterFileHasHostLine("c1", "hoste"));
        EXPECT_TRUE(dok::clusterFileHasHostLine("c1", "hostd"));
    }
    // An edit after the roll-backs shows that the held copy can still be used: hostf must land
    // right after hostd, with no gap or leftover of hoste.
    ASSERT_EQ(addHost("hostf", {}), 1);
    dok::ClusterFileWrite w;
    ASSERT_TRUE(dok::takeHeldClusterFileWrite(w));
    ASSERT_EQ(dok::writeClusterFileChange(w, nullptr), 0);
    // With no values given, a new row gets 1 for server and the fillers elsewhere, as in "hostd !
    // ! 1 () ()".
    const std::string joined = kParams + "Begin Host\n" + kHostTitle +
                               "hosta   !  !  1  3.5  (bigmem)\nnode1   !  !  1  -    ()\n"
                               "node10  !  !  1  -    ()   # stays\nhostd ! ! 1 () ()\nhostf ! ! 1 () ()\n"
                               "End Host\n\n" +
                               kMapHead + kMapEnd;
    EXPECT_EQ(readFile(file()), joined);

    // Someone else rewrites the file between two batches.
    writeFile(file(), before);
    dok::holdClusterFileChanges();
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    // hostd was in the text last written but is not in the file now, so finding it would mean that
    // the old held copy was used again.
    EXPECT_FALSE(dok::clusterFileHasHostLine("c1", "hostd"));
    ASSERT_EQ(addHost("hostg", {}), 1);
    ASSERT_TRUE(dok::takeHeldClusterFileWrite(w));
    // The backup must be the other writer's text, the one this change replaces, and not what the
    // batch before wrote.
    EXPECT_EQ(w.backupText, before);
    ASSERT_EQ(dok::writeClusterFileChange(w, nullptr), 0);
    EXPECT_EQ(readFile(file()), kParams + "Begin Host\n" + kHostTitle +
                                    "hosta   !  !  1  3.5  (bigmem)\nnode1   !  !  1  -    ()\n"
                                    "node10  !  !  1  -    ()   # stays\nhostg ! ! 1 () ()\nEnd Host\n\n" +
                                    kMapHead + kMapEnd);
}

TEST(FindHostFromRsrcmapStr, ClassifiesTheHostsPlace) {
    // A result of 1 means a whole instance can go, 2 that the host shares its bracket with others
    // and only its name goes, 0 that it is not there, and -1 that the brackets do not match up. A
    // name outside brackets or after # does not count.
    struct Case {
        const char* text;
        int result;
        // One blank goes with the cut so that the rest stays evenly spaced: the one after it for a
        // first entry, the one before it for a later one. In " 2@[hostB hostA]" the cut " hostA"
        // starts at 9 and is 6 long, which leaves " 2@[hostB]".
        const char* cut;  // the text cut out
    } cases[] = {
        {" 2@[hostA]", 1, " 2@[hostA]"},
        {" (2@[hostA] 3@[hostB])", 1, "2@[hostA] "},
        {" (3@[hostB] 2.5@[hostA])", 1, " 2.5@[hostA]"},
        {" [hostA]", 1, " [hostA]"},
        {" [hostA hostB]", 2, "hostA "},
        {" 2@[hostB hostA]", 2, " hostA"},
        {" 2@[hostB hostA hostC]", 2, " hostA"},
        {" [hostB]", 0, ""},
        {" 1@[hostAx] [xhostA]", 0, ""},
        {" [hostB] # [hostA]", 0, ""},
        {" hostA", 0, ""},
        {" (2@[hostA 3@[hostB])", -1, ""},
        {" 2@[hostA", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int before = -1, length = -1;
        ASSERT_EQ(findHostFromRsrcmapStr(c.text, "hostA", &before, &length), c.result);
        // The place is compared only when the host was found. An offset still at -1 would turn
        // into a huge size_t and make substr throw.
        if (c.result > 0) {
            EXPECT_EQ(std::string(c.text).substr((size_t)before, (size_t)length), c.cut);
        }
    }
}

// A change killed anywhere leaves the cluster file, its working copy and its
// backup each old or new; one killed before its end leaves the cluster file
// as it was.
TEST_F(ClusterFileEdit, EveryFileIsWholeAfterAKillAndAnUnendedChangeChangesNothing) {
    // The two texts differ only by the hostd row, so adding it to one gives exactly the other and
    // the rounds below can go back and forth between them.
    const std::string old = kParams + kHosts;
    const std::string added = kParams + "Begin Host\n" + kHostTitle +
                              "hosta   !  !  1  3.5  (bigmem)\nnode1   !  !  1  -    ()\n"
                              "node10  !  !  1  -    ()   # stays\nhostd ! ! 2 () ()\nEnd Host\n\n";
    writeFile(file(), old);
    // A whole change is made first, so that the working copy and the backup exist before the kills
    // begin and the cluster file has the row that an even round removes.
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    ASSERT_EQ(addHost("hostd", {{"server", "2"}}), 1);
    EXPECT_EQ(readFile(file()), old);
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    ASSERT_EQ(readFile(file()), added);

    // Accepts either text but nothing between: an empty, cut short or mixed file fails, and the
    // message shows what was read.
    auto oldOrNew = [&](const std::string& path) {
        const std::string now = dok::test::crashRewriteRead(path);
        EXPECT_TRUE(now == old || now == added) << path << ":\n" << now;
    };
    dok::test::CrashRewrite c;
    c.path = file();
    c.allowed = {old, added};
    // Names that may lie beside the cluster file after a kill: temporary files, the working copy
    // and, as it starts with the same characters, the backup.
    c.ignoredPrefixes = {"qal.cluster.c1.tmp.", ".qal.cluster.c1"};
    c.kills = 12;
    // The working copy and the backup are checked here because the allowed texts above are set for
    // the path of the cluster file.
    c.reset = [&] {
        oldOrNew(work());
        oldOrNew(backup());
    };
    c.rewrite = [](long round) {
        // The exit codes tell the two failures apart: 3 for a begin that was refused, 4 for an
        // edit or an end that failed.
        if (beginClusterFileChange("c1") != 1)
            _exit(3);
        // Even rounds take hostd out and odd ones put it back. A removal needs the row to be
        // there, otherwise it gives 0 and the round ends with 4.
        const int edited = round % 2 == 0 ? removeHostLine("hostd") : addHost("hostd", {{"server", "2"}});
        if (edited != 1 || endClusterFileChange("c1") != 1)
            _exit(4);
    };
    dok::test::crashRewrite(c);
    // Checked once more after the run, so that what the last round left behind is covered too.
    oldOrNew(work());
    oldOrNew(backup());
}

}  // namespace
}  // namespace daemontest
