// Shared by the tests of the decision queries: over a host model (or a
// dispatcher on a real socket), a local cluster of three servers and a
// client, two remote clusters (c2 equivalent to the local one with hostd, c3
// not with hoste), every host available with known load and maxima, and the
// requirement evaluators built from the model's names.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/config_step.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/host_data.h"
#include "daemon/tests/decision_request.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/host_fixture.h"
#include "resreq/name_tables.h"
#include "resreq/strict/evaluator.h"
#include "resreq/tcl_eval.h"

namespace daemontest {

// Index rows of the built-in load indices the tests set.
constexpr int kR15s = 0, kR1m = 1, kUt = 3, kPg = 4, kTmp = 8, kSwp = 9, kMem = 10;

// Builds the decision model over Base (HostModel or DispatchFixture).
template <class Base>
class DecisionSetup : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure() || this->IsSkipped())
            return;
        dok::resetCandidates();
        ignDedicatedResource = 1;
        usingNewParser = 0;
        hosta_ = ensureServer("hosta", "198.18.0.1");
        hostb_ = ensureServer("hostb", "198.18.0.2");
        hostc_ = ensureServer("hostc", "198.18.0.3");
        ASSERT_TRUE(hosta_ != nullptr && hostb_ != nullptr && hostc_ != nullptr);
        myHostPtr = hosta_;
        nstest::dns().add("clienta", {"198.18.0.9"});
        Entry client;
        client.name = "clienta";
        client.server = HENTRY_CLIENT;
        clienta_ = this->add(client);
        ASSERT_NE(clienta_, nullptr);
        // The shared file's own cluster plays no part here.
        for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
            if (c != this->local_)
                c->status &= ~CLUST_ACTIVE;
        c2_ = remoteCluster("c2", CLUST_EQUIV);
        c3_ = remoteCluster("c3", 0);
        hostd_ = remoteServer(c2_, "hostd");
        hoste_ = remoteServer(c3_, "hoste");
        for (hostNode* h : allHosts())
            available(h);
        ASSERT_EQ(initParse(&allInfo), 0);
        ASSERT_EQ(initTcl(getTclKxInfo()), 0);
    }
    void TearDown() override {
        if (usingNewParser)
            finiNewParser();
        usingNewParser = 0;
        dok::finiTcl();
        ignDedicatedResource = 1;
        myHostPtr = nullptr;
        fendrelMode = 0;
        Base::TearDown();
    }

    // Strict syntax from here on.
    void useStrictParser() {
        ASSERT_EQ(initNewParser(getTclKxInfo()), 0);
        usingNewParser = 1;
    }

    hostNode* ensureServer(const std::string& name, const std::string& address) {
        hostNode* h = findHostbyHash(this->local_, name.c_str());
        return h != nullptr ? h : this->server(name, address);
    }

    // A remote cluster in service that accepts requests, with the extra marks.
    clusterNode* remoteCluster(const char* name, int marks) {
        clusterNode* c = addCluster(name, nullptr, "f", 1);
        EXPECT_NE(c, nullptr) << name;
        if (c != nullptr)
            c->status |= marks;
        return c;
    }
    // A server of a remote cluster, known by its name only.
    static hostNode* remoteServer(clusterNode* c, const char* name) {
        hostNode* h = initHostNode();
        if (h == nullptr)
            return nullptr;
        h->name = strdup(name);
        h->flags = HFLAG_STATIC_SERVER;
        if (insertHostAtTail(c, h) != 0) {
            freeHostNodes(h, 0);
            return nullptr;
        }
        return h;
    }

    // Available with every load 0 but 500 MB of free memory, 1000 MB of
    // swap and tmp, within maxima of 2000 MB each, 4 processors.
    static void available(hostNode* h) {
        h->status[0] = 0;
        for (int i = 0; i < allInfo.numIndx; i++)
            h->load[i] = h->rawLoad[i] = 0.0f;
        h->load[kMem] = h->rawLoad[kMem] = 500.0f;
        h->load[kSwp] = h->rawLoad[kSwp] = 1000.0f;
        h->load[kTmp] = h->rawLoad[kTmp] = 1000.0f;
        h->statInfo.maxMem = h->statInfo.maxSwap = h->statInfo.maxTmp = 2000;
        h->statInfo.maxCpus = 4;
        h->infoValid = 1;
    }

    std::vector<hostNode*> allHosts() const { return {hosta_, hostb_, hostc_, clienta_, hostd_, hoste_}; }

    // n more available servers of c2, each with a name of 40 characters:
    // enough of them make an answer that no datagram holds.
    std::vector<hostNode*> manyServersOfC2(int n) {
        std::vector<hostNode*> out;
        for (int i = 0; i < n; i++) {
            char name[48];
            snprintf(name, sizeof name, "c2-server-with-a-forty-character-nam%04d", i);
            hostNode* h = remoteServer(c2_, name);
            EXPECT_NE(h, nullptr) << name;
            if (h == nullptr)
                break;
            available(h);
            out.push_back(h);
        }
        return out;
    }

    // The names of the first count candidates.
    static std::vector<std::string> candidateNames(int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; i++)
            out.emplace_back(candidates[i] != nullptr ? candidates[i]->name : "(null)");
        return out;
    }

    hostNode* hosta_ = nullptr;
    hostNode* hostb_ = nullptr;
    hostNode* hostc_ = nullptr;
    hostNode* clienta_ = nullptr;
    hostNode* hostd_ = nullptr;
    hostNode* hoste_ = nullptr;
    clusterNode* c2_ = nullptr;
    clusterNode* c3_ = nullptr;
};

// The decision model served by a running dispatcher, with a sender on the
// peer host's address: the set-up of the tests that ask the daemon.
class DecisionDaemon : public DecisionSetup<DispatchFixture> {
protected:
    void SetUp() override {
        DecisionSetup::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startDaemon();
        peer_ = std::make_unique<RawSender>(kPeerAddr);
        ASSERT_TRUE(peer_->ok());
    }
    void TearDown() override {
        peer_.reset();
        DecisionSetup::TearDown();
    }

    std::unique_ptr<RawSender> peer_;
};

}  // namespace daemontest
