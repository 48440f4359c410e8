// The master candidate's configuration step: the lock state carried across a
// restart, the evaluator's record, the step run whole in a child process, the
// senders it makes known and what they queued before it, a daemon port
// another process holds ending the daemon, and the load-vector codec's view
// of the configuration installed at its end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/names/name_service.h"
#include "comm/wire/load_vector.h"
#include "conf/env_file.h"
#include "daemon/core/config_step.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/load/idle_time.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/dok_run.h"
#include "daemon/tests/queued_datagram.h"
#include "resreq/tcl_host_data.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LockState, CarriedAcrossARestart) {
    const int other = 0x10000;  // a status bit the lock leaves alone
    struct Case {
        const char* text;
        int status;
        int op;
        time_t until;
        int expected;
    } cases[] = {
        {"3 0", other, 3, 0, other | HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER},
        {"1 1700000000", 0, 1, 1700000000, HOST_STAT_LOCKED},
        {"2 0", 0, 2, 0, HOST_STAT_LOCKED_MASTER},
        // Unset or empty: the administrator's lock ends; the master's stays.
        {"", HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER | other, 0, 0, HOST_STAT_LOCKED_MASTER | other},
        {nullptr, HOST_STAT_LOCKED, 0, 0, 0},
        // A flag word of 0 or no number changes nothing.
        {"0 5", HOST_STAT_LOCKED, 7, 9, HOST_STAT_LOCKED},
        {"locked", 0, 7, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "null");
        struct dokLock lock = {};
        lock.op = 7;
        lock.time = 9;
        EXPECT_EQ(dok::restoreLockState(c.text, &lock, c.status), c.expected);
        EXPECT_EQ(lock.op, c.op);
        EXPECT_EQ(lock.time, c.until);
    }
}

TEST(TclKxInfo, HandsTheLoadIndicesAndResourcesToTheEvaluator) {
    dok::freeLoadIndexTable();
    dok::freeResTable();
    initLiStruct();
    initResTable();
    reCheckRes();
    tclKxInfo* info = getTclKxInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->numIndx, allInfo.numIndx);
    for (int i = 0; i < info->numIndx; i++)
        EXPECT_STREQ(info->indexNames[i], allInfo.resItems[i].name);
    EXPECT_STREQ(info->indexNames[0], "r15s");
    EXPECT_EQ(info->nRes, shortInfo.nRes);
    EXPECT_EQ(info->resName, shortInfo.resName);
    EXPECT_EQ(info->stringResBitMaps, shortInfo.stringResBitMaps);
    // Kept for the life of the process: a second call fills the same record.
    EXPECT_EQ(getTclKxInfo(), info);
    dok::freeLoadIndexTable();
    dok::freeResTable();
}


class ConfigStep : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dok::test::writeFile(dir_ / "nuv.shared", daemontest::kGoodShared);
        dok::test::writeFile(dir_ / "nuv.cluster.c1",
                             "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n"
                             "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\nhosta ! ! 1 ()\nEnd Host\n");
    }
    // The daemon's table as a master candidate's start-up leaves it, with
    // hosta the local host; the hosts file as given.
    void prepare(const std::string& hosts = "198.18.0.1 hosta\n") {
        setenv("VIRTUAL_HOSTNAME", "hosta", 1);
        dok::test::writeFile(dir_ / "hosts", hosts);
        nsInitParams names = {};
        names.hostsDir = dir_.path().c_str();
        ns_init_(&names);
        dok::setText(&dokParams[DP_NUV_CONFDIR].value, dir_.path().c_str());
        dok::setText(&dokParams[DP_QAL_CONFDIR].value, dir_.path().c_str());
        isMasterCandidate = 1;
        _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
        logclass = LC_TRACE;
    }
    dok::test::TempDir dir_;
};

TEST_F(ConfigStep, TheStepsRunInOrderAndTheConfigurationIsReady) {
    EXPECT_EXIT(
        {
            prepare();
            setenv("RECONFIG_CHECK", "YES", 1);
            setenv("QAL_DOK_LOCK", "3 0", 1);
            setenv("QAL_LAST_ACTIVE_TIME", "1700000000", 1);
            int place = -1;
            initAndConfig(1, &place);
            // The lock state lands in the local host's status word.
            const int locked = HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER;
            bool ok = dokConfReady == 1 && dokLock.op == 3 && rvmod_is_init() == 0 &&
                      clientMap[399] == nullptr && dokSock == -1 && myHostPtr != nullptr &&
                      strcmp(myHostPtr->name, "hosta") == 0 && (myHostPtr->status[0] & locked) == locked &&
                      lastActiveTime == 1700000000 && loadVectorReceiverHook == dok::describeLoadReceiver;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "step 2: initLiStruct[[:print:][:space:]]*step 3: readShared[[:print:][:space:]]*step 5[[:print:][:space:]]*"
        "step 7: readCluster[[:print:][:space:]]*step 11[[:print:][:space:]]*step 13[[:print:][:space:]]*step 16");
}

// Whether exactly the senders of the cluster read below are known: its
// hosts at every address the hosts file gives them, not an address noted
// before the step, nor another; each one that is not as expected is said.
bool onlyTheClustersHostsKnown() {
    const struct {
        const char* address;
        bool known;
    } cases[] = {{"198.18.0.1", true}, {"198.18.0.2", true},  {"198.18.0.3", true},
                 {"198.18.0.4", true}, {"198.18.1.9", false}, {"198.18.0.9", false}};
    bool ok = true;
    for (const auto& c : cases) {
        const struct sockaddr_storage sender = dok::test::addrOf(c.address, 40000);
        if (dok::knownSender(&sender) != c.known) {
            fprintf(stderr, "%s is %s\n", c.address, c.known ? "not known" : "known");
            ok = false;
        }
    }
    return ok;
}

// Once the cluster file is read, its hosts, servers and clients, at every
// address they have, are the senders the UDP queues serve first; a sender
// noted before the step is no longer one.
TEST_F(ConfigStep, TheClustersHostsAreTheKnownSendersFromTheStepOn) {
    dok::test::writeFile(dir_ / "nuv.cluster.c1",
                         "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n"
                         "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\nhosta ! ! 1 ()\nhostb ! ! 1 ()\n"
                         "hostc ! ! 0 ()\nEnd Host\n");
    EXPECT_EXIT(
        {
            prepare("198.18.0.1 hosta\n198.18.0.2 hostb\n198.18.0.3 hostc\n198.18.0.4 hostc\n");
            setenv("RECONFIG_CHECK", "YES", 1);
            const struct sockaddr_storage before = dok::test::addrOf("198.18.1.9", 40000);
            dok::noteKnownSender(&before);
            dok::readClusterModel(1);
            exit(onlyTheClustersHostsKnown() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Queues a four-byte datagram numbered n from the address, port 40000, as
// the listener would.
void queueNumbered(const char* address, uint32_t n) {
    daemontest::queueDatagram(dok::test::addrOf(address, 40000), &n, sizeof n);
}

// What the queues hold, by the numbers of the datagrams, in the order they
// are served.
std::vector<uint32_t> queuedNumbers() {
    std::vector<uint32_t> out;
    while (udpClientMsg* msg = udpDequeueClientMsg()) {
        uint32_t n = 0;
        memcpy(&n, msg->data, sizeof n);
        out.push_back(n);
        dok::freeUdpClientMsg(msg);
    }
    return out;
}

// What the cluster's hosts sent before the step, while every sender was a
// stranger (a restart's requests, read from the socket before the cluster
// file), is theirs after it: a flood forged from hostc's address, which fills
// the queue's bound of 30, pushes out its own datagrams, not hostb's one,
// which is served first; a stranger's, queued beside it, gives way.
TEST_F(ConfigStep, WhatTheHostsSentBeforeTheStepIsTheirsAfterIt) {
    dok::test::writeFile(dir_ / "nuv.cluster.c1",
                         "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n"
                         "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\nhosta ! ! 1 ()\nhostb ! ! 1 ()\n"
                         "hostc ! ! 1 ()\nEnd Host\n");
    EXPECT_EXIT(
        {
            prepare("198.18.0.1 hosta\n198.18.0.2 hostb\n198.18.0.3 hostc\n");
            setenv("RECONFIG_CHECK", "YES", 1);
            dok::setText(&dokParams[DP_QAL_DOK_UDP_QUEUE_LENGTH].value, "30");
            queueNumbered("198.18.0.2", 1);
            queueNumbered("198.18.1.9", 2);
            for (uint32_t n = 100; n < 120; n++)
                queueNumbered("198.18.0.3", n);
            dok::readClusterModel(1);
            for (uint32_t n = 200; n < 300; n++)
                queueNumbered("198.18.0.3", n);
            const std::vector<uint32_t> served = queuedNumbers();
            std::string text;
            for (uint32_t n : served)
                text += " " + std::to_string(n);
            fprintf(stderr, "served:%s\n", text.c_str());
            exit(maxUdpQueueLength == 30 && served.size() == 30 && served.front() == 1 && served[1] == 271 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "served: 1 271 272");
}

TEST_F(ConfigStep, ADaemonPortHeldElsewhereEndsTheDaemonAfterThreeTries) {
    ISOLATE_NETWORK();
    EXPECT_EXIT(
        {
            prepare();
            unsetenv("RECONFIG_CHECK");
            dokStartSleepHook = [](int) { return 0; };
            chanInit_();
            int other = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(7871);
            if (bind(other, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
                exit(2);
            dok::setText(&dokParams[DP_NUV_DOK_PORT].value, "7871");
            int place = -1;
            initAndConfig(0, &place);
            exit(0);
        },
        testing::ExitedWithCode(255),
        "A socket operation has failed on the configured UDP port <7871>[[:print:][:space:]]*"
        "initSock: DOK has exited due to a fatal error.");
}

}  // namespace

namespace {

// A load vector of count indices, as a sender encodes it.
std::vector<char> senderVector(int count) {
    std::vector<char> buf(4096);
    std::vector<int> status((size_t)(count / 32 + 2), 0);
    std::vector<float> values((size_t)count, 1.0f);
    loadVector lv = {};
    lv.status = status.data();
    lv.numIndx = count;
    lv.numUsrIndx = count - NBUILTINDEX;
    lv.li = values.data();
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    NUVHeader h = {};
    h.version = 26;
    EXPECT_TRUE(xdr_loadvector(&x, &lv, &h));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// Whether this daemon takes the vector.
bool taken(std::vector<char> buf) {
    std::vector<int> status(8, 0);
    std::vector<float> values(64, 0.0f);
    loadVector lv = {};
    lv.status = status.data();
    lv.li = values.data();
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_DECODE);
    NUVHeader h = {};
    h.version = 26;
    bool ok = xdr_loadvector(&x, &lv, &h, "sender");
    xdr_destroy(&x);
    return ok;
}

TEST(LoadReceiver, AVectorOfAnotherIndexCountIsRefusedUnlessChecksumsAreIgnored) {
    dok::test::ScopedHook<void (*)(loadVectorReceiver*)> hook(loadVectorReceiverHook, dok::describeLoadReceiver);
    dok::test::ScopedHook<int> indices(allInfo.numIndx, 12);
    dok::test::ScopedHook<int> userIndices(allInfo.numUsrIndx, 1);
    struct Case {
        const char* qalIgnore;
        const char* nuvIgnore;
        int senderIndices;
        bool taken;
    } cases[] = {
        {nullptr, nullptr, 12, true},
        {nullptr, nullptr, 11, false},
        // Only the platform's setting lets differing counts through.
        {"y", nullptr, 11, false},
        {nullptr, "y", 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.senderIndices) + (c.nuvIgnore != nullptr ? " ignored" : ""));
        dok::setText(&dokParams[DP_QAL_DOK_IGNORE_CHECKSUM].value, c.qalIgnore);
        dok::setText(&dokParams[DP_NUV_DOK_IGNORE_CHECKSUM].value, c.nuvIgnore);
        loadVectorReceiver r = {};
        dok::describeLoadReceiver(&r);
        EXPECT_EQ(r.numIndx, 12);
        EXPECT_EQ(r.quietChecksum, c.qalIgnore != nullptr);
        EXPECT_EQ(taken(senderVector(c.senderIndices)), c.taken);
    }
    dok::setText(&dokParams[DP_QAL_DOK_IGNORE_CHECKSUM].value, nullptr);
    dok::setText(&dokParams[DP_NUV_DOK_IGNORE_CHECKSUM].value, nullptr);
}

}  // namespace
