// Shared by the tests of the master's announcements and take-over: a local
// cluster of server hosts on addresses of the test's choice (the first ones
// master candidates, the first of all this host), every datagram the daemon
// sends recorded with its destination and port instead of leaving, a settable
// clock, and an announcement decoded back with the message codecs.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "base/daemon_util.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/host_attr_plugin.h"
#include "daemon/master/announce.h"
#include "base/containers/vector.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/min_sdok_conf.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/cluster_params.h"
#include "daemon/tests/host_fixture.h"
#include "daemon/tests/sent_dgrams.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {

class AnnounceModel : public HostModel {
protected:
    // The daemon's port and the configured port announcements of the cycle
    // go to.
    static constexpr int kDokPort = 36200;
    static constexpr int kConfPort = 36300;
    // This host's TCP port.
    static constexpr int kTcpPort = 36201;

    void SetUp() override {
        HostModel::SetUp();
        if (HasFatalFailure())
            return;
        sentDgrams().clear();
        resetState();
        dok_port = htons(kDokPort);
        dok_conf_port = htons(kConfPort);
        dok::test::FakeClock::set(1700000000, 250000);
    }
    void TearDown() override {
        dok_port = 0;
        dok_conf_port = 0;
        HostModel::TearDown();
    }
    void resetState() {
        dok::resetAnnounce();
        dok::resetMasterConfState();
        // A master has read its local files at start-up: its stamp is taken
        // when the first announcement asks for it.
        localConfImage = qal_Vector((int)sizeof(char*));
        dok::clearMinConfPacks();
        dok::resetHostCacheFileName();
        memset(oUdpCnt, 0, sizeof oUdpCnt);
        masterMe = 0;
        daemonId = 0;
        fendrelMode = 0;
        myHostPtr = nullptr;
    }

    // n servers "h00" ... on 198.18.1.1 ...; the first `candidates` form the
    // master list; the first is this host, the master, known; the cluster's
    // host count is n.
    void makeCluster(int n, int candidates) {
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) {
            char name[16];
            snprintf(name, sizeof name, "h%02d", i);
            hostNode* h = server(name, "198.18.1." + std::to_string(i + 1));
            ASSERT_NE(h, nullptr) << name;
            hosts_.push_back(h);
            if (i < candidates)
                names.push_back(name);
        }
        setMasterList(names);
        local_->numServers = n;
        local_->checkSum = 0xbeef;
        myHostPtr = hosts_[0];
        myHostPtr->statInfo.portno = htons(kTcpPort);
        local_->masterPtr = myHostPtr;
        local_->masterKnown = 1;
        masterMe = 1;
    }

    // Every host available and heard from in the last interval, unless told
    // otherwise.
    void allUpdating() {
        for (hostNode* h : hosts_) {
            h->status[0] &= ~HOST_STAT_UNAVAIL;
            h->inactivityCount = 0;
            h->infoValid = 1;
        }
    }

    // Gives the host these mask words (callEdok set when any is given).
    static void giveMask(hostNode* h, const std::vector<int>& words) {
        auto* bits = static_cast<int*>(realloc(h->callEdokBits, std::max<size_t>(words.size(), 1) * sizeof(int)));
        ASSERT_NE(bits, nullptr);
        std::copy(words.begin(), words.end(), bits);
        h->callEdokBits = bits;
        h->callEdokWords = (int)words.size();
        h->callEdok = words.empty() ? 0 : 1;
    }

    // The names of the hosts the recorded datagrams went to, in order, and
    // forgetting them.
    std::vector<std::string> takeDestinations() {
        std::vector<std::string> out;
        for (const SentDgram& d : sentDgrams())
            out.push_back(nameAt(d.to));
        sentDgrams().clear();
        return out;
    }
    std::string nameAt(const std::string& addr) const { return hostAt(addr, hosts_); }
    static std::vector<std::string> range(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; i++) {
            char name[16];
            snprintf(name, sizeof name, "h%02d", i);
            out.push_back(name);
        }
        return out;
    }

    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send_{dokDgramSendHook, recordDgram};
    dok::test::FakeClock clock_;
    std::vector<hostNode*> hosts_;
};

}  // namespace daemontest
