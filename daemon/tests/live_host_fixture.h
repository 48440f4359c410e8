// Shared by the tests of request 35 on a running master: the cluster file of
// the cluster model tests (hosta this host and the master, hostb, hostc)
// read with a live directory, so that the engine holds the file as read, and
// the request sent as dokadmin sends it (root's authentication block, from
// this host's address on a privileged port) with its reply decoded.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/model/host_lookup.h"
#include "daemon/tests/cluster_file_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/live_request.h"
#include "daemon/tests/pair_arrays.h"
#include "liveconf/engine_state.h"
#include "tests/support/fake_dok.h"

namespace daemontest {

// This host's address, as the cluster model tests' resolver knows it.
inline const char kLiveMasterAddr[] = "198.18.0.1";

class LiveHostModel : public ClusterFileModel {
protected:
    void SetUp() override {
        ClusterFileModel::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        live_ = dir_ / "live";
        ASSERT_EQ(mkdir(live_.c_str(), 0755), 0);
        nstest::dns().reverse[kLiveMasterAddr] = "hosta";
        for (int i = 0; i < 40; i++) {
            const std::string name = "hostg" + std::to_string(i);
            nstest::dns().add(name, {"198.18.2." + std::to_string(i + 1)});
        }
        nstest::dns().add("hostg", {"198.18.0.7"});
        setParam(DP_QAL_LIVE_CONFDIR, live_.c_str());
        ordinary_ = writeCluster(clusterText());
        // Older than anything the test writes, so that a copy keeping the
        // file's times is told from one that does not.
        struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimes(ordinary_.c_str(), old), 0);
        ASSERT_EQ(readAgain(), 0);
        ASSERT_NE(myHostPtr, nullptr);
        masterMe = 1;
        dok_debug = 0;
    }
    void TearDown() override {
        masterMe = 0;
        ClusterFileModel::TearDown();
    }

    // The cluster file read again as a new process reads it, hosta this host.
    int readAgain() {
        const int rc = reread();
        myHostPtr = myClusterPtr != nullptr ? findHostbyList(myClusterPtr->servers, "hosta") : nullptr;
        return rc;
    }

    // Comment lines ahead of the sections: a larger file takes longer to
    // write, so that a kill can land inside a write.
    virtual int fillerLines() const { return 0; }
    std::string clusterText() const {
        std::string filler;
        for (int i = 0; i < fillerLines(); i++)
            filler += "# filler " + std::to_string(i) + ": nothing here but text to write again and again\n";
        return filler + admins() +
               "\nBegin Host\nHOSTNAME  model  type  server  r1m  RESOURCES\n"
               "hosta  !  !  1  3.5  (bigmem)\n"
               "hostb  !  !  1  -    ()\n"
               "hostc  !  !  1  -    ()   # the last row\n"
               "End Host\n";
    }
    std::string livePath() const { return live_ + "/nuv.cluster.local"; }

    static std::string requestBody(int action, int objectType, const std::string& identity, const Pairs& pairs) {
        return liveRequestBody(action, objectType, identity, pairs);
    }
    // The request as sent from this host, root on a privileged port.
    static struct sockaddr_storage masterSender() { return ipv4Address(kLiveMasterAddr, 1000); }

    static std::optional<LiveAnswer> send(const std::string& body,
                                          const struct sockaddr_storage& from = masterSender()) {
        return sendLiveRequest(body, from);
    }
    static std::optional<LiveAnswer> create(const std::string& name, const Pairs& pairs = {}) {
        return send(requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, name, pairs));
    }

    static bool knows(const char* name) {
        return myClusterPtr != nullptr && findHostbyList(myClusterPtr->servers, name) != nullptr;
    }
    // The engine's result entries still listed.
    static int resultEntries() {
        std::lock_guard<std::recursive_mutex> lk(dok::lic::engineLock());
        list_t* l = dok::lic::g.resultList;
        return l != nullptr ? l->numEnts : -1;
    }

    std::string live_;
    std::string ordinary_;
};

}  // namespace daemontest
