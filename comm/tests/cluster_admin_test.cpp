// Tests of the administrator cache, the master's platform family and the
// process-wide clean-up, against fake daemons.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "comm/client/task_file.h"
#include "comm/channel/channel.h"
#include "comm/client/cleanup.h"
#include "comm/client/cluster_admin.h"
#include "comm/client/placement.h"
#include "comm/tests/dok_client_fixture.h"

using dok::test::Answer;
using dok::test::encodeBody;
using dok::test::ok;
using dok::test::refuse;

namespace {

// A host-information reply of one host of the given type.
std::string hostBody(const std::string& host, const std::string& type) {
    // The table only stores a pointer to the type name, so this buffer has to live until
    // encodeBody has run. A name longer than KX_NAMELEN is cut.
    char typeName[KX_NAMELEN + 1];
    snprintf(typeName, sizeof typeName, "%s", type.c_str());
    shortKxInfo table;
    memset(&table, 0, sizeof table);
    table.nTypes = 1;
    table.hostTypes[0] = typeName;
    shortHInfo h;
    memset(&h, 0, sizeof h);
    snprintf(h.hostName, sizeof h.hostName, "%s", host.c_str());
    // The memset left these pointers null, so both are given local values for the encoder to read.
    char windows[] = "-";
    float threshold = 1.0f;
    h.windows = windows;
    h.thresholds = &threshold;
    h.hostFlags = 0x1;
    hostInfoReply reply = {1, 1, &table, &h};
    return encodeBody((xdrproc_t)xdr_hostInfoReply, &reply);
}

// A cluster-information reply naming the administrators.
std::string clusterBody(std::vector<std::string> admins) {
    shortKxInfo table;
    memset(&table, 0, sizeof table);
    shortCInfo c;
    memset(&c, 0, sizeof c);
    strcpy(c.clusterName, "clusterX");
    strcpy(c.masterName, "hosta");
    c.status = 1;
    // All administrators share the id 500, so the replies differ only by name.
    std::vector<int> ids(admins.size(), 500);
    std::vector<char*> names;
    // The names are borrowed from the by-value parameter, whose strings are writable and stay in
    // place until the reply is encoded.
    for (std::string& a : admins)
        names.push_back(a.data());
    c.nAdmins = (int)admins.size();
    c.adminIds = ids.data();
    c.admins = names.data();
    // The type, model and resource counts remain 0; the resource and model bitmaps point at one
    // zero word instead of null.
    int none[1] = {0};
    c.resBitMap = none;
    c.modelBitMap = none;
    clusterInfoReply reply = {1, &table, &c};
    return encodeBody((xdrproc_t)xdr_clusterInfoReply, &reply);
}

// The local host "hosta" at 127.0.0.1 and the master "hostm" at 127.0.0.2,
// each a fake daemon answering from the same tables.
class ClusterAdmin : public DokClientTest {
protected:
    void SetUp() override {
        DokClientTest::SetUp();
        // The base fixture may skip the test. A skip does not end this function by itself, so it
        // returns before touching daemons that may not exist.
        if (IsSkipped())
            return;
        addHost("hostm", "127.0.0.2");
        // Both tables are filled before the handlers are installed, because the handlers answer
        // from them.
        types_ = {{"hosta", "LINUX"}, {"hostm", "LINUX"}};
        admins_ = {ok(clusterBody({"alice", "DOM\\bob"}))};
        for (const char* addr : {"127.0.0.1", "127.0.0.2"})
            daemon(addr).handle([this](const dok::test::Request& r) { return answer(r); });
        // The caches belong to the process and outlive a test, so an answer learnt by an earlier
        // test has to be dropped.
        dok::clusterAdminResetState();
    }
    void TearDown() override {
        // Caches and task tables are emptied before the base fixture ends, so nothing learnt from
        // these daemons reaches the next test.
        dok::clusterAdminResetState();
        cleanupTaskTabs();
        DokClientTest::TearDown();
    }

    // Both daemons answer through this function. The lock is held for the whole answer, so a
    // request sees the tables either before or after a change by the test, not in between.
    std::vector<Answer> answer(const dok::test::Request& r) {
        std::lock_guard<std::mutex> lock(mu_);
        switch (r.hdr.opCode) {
        case DOK_GET_CLUSNAME:
            return {ok(dok::test::nameBody("clusterX"))};
        case DOK_GET_CLUSNAMES:
            return {ok(dok::test::clusterListBody("clusterX"))};
        case DOK_GET_MASTINFO:
            // Whichever daemon is asked names hostm as the master, so the master's type is the one
            // listed for hostm.
            return {dok::test::masterIs("hostm", kDokPort)};
        case DOK_GET_CLUSINFO:
            return admins_;
        case DOK_GET_HOSTINFO: {
            // The host asked about is the last name of the request.
            decisionReq req;
            // The request starts from zero so that it can be released below even when decoding
            // fails.
            memset(&req, 0, sizeof req);
            std::string host;
            if (dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, r) && req.numNames > 0)
                host = req.hostNames[req.numNames - 1];
            // The host name has already been copied into a string, so the decoded names can go
            // before the lookup.
            xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
            auto it = types_.find(host);
            // A host missing from the table is refused. Tests use this to make a host's type
            // unavailable.
            if (it == types_.end())
                return {refuse(DOKE_UNKNOWN_HOST)};
            return {ok(hostBody(host, it->second))};
        }
        default:
            return {refuse(DOKE_BAD_REQCODE)};
        }
    }
    void setTypes(std::map<std::string, std::string> types) {
        std::lock_guard<std::mutex> lock(mu_);
        types_ = std::move(types);
    }
    void setAdmins(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(mu_);
        admins_ = std::move(answers);
    }
    // The question may reach either daemon, so the requests of both are added up.
    int hostInfoRequests() const {
        int n = 0;
        for (const auto& d : daemons_)
            n += d->count(DOK_GET_HOSTINFO);
        return n;
    }

    // Guards types_ and admins_, which the test changes while the daemons may be reading them.
    std::mutex mu_;
    std::map<std::string, std::string> types_;
    std::vector<Answer> admins_;
};

}  // namespace

TEST_F(ClusterAdmin, MasterCrossPlatformWhenExactlyOneTypeIsNt) {
    struct Case {
        const char* master;
        const char* local;
        int cross;
    };
    // The prefix NT is matched in either letter case, as "ntx64" shows, and the rest of the type
    // does not matter: NTX86 and NTIA64 are the same family. The single letter "N" does not count
    // as NT.
    const Case cases[] = {
        {"NTX86", "LINUX", 1},
        {"LINUX", "ntx64", 1},
        {"NTX86", "NTIA64", 0},
        {"LINUX", "SOL", 0},
        {"N", "LINUX", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.master) + " " + c.local);
        // A known answer is kept, so without this reset every case would get the result of the
        // first.
        dok::clusterAdminResetState();
        setTypes({{"hostm", c.master}, {"hosta", c.local}});
        EXPECT_EQ(isMasterCrossPlatform(), c.cross);
    }
}

TEST_F(ClusterAdmin, MasterCrossPlatformIsKeptOnlyOnceKnown) {
    // The master's type cannot be had: no answer is kept.
    setTypes({{"hosta", "LINUX"}});
    // 0 is returned here for "not known" as well as for "same family". The next call must
    // therefore ask again, and it then finds 1.
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    setTypes({{"hostm", "NTX64"}, {"hosta", "LINUX"}});
    EXPECT_EQ(isMasterCrossPlatform(), 1);
    int asked = hostInfoRequests();
    // Once known, the daemon is not asked again, whatever changed since.
    setTypes({{"hostm", "LINUX"}, {"hosta", "LINUX"}});
    // Asking again would give 0, since both types are now LINUX; the kept 1 and the unchanged
    // request count show that no question was sent.
    EXPECT_EQ(isMasterCrossPlatform(), 1);
    EXPECT_EQ(hostInfoRequests(), asked);
}

TEST_F(ClusterAdmin, AdministratorsByNameWithAndWithoutUserDomains) {
    // isQALAdmin_ only looks at the list already loaded, here alice and DOM\bob, so one load
    // serves all cases.
    ASSERT_EQ(getQALAdmins_(), 0);
    struct Case {
        const char* domains;  // QAL_USER_DOMAIN, null when unset
        const char* name;
        int admin;
    };
    const Case cases[] = {
        {nullptr, "alice", 1},   {nullptr, "DOM\\bob", 1},     {nullptr, "bob", 0},
        {nullptr, "Alice", 0},   {nullptr, "DOM\\alice", 0},   {nullptr, nullptr, 0},
        {"DOM", "bob", 1},       {"DOM", "DOM\\alice", 1},     {"DOM", "OTHER\\alice", 0},
        {"DOM", "carol", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.domains ? c.domains : "-") + " " + (c.name ? c.name : "(null)"));
        // The setting is changed between cases without reloading the list, so it has to take
        // effect at the comparison.
        setRow(GP_QAL_USER_DOMAIN, c.domains);
        EXPECT_EQ(isQALAdmin_(c.name), c.admin);
    }
}

TEST_F(ClusterAdmin, TheCacheFollowsTheDaemonAndRootIsAlwaysAdministrator) {
    qalUserRec alice = {500, "alice"};
    // The name is on no list, so only the user id 0 can make this user an administrator.
    qalUserRec root = {0, "nobody"};
    EXPECT_EQ(isQALAdmin(&alice), 1);
    EXPECT_EQ(isQALAdmin(&root), 1);

    // Each question about a user other than root refreshes the list.
    setAdmins({ok(clusterBody({"dave"}))});
    // The answer for alice turns to 0 without any reset, because isQALAdmin fetches the new list
    // first.
    EXPECT_EQ(isQALAdmin(&alice), 0);
    qalUserRec dave = {501, "dave"};
    EXPECT_EQ(isQALAdmin(&dave), 1);

    // A daemon that cannot answer leaves the last list in place.
    setAdmins({refuse(DOKE_DENIED)});
    kxerrno = 0;
    EXPECT_EQ(getQALAdmins_(), -1);
    EXPECT_NE(kxerrno, 0);
    // This looks at the kept list without a refresh. Dropping the list on a failed fetch would
    // lock out every administrator but root while the daemon has trouble.
    EXPECT_EQ(isQALAdmin_("dave"), 1);
    // Root needs no daemon at all.
    EXPECT_EQ(isQALAdmin(&root), 1);
}

TEST_F(ClusterAdmin, CleanupReleasesEveryLayerAndTheLibrariesStartOver) {
    dok::test::TempDir conf(0755);
    dok::test::EnvGuard env;
    // The task list should come from this directory alone, so the settings of whoever runs the
    // test are kept out; the guard puts them back.
    env.unset("QAL_TRS");
    env.set("HOME", conf.path());
    setRow(GP_QAL_CONFDIR, conf.path().c_str());
    dok::test::writeFile(conf / "qal.task", "Begin RemoteTasks\ncc\nEnd RemoteTasks\n");
    char** list = nullptr;
    // This call and the two below fill the task tables, the host type and the master name, so the
    // clean-up has something to release in each.
    ASSERT_EQ(kx_listrtask(&list, 1), 1);
    ASSERT_NE(kx_gethosttype(nullptr), nullptr);
    ASSERT_NE(kx_getmastername(), nullptr);

    EXPECT_EQ(cleanup4Base(), 0);
    // A second clean-up finds nothing left to free.
    EXPECT_EQ(cleanup4Base(), 0);

    // Without its channel table the client fails cleanly; once the table is
    // made again the caches and the task tables fill anew.
    kxerrno = 0;
    // The clean-up took the channel table too, so the name has to be fetched again but no channel
    // can be opened. The null result also shows that the old name was not kept.
    EXPECT_EQ(kx_getmastername(), nullptr);
    EXPECT_EQ(kxerrno, KXE_NO_CHANNELS);
    ASSERT_EQ(chanInit_(), 0);
    // A second task is added before the list is read again: a count of 2 shows a new reading of
    // the file, where a leftover table would give 1.
    dok::test::writeFile(conf / "qal.task", "Begin RemoteTasks\ncc\nld\nEnd RemoteTasks\n");
    EXPECT_EQ(kx_listrtask(&list, 1), 2);
    ASSERT_NE(kx_getmastername(), nullptr);
    EXPECT_STREQ(kx_getmastername(), "hostm");
    ASSERT_NE(kx_gethosttype(nullptr), nullptr);
    EXPECT_STREQ(kx_gethosttype(nullptr), "LINUX");
}
