// A host outside the master list: its own resource list and the harvesting
// check, the minimal cluster, the model completed from the master's data, and
// the wait for the master's announcement (datagrams, join attempts and the
// automatic shutdown on a settable clock).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/client/call_dok.h"
#include "comm/client/master_list.h"
#include "comm/names/host_attrib.h"
#include "comm/names/name_service.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "conf/env_file.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/local_resources.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/core/periodic.h"
#include "daemon/core/slave_only.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/load_cycle.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/dok_run.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_dok.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"

namespace {

using daemontest::localHostName;
using dok::test::LogCapture;
using dok::test::ParamRows;
using dok::test::ScopedHook;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- The local resource list ---------------------------------------------------

class LocalResources : public testing::Test {
protected:
    // The list carries this host's name as HOSTNAME and cannot be made while the name is unknown.
    // The name service is emptied first, so that no answer kept from an earlier test stands in for
    // the resolver's.
    void SetUp() override {
        dok::ns_resetState();
        resolver_->add(localHostName(), {"198.18.0.9"});
    }
    void TearDown() override { dok::ns_resetState(); }

    // The pairs parsed, or nothing with false.
    static std::pair<bool, Pairs> parse() {
        int n = 0;
        char** names = nullptr;
        char** values = nullptr;
        // On failure the outputs are not touched, so nothing is read or freed from them.
        if (parseLocalResources(&n, &names, &values) < 0)
            return {false, {}};
        Pairs pairs;
        for (int i = 0; i < n; i++) {
            pairs.emplace_back(names[i], values[i]);
            // The caller owns each name and value as well as the two arrays that hold them.
            free(names[i]);
            free(values[i]);
        }
        free(names);
        free(values);
        return {true, pairs};
    }

    ParamRows rows_{dokParams};
    ScopedHook<int> scvg_{isScvgHost, 0};
    dok::test::ScopedResolver resolver_;
};

TEST_F(LocalResources, TheListParsedAndTheHarvestingCheck) {
    const std::string me = localHostName();
    // The first word in the brackets is the name and the rest, blanks included, the value. A group
    // without a value is skipped and the others kept, while a missing bracket fails the whole
    // list. The pairs are compared in order: HOSTNAME comes before server after a list, but server
    // comes first when the setting is unset or empty.
    struct Case {
        const char* setting;
        bool parsed;
        Pairs pairs;
        int harvestOk;
        int scvg;
        const char* logged;
    } cases[] = {
        {"[a b] [c]", true, {{"a", "b"}, {"HOSTNAME", me}, {"server", "1"}}, 1, 0,
         "parseLocalResources: Wrong resource format <[c]>, skip this one"},
        {"[a b", false, {}, 0, 0, "parseLocalResources: Error in Wrong NUV_LOCAL_RESOURCES format()."},
        {nullptr, true, {{"server", "1"}, {"HOSTNAME", me}}, 1, 0, nullptr},
        {"", true, {{"server", "1"}, {"HOSTNAME", me}}, 1, 0, nullptr},
        {"[name a value with blanks]", true, {{"name", "a value with blanks"}, {"HOSTNAME", me}, {"server", "1"}}, 1, 0,
         nullptr},
        {"[resource scvg] [resource vmscvg]", true,
         {{"resource", "scvg"}, {"resource", "vmscvg"}, {"HOSTNAME", me}, {"server", "1"}}, 0, 1, nullptr},
        {"[resource scvg]", true, {{"resource", "scvg"}, {"HOSTNAME", me}, {"server", "1"}}, 1, 1,
         "parseLocalResources: DOK is running in harvesting host"},
        {"[resource svrscvg] [resource scvg]", true,
         {{"resource", "svrscvg"}, {"resource", "scvg"}, {"HOSTNAME", me}, {"server", "1"}}, 0, 1, nullptr},
        {"[resource vmscvg]", true, {{"resource", "vmscvg"}, {"HOSTNAME", me}, {"server", "1"}}, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
        rows_.set(DP_NUV_LOCAL_RESOURCES, c.setting);
        // Parsing sets this flag when it meets the value scvg, so it is cleared for each case. It
        // is compared before checkHarvestConflict runs, which shows that the parse alone set it.
        isScvgHost = 0;
        LogCapture log;
        auto [parsed, pairs] = parse();
        EXPECT_EQ(parsed, c.parsed) << log.text();
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_EQ(isScvgHost, c.scvg);
        // A null entry leaves the log unchecked; it does not say that nothing was logged.
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
        // The check gives 0 for scvg together with vmscvg or svrscvg and also for a list that
        // cannot be parsed, as "[a b" shows; a single harvesting type gives 1.
        EXPECT_EQ(checkHarvestConflict(), c.harvestOk);
    }
}

// A host whose own name nobody knows gets no list, and the log says which
// name was looked for and where.
TEST_F(LocalResources, AnUnknownOwnNameIsNamedWithWhereItWasLookedFor) {
    // SetUp gave the name to the resolver. Both places have to lose it, or a kept answer could
    // still make the list succeed.
    dok::ns_resetState();
    resolver_->addrs.erase(localHostName());
    LogCapture log;
    EXPECT_FALSE(parse().first);
    EXPECT_TRUE(log.contains("parseLocalResources: the name of this host, " + localHostName() +
                             ", is unknown: neither QAL_CONFDIR/hosts nor the resolver knows it"))
        << log.text();
}

TEST_F(LocalResources, StartUpEndsOnTwoHarvestingTypes) {
    // Runs the daemon as a program where the cases above call the functions, and so shows that
    // start-up acts on a failed check: it ends with 255 and gives the reason on stderr.
    daemontest::DokSetup setup;
    setup.set("QAL_LOCAL_RESOURCES", "[resource scvg] [resource vmscvg]");
    auto r = setup.run({"-2"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("conflict configuration for harvesting, only one harvesting type can be configured for the "
                         "host, exit."),
              std::string::npos)
        << r.err;
}

// ---- The minimal cluster and the completed model --------------------------------

class SlaveOnly : public testing::Test {
protected:
    // The model, the administrators and the master list are global, so what an earlier test left
    // is cleared before the candidates are named. nosuch gets no resolver entry on purpose.
    void SetUp() override {
        dok::ns_resetState();
        dok::resetMasterList();
        dok::resetClusterAdmins();
        dok::freeClusters();
        resolver_->add(localHostName(), {"198.18.0.9"});
        resolver_->add("cand0", {"198.18.0.1"}, "cand0.example");
        resolver_->add("cand2", {"198.18.0.3"});
        setList("cand0 nosuch cand2");
    }
    void TearDown() override {
        setList(nullptr);
        dok::resetMasterList();
        dok::ns_resetState();
    }
    // Both rows get the same text, so the outcome does not depend on which of the two the
    // master-list read prefers.
    static void setList(const char* list) {
        dok::setText(&genParams_[GP_NUV_MASTER_LIST].value, list);
        dok::setText(&genParams_[GP_QAL_MASTER_LIST].value, list);
    }
    // The master list read, the minimal cluster made.
    void preConf() {
        // The list must be read before slaveOnlyPreConf, which makes the hosts from its
        // candidates. Of the three names nosuch drops out, hence 2. A failed ASSERT leaves only
        // this helper, not the test that called it.
        ASSERT_EQ(initMasterList_(), 0);
        ASSERT_EQ(getNumMasterCandidates_(), 2);
        ASSERT_EQ(getIsMasterCandidate_(), 0);
        ASSERT_EQ(slaveOnlyPreConf(), 0) << log_.text();
    }

    LogCapture log_;
    dok::test::ScopedResolver resolver_;
    ScopedHook<int> hostNodes_{numHostNodes, 0};
    ScopedHook<int (*)(void)> candidateHook_{dokIsMasterCandidateHook, nullptr};
    ScopedHook<int (*)(const char*)> kindHook_{dokLocalHostKindHook, nullptr};
};

TEST_F(SlaveOnly, TheMinimalClusterHoldsTheCandidatesByPositionAndThisHostUncounted) {
    // The unresolvable candidate is left out at the master-list read.
    preConf();
    clusterNode* c = myClusterPtr;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(targetClusterList, c);
    EXPECT_EQ(c->clusterNo, -1);
    EXPECT_EQ(c->name, nullptr);
    EXPECT_EQ(c->status, 0xc010002);
    EXPECT_EQ(c->numMasterAddrs, 0);
    EXPECT_EQ(c->cacheInterval, 60);
    EXPECT_EQ(c->serverTable.size, 5471);
    EXPECT_EQ(c->clientTable.size, 1361);
    EXPECT_EQ(c->addrTable.size, 5471);
    EXPECT_EQ(dok::clusterByName(""), nullptr);
    // Root is the one administrator, shared with the cluster.
    ASSERT_EQ(nClusAdmins, 1);
    EXPECT_EQ(clusAdminIds[0], 0);
    EXPECT_STREQ(clusAdminNames[0], "root");
    EXPECT_EQ(c->nAdmins, 1);
    // Addresses are compared here, not contents: the cluster points at the global arrays, so code
    // that replaces those must also update the cluster.
    EXPECT_EQ(c->adminIds, clusAdminIds);
    EXPECT_EQ(c->admins, clusAdminNames);
    EXPECT_EQ(c->managerId, 0);
    EXPECT_STREQ(c->managerName, "root");

    std::vector<std::pair<std::string, int>> list;
    for (hostNode* h = c->servers; h != nullptr; h = h->next)
        list.emplace_back(h->name, h->hostNo);
    std::vector<std::pair<std::string, int>> want = {{localHostName(), 0x7fff}};
    // Two candidates remain of the three names, so i runs 1, 0. The expected list starts with this
    // host under number 0x7fff and goes on from the highest position to the lowest; the order is
    // part of the comparison.
    for (int i = getNumMasterCandidates_() - 1; i >= 0; i--) {
        const char* name = getMasterCandidateNameByNo_(i);
        if (name != nullptr && std::string(name) != "nosuch")
            want.emplace_back(name, i);
    }
    EXPECT_EQ(list, want);
    EXPECT_EQ(myHostPtr, c->servers);
    EXPECT_EQ(myHostPtr->statInfo.nDisks, 0);
    EXPECT_EQ(myHostPtr->statInfo.portno, 0);
    // The list holds three nodes but the count is 2, because this host is left out of it. Code
    // that walks the hosts must follow next, not count up to numServers.
    EXPECT_EQ(c->numServers, 2);
    EXPECT_EQ(numHostNodes, 2);
    // The name service learns that every name may move.
    EXPECT_EQ(getHostAttribDok("cand2", 0), 2);
    EXPECT_EQ(getHostAttribDok("elsewhere", 0), 2);
    // The three keys, name, host number and address, must lead to the same node, for this host
    // with its number 0x7fff as well as for the candidates.
    for (hostNode* h = c->servers; h != nullptr; h = h->next) {
        SCOPED_TRACE(h->name);
        hEnt* byName = h_getEnt_(&c->serverTable, h->name);
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byName->hData, h);
        hEnt* byNo = h_getEnt_(&c->serverTable, getHostNoKey(h->hostNo));
        ASSERT_NE(byNo, nullptr);
        EXPECT_EQ(byNo->hData, h);
        ASSERT_EQ(h->numAddrs, 1);
        EXPECT_EQ(h_getEnt_(&c->addrTable, getHostAddrKey(&h->addrs[0]))->hData, h);
    }
}

// The model as the master's minimal configuration leaves it: the built-in
// rows, a user load index (decreasing), a built-in Boolean, a Numeric row, a
// Boolean and a String resource of the cluster; the administrators from the
// master.
TEST_F(SlaveOnly, TheModelIsCompletedFromTheMastersData) {
    preConf();
    // The steps below rewrite the resource and load index tables, the administrators and the
    // environment. In a forked child these changes end with it, while the cluster made by preConf
    // is there as a copy.
    dok::test::inForkedChild([&] {
        initLiStruct();
        initResTable();
        const int builtIn = allInfo.nRes;
        // Writes at row nRes and then raises it, without a check of its own. The caller picks the
        // row by setting nRes first.
        auto addRow = [](const char* name, int valueType, int orderType, int flags) {
            resItem& r = allInfo.resItems[allInfo.nRes++];
            memset(&r, 0, sizeof r);
            snprintf(r.name, sizeof r.name, "%s", name);
            r.valueType = valueType;
            r.orderType = orderType;
            r.flags = flags;
        };
        // Five rows are added below and addRow does not look at the table's size, so the room is
        // checked here.
        ASSERT_GT(sizeOfResTable, allInfo.nRes + 6);
        // The load indices come first: make room for the user index at row 11.
        memmove(&allInfo.resItems[12], &allInfo.resItems[11], (size_t)(builtIn - 11) * sizeof(resItem));
        // The built-in rows from 11 on have moved up by one. With nRes at 11, uix lands in the
        // gap; nRes then goes to builtIn + 1, the first row behind the moved ones, for the four
        // rows that follow.
        allInfo.nRes = 11;
        addRow("uix", 1, 1, 0x2 | 0x4);
        allInfo.nRes = builtIn + 1;
        addRow("num1", 1, 0, 0);
        addRow("bool1", 0, 0, 0);
        addRow("str1", 2, 0, 0);
        addRow("bibool", 0, 0, 0x1);
        // Eleven built-in indices and uix make 12. The type and model counts are set to values
        // other than 0, so that the zeros expected later show that the completion cleared them.
        allInfo.numIndx = 12;
        allInfo.numUsrIndx = 1;
        allInfo.nTypes = 3;
        allInfo.nModels = 4;
        // Takes the place of the sole root administrator from preConf. adm stands first and is the
        // one expected as the cluster's manager below.
        int ids[2] = {501, 0};
        int gids[2] = {-1, -1};
        char adm[] = "adm";
        char root[] = "root";
        char* names[2] = {adm, root};
        adminList admins{2, ids, gids, names};
        ASSERT_EQ(setAdmins(&admins, 3), 0);
        // The master's busy thresholds, one per index.
        dok::replaceHostArray(myHostPtr, &myHostPtr->busyThreshold, static_cast<float*>(calloc(12, sizeof(float))));
        // No lock is handed over on this first pass. The two flags start at the opposite of what
        // the completion has to leave, so the checks at the end cannot pass by chance.
        unsetenv("QAL_DOK_LOCK");
        dokConfReady = 0;
        hiddenLog = 1;
        int kp = 0;

        ASSERT_EQ(slaveOnlyPostConf(1, &kp), 0) << log_.text();

        // Must stop the test if it fails, since the next lines read li[11].
        ASSERT_GE(li_len, 12);
        EXPECT_STREQ(li[11].name, "uix");
        EXPECT_EQ(li[11].increasing, 0) << "order type 1 decreases";
        EXPECT_EQ(allInfo.nTypes, 0);
        EXPECT_EQ(allInfo.nModels, 0);
        // Only the cluster's own Boolean and String rows get in: num1 is Numeric and bibool has
        // the built-in flag 0x1. str1 is then the second name, bit 1, which gives the string
        // bitmap 0x2.
        ASSERT_EQ(shortInfo.nRes, 2);
        EXPECT_STREQ(shortInfo.resName[0], "bool1");
        EXPECT_STREQ(shortInfo.resName[1], "str1");
        EXPECT_EQ(shortInfo.stringResBitMaps[0], 0x2);
        EXPECT_EQ(shortInfo.numericResBitMaps[0], 0);
        EXPECT_EQ(shortInfo.nTypes, 0);
        EXPECT_EQ(shortInfo.nModels, 0);
        clusterNode* c = myClusterPtr;
        ASSERT_NE(c->loadIndexNames, nullptr);
        EXPECT_STREQ(c->loadIndexNames[0], li[0].name);
        EXPECT_STREQ(c->loadIndexNames[11], "uix");
        for (int day = 1; day <= 7; day++) {
            SCOPED_TRACE(day);
            // The days count from 1 here, and the pointer is checked before begin and end are read
            // through it.
            ASSERT_NE(myHostPtr->week[day], nullptr);
            EXPECT_EQ(myHostPtr->week[day]->begin, -1.0f);
            EXPECT_EQ(myHostPtr->week[day]->end, 25.0f);
        }
        EXPECT_EQ(c->status, 0xc090001);
        EXPECT_STREQ(c->managerName, "adm");
        EXPECT_EQ(c->managerId, 501);
        EXPECT_EQ(c->nAdmins, 2);
        // setAdmins changed the administrators after the cluster was made, so these check that the
        // cluster points at the arrays now in use.
        EXPECT_EQ(c->adminIds, clusAdminIds);
        EXPECT_EQ(c->admins, clusAdminNames);
        // Every load starts missing; the one reading at the end fills the
        // built-in indices, and no sampler reports the user index.
        EXPECT_EQ(myHostPtr->numLoads, 12);
        // The value for a missing load is 2 to the power 31, which a float holds exactly, so
        // comparing for equality is sound. A real reading lies below it, which is what the check
        // on index 0 uses.
        EXPECT_EQ(myHostPtr->load[11], 2147483648.0f);
        EXPECT_EQ(myHostPtr->rawLoad[11], 2147483648.0f);
        EXPECT_LT(myHostPtr->rawLoad[0], 2147483648.0f) << "the load was read once";
        // This bit of status[0] goes with the administrator's lock: clear here with QAL_DOK_LOCK
        // unset, set once the variable hands over a lock, and cleared again at the end.
        EXPECT_EQ(myHostPtr->status[0] & 0x20000, 0);
        EXPECT_EQ(myHostPtr->modelNo, -1);
        EXPECT_EQ(myHostPtr->typeNo, -1);
        EXPECT_NE(myHostPtr->callEdokBits, nullptr);
        EXPECT_EQ(dokConfReady, 1);
        EXPECT_EQ(hiddenLog, 0);

        // The lock state of a re-execution: an administrator's lock until a
        // time to come; "0 0" leaves the lock as it is.
        setenv("QAL_DOK_LOCK", "1 4000000000", 1);
        // The variable holds the operation and then the time. 4000000000 does not fit a signed
        // 32-bit integer, whose largest value is 2147483647, so the time must pass through a wider
        // type. The call also shows that a completed model can be completed again.
        ASSERT_EQ(slaveOnlyPostConf(1, &kp), 0);
        EXPECT_EQ(dokLock.op, 1);
        EXPECT_EQ(dokLock.time, (time_t)4000000000);
        EXPECT_NE(myHostPtr->status[0] & 0x20000, 0);
        setenv("QAL_DOK_LOCK", "0 0", 1);
        ASSERT_EQ(slaveOnlyPostConf(1, &kp), 0);
        EXPECT_EQ(dokLock.op, 1);
        EXPECT_EQ(dokLock.time, (time_t)4000000000);
        // Unset: the lock is cleared.
        unsetenv("QAL_DOK_LOCK");
        // Set by hand, so that its clearing is seen whatever the calls before left in it.
        myHostPtr->status[0] |= 0x20000;
        ASSERT_EQ(slaveOnlyPostConf(1, &kp), 0);
        EXPECT_EQ(dokLock.op, 0);
        EXPECT_EQ(myHostPtr->status[0] & 0x20000, 0);
        unsetenv("QAL_DOK_LOCK");
    });
}

// ---- The wait ---------------------------------------------------------------------------

// One encoded request header (and nothing else) with the code.
std::string header(int code) {
    // The buffer has room to spare, and only the bytes that xdr_getpos reports are returned. The
    // header can hold zero bytes, so callers must go by size() and memcpy, never by string
    // functions.
    char buf[64];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)code;
    hdr.refCode = 7;
    EXPECT_TRUE(xdr_NUVHeader(&xdrs, &hdr));
    std::string bytes(buf, xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return bytes;
}

// Takes the port in host order and swaps it here. The daemon's own dok_port is kept in network
// order, which is why the fixtures set it with htons.
struct sockaddr_storage sender(const char* address, int port) {
    struct sockaddr_storage from = {};
    auto* in = reinterpret_cast<struct sockaddr_in*>(&from);
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &in->sin_addr);
    return from;
}

// The master list names hostm, the daemon port is 36200, and nothing else
// of the cluster is known yet.
class WaitForMaster : public testing::Test {
protected:
    static constexpr int kPort = 36200;
    static constexpr const char* kCandidateAddr = "198.18.0.2";

    void SetUp() override {
        dok::ns_resetState();
        // hostm is the sole candidate. hostx is known by name but is no candidate, so a refusal of
        // it cannot come from an unknown address.
        resolver_->add("hostm", {kCandidateAddr});
        resolver_->add("hostx", {"198.18.0.9"});
        dok::resetMasterList();
        // The list is built by hand instead of being read from the settings. Two slots for one
        // name leave a null pointer after the last.
        masterCandNames = static_cast<char**>(calloc(2, sizeof(char*)));
        masterCandNames[0] = strdup("hostm");
        masterCandCount = numMasterCandidates = 1;
        dok_port = htons(kPort);
        // Refusals are logged once per sender, so the senders remembered from an earlier test have
        // to be forgotten, or the expected line might not come.
        dok::resetRefusalLines();
    }
    void TearDown() override {
        dok::resetMasterList();
        numMasterCandidates = -1;
        dok_port = 0;
        dok::ns_resetState();
    }

    dok::test::ScopedResolver resolver_;
};

// Only the bytes received are decoded: a short datagram after an
// announcement in the same buffer is not taken for another announcement.
TEST_F(WaitForMaster, OnlyTheBytesOfTheDatagramAreDecoded) {
    char buf[8192];
    memset(buf, 0, sizeof buf);
    struct sockaddr_storage from = sender(kCandidateAddr, kPort);
    std::string ann = header(DOK_MASTER_ANN);
    memcpy(buf, ann.data(), ann.size());
    EXPECT_EQ(dok::waitDatagram(buf, (int)ann.size(), &from), dok::WaitDatagram::Announcement);
    // The next datagram is 4 bytes long; the announcement's header is still
    // in the buffer behind them.
    EXPECT_EQ(dok::waitDatagram(buf, 4, &from), dok::WaitDatagram::Dropped);
    // An empty datagram must be dropped too, although a whole announcement header still stands at
    // the start of the buffer.
    EXPECT_EQ(dok::waitDatagram(buf, 0, &from), dok::WaitDatagram::Dropped);
    // Other requests are dropped without a reply.
    for (int code : {DOK_PING, DOK_GET_HOSTINFO, DOK_REBOOT, DOK_LOAD_REQ}) {
        SCOPED_TRACE(code);
        // These come from the candidate's daemon port, from which an announcement is accepted, so
        // the operation code alone decides that they are dropped.
        std::string other = header(code);
        memcpy(buf, other.data(), other.size());
        EXPECT_EQ(dok::waitDatagram(buf, (int)other.size(), &from), dok::WaitDatagram::Dropped);
    }
}

// An announcement sets off the fetch of this host's configuration: it counts
// only from the daemon port of a master candidate, the rule of every other
// time for the hosts this host knows while it waits. The refusals are
// logged once per sender.
TEST_F(WaitForMaster, AnAnnouncementCountsOnlyFromTheDaemonPortOfAMasterCandidate) {
    struct Case {
        const char* what;
        const char* address;
        int port;
        dok::WaitDatagram expected;
    } cases[] = {
        {"another host's daemon port", "198.18.0.9", kPort, dok::WaitDatagram::Dropped},
        {"a host nobody knows", "198.18.7.7", kPort, dok::WaitDatagram::Dropped},
        {"the candidate's ordinary port", kCandidateAddr, 40000, dok::WaitDatagram::Dropped},
        {"the candidate's privileged port", kCandidateAddr, 1000, dok::WaitDatagram::Dropped},
        {"the candidate's daemon port", kCandidateAddr, kPort, dok::WaitDatagram::Announcement},
    };
    LogCapture log;
    char buf[8192];
    const std::string ann = header(DOK_MASTER_ANN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each sender repeats its announcement, so that a refusal logged every time would show up
        // as several lines.
        for (int round = 0; round < 3; round++) {
            memcpy(buf, ann.data(), ann.size());
            struct sockaddr_storage from = sender(c.address, c.port);
            EXPECT_EQ(dok::waitDatagram(buf, (int)ann.size(), &from), c.expected);
        }
    }
    const std::string line = "waitmasterann: announcement from 198.18.0.9:36200 ignored";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    // The first and the last place found are the same only if the line stands in the log once,
    // although this sender was refused three times.
    EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << "once per sender";
}

// The join attempts go to a master in the test's namespace, the only
// candidate of the master list; it answers "unknown request" as a master
// without dynamic membership does, unless a test says otherwise.
class JoinWait : public testing::Test {
protected:
    static constexpr const char* kMasterAddr = "198.18.0.2";
    static constexpr int kPort = 36200;

    void SetUp() override {
        // Comes first, so that the addresses added next and the port of the fake master belong to
        // the test's own network and not to the machine's.
        ISOLATE_NETWORK();
        for (const char* a : {kMasterAddr, kLocalAddr})
            ASSERT_TRUE(dok::test::addLoopbackAddress(a)) << a << ": " << strerror(errno);
        ASSERT_EQ(chanInit_(), 0);
        dok::ns_resetState();
        resolver_->add(localHostName(), {kLocalAddr});
        resolver_->add("hostm", {kMasterAddr});
        dok::resetMasterList();
        masterCandNames = static_cast<char**>(calloc(2, sizeof(char*)));
        masterCandNames[0] = strdup("hostm");
        masterCandCount = numMasterCandidates = 1;
        // The port is set twice: in the parameters, and as dok_port, the daemon's own copy in
        // network order.
        gen_.set(GP_QAL_DOK_PORT, std::to_string(kPort).c_str());
        dok_port = htons(kPort);
        // Started after its address was added to the loopback interface, since it listens on that
        // address.
        master_ = std::make_unique<dok::test::FakeDok>(kMasterAddr, kPort);
        master_->always({dok::test::refuse(DOKE_BAD_REQCODE)});
        // A forked copy would lack the master's thread: an ending daemon is
        // watched in a freshly started copy of the test.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dok::resetPeriodic();
        dok::resetJoinState();
        dok::resetSlaveOnly();
        // With INT_MAX seconds to wait no attempt falls due, so a test that wants attempts must
        // call settings first.
        dynamicHostWaitTime[0] = dynamicHostWaitTime[1] = INT_MAX;
        enableAutoDaemonShutdown = 0;
        daemonShutdownDelay = 1800;
    }
    void TearDown() override {
        // The fake master has a thread of its own, so it goes before the channels and names are
        // taken down.
        master_.reset();
        dok::callDokResetState();
        chanCleanup_();
        dok::resetMasterList();
        numMasterCandidates = -1;
        dok_port = 0;
        dok::ns_resetState();
        dynamicHostWaitTime[0] = dynamicHostWaitTime[1] = INT_MAX;
        enableAutoDaemonShutdown = 0;
        daemonShutdownDelay = 1800;
    }
    // A null leaves the parameter unset. readWaitSettings then turns the rows into
    // dynamicHostWaitTime, enableAutoDaemonShutdown and daemonShutdownDelay, which the checks of
    // the wait go by.
    void settings(const char* wait, const char* autoShutdown = nullptr, const char* delay = nullptr) {
        rows_.set(DP_NUV_DYNAMIC_HOST_WAIT_TIME, wait);
        rows_.set(DP_NUV_ENABLE_AUTO_DAEMON_SHUTDOWN, autoShutdown);
        rows_.set(DP_DAEMON_SHUTDOWN_DELAY, delay);
        dok::readWaitSettings();
    }

    static constexpr const char* kLocalAddr = "198.18.0.9";

    ParamRows rows_{dokParams};
    ParamRows gen_;
    dok::test::ScopedResolver resolver_;
    dok::test::FakeClock clock_{1700000000};
    // The start time equals the fake clock's, so dokStartTime + n means n seconds after start-up,
    // and a time taken from the clock can be told from one passed as an argument.
    ScopedHook<time_t> start_{dokStartTime, 1700000000};
    std::unique_ptr<dok::test::FakeDok> master_;
};

TEST_F(JoinWait, ThirtySecondsFromStartUpBeforeEveryAttempt) {
    settings("30");
    EXPECT_EQ(dynamicHostWaitTime[0], 30);
    EXPECT_EQ(dynamicHostWaitTime[1], 30);
    // The limit itself counts: nothing is sent after 29 seconds, and the first attempt goes out at
    // exactly 30. A single number in the setting fills both wait times.
    dok::waitJoinCheck(dokStartTime + 29);
    EXPECT_EQ(dok::addDynamicHostCalls(), 0);
    dok::waitJoinCheck(dokStartTime + 30);
    EXPECT_EQ(dok::addDynamicHostCalls(), 1);
    // The counter gives the number of the next attempt: 1 before the first, 2 after one failure,
    // and 0 once no further attempt is wanted.
    EXPECT_EQ(need2AddHost, 2);
    EXPECT_EQ(currentWaitTime, 1);
    master_->always({dok::test::ok()});
    // One second after the failed attempt the next one goes out, because the 30 seconds count from
    // start-up and not from the last attempt.
    dok::waitJoinCheck(dokStartTime + 31);
    EXPECT_EQ(dok::addDynamicHostCalls(), 2);
    EXPECT_EQ(need2AddHost, 0);
    EXPECT_EQ(master_->count(DOK_ADD_HOST), 2);
    // The wait time has long passed, but need2AddHost is 0 after the master's consent, so nothing
    // more is sent.
    dok::waitJoinCheck(dokStartTime + 100);
    EXPECT_EQ(dok::addDynamicHostCalls(), 2);
}

TEST_F(JoinWait, AnInvalidSettingKeepsTheDefaultsWhichNeverAsk) {
    LogCapture log;
    // The second field is no number, and the 30 before it is given up along with it: both wait
    // times stay at INT_MAX.
    settings("30,x");
    EXPECT_TRUE(log.contains("waitmasterann(): Invalid QAL_DYNAMIC_HOST_WAIT_TIME value <x>, require an integer "
                             "that is greater than 0.") ||
                log.contains("waitmasterann(): Invalid NUV_DYNAMIC_HOST_WAIT_TIME value <x>, require an integer "
                             "that is greater than 0."))
        << log.text();
    EXPECT_EQ(dynamicHostWaitTime[0], INT_MAX);
    EXPECT_EQ(dynamicHostWaitTime[1], INT_MAX);
    dok::waitJoinCheck(dokStartTime + 1000000);
    EXPECT_EQ(dok::addDynamicHostCalls(), 0);
    // An announcement before the first attempt leaves the joining to the
    // periodic work.
    EXPECT_EQ(need2AddHost, 1);
}

TEST_F(JoinWait, TheTwentiethFailedAttemptEndsTheDaemon) {
    settings("30");
    // Makes attempts 1 to 18, at 30, 60 and so on up to 540 seconds after start-up, which leaves
    // the counter at 19.
    for (int i = 1; i < 19; i++)
        dok::waitJoinCheck(dokStartTime + 30 * i);
    EXPECT_EQ(dok::addDynamicHostCalls(), 18);
    EXPECT_EQ(master_->count(DOK_ADD_HOST), 18);
    EXPECT_EQ(need2AddHost, 19);
    // The threadsafe style starts this test anew in another process, which goes through the first
    // 18 attempts itself. Attempt 19 must leave the daemon running with the counter at 20, and
    // attempt 20 must end it with 255; reaching _exit(0) fails the test.
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            dok::waitJoinCheck(dokStartTime + 30 * 19);
            fprintf(stderr, "still running after %d\n", need2AddHost);
            dok::waitJoinCheck(dokStartTime + 30 * 20);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        "still running after 20\n[[:print:][:space:]]*waitmasterann\\(\\): cannot join to the cluster after retry 20 times\\. Start "
        "master and check local configuration before restart\\.");
}

TEST_F(JoinWait, ARefusalWithAutomaticShutdownEndsTheWaitAfterTheDelayAndAHundredSeconds) {
    // No wait time is given, yet with automatic shutdown on it becomes 180 seconds instead of
    // INT_MAX, so an attempt does fall due.
    settings(nullptr, "y", "60");
    EXPECT_EQ(dynamicHostWaitTime[0], 180);
    EXPECT_EQ(daemonShutdownDelay, 60);
    master_->always({dok::test::refuse(DOKE_ADDHOST_DENIED)});
    dok::waitJoinCheck(dokStartTime + 180);
    EXPECT_EQ(master_->count(DOK_ADD_HOST), 1);
    // The check was handed start-up plus 180, but the fake clock still stands at the start time,
    // and that is what gets stored.
    ASSERT_EQ(startShutdownDok, dokStartTime) << "the shutdown begins at the clock's time";
    // The limit is the delay of 60 plus 100 seconds: at 159 the daemon runs on, at 160 it ends
    // with 255. The refusal has set need2AddHost to 0, so no further attempt takes place
    // meanwhile.
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            dok::waitShutdownCheck(startShutdownDok + 159);
            fprintf(stderr, "still running, need2AddHost %d\n", need2AddHost);
            dok::waitShutdownCheck(startShutdownDok + 160);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        "still running, need2AddHost 0\n[[:print:][:space:]]*waitmasterann\\(\\): DOK has exited due to a fatal "
        "error\\.");
    // Without automatic shutdown a refusal ends nothing.
    enableAutoDaemonShutdown = 0;
    // Coming back from this call is the check itself, since a shutdown would end the test process.
    // The time is far past the limit, so only the cleared setting can hold the shutdown back.
    dok::waitShutdownCheck(startShutdownDok + 100000);
}

}  // namespace
