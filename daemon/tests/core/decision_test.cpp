// The decision front on the host model: the validation of a request's names
// over a local and two remote clusters, the parse flags and reply codes of a
// failing requirement, the host record the evaluators read, the collection of
// candidates and the removal of hosts in a bad state.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "base/params.h"
#include "daemon/load/ncpus.h"
#include "daemon/model/resource_instance.h"
#include "daemon/tests/decision_fixture.h"
#include "resreq/parse_res_req.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::DecisionKind;
using dok::test::LogCapture;

// The cluster bits set by validHosts() and the candidate list filled by getEligibleSites() live
// outside this class, so the helpers here read results back from that shared state instead of from
// return values alone.
class Decision : public DecisionSetup<HostModel> {
protected:
    // The clusters by name whose status has all the bits.
    static std::set<std::string> clustersWith(int bits) {
        // A set leaves the order of targetClusterList out of the comparison. A cluster counts only
        // when it has the whole mask, so a mask of two bits asks for both at once.
        std::set<std::string> out;
        for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
            if ((c->status & bits) == bits)
                out.insert(c->name);
        return out;
    }

    // Collects the candidates of the request as a handler does: the names,
    // the requirement with the placement flags, then the collection from the
    // requester's node (none: looked up). The candidates' names, or the
    // failing step's code as the only entry.
    std::vector<std::string> collect(Request& r, int withClients = 0, hostNode* requester = nullptr) {
        decisionReq& req = r.get();
        char named = 0;
        // This step leaves the eligibility marks on the clusters that the collection below works
        // from, so it has to come first. Leaving here needs no freeResVal(), since the parsed
        // value does not exist yet.
        if (!validHosts(req.hostNames, req.numNames, &named, req.options))
            return {"validHosts"};
        resVal val;
        // Initialised before parsing, because freeResVal() at the end runs on the failed parse as
        // well as on the good one.
        initResVal(&val);
        std::vector<std::string> out;
        if (parseResReq(req.resReq, &val, &allInfo, dok::resReqParseFlags(DecisionKind::Placement, req.options)) < 0) {
            out = {"parse"};
        } else {
            // The requester is a global that outlives a call, so it is set each time. Otherwise a
            // second collect() in the same test would start from the requester of the first.
            fromHostPtr = requester;
            found_ = 0;
            // A negative count means the list could not be grown. Zero is an ordinary answer and
            // gives an empty vector, which no failure entry can be mistaken for.
            int n = getEligibleSites(&val, &req, withClients, &found_);
            out = n < 0 ? std::vector<std::string>{"no memory"} : candidateNames(n);
        }
        freeResVal(&val);
        return out;
    }

    // Set by the last collect(): 1 when the requester itself turned up among the candidates, else
    // 0. It is cleared before each collection, so an earlier answer cannot leak into the next.
    char found_ = 0;
};

// ---- validHosts ----------------------------------------------------------------------

TEST_F(Decision, ValidHostsMarksTheClustersTheNamesAskFor) {
    // These bits belong to the table alone and are not cluster status bits. The expect lambda
    // below turns them into names, so that a row can hold a set of clusters as one number.
    const int local = 0x1, c2 = 0x2, c3 = 0x4;
    // The first name of a row is the requester, and the names after it are what the request asks
    // for. With hosta alone the options decide which clusters are searched; with more names the
    // clusters are those that know them. A cluster that only holds a named host is eligible but
    // not whole, as in the row for hostb, while a cluster taken by default is both. In rows with
    // result 0 the last three columns are fillers that no check reads.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int options;
        int fendrel;
        int c3Clear;  // status bits c3 lacks for the case
        int result;
        int eligible;  // bits of the clusters marked eligible
        int whole;     // and whole
        int named;
    } cases[] = {
        {"the requester alone: local and equivalent", {"hosta"}, 0, 0, 0, 1, local | c2, local | c2, 0},
        {"every cluster", {"hosta"}, DEC_ALL_CLUSTERS, 0, 0, 1, local | c2 | c3, local | c2 | c3, 0},
        {"clusters that accept requests", {"hosta"}, DEC_RECV_CLUSTERS, 0, 0, 1, local | c2 | c3, local | c2 | c3, 0},
        {"c3 refuses requests", {"hosta"}, DEC_RECV_CLUSTERS, 0, CLUST_IMPORT_WORK, 1, local | c2, local | c2, 0},
        {"c3 unmarked", {"hosta"}, DEC_ALL_CLUSTERS | DEC_MARKED_CLUSTERS, 0, CLUST_EXPORT_WORK, 1, local | c2,
         local | c2, 0},
        {"c3 out of service", {"hosta"}, DEC_ALL_CLUSTERS, 0, CLUST_ACTIVE, 1, local | c2, local | c2, 0},
        {"local only, not even the equivalent", {"hosta"}, DEC_LOCAL_CLUSTER | DEC_ALL_CLUSTERS, 0, 0, 1, local,
         local, 0},
        {"a local host", {"hosta", "hostb"}, 0, 0, 0, 1, local, 0, 0},
        {"a qualified local name", {"hosta", "HOSTB.example.com"}, 0, 0, 0, 1, local, 0, 0},
        {"a local client", {"hosta", "clienta"}, 0, 0, 0, 1, local, 0, 0},
        {"a remote host", {"hosta", "hostd"}, 0, 0, 0, 1, c2, 0, 0},
        {"host@cluster", {"hosta", "hoste@c3"}, 0, 0, 0, 1, c3, 0, 0},
        {"host@cluster of another cluster", {"hosta", "hoste@c2"}, 0, 0, 0, 0, 0, 0, 0},
        {"a remote host outside the local-only search", {"hosta", "hostd"}, DEC_LOCAL_CLUSTER, 0, 0, 0, 0, 0, 0},
        {"a remote cluster's name", {"hosta", "c3"}, 0, 0, 0, 1, c3, 0, 0},
        {"a remote cluster's name in multi-cluster mode", {"hosta", "c3"}, 0, 1, 0, 1, c3, c3, 1},
        {"the local cluster's name", {"hosta", "local"}, 0, 0, 0, 1, local, local, 1},
        {"one unknown name fails them all", {"hosta", "hostb", "nosuch", "hostd"}, 0, 0, 0, 0, 0, 0, 0},
        {"an unknown requester", {"nosuch", "hostb"}, 0, 0, 0, 0, 0, 0, 0},
        {"no names", {}, 0, 0, 0, 0, 0, 0, 0},
    };
    // The loop rewrites this word for each row, so the starting value is kept to build each row
    // from and to put back at the end.
    const int c3Status = c3_->status;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Marks of an earlier request must not survive into this one.
        for (clusterNode* k = targetClusterList; k != nullptr; k = k->next)
            k->status |= CLUST_ELIGIBLE | CLUST_ALL_ELIGIBLE;
        // Built from the saved status and not from the current one, so a bit taken away for one
        // row, such as CLUST_ACTIVE, is back for the next.
        c3_->status = (c3Status | CLUST_ELIGIBLE | CLUST_ALL_ELIGIBLE) & ~c.c3Clear;
        fendrelMode = c.fendrel;
        Request r;
        r.names = c.names;
        r.options = c.options;
        decisionReq& req = r.get();
        // 7 is neither of the expected answers, so a flag that validHosts() left unwritten would
        // fail the comparison below.
        char named = 7;
        LogCapture log;
        ASSERT_EQ(validHosts(req.hostNames, req.numNames, &named, req.options), c.result);
        // After a failure neither the marks nor the flag are checked, so a caller should not count
        // on their values then.
        if (c.result == 0)
            continue;
        // For example, local | c2 is 0x3 and becomes the set of "local" and "c2".
        auto expect = [&](int bits) {
            std::set<std::string> s;
            if (bits & local)
                s.insert("local");
            if (bits & c2)
                s.insert("c2");
            if (bits & c3)
                s.insert("c3");
            return s;
        };
        // The two marks are compared separately, because eligible says that a cluster is searched
        // and whole says that its hosts need not be named. The row with c3 as a name shows the
        // difference: whole in multi-cluster mode, only eligible otherwise.
        EXPECT_EQ(clustersWith(CLUST_ELIGIBLE), expect(c.eligible));
        EXPECT_EQ(clustersWith(CLUST_ALL_ELIGIBLE), expect(c.whole));
        EXPECT_EQ(named, c.named);
    }
    c3_->status = c3Status;
}

// Both "nosuch" and "other" are unknown, but the request is given up at the first of them. The
// line on the local cluster still appears, so an eligible line in the log does not mean that the
// request was accepted.
TEST_F(Decision, ValidHostsLogsTheFirstNameNoClusterKnows) {
    Request r;
    r.names = {"hosta", "hostb", "nosuch", "other"};
    decisionReq& req = r.get();
    char named = 0;
    LogCapture log(LC_SCHED);
    EXPECT_EQ(validHosts(req.hostNames, req.numNames, &named, 0), 0);
    EXPECT_EQ(log.levelOf("validHosts: Cannot find cluster/host <nosuch>"), LOG_INFO) << log.text();
    EXPECT_FALSE(log.contains("<other>")) << "the first only";
    EXPECT_TRUE(log.contains("validHosts: cluster <local> eligible")) << log.text();
}

// The same expired host is tried in two places: as a named host, where it fails the request unless
// DEC_EXPIRED_OK is given, and as the requester in front of a good name, where it does no harm
// even with options 0.
TEST_F(Decision, AnExpiredDynamicHostFailsTheRequestUnlessAllowed) {
    hostb_->status[0] |= HOST_STAT_EXPIRED;
    Request r;
    r.names = {"hosta", "hostb"};
    decisionReq& req = r.get();
    char named = 0;
    EXPECT_EQ(validHosts(req.hostNames, req.numNames, &named, 0), 0);
    EXPECT_EQ(validHosts(req.hostNames, req.numNames, &named, DEC_EXPIRED_OK), 1);
    // An expired requester is no name of the list: it is only looked up.
    r.names = {"hostb", "hostc"};
    decisionReq& other = r.get();
    EXPECT_EQ(validHosts(other.hostNames, other.numNames, &named, 0), 1);
}

// ---- The requirement ---------------------------------------------------------------------

TEST_F(Decision, EachKindParsesWithItsFlagsAndMapsFailuresToItsCodes) {
    struct Flags {
        DecisionKind kind;
        int plain, requesterType;
    } flags[] = {
        {DecisionKind::Placement, 0x8047, 0x8057}, {DecisionKind::LoadQuery, 0xB, 0x1B},
        {DecisionKind::HostInfo, 0x1, 0x11},       {DecisionKind::LoadAdjust, 0x4, 0x4},
        {DecisionKind::ResReqCheck, 0x8047, 0x8047},
    };
    for (const Flags& f : flags) {
        SCOPED_TRACE((int)f.kind);
        usingNewParser = 0;
        EXPECT_EQ(dok::resReqParseFlags(f.kind, 0), f.plain);
        EXPECT_EQ(dok::resReqParseFlags(f.kind, DEC_REQUESTER_TYPE), f.requesterType);
        usingNewParser = 1;
        EXPECT_EQ(dok::resReqParseFlags(f.kind, 0), f.plain | 0x2000);
        EXPECT_EQ(dok::resReqParseFlags(f.kind, DEC_REQUESTER_TYPE), f.requesterType | 0x2000);
    }
    // The parser switch is global and the loop leaves it at 1, so it is put back before going on.
    usingNewParser = 0;

    // Parse results -2 and -3 map to the same code for each kind. -4 is told apart only by the
    // load query (22), and -6 only by placement, load adjustment and the check (38). The remaining
    // values, with 0 among them, fall to the general code 3, so the mapping is meant to be asked
    // after a failure and does not report success.
    struct Codes {
        int parse;
        int placement, load, hostInfo, adjust, check;
    } codes[] = {
        {-2, 17, 17, 17, 17, 17}, {-3, 18, 18, 18, 18, 18}, {-4, 3, 22, 3, 3, 3},
        {-6, 38, 3, 3, 38, 38},   {-1, 3, 3, 3, 3, 3},      {-5, 3, 3, 3, 3, 3},
        {-10, 3, 3, 3, 3, 3},     {0, 3, 3, 3, 3, 3},
    };
    for (const Codes& c : codes) {
        SCOPED_TRACE(c.parse);
        EXPECT_EQ(dok::resReqFailureCode(DecisionKind::Placement, c.parse), c.placement);
        EXPECT_EQ(dok::resReqFailureCode(DecisionKind::LoadQuery, c.parse), c.load);
        EXPECT_EQ(dok::resReqFailureCode(DecisionKind::HostInfo, c.parse), c.hostInfo);
        EXPECT_EQ(dok::resReqFailureCode(DecisionKind::LoadAdjust, c.parse), c.adjust);
        EXPECT_EQ(dok::resReqFailureCode(DecisionKind::ResReqCheck, c.parse), c.check);
    }
}

// Here 1 means that the requirement is acceptable and any other number is the reply code. The
// kinds differ because each parses different sections: load adjustment accepts an unknown name in
// select but not in rusage, load query and host info accept a bad rusage, and only the load query
// objects to the filter section. A broken bracket is a syntax error and fails even the kinds that
// would not look at that section.
TEST_F(Decision, ThePreCheckAnswersByWhatTheParserSaysNotByTheLocalVerdict) {
    // Consumability is checked with strict requirements configured.
    dok::test::ScopedHook<char*> strict{genParams_[GP_QAL_STRICT_RESREQ].value, const_cast<char*>("y")};
    // With a load of 5.0 on hosta, "select[r1m<1]" is false for the local host. The row still
    // expects 1, which separates a requirement that parses from one that holds here.
    hosta_->load[kR1m] = 5.0f;
    struct Case {
        const char* text;
        int placement, load, hostInfo, adjust, check;
    } cases[] = {
        {"select[mem>0]", 1, 1, 1, 1, 1},
        {"select[r1m<1]", 1, 1, 1, 1, 1},  // false here, and that is no failure
        {"select[mem>", 3, 3, 3, 3, 3},  // no closing "]": every kind
        {"select[nosuch>0]", 17, 17, 17, 1, 17},
        {"select[type==nosuch]", 18, 18, 18, 1, 18},
        {"filter[bigmem]", 1, 22, 1, 1, 1},
        {"rusage[maxmem=1]", 38, 1, 1, 38, 38},
        {"rusage[nosuch=1]", 17, 1, 1, 17, 17},
    };
    // The order matters: useStrictParser() is not undone inside the loop, so the pass without it
    // has to come first.
    for (bool strictParser : {false, true}) {
        if (strictParser)
            useStrictParser();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + (strictParser ? " (strict)" : ""));
            // The two arrays run in parallel, so a kind added to one needs its column at the same
            // place in the other.
            const int want[] = {c.placement, c.load, c.hostInfo, c.adjust, c.check};
            const DecisionKind kinds[] = {DecisionKind::Placement, DecisionKind::LoadQuery, DecisionKind::HostInfo,
                                          DecisionKind::LoadAdjust, DecisionKind::ResReqCheck};
            for (int k = 0; k < 5; k++) {
                // Each check gets a fresh value, freed whatever the answer, so nothing parsed for
                // one kind can help or hinder the next.
                resVal val;
                initResVal(&val);
                EXPECT_EQ(dok::preCheckResReq(c.text, &val, kinds[k], 0), want[k]) << "kind " << k;
                freeResVal(&val);
            }
        }
    }
}

// ---- The host record --------------------------------------------------------------------

TEST_F(Decision, TheHostRecordIsFilledFromTheNodeFieldByField) {
    nstest::dns().add("hostm", {"198.18.0.20"});
    Entry e;
    e.name = "hostm";
    e.type = "LINUX64";
    e.model = "m1";
    e.res = {"bigmem", "!b3"};
    e.nd = 3;
    e.rexPriority = 5;
    hostNode* m = add(e);
    ASSERT_NE(m, nullptr);
    available(m);
    // The numbers differ within each group (100, 200, 300 for the sizes and 8, 4, 2 for
    // processors, cores and threads), so two fields filled the wrong way round would show.
    m->statInfo.maxCpus = 8;
    m->statInfo.maxMem = 100;
    m->statInfo.maxSwap = 200;
    m->statInfo.maxTmp = 300;
    m->statInfo.nDisks = 3;
    m->statInfo.pct2 = 4;
    m->statInfo.pct3 = 2;
    m->inactivityCount = 2;
    // The resource has one instance shared by two hosts, so the record of hostm has to find it
    // through the node and report one pair, not two.
    hostNode* hosts[] = {m, hostb_};
    ASSERT_NE(addResource("bigmem", 2, hosts, "", -1, nullptr, 0), nullptr);
    ASSERT_EQ(m->numInstances, 1);

    // The global is tried at 1 and then 0, to show that the record copies the current setting and
    // does not assume one. It is put back to 1 after the loop.
    for (int ign : {1, 0}) {
        SCOPED_TRACE(ign);
        ignDedicatedResource = ign;
        tclHostData d;
        // The record is filled with a nonzero pattern first. Fields expected to be 0, such as
        // attrUsed and usedSlots, can then pass only if getTclHostData() really writes them.
        memset(&d, 0x5a, sizeof d);
        EXPECT_EQ(getTclHostData(&d, m, hosta_, 0), &d);
        // EXPECT_EQ on C strings and arrays compares addresses, not contents. The record therefore
        // borrows the name, status, load and resource bitmaps of the node, and is good only as
        // long as the node is.
        EXPECT_EQ(d.hostName, m->name);
        EXPECT_EQ(d.maxCpus, compute_ncpus(m));
        EXPECT_EQ(d.maxMem, 100);
        EXPECT_EQ(d.maxSwap, 200);
        EXPECT_EQ(d.maxTmp, 300);
        EXPECT_EQ(d.nDisks, 3);
        EXPECT_EQ(d.hostInactivityCount, 2);
        EXPECT_EQ(d.status, m->status);
        EXPECT_EQ(d.loadIndex, m->load);
        EXPECT_EQ(d.rexPriority, 5);
        EXPECT_STREQ(d.hostType, "LINUX64");
        EXPECT_STREQ(d.hostModel, "m1");
        EXPECT_STREQ(d.fromHostType, shortInfo.hostTypes[hosta_->typeNo]);
        EXPECT_STREQ(d.fromHostModel, shortInfo.hostModels[hosta_->modelNo]);
        EXPECT_FLOAT_EQ(d.cpuFactor, 10.0f);
        EXPECT_EQ(d.ignDedicatedResource, ign);
        EXPECT_EQ(d.resBitMaps, m->resBitMaps);
        EXPECT_EQ(d.DResBitMaps, m->dedResBitMaps);
        // These two are fatal checks because the lines after them read the first pair.
        ASSERT_EQ(d.numResPairs, 1);
        ASSERT_NE(d.resPairs, nullptr);
        EXPECT_EQ(d.resPairs[0].name, m->instances[0]->resName);
        EXPECT_EQ(d.resPairs[0].value, m->instances[0]->value);
        EXPECT_EQ(d.strictValues, 1) << "a candidate";
        EXPECT_EQ(d.attrUsed, 0);
        EXPECT_EQ(d.nProcs, 8);
        EXPECT_EQ(d.nCores, 4);
        EXPECT_EQ(d.nThreads, 2);
        EXPECT_EQ(d.slot, -1);
        EXPECT_EQ(d.maxSlots, INT_MAX) << "unlimited";
        EXPECT_EQ(d.usedSlots, 0);
    }
    ignDedicatedResource = 1;

    // The requester's own check lets missing values pass.
    tclHostData own;
    // The last argument works the other way round from the field: 0, as passed for the candidate
    // above, gives strictValues 1, and 1 gives 0.
    EXPECT_EQ(getTclHostData(&own, hosta_, hosta_, 1)->strictValues, 0);

    // Without a type or model in the tables: "unknown" and factor 1.0; a
    // client keeps its inactivity mark.
    clienta_->typeNo = -1;
    // The two numbers fall outside their tables on opposite sides, the type below the start and
    // the model past the end, so both bounds are covered.
    clienta_->modelNo = (short)(shortInfo.nModels + 3);
    tclHostData c;
    // The client is passed as host and as requester, so the fallback to "unknown" is seen in the
    // fields for both roles.
    getTclHostData(&c, clienta_, clienta_, 0);
    EXPECT_STREQ(c.hostType, "unknown");
    EXPECT_STREQ(c.hostModel, "unknown");
    EXPECT_STREQ(c.fromHostType, "unknown");
    EXPECT_FLOAT_EQ(c.cpuFactor, 1.0f);
    EXPECT_EQ(c.hostInactivityCount, -1);
    EXPECT_EQ(c.numResPairs, 0);
    EXPECT_EQ(c.resPairs, nullptr);
}

// ---- The collection ------------------------------------------------------------------

TEST_F(Decision, FiltersBeforeTheSelection) {
    // The two flags sit on different hosts, so each row shows which option removes which host:
    // DEC_NO_JOB_VMS takes away hostb and DEC_NO_VY_HOSTS takes away hostc.
    hostb_->flags |= HFLAG_VY_JOBVM;
    hostc_->flags |= HFLAG_VY_SERVER;
    struct Case {
        const char* what;
        int options;
        const char* resReq;
        std::vector<std::string> hosts;
    } cases[] = {
        {"every local and equivalent host", 0, " ", {"hostd", "hosta", "hostb", "hostc"}},
        {"no job virtual machines", DEC_NO_JOB_VMS, " ", {"hostd", "hosta", "hostc"}},
        {"no provisioning hosts", DEC_NO_VY_HOSTS, " ", {"hostd", "hosta", "hostb"}},
        {"a reservation within every maximum", 0, "rusage[mem=2000:swp=2000:tmp=2000]",
         {"hostd", "hosta", "hostb", "hostc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.options = c.options;
        r.resReq = c.resReq;
        // Clusters in list order (the newest first): c2, equivalent to the
        // local cluster, then the local one.
        EXPECT_EQ(collect(r), c.hosts);
    }
    // Cleared before the limits below, so that a missing host there can only be due to its
    // maximum.
    hostb_->flags &= ~HFLAG_VY_JOBVM;
    hostc_->flags &= ~HFLAG_VY_SERVER;

    // More than a host's maximum is more than it will ever have, however idle.
    struct Limit {
        const char* resReq;
        // A pointer to the member lets one loop raise a different maximum for each requirement.
        int statInfo::*maximum;
    } limits[] = {
        {"rusage[mem=3000]", &statInfo::maxMem},
        {"rusage[swp=3000]", &statInfo::maxSwap},
        {"rusage[tmp=3000]", &statInfo::maxTmp},
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.resReq);
        // The reservation is 3000. Raised to 4000, hostc is the only host with room for it, and
        // the others are dropped whatever their load is.
        hostc_->statInfo.*l.maximum = 4000;
        Request r;
        r.resReq = l.resReq;
        EXPECT_EQ(collect(r), std::vector<std::string>{"hostc"});
        // Put back at once. If the raised value stayed, the next round would no longer show that
        // each resource is held against its own maximum.
        hostc_->statInfo.*l.maximum = 2000;
    }
}

// Case and anything after the first dot are ignored, but the short name must agree in full, so
// "host" and "hostbb" both fail. A part after "@" has to be the name of the host's cluster, and an
// empty host part matches nothing.
TEST_F(Decision, HostMatchesNameByShortNameAndCluster) {
    hostb_->cluster = local_;
    struct Case {
        const char* name;
        int match;
    } cases[] = {
        {"hostb", 1},        {"HOSTB", 1},     {"hostb.example.com", 1}, {"hostb@local", 1},
        {"hostb.x@local", 1}, {"hostb@c2", 0}, {"hostbb", 0},            {"host", 0},
        {"hostc", 0},        {"@local", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostMatchesName(hostb_, c.name), c.match) << c.name;
    EXPECT_EQ(hostMatchesName(hostb_, nullptr), 0);
    EXPECT_EQ(hostMatchesName(nullptr, "hostb"), 0);
    // Without a cluster the "@" part cannot be confirmed, so the qualified name fails while the
    // plain name still matches.
    hostb_->cluster = nullptr;
    EXPECT_EQ(hostMatchesName(hostb_, "hostb@local"), 0) << "no recorded cluster";
    EXPECT_EQ(hostMatchesName(hostb_, "hostb"), 1);
}

// The first name stands for the requester and does not select it. Candidates come in the order of
// the host lists, not of the request: asking for hostc and then hostb gives hostb first. Naming
// the cluster brings in its hosts whole, the requester with them, and so sets the found flag.
TEST_F(Decision, NamedHostsRestrictTheCandidates) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> hosts;
        char requesterFound;
    } cases[] = {
        {"the requester is no candidate of its own", {"hosta", "hostc", "hostb"}, {"hostb", "hostc"}, 0},
        {"unless named again", {"hosta", "hostb", "hosta"}, {"hosta", "hostb"}, 1},
        {"a qualified name of a short host name", {"hosta", "hostc.example.com"}, {"hostc"}, 0},
        {"host@cluster", {"hosta", "hostd@c2"}, {"hostd"}, 0},
        {"a cluster's name marks it whole", {"hosta", "local"}, {"hosta", "hostb", "hostc"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.kind = 1;
        r.names = c.names;
        EXPECT_EQ(collect(r), c.hosts);
        EXPECT_EQ(found_, c.requesterFound);
    }
    // Without names restricting them, the requester is found among the rest.
    Request all;
    EXPECT_EQ(collect(all), (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc"}));
    EXPECT_EQ(found_, 1);
}

// The short name "hostx" fits three servers. The limit is the count of names with the requester
// included, so "hosta" and "hostx" make 2 and the scan ends after hostx.two. With c3 in the list
// the third one is reached too, while c3 adds no hosts of its own to the result.
TEST_F(Decision, TheScanStopsAtTheNumberOfNamesUnlessAClusterIsNamed) {
    int last = 30;
    for (const char* name : {"hostx.one", "hostx.two", "hostx.three"})
        ASSERT_NE(server(name, "198.18.0." + std::to_string(++last)), nullptr);
    // Run over the local servers again because the three new ones were added after the fixture set
    // up its hosts.
    for (hostNode* h = local_->servers; h != nullptr; h = h->next)
        available(h);
    Request r;
    r.kind = 1;
    r.names = {"hosta", "hostx"};
    EXPECT_EQ(collect(r), (std::vector<std::string>{"hostx.one", "hostx.two"}));
    r.names = {"hosta", "hostx", "c3"};
    EXPECT_EQ(collect(r), (std::vector<std::string>{"hostx.one", "hostx.two", "hostx.three"}));
}

// Each part starts from the default order hostd, hosta, hostb, hostc and changes one thing, so a
// missing or added name points straight at its cause.
TEST_F(Decision, ExpiredHostsAndClientsAndTheEvaluatorsVerdict) {
    hostb_->status[0] |= HOST_STAT_EXPIRED;
    Request r;
    EXPECT_EQ(collect(r), (std::vector<std::string>{"hostd", "hosta", "hostc"}));
    r.options = DEC_EXPIRED_OK;
    EXPECT_EQ(collect(r), (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc"}));
    // Cleared so that the parts below see hostb as an ordinary host again.
    hostb_->status[0] &= ~HOST_STAT_EXPIRED;

    // Clients only when asked for, after their cluster's servers.
    Request clients;
    EXPECT_EQ(collect(clients, 1), (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc", "clienta"}));

    // The selection decides; an unavailable host that fails it is logged.
    hostb_->status[0] |= HOST_STAT_UNAVAIL;
    // This value marks a load as missing, and a missing mem does not satisfy "mem>0". So hostb
    // fails the selection and is unavailable as well, while hostc fails on r1m alone and gets no
    // line about being unavailable.
    hostb_->load[kMem] = 2147483648.0f;
    hostc_->load[kR1m] = 3.0f;
    Request select;
    select.resReq = "select[mem>0 && r1m<1]";
    {
        LogCapture log(LC_TRACE);
        EXPECT_EQ(collect(select), (std::vector<std::string>{"hostd", "hosta"}));
        EXPECT_TRUE(log.contains("grabHosts: The host hostb is unavailable")) << log.text();
        EXPECT_FALSE(log.contains("The host hostc is unavailable")) << log.text();
    }
    // With no debug class on, the same collection must leave the message out, so the line depends
    // on the class and not just on the state of the host.
    LogCapture quiet(0);
    collect(select);
    EXPECT_FALSE(quiet.contains("is unavailable"));
}

TEST_F(Decision, TheRequestersTypeRestrictsTheDefaultSelectionUnlessItFloats) {
    // Only hostb gets another type, so its absence from the result is the sign that the
    // restriction on type was applied.
    hostb_->typeNo = (short)typeNameToNo("LINUX64");
    ASSERT_GT(hostb_->typeNo, 0);
    Request r;
    r.options = DEC_REQUESTER_TYPE;
    // The selection says nothing about the type, which is the case where the option brings in the
    // requester's own.
    r.resReq = "select[mem>0]";
    // hosta's type: hostb's differs.
    EXPECT_EQ(collect(r), (std::vector<std::string>{"hostd", "hosta", "hostc"}));
    // A floating client asks: no type of its own restricts.
    clienta_->floatClient = 1;
    r.names = {"clienta"};
    EXPECT_EQ(collect(r, 0, clienta_), (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc"}));
    // The same client without the floating mark restricts again and hostb drops out. This proves
    // that the mark made the difference, not the change of requester from hosta to a client.
    clienta_->floatClient = 0;
    EXPECT_EQ(collect(r, 0, clienta_), (std::vector<std::string>{"hostd", "hosta", "hostc"}));
}

// The selection and the load on hostc are those of the earlier test for the default evaluator.
// Here hostb is left healthy, so it stays and only hostc drops out.
TEST_F(Decision, StrictEvaluationCollectsTheSameHosts) {
    useStrictParser();
    hostc_->load[kR1m] = 3.0f;
    Request r;
    r.resReq = "select[mem>0 && r1m<1]";
    EXPECT_EQ(collect(r), (std::vector<std::string>{"hostd", "hosta", "hostb"}));
}

TEST_F(Decision, TheListStartsAt256AndDoubles) {
    ASSERT_EQ(initCandList(), 0);
    EXPECT_EQ(dok::candidateRoom(), 256);
    // 256 entries fill the first block exactly, and the room must not grow yet. Only the 257th, at
    // index 256, doubles it to 512.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(addCandList(hostb_, i), 0);
    EXPECT_EQ(dok::candidateRoom(), 256);
    ASSERT_EQ(addCandList(hostc_, 256), 0);
    EXPECT_EQ(dok::candidateRoom(), 512);
    EXPECT_EQ(candidates[255], hostb_);
    EXPECT_EQ(candidates[256], hostc_);
    // The slot after the last entry is null even right after growing, so the enlarged part does
    // not hold leftovers.
    EXPECT_EQ(candidates[257], nullptr);

    // A collection of 300 hosts in one cluster, and the next request starts
    // small again.
    for (int i = 0; i < 300; i++)
        available(remoteServer(c3_, ("big" + std::to_string(i)).c_str()));
    Request r;
    r.options = DEC_ALL_CLUSTERS;
    // Four hosts come from the local cluster and c2, one is the host c3 already had, and 300 are
    // new. That makes 305, which passes 256 once and so ends at a room of 512.
    EXPECT_EQ(collect(r).size(), 4u + 1u + 300u);
    EXPECT_EQ(dok::candidateRoom(), 512);
    Request small;
    EXPECT_EQ(collect(small).size(), 4u);
    EXPECT_EQ(dok::candidateRoom(), 256);
}

// ---- Many hosts at once ----------------------------------------------------------------

// The decision model with a text resource, for selections that read a
// host's resource values.
class DecisionOverMany : public Decision {
protected:
    // Declares "os" as a string resource in the configuration, without which addManyHosts() could
    // not give hosts a value for it.
    std::string moreSections() const override {
        return section("Resource", "RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                   "os String - - (operating system)\n");
    }

    // 600 more servers in c3, more than the strict evaluator takes in one
    // call: load, type, "os" value, unavailability and a dedicated resource
    // in patterns of different periods.
    void addManyHosts() {
        const int bigmem = validResource("bigmem");
        const short linux64 = (short)typeNameToNo("LINUX64");
        ASSERT_GE(bigmem, 0);
        ASSERT_GT(linux64, 0);
        std::vector<hostNode*> linuxHosts, otherHosts;
        // The moduli 4, 7, 11, 3, 13 and 17 share no factor, so the properties meet in many
        // combinations. For "mem>100 && r1m<1", many4 has 240 and 0.0 and passes, while many2 has
        // 120 and 1.0 and fails on the second half.
        for (int i = 0; i < 600; i++) {
            hostNode* h = remoteServer(c3_, ("many" + std::to_string(i)).c_str());
            ASSERT_NE(h, nullptr);
            available(h);
            // The load and the raw load are kept equal, so the result does not depend on which of
            // the two is read.
            h->load[kR1m] = h->rawLoad[kR1m] = 0.5f * (float)(i % 4);
            h->load[kMem] = h->rawLoad[kMem] = 60.0f * (float)(i % 7);
            if (i % 11 == 0)
                h->load[kUt] = h->rawLoad[kUt] = 2147483648.0f;  // missing
            if (i % 3 == 0)
                h->typeNo = linux64;
            if (i % 13 == 0)
                h->status[0] |= HOST_STAT_UNAVAIL;
            if (i % 17 == 0) {
                // The maps hold 32 resources to a word: index 37, for instance, would be bit 5 of
                // word 1. The bit goes into both maps, so that the host has the resource and the
                // resource is dedicated. This is what gives the ignDedicatedResource setting
                // something to change.
                h->resBitMaps[bigmem / 32] |= 1 << (bigmem % 32);
                h->dedResBitMaps[bigmem / 32] |= 1 << (bigmem % 32);
            }
            (i % 2 ? linuxHosts : otherHosts).push_back(h);
        }
        // Hosts with odd numbers get "linux" through the call that creates the resource. Those
        // with even numbers get "other" as a second instance of it, which is why this call has to
        // come first.
        hostResource* os = addResource("os", (int)linuxHosts.size(), linuxHosts.data(), "linux", 0, nullptr, 0);
        ASSERT_NE(os, nullptr);
        ASSERT_EQ(addHostInstance(os, (int)otherHosts.size(), otherHosts.data(), "other", 0, nullptr, 0), 0);
    }

    // The hosts collected for the request (its names valid, its requirement
    // parsed with the placement flags) and the lines the collection logged,
    // with the debug classes given on.
    std::pair<std::vector<std::string>, std::string> collectLogged(Request& r, int classes) {
        decisionReq& req = r.get();
        char named = 0;
        // A fatal ASSERT needs a function that returns void, so this helper uses EXPECT and
        // carries on.
        EXPECT_TRUE(validHosts(req.hostNames, req.numNames, &named, req.options));
        resVal val;
        initResVal(&val);
        EXPECT_GE(parseResReq(req.resReq, &val, &allInfo, dok::resReqParseFlags(DecisionKind::Placement, req.options)),
                  0);
        fromHostPtr = nullptr;
        found_ = 0;
        // Opened only after the names are checked and the requirement is parsed, so the text holds
        // the lines of the collection and nothing from those steps.
        LogCapture log(classes);
        const int n = getEligibleSites(&val, &req, 0, &found_);
        freeResVal(&val);
        return {n < 0 ? std::vector<std::string>{"no memory"} : candidateNames(n), log.text()};
    }

    // The lines of a log but those the collection writes of each host it
    // judges with LC_LOADINDX on, a run of equal lines as one: the log
    // passes on only some of a run of equal lines, and the left-out lines
    // broke the runs.
    static std::string evaluatorLines(const std::string& text) {
        std::string out, last;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // Each line keeps its newline, and a last line without one runs to the end of the
            // text, so the loop always moves forward.
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(start, end - start);
            if (line.find("fails when evaluating res_req") == std::string::npos &&
                line.find(" is unavailable") == std::string::npos && line != last) {
                // The last line is remembered only when it is kept. Two equal lines with a
                // left-out line between them therefore count as one run: A, "is unavailable", A
                // comes out as a single A.
                out += line;
                last = line;
            }
            start = end;
        }
        return out;
    }
};

// Without debug classes, the hosts are judged many at a time (the default
// selections once per host type); with LC_LOADINDX, one at a time as ever.
// Both must collect the same hosts in the same order and log the same
// evaluation failures.
TEST_F(DecisionOverMany, HostsJudgedTogetherAsOneByOne) {
    addManyHosts();
    const char* const selects[] = {
        " ",
        "select[type==local]",
        "select[type==any]",
        "select[mem>100 && r1m<1]",
        "select[os=='linux']",
        "select[os=='linux' || mem>300]",
        "select[ut<0.5]",
        "select[bigmem || r1m>1]",
        "select[model==local && !(mem<200)]",
    };
    // The strict parser stays on once chosen, so the default one has to be tried first. Nine
    // selections, two option sets and two settings for dedicated resources make 36 comparisons for
    // each parser.
    for (int strict : {0, 1}) {
        if (strict)
            useStrictParser();
        for (const char* select : selects) {
            // The cast gives both entries the type int, as a braced list in a range loop needs a
            // single type.
            for (int options : {(int)DEC_ALL_CLUSTERS, DEC_ALL_CLUSTERS | DEC_REQUESTER_TYPE}) {
                for (int ign : {1, 0}) {
                    SCOPED_TRACE(std::string(strict ? "strict " : "Tcl ") + select +
                                 (options & DEC_REQUESTER_TYPE ? ", requester's type" : "") +
                                 (ign ? "" : ", dedicated"));
                    ignDedicatedResource = ign;
                    Request r;
                    r.options = options;
                    r.resReq = select;
                    // The two calls differ only in the debug class, which is what picks the way of
                    // judging. Each call validates and parses anew, so the second does not start
                    // from what the first left behind.
                    auto [oneByOne, oneByOneLog] = collectLogged(r, LC_LOADINDX);
                    auto [together, togetherLog] = collectLogged(r, 0);
                    // Comparing the vectors covers the order as well as the members.
                    EXPECT_EQ(together, oneByOne);
                    EXPECT_EQ(evaluatorLines(togetherLog), evaluatorLines(oneByOneLog));
                }
            }
        }
        ignDedicatedResource = 1;
    }
}

// The resource values of hosts judged together are each host's own, not
// those of the last host whose record was filled.
TEST_F(DecisionOverMany, EachHostsOwnResourceValues) {
    addManyHosts();
    useStrictParser();
    Request r;
    r.options = DEC_ALL_CLUSTERS;
    r.resReq = "select[os=='linux']";
    std::vector<std::string> hosts = collect(r);
    // Half of the 600 added hosts have "linux", and hosts without the resource must not match. The
    // size is a fatal check because the loop below derives names from positions.
    ASSERT_EQ(hosts.size(), 300u);
    // Position k must hold the host numbered 2k + 1, from many1 at 0 to many599 at 299. If the
    // hosts shared one record, the value of a neighbour would let even numbers in or keep odd ones
    // out. many13 is expected as well although it is unavailable, since the selection alone
    // decides here.
    for (size_t k = 0; k < hosts.size(); k++)
        EXPECT_EQ(hosts[k], "many" + std::to_string(2 * k + 1));
}

// ---- Hosts in a bad state --------------------------------------------------------------

TEST_F(Decision, RemoveBadHostsDropsFromTheFrontDownToKeep) {
    hostNode* h[] = {hosta_, hostb_, hostc_, hostd_, hoste_};
    // In the first row the count goes from 5 to 2 by dropping hosta, hostb and hostc. It then
    // stops, so hostd stays although it is busy: keep is a floor on the count, not a promise that
    // the rest are good. In the row of masks the last host has four bits set and still stays, so
    // those bits do not make a host bad. With relaxed set, HOST_STAT_NO_HUX is forgiven only when
    // it stands alone, and hostb with the busy bit added is dropped.
    struct Case {
        const char* what;
        std::vector<int> status;  // status word 0 of the five
        int keep;
        int relaxed;
        std::vector<std::string> left;
    } cases[] = {
        {"first four busy, keep 2",
         {HOST_STAT_BUSY, HOST_STAT_BUSY, HOST_STAT_BUSY, HOST_STAT_BUSY, 0},
         2,
         0,
         {"hostd", "hoste"}},
        {"keep 0 drops every bad host",
         {HOST_STAT_BUSY, 0, HOST_STAT_UNAVAIL, HOST_STAT_LOCKED, 0},
         0,
         0,
         {"hostb", "hoste"}},
        {"keep at count keeps all", {HOST_STAT_BUSY, HOST_STAT_BUSY, 0, 0, 0}, 5, 0,
         {"hosta", "hostb", "hostc", "hostd", "hoste"}},
        {"the masks",
         {HOST_STAT_WIND, HOST_STAT_LOCKED_MASTER, HOST_STAT_NO_HUX, HOST_STAT_EXPIRED,
          HOST_STAT_NO_BATCH | HOST_STAT_NO_KIV | HOST_STAT_VY_USABLE | HOST_STAT_ZARL},
         0,
         0,
         {"hoste"}},
        {"relaxed: only the remote-execution daemon down stays",
         {HOST_STAT_NO_HUX, HOST_STAT_NO_HUX | HOST_STAT_BUSY, HOST_STAT_UNAVAIL, 0, HOST_STAT_NO_HUX},
         0,
         1,
         {"hosta", "hostd", "hoste"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts a new list, because the call under test shortens the list in place.
        ASSERT_EQ(initCandList(), 0);
        for (int i = 0; i < 5; i++) {
            // The whole word is assigned, not just bits added, so nothing of the previous row's
            // state remains.
            h[i]->status[0] = c.status[i];
            ASSERT_EQ(addCandList(h[i], i), 0);
        }
        // Set again for each row, because the removal may have cleared it in the one before.
        fromHostPtr = hosta_;
        int n = removeBadHosts(5, c.keep, c.relaxed);
        EXPECT_EQ(candidateNames(n), c.left);
        // hosta is added first and the order is kept, so if it survives it is at the front. Each
        // row leaves at least one host, which makes front() valid.
        const bool requesterLeft = c.left.front() == "hosta";
        // Dropping the requester from the list must also clear the global, or later steps would
        // treat a removed host as still present.
        EXPECT_EQ(fromHostPtr, requesterLeft ? hosta_ : nullptr);
    }
}

}  // namespace
}  // namespace daemontest
