// Shared by the host-table tests: a model with types, models, resources and
// two user load indices read from a shared file, an empty local cluster, a
// resolver that knows the test's hosts, host entries built from a short
// description, and the master list set by hand.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "comm/client/master_list.h"
#include "daemon/model/host_entry.h"
#include "liveconf/liveconf.h"
#include "daemon/model/add_host.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/tests/shared_fixture.h"
#include "tests/support/wait.h"

namespace daemontest {

// Lets the background look-ups of unknown senders end and takes their
// answers, as the main loop's next turn does (a datagram held meanwhile is
// dropped): from then on the senders are named without waiting.
inline void takeSenderNames() {
    EXPECT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsBusy(); })) << "a look-up never ended";
    dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
}

// A host entry and the storage its pointers point into.
struct Entry {
    std::string name;
    int server = HENTRY_STATIC_SERVER;
    std::string model;
    std::string type;
    std::vector<std::string> res;
    std::string addr;  // address text given with the entry, "" for none
    int flags = 0;
    int nd = 0;
    int rexPriority = 0;
    std::vector<float> thresholds;  // empty: none given

    // The entry as addHost reads it; valid while this object lives unchanged.
    const hostEntry& get() {
        memset(&e_, 0, sizeof e_);
        snprintf(e_.hostName, sizeof e_.hostName, "%s", name.c_str());
        snprintf(e_.hostModel, sizeof e_.hostModel, "%s", model.c_str());
        snprintf(e_.hostType, sizeof e_.hostType, "%s", type.c_str());
        if (!addr.empty())
            e_.addr = nstest::addrOf(addr);
        e_.server = server;
        e_.nd = nd;
        e_.rexPriority = rexPriority;
        e_.flags = flags;
        e_.busyThreshold = thresholds.empty() ? nullptr : thresholds.data();
        names_.clear();
        for (std::string& r : res)
            names_.push_back(r.data());
        names_.push_back(nullptr);
        e_.nRes = (int)res.size();
        e_.resList = names_.data();
        return e_;
    }

private:
    hostEntry e_;
    std::vector<char*> names_;
};

class HostModel : public SharedModel {
protected:
    void SetUp() override {
        SharedModel::SetUp();
        resetHostState();
        std::string booleans;
        for (int i = 0; i < 30; i++)
            booleans += "b" + std::to_string(i) + " Boolean (filler)\n";
        const std::string resources = section("Resource", "RESOURCENAME TYPE DESCRIPTION\n"
                                                          "bigmem Boolean (big memory)\n"
                                                          "vyhost Boolean (provisioning server)\n"
                                                          "jobvm Boolean (job vm)\n"
                                                          "define_ncpus_procs Boolean (procs)\n"
                                                          "define_ncpus_cores Boolean (cores)\n"
                                                          "define_ncpus_threads Boolean (threads)\n"
                                                          "vnode Boolean (virtual node)\n" +
                                                              booleans);
        const std::string indices =
            section("NewIndex", "NAME INTERVAL INCREASING DESCRIPTION\nuidx 30 y (up)\ndidx 30 n (down)\n");
        ASSERT_EQ(readSharedText(clusterSection() + typeSection() + modelSection() + resources + indices +
                                 moreSections()),
                  0);
        reCheckRes();
        local_ = addCluster("local", nullptr, "f", 1);
        ASSERT_NE(local_, nullptr);
        myClusterPtr = local_;
    }
    void TearDown() override {
        resetHostState();
        SharedModel::TearDown();
    }
    // Further sections of the shared file that a test's model needs.
    virtual std::string moreSections() const { return ""; }
    static void resetHostState() {
        dok::resetFloatClients();
        dok::resetHostLookup();
        dok::resetMasterList();
        disableNotDNSHost = 0;
        isMasterCandidate = 0;
        numMasterCandidates = -1;
    }

    // Adds the entry to the local cluster from "cluster.conf" at line 7.
    hostNode* add(Entry& e, const char* window = nullptr, int options = 0, int* inFile = nullptr) {
        int line = 7;
        return addHost(local_, &e.get(), window, "cluster.conf", &line, inFile, options, 0, nullptr);
    }
    // The same in live mode; the requester's messages land in liveMsg_.
    hostNode* addLive(Entry& e) {
        liveMsg_.assign(LIC_MSGBUF_SIZE, '\0');
        return addHost(local_, &e.get(), nullptr, nullptr, nullptr, nullptr, 0, 1, liveMsg_.data());
    }
    std::string liveText() const { return liveMsg_.c_str(); }

    // A server the resolver knows at the address.
    hostNode* server(const std::string& name, const std::string& address, int kind = HENTRY_STATIC_SERVER) {
        nstest::dns().add(name, {address});
        Entry e;
        e.name = name;
        e.server = kind;
        return add(e);
    }

    // Names of a list in order.
    static std::vector<std::string> names(const hostNode* list) {
        std::vector<std::string> out;
        for (; list != nullptr; list = list->next)
            out.emplace_back(list->name);
        return out;
    }

    // The master list, as initMasterList_ leaves it.
    static void setMasterList(const std::vector<std::string>& candidates) {
        dok::resetMasterList();
        masterCandNames = static_cast<char**>(calloc(candidates.size() + 1, sizeof(char*)));
        for (size_t i = 0; i < candidates.size(); i++)
            masterCandNames[i] = strdup(candidates[i].c_str());
        masterCandCount = (int)candidates.size();
        numMasterCandidates = masterCandCount;
    }

    static hostNode* byKey(hTab& table, const char* key) {
        hEnt* ent = h_getEnt_(&table, key);
        return ent != nullptr ? static_cast<hostNode*>(ent->hData) : nullptr;
    }
    static hostNode* byAddrKey(clusterNode* c, const std::string& address) {
        struct sockaddr_storage ss = nstest::addrOf(address);
        return byKey(c->addrTable, getHostAddrKey(&ss));
    }

    clusterNode* local_ = nullptr;
    std::string liveMsg_;
};

}  // namespace daemontest
