// Tests of the cluster file's Host section: the title line and its errors,
// the row checks in their order, models and types for detection, busy
// thresholds and their defaults, resource words and the resource maps they
// queue, virtual nodes, server kinds, and the checksum of refused hosts.
#include <cstring>
#include <string>

#include "base/containers/bitset.h"
#include "base/containers/link.h"
#include "conf/cluster_section_keys.h"
#include "daemon/tests/cluster_section_fixture.h"

namespace daemontest {
namespace {

// 2^31, a power of two that a float holds exactly, so the threshold tests can compare with
// EXPECT_EQ. Its sign carries the direction: positive is the default of a rising index, negative
// that of a falling one.
const float kInf = 2147483648.0f;
const std::string kTitle = "HOSTNAME MODEL TYPE RESOURCES\n";

// Fixture for reading a Host section into local_. Rows that give no SERVER or R value land in
// local_->servers, so most tests look for their hosts there.
class HostSection : public ClusterSections {
protected:
    void SetUp() override {
        // The base set-up runs first; the two names are then given addresses so that rows for
        // hosta and hostb can resolve. A test that uses another host name registers it itself.
        ClusterSections::SetUp();
        nstest::dns().add("hosta", {"198.18.0.1"});
        nstest::dns().add("hostb", {"198.18.0.2"});
    }
    // Builds the "dohosts: <path>(<line>): " prefix of a message. It hides the base function of
    // the same name, hence the qualified call.
    std::string at(int line) const { return ClusterSections::at("dohosts", line); }

    // Looks the name up as a resource index and tests that bit in the host's ordinary or dedicated
    // map; both maps share the numbering. An unknown name gives a negative index and so false,
    // which means a misspelt name also satisfies EXPECT_FALSE(hasRes(...)).
    static bool hasRes(const hostNode* n, const char* name, bool dedicated = false) {
        int i = validResource(name);
        return i >= 0 && dok::wordBitIsSet(dedicated ? n->dedResBitMaps : n->resBitMaps, i);
    }
};

TEST_F(HostSection, RowsBecomeHostsWithTheirColumns) {
    // Values are matched to titles by position. The rows differ in SERVER, so each list ends up
    // with one host, and hostb uses "-" and "()" to show what unset columns become.
    EXPECT_EQ(readHosts("HOSTNAME MODEL TYPE ND RESOURCES RUNWINDOW REXPRI SERVER S\n"
                        "hosta m1 LINUX64 3 (bigmem) (8:00-18:00) 5 1 x\n"
                        "hostb ! !auto - () - - 0 -\n"),
              0);
    EXPECT_EQ(names(local_->servers), std::vector<std::string>{"hosta"});
    EXPECT_EQ(names(local_->clients), std::vector<std::string>{"hostb"});
    const hostNode* a = local_->servers;
    EXPECT_EQ(a->statInfo.nDisks, 3);
    EXPECT_EQ(a->rexPriority, 5);
    EXPECT_STREQ(a->windows, "8:00-18:00");
    EXPECT_TRUE(hasRes(a, "bigmem"));
    // A model and a type given by name must leave both detection flags clear; hostb below is the
    // opposite case.
    EXPECT_EQ(a->flags & (HFLAG_DETECT_MODEL | HFLAG_DETECT_TYPE), 0);
    const hostNode* b = local_->clients;
    EXPECT_EQ(b->flags & (HFLAG_DETECT_MODEL | HFLAG_DETECT_TYPE), HFLAG_DETECT_MODEL | HFLAG_DETECT_TYPE)
        << "\"!\" asks for the model and type of the host itself";
    EXPECT_EQ(b->statInfo.nDisks, 0);
    EXPECT_EQ(b->rexPriority, 0);
    EXPECT_EQ(dok_CheckError, 0);
}

// A host is a server unless its column says 0: a missing column and "-" both give a server. R
// follows the same 0 and 1 meaning as SERVER.
TEST_F(HostSection, ServerKinds) {
    struct Case {
        std::string title;
        std::string values;
        bool server;
    } cases[] = {
        {"", "", true},
        {"SERVER", "0", false},
        {"SERVER", "-", true},
        {"R", "0", false},
        {"R", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + " " + c.values);
        // Hosts of the previous case would otherwise stay in the lists and break the null checks
        // below.
        dok::freeClusterHosts(local_);
        EXPECT_EQ(readHosts("HOSTNAME MODEL TYPE RESOURCES " + c.title + "\nhosta m1 LINUX64 () " + c.values + "\n"),
                  0);
        EXPECT_EQ(local_->servers != nullptr, c.server);
        EXPECT_EQ(local_->clients != nullptr, !c.server);
    }
}

TEST_F(HostSection, BothRAndServerAreAcceptedAndServerDecides) {
    LevelLog log;
    // R says server and SERVER says client, so the list that hosta lands in tells which column was
    // used.
    EXPECT_EQ(readHosts("HOSTNAME MODEL TYPE RESOURCES R SERVER\nhosta m1 LINUX64 () 1 0\n"), 0);
    EXPECT_EQ(log.levelOf(at(2) + "keyword line: conflicting keyword definition: you cannot define both 'R' and "
                                  "'SERVER_'. 'R' ignored"),
              LOG_WARNING)
        << log.all();
    // A warning is enough to set dok_CheckError to -2, although the section itself is read and
    // returns 0.
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_EQ(local_->servers, nullptr);
    EXPECT_EQ(names(local_->clients), std::vector<std::string>{"hosta"});
}

TEST_F(HostSection, SectionLevelErrorsFailTheSection) {
    struct Case {
        std::string body;  // after Begin Host
        int line;
        std::string message;  // after "dohosts: <path>(<line>): "
    } cases[] = {
        {"End Host\n", 2, "empty host section"},
        {"HOSTNAME = hosta\nEnd Host\n", 2,
         "horizontal host section not implemented yet, use vertical format: section ignored"},
        {"HOSTNAME TYPE RESOURCES\nhosta LINUX64 ()\nEnd Host\n", 2,
         "keyword line: key MODEL is missing in section host, ignoring section"},
        {"HOSTNAME MODEL TYPE\nhosta m1 LINUX64\nEnd Host\n", 2,
         "keyword line: key RESOURCES is missing in section host, ignoring section"},
        {"HOSTNAME MODEL TYPE RESOURCES COLOUR\nhosta m1 LINUX64 () red\nEnd Host\n", 2,
         "keyword line format error for section host, ignoring section"},
        {"HOSTNAME MODEL TYPE RESOURCES HOSTNAME\nEnd Host\n", 2,
         "keyword line format error for section host, ignoring section"},
        {"", 1, "Premature EOF in section host"},
        {kTitle + "hostb m1 LINUX64 ()\n", 3, "Premature EOF in section host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        LevelLog log;
        // Goes through readSection rather than readHosts because these bodies supply, or
        // deliberately omit, their own "End Host".
        EXPECT_EQ(readSection("Begin Host\n" + c.body, [this](FILE* fp, const char* path, int* line) {
                      return dohosts(fp, local_, path, line);
                  }),
                  -1);
        EXPECT_EQ(log.levelOf(at(c.line) + c.message), LOG_ERR) << log.all();
        EXPECT_EQ(local_->servers == nullptr ? "" : local_->servers->name, std::string(c.line == 3 ? "hostb" : ""));
        dok::freeClusterHosts(local_);
    }
    EXPECT_EQ(readHosts(kTitle), 0) << "titles without rows are read; the cluster file's end check reports them";
}

// Rows with two faults fix the order of the checks: type and model both too long reports the type,
// model and name both too long reports the model. So the order is type, model, name.
TEST_F(HostSection, RowChecksInTheirOrder) {
    const std::string long40(40, 't');
    // The two names sit on either side of the limit: 59 + 4 = 63 characters is accepted, 60 + 4 =
    // 64 is refused.
    const std::string name63 = std::string(59, 'h') + ".org";
    const std::string name64 = std::string(60, 'h') + ".org";
    nstest::dns().add(name63, {"198.18.0.63"});
    // The refused name is registered as well, so its row fails for its length and not for a failed
    // lookup.
    nstest::dns().add(name64, {"198.18.0.64"});
    struct Case {
        std::string row;
        std::string message;  // after "dohosts: <path>(3): "; "" for an accepted row
    } cases[] = {
        {"hosta m1 " + long40 + " ()", "Host type too long, ignoring line"},
        {"hosta " + long40 + " LINUX64 ()", "Host model too long, ignoring line"},
        {"hosta " + long40 + " " + long40 + " ()", "Host type too long, ignoring line"},
        {name64 + " " + long40 + " LINUX64 ()", "Host model too long, ignoring line"},
        {name64 + " m1 LINUX64 ()", "Host name too long, ignoring line"},
        {"hosta m1 LINUX64", "values do not match keys for section host, ignoring line"},
        {"hosta m1 LINUX64 () extra", "values do not match keys for section host, ignoring line"},
        {name63 + " m1 LINUX64 ()", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        dok::freeClusterHosts(local_);
        // dok_CheckError keeps its value between reads; without the reset, the -2 of an earlier
        // case would fail the accepted row.
        dok_CheckError = 0;
        LevelLog log;
        // The good second row shows that reading goes on after a refused one, and that the section
        // still returns 0.
        EXPECT_EQ(readHosts(kTitle + c.row + "\nhostb m1 LINUX64 ()\n"), 0);
        if (c.message.empty()) {
            // Hosts are listed in the order of their rows.
            EXPECT_EQ(names(local_->servers), (std::vector<std::string>{name63, "hostb"}));
            EXPECT_EQ(dok_CheckError, 0) << log.all();
            continue;
        }
        EXPECT_EQ(log.levelOf(at(3) + c.message), LOG_ERR) << log.all();
        EXPECT_EQ(dok_CheckError, -2);
        EXPECT_EQ(names(local_->servers), std::vector<std::string>{"hostb"}) << "only the row is lost";
    }
}

TEST_F(HostSection, ThresholdsAndTheirDefaults) {
    // Columns r15s, ut, it, uidx and didx given; the others take the defaults.
    LevelLog log;
    EXPECT_EQ(readHosts("HOSTNAME MODEL TYPE RESOURCES r15s ut it uidx didx\n"
                        "hosta m1 LINUX64 () 3.5 80% - 7 -\n"
                        "hostb m1 LINUX64 () - 0.8 2 - 9\n"),
              0);
    // The indices used below rely on this count: 0 to 10 are followed by uidx at 11 and didx at
    // 12. Of the titled columns, r15s is 0, ut is 3 and it is 7.
    ASSERT_EQ(allInfo.numIndx, 13);
    const hostNode* a = local_->servers;
    ASSERT_NE(a, nullptr);
    const hostNode* b = a->next;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->busyThreshold[0], 3.5f);
    // "80%" is read as 80 and, being greater than 1, is stored as 80 / 100 = 0.8. The result is
    // not exact in a float, hence EXPECT_FLOAT_EQ.
    EXPECT_FLOAT_EQ(a->busyThreshold[3], 0.8f) << "ut in percent";
    for (int i : {1, 2, 4, 5, 6})
        EXPECT_EQ(a->busyThreshold[i], kInf) << i;
    for (int i : {7, 8, 9, 10})
        EXPECT_EQ(a->busyThreshold[i], -kInf) << i << ": a falling index";
    EXPECT_EQ(a->busyThreshold[11], 7.0f);
    EXPECT_EQ(a->busyThreshold[12], -kInf) << "didx falls";
    EXPECT_EQ(b->busyThreshold[0], kInf) << "\"-\" is the default";
    EXPECT_FLOAT_EQ(b->busyThreshold[3], 0.8f);
    EXPECT_EQ(b->busyThreshold[7], 2.0f);
    EXPECT_EQ(b->busyThreshold[11], kInf) << "uidx rises";
    EXPECT_EQ(b->busyThreshold[12], 9.0f);
    EXPECT_EQ(log.levelOf(at(3) + "value for threshold ut <80.00> is greater than 1, assumming < 80.0%>"), LOG_INFO)
        << log.all();
    // hostb's 0.8 is not above 1, so it is taken as a fraction as it stands and nothing is logged.
    EXPECT_FALSE(log.has(at(4) + "value for threshold ut"));

    LevelLog plain;
    // A plain 80 gives the same message as "80%": the size of the number triggers the scaling, not
    // the percent sign.
    EXPECT_EQ(readHosts("HOSTNAME MODEL TYPE RESOURCES ut\nhosta m1 LINUX64 () 80\n"), 0);
    EXPECT_TRUE(plain.has("value for threshold ut <80.00> is greater than 1, assumming < 80.0%>")) << plain.all();
}

TEST_F(HostSection, ThresholdsBeyondTheUserIndicesAreInfinite) {
    // A load index counted beyond the user-defined ones (as an external
    // Numeric resource that became one would be) takes no threshold.
    int rows = allInfo.numIndx;
    hostEntry e{};
    // Has exactly one slot per load index, so a write at index rows would fall outside it. The 1.0
    // fill differs from both the default 5 and the text "3", so any stray write shows.
    std::vector<float> thresholds((size_t)rows, 1.0f);
    e.busyThreshold = thresholds.data();
    // Arguments are the default, the load index, the entry, the column position and the text.
    // Valid indices run from 0 to rows - 1, so rows and -1 are the nearest invalid ones.
    setHostThreshold(5.0f, rows, &e, 0, "3");
    setHostThreshold(5.0f, -1, &e, 0, "3");
    for (float t : thresholds)
        EXPECT_EQ(t, 1.0f) << "an index outside the entry is ignored";
    // Index 3 is ut, yet the result stays 75 and not 0.75: turning percentages into fractions is
    // not done by this function.
    setHostThreshold(5.0f, 3, &e, 4, "75%");
    EXPECT_EQ(thresholds[3], 75.0f) << "read up to the percent sign";
    setHostThreshold(5.0f, 3, &e, 4, "%");
    EXPECT_EQ(thresholds[3], 5.0f) << "nothing before it: the default";
    setHostThreshold(5.0f, 0, &e, -1, "3");
    EXPECT_EQ(thresholds[0], 5.0f) << "an absent column: the default";

    // Raises the global count by one for a single read, so that the host gets a slot 13 past the
    // user-defined indices.
    allInfo.numIndx = rows + 1;
    EXPECT_EQ(readHosts("HOSTNAME MODEL TYPE RESOURCES\nhosta m1 LINUX64 ()\n"), 0);
    // Restored before the ASSERT, which returns from the test on failure and would leave the
    // global changed.
    allInfo.numIndx = rows;
    ASSERT_NE(local_->servers, nullptr);
    EXPECT_EQ(local_->servers->busyThreshold[12], -kInf) << "didx keeps its direction";
    EXPECT_EQ(local_->servers->busyThreshold[13], kInf);
}

TEST_F(HostSection, ResourceWordsGiveNamesAndQueuedMaps) {
    LevelLog log;
    // One row holds every kind of word: a Boolean, a dedicated Boolean, a Numeric with a value, a
    // value with a forbidden character, a String without a value in two spellings, and an unknown
    // name. Bad words are dropped one by one; the host is kept and the read returns 0.
    EXPECT_EQ(readHosts(kTitle + "hosta m1 LINUX64 (bool1 !bool1 mem2=5 bad=1@x str1 str1= nosuch)\n"), 0);
    const hostNode* a = local_->servers;
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(hasRes(a, "bool1"));
    EXPECT_TRUE(hasRes(a, "bool1", true)) << "\"!\" kept: dedicated";
    EXPECT_FALSE(hasRes(a, "mem2")) << "a Numeric value goes to the resource maps";
    // The forbidden characters are those that the queued map text itself uses to join value and
    // host, as in "5@[hosta]".
    EXPECT_EQ(log.levelOf(at(3) + "character \"@\", \"[\", and \"]\" are not allowed in <1@x> of resource <bad>; "
                                  "ignoring the resource"),
              LOG_ERR)
        << log.all();
    EXPECT_TRUE(log.has("Invalid resource name <nosuch> for host hosta")) << "unknown names are addHost's to judge";
    EXPECT_EQ(dok_CheckError, -2);

    // The Numeric value became an instance of the host; the String words
    // without a value were handed on too and refused there (a static String
    // needs a value).
    const resourceInstance* mem2 = nullptr;
    for (int i = 0; i < a->numInstances; i++)
        if (strcmp(a->instances[i]->resName, "mem2") == 0)
            mem2 = a->instances[i];
    ASSERT_NE(mem2, nullptr);
    EXPECT_STREQ(mem2->orgValue, "5");
    ASSERT_EQ(mem2->numHosts, 1);
    // The instance points at the host node itself, not at a copy.
    EXPECT_EQ(mem2->hosts[0], a);
    for (int i = 0; i < a->numInstances; i++)
        EXPECT_STRNE(a->instances[i]->resName, "str1");
}

TEST_F(HostSection, ABooleanWithAValueKeepsTheName) {
    LevelLog log;
    // The value is discarded but bool1 still counts as set, and the word after it is read
    // normally. No resource map is queued, hence no instances at the end.
    EXPECT_EQ(readHosts(kTitle + "hosta m1 LINUX64 (bool1=3 bigmem)\n"), 0);
    ASSERT_NE(local_->servers, nullptr);
    EXPECT_TRUE(hasRes(local_->servers, "bool1"));
    EXPECT_TRUE(hasRes(local_->servers, "bigmem"));
    EXPECT_EQ(log.levelOf(at(3) + "boolean resource <bool1> cannot have value <3>; ignoring the value"), LOG_ERR)
        << log.all();
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_EQ(local_->servers->numInstances, 0);
}

// 20 rounds of 30 names make 600 words but only 30 different resources, so the list is far longer
// than one that names each resource once.
TEST_F(HostSection, ManyWordsDoNotOverflowTheNames) {
    std::string words;
    for (int round = 0; round < 20; round++)
        for (int i = 0; i < 30; i++)
            words += " b" + std::to_string(i);
    EXPECT_EQ(readHosts(kTitle + "hosta m1 LINUX64 (" + words + ")\n"), 0);
    ASSERT_NE(local_->servers, nullptr);
    EXPECT_TRUE(hasRes(local_->servers, "b29"));
}

TEST_F(HostSection, TheVnodeResourceMakesAVirtualNode) {
    // Set before the read, because the message checked at the end is a trace of the flag being
    // set.
    logclass = LC_TRACE;
    LevelLog log;
    // The virtual node comes first, so a flag carried over to the next row would show up on hostb.
    EXPECT_EQ(readHosts(kTitle + "hosta m1 LINUX64 (vnode !vnode)\nhostb m1 LINUX64 (bigmem)\n"), 0);
    const hostNode* a = findHostbyList(local_->servers, "hosta");
    const hostNode* b = findHostbyList(local_->servers, "hostb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->flags & HFLAG_VNODE, 0);
    EXPECT_EQ(b->flags & HFLAG_VNODE, 0) << "the flag word is cleared for every row";
    EXPECT_TRUE(log.has("dohosts: \"vnode\" boolean resource defined on host hosta, setting flag HFLAG_VNODE"))
        << log.all();
    EXPECT_FALSE(log.has("defined on host hostb"));
}

// Each refused row adds the first character of its host name to the checksum. Here 'h' is 104 and
// the byte C3, taken as signed, is -61, which gives 43; unsigned it would be 104 + 195 = 299. The
// accepted hostb adds nothing, or the sum would be 147.
TEST_F(HostSection, ARefusedHostChangesTheClustersChecksum) {
    local_->checkSum = 0;
    LevelLog log;
    EXPECT_EQ(readHosts(kTitle + "hosta mX LINUX64 ()\n\xc3\xa9t\xc3\xa9 m1 LINUX64 ()\nhostb m1 LINUX64 ()\n"), 0);
    EXPECT_TRUE(log.has("Unknown host model mX")) << log.all();
    EXPECT_EQ(local_->checkSum, (unsigned short)('h' + (signed char)'\xc3')) << "the first characters, signed";
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_EQ(names(local_->servers), std::vector<std::string>{"hostb"});
}

TEST_F(HostSection, QueuedMapRecordsHaveTheShapeOfAResourceMapRow) {
    link_t* list = initLink();
    ASSERT_NE(list, nullptr);
    // A list, a host and a resource name are required. The refused calls queue nothing, as the
    // count of 2 after the two good calls confirms.
    EXPECT_EQ(queueUpResMapEntry(nullptr, "h", "r", "1"), -1);
    EXPECT_EQ(queueUpResMapEntry(list, nullptr, "r", "1"), -1);
    EXPECT_EQ(queueUpResMapEntry(list, "h", nullptr, "1"), -1);
    EXPECT_EQ(queueUpResMapEntry(list, "h", "r", "a b"), 0);
    // A null value is allowed and leaves out the "value@" part, so LOCATION is just "[s host]" in
    // form, here "[h]".
    EXPECT_EQ(queueUpResMapEntry(list, "h", "s", nullptr), 0);
    EXPECT_EQ(list->count, 2);
    const char* expected[][2] = {{"r", "a b@[h]"}, {"s", "[h]"}};
    for (auto& e : expected) {
        // popLink hands the records back in the order they were queued. Each is an array ended by
        // a null key, like a parsed row of two columns.
        auto* keys = static_cast<keyList*>(popLink(list));
        ASSERT_NE(keys, nullptr);
        EXPECT_STREQ(keys[0].key, "RESOURCENAME");
        EXPECT_STREQ(keys[0].val, e[0]);
        EXPECT_STREQ(keys[1].key, "LOCATION");
        EXPECT_STREQ(keys[1].val, e[1]);
        EXPECT_EQ(keys[2].key, nullptr);
        // The receiver of a record owns it: both values are freed first, then the array that holds
        // them. The key strings are not freed.
        free(keys[0].val);
        free(keys[1].val);
        free(keys);
    }
    finLink(list);

    // The table starts with the load index names, so an index number is also its column position.
    // The fixed columns follow from allInfo.numIndx on, with HOSTNAME at 13, and a null key ends
    // it: 13 + HC_NCOLUMNS + 1 entries.
    std::vector<keyList> keys = dok::hostSectionKeys();
    char title[] = "HOSTNAME MODEL TYPE RESOURCES";
    EXPECT_EQ(checkKeywordLine4Host(nullptr, keys.data(), "f", 1), HOST_TITLE_NO_ARGUMENT);
    EXPECT_EQ(checkKeywordLine4Host(title, nullptr, "f", 1), HOST_TITLE_NO_ARGUMENT);
    EXPECT_EQ(checkKeywordLine4Host(title, keys.data(), "f", 1), HOST_TITLE_OK);
    // ASSERT rather than EXPECT, since the checks below index into the table.
    ASSERT_EQ(keys.size(), (size_t)allInfo.numIndx + HC_NCOLUMNS + 1);
    EXPECT_STREQ(keys[0].key, "r15s");
    EXPECT_STREQ(keys[12].key, "didx");
    EXPECT_STREQ(keys[13].key, "HOSTNAME");
    EXPECT_EQ(keys.back().key, nullptr);
}

}  // namespace
}  // namespace daemontest
