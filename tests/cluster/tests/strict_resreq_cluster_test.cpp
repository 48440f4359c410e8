// The strict requirement language in a running cluster: three daemons run
// first in the classic mode, then again over the same cluster with
// QAL_STRICT_RESREQ=y. A table of selections valid in both syntaxes selects
// the same hosts through the load, host and placement queries in both modes;
// texts only the strict syntax refuses are answered with the reply codes of
// the decision requests; the strict daemon says under LC_TRACE that it uses
// the new parser.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokqAnswer;

constexpr int kPort = 36950;

// Selections on static attributes, so that both runs see the same hosts
// whatever the machine's load does meanwhile.
const char* const kSelections[] = {
    "select[bigmem]",
    "select[!bigmem]",
    "select[bigmem && !fast]",
    "select[bigmem || fast]",
    "select[type==any]",
    "select[defined(fast)]",
    "select[maxmem>1 && ncpus>0 && !fast]",
    "select[mem>0 && (fast || !bigmem)]",
    "bigmem order[r15s]",
};

const char* const kOneHostSelections[] = {"select[!bigmem]", "select[bigmem && !fast]", "select[defined(fast)]"};

// The host names a dokq table lists, in order; "!<answer>" when dokq failed.
std::string hostsOf(const DokqAnswer& a) {
    if (a.status != 0)
        return "!" + a.err;
    std::set<std::string> names;
    for (const auto& [name, row] : dok::test::dokqTable(a.out))
        names.insert(name);
    std::string text;
    for (const std::string& n : names)
        text += n + " ";
    return text;
}

class StrictResreqCluster : public DokCluster {
protected:
    void startAll() {
        ASSERT_NO_FATAL_FAILURE(DokCluster::startAll(dok::test::kDokCandidates));
        // The placements must find their hosts however late they come.
        ASSERT_NO_FATAL_FAILURE(standInForRemoteExecution(dok::test::kDokCandidates));
        // Every host's static information has reached the master.
        Table hosts;
        Answer a;
        ASSERT_TRUE(waitForHostInfo("hostb", dok::test::kDokCandidates, &hosts, &a)) << a.out << a.err;
    }
    void stopAll() {
        for (const std::string& host : dok::test::kDokCandidates)
            stop(host);
    }
    // What the queries answer for every selection, by query and selection;
    // placements only for the selections of one host, where the load cannot
    // change the choice.
    std::map<std::string, std::string> answers() {
        std::map<std::string, std::string> all;
        for (const char* select : kSelections)
            for (const char* query : {"load", "hosts"})
                all[std::string(query) + " " + select] = hostsOf(ask("hostb", {query, select}));
        for (const char* select : kOneHostSelections)
            all[std::string("place ") + select] = hostsOf(ask("hostb", {"place", "1", select}));
        return all;
    }
};

TEST_F(StrictResreqCluster, BothSyntaxesSelectTheSameHostsAndOnlyTheStrictOneRefusesItsErrors) {
    dok::test::DokLayout l;
    l.hosts = dok::test::dokCandidates("198.18.12.");
    l.port = kPort;
    l.shared = dok::test::dokSharedFile(dok::test::kBigmemResource +
                                        "fast          Boolean  ()        ()          (fast processors)\n");
    l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", "bigmem"}, {"hostc", "bigmem fast"}});
    l.conf = {"QAL_DEBUG_DOK=LC_TRACE"};
    ASSERT_NO_FATAL_FAILURE(build(l));

    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::map<std::string, std::string> classic = answers();
    // A text the classic syntax takes: sections in any order.
    const Answer classicOrder = ask("hostb", {"load", "order[r15s] bigmem"});
    EXPECT_EQ(logOf("hosta").find("main: DOK will use QAL new parser"), std::string::npos);
    stopAll();

    for (const std::string& host : dok::test::kDokCandidates)
        setConf(host, {"QAL_STRICT_RESREQ=y"});
    ASSERT_NO_FATAL_FAILURE(startAll());
    EXPECT_NE(logOf("hosta").find("main: DOK will use QAL new parser"), std::string::npos) << logOf("hosta");
    const std::map<std::string, std::string> strict = answers();
    for (const auto& [question, hostsSeen] : classic) {
        SCOPED_TRACE(question);
        EXPECT_EQ(hostsSeen.rfind("!", 0), std::string::npos) << hostsSeen;
        EXPECT_EQ(strict.at(question), hostsSeen);
    }
    // The expected hosts of two rows, so that the comparison is not one of
    // two empty answers.
    EXPECT_EQ(strict.at("hosts select[bigmem && !fast]"), "hostb ");
    EXPECT_EQ(strict.at("load select[!bigmem]"), "hosta ");
    EXPECT_EQ(strict.at("place select[defined(fast)]"), "hostc ");

    // The strict refusals with the reply codes of the decision requests, as
    // dokq shows them (its library's numbers: 21 for a bad requirement, 58
    // for an unknown resource name): a section name missing before the
    // selection (the classic syntax takes it), a name beginning with a
    // digit, a resource nobody defined.
    EXPECT_EQ(classicOrder.status, 0) << classicOrder.err;
    struct Refusal {
        std::vector<std::string> words;
        const char* error;
    } refusals[] = {
        {{"load", "order[r15s] bigmem"}, "dokq: 21 "},
        {{"hosts", "order[r15s] bigmem"}, "dokq: 21 "},
        {{"place", "1", "order[r15s] bigmem"}, "dokq: 21 "},
        {{"load", "select[2mem>1]"}, "dokq: 21 "},
        {{"load", "select[foo>1]"}, "dokq: 58 "},
        {{"place", "1", "select[foo>1]"}, "dokq: 58 "},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.words[0] + " " + r.words.back());
        Answer a = ask("hostb", r.words);
        EXPECT_EQ(a.status, 1) << a.out;
        EXPECT_EQ(a.err.rfind(r.error, 0), 0u) << a.err;
    }
}

}  // namespace
