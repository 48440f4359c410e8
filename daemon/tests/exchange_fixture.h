// Shared by the tests of the load exchange: the dispatch fixture's cluster
// (this host hosta 198.18.0.1, hostb 198.18.0.2, hostc 198.18.0.3, 13 load
// indices of which 2 are site-defined) with dynamic and static resources to
// map, the exchange thresholds and the receiver hook as the daemon sets them
// up, load updates built field by field and their bytes, and an inbox on a
// host's daemon port that collects what the daemon sends there (but the
// master's announcements, which are recorded instead).
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "comm/wire/load_vector.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/load/load_common.h"
#include "daemon/load/load_exchange.h"
#include "daemon/core/config_step.h"
#include "daemon/load/load_receipt.h"
#include "daemon/master/announce.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_map.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/sent_dgrams.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {

// The indices of the model: the eleven built-in ones, uidx and didx.
constexpr int kExchangeIndices = 13;

// A load update as a sender builds it, with storage of its own.
struct Update {
    std::vector<int> status;
    std::vector<float> li;
    std::vector<std::pair<std::string, std::string>> pairs;
    int hostNo = 1;
    unsigned int seqNo = 1;
    int checkSum = 0;
    int flags = 0;
    int numUsrIndx = 2;
    int loadType = 0;

    explicit Update(int numIndx = kExchangeIndices, int usr = 2)
        : status((size_t)(numIndx / 32 + 2), 0), li((size_t)numIndx, 1.0f), numUsrIndx(usr) {}

    // The datagram: the header (DOK_LOAD_UPD, reference 0, length 0), the
    // load type as an enum, the vector.
    std::string bytes() {
        std::vector<resPair> rp;
        for (auto& p : pairs)
            rp.push_back({p.first.data(), p.second.data()});
        loadVector v{};
        v.hostNo = hostNo;
        v.status = status.data();
        v.seqNo = seqNo;
        v.checkSum = checkSum;
        v.flags = flags;
        v.numIndx = (int)li.size();
        v.numUsrIndx = numUsrIndx;
        v.li = li.data();
        v.numResPairs = (int)rp.size();
        v.resPairs = rp.empty() ? nullptr : rp.data();
        std::vector<char> buf(65536);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = DOK_LOAD_UPD;
        enum_t type = loadType;
        bool ok = xdr_NUVHeader(&xdrs, &hdr) && xdr_enum(&xdrs, &type) && xdr_loadvector(&xdrs, &v, &hdr);
        EXPECT_TRUE(ok) << "the test's update does not encode";
        std::string out(buf.data(), ok ? xdr_getpos(&xdrs) : 0);
        xdr_destroy(&xdrs);
        return out;
    }
};

class ExchangeModel : public DispatchFixture {
protected:
    std::string moreSections() const override {
        return section("Resource", "RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                   "lic String 30 - (licences)\n"
                                   "site String 30 - (site-wide)\n"
                                   "dstr String 30 - (dynamic text)\n"
                                   "stat String - - (static text)\n");
    }

    void SetUp() override {
        DispatchFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(allInfo.numIndx, kExchangeIndices);
        ASSERT_EQ(allInfo.numUsrIndx, 2);
        initMiscLiStruct();
        sentDgrams().clear();
        numExpiredDynamicHost = 0;
        loadVectorReceiverHook = dok::describeLoadReceiver;
        dok_conf_port = htons(kDokPort);
        // As the configuration step counts them.
        local_->numServers = 3;
        startDaemon(DaemonMode::Channel);
    }
    void TearDown() override {
        sentDgrams().clear();
        numExpiredDynamicHost = 0;
        dok_conf_port = 0;
        DispatchFixture::TearDown();
    }
    // Maps the resource over the hosts as a ResourceMap line does ("lic",
    // "[hostb hostc]"); its newest instance, holding "-".
    resourceInstance* mapResource(const char* name, const char* location) {
        keyList keys[] = {{"LOCATION", strdup(location), 0}, {"RESOURCENAME", strdup(name), 1}, {nullptr, nullptr, -1}};
        int line = 12;
        EXPECT_EQ(checkAndAddResourceMap(keys, "cluster.conf", &line, 1), 0) << name;
        freeKeyList(keys);
        hostResource* r = inHostResourcs(name);
        return r != nullptr && r->numInstances > 0 ? r->instances[r->numInstances - 1] : nullptr;
    }

    // This host's master: known, the node given.
    void masterIs(hostNode* node) {
        local_->masterKnown = 1;
        local_->masterPtr = node;
    }

    dok::test::ScopedHook<void (*)(loadVectorReceiver*)> receiver_{loadVectorReceiverHook, loadVectorReceiverHook};
    dok::test::ScopedHook<short> limit_{hostInactivityLimit, (short)5};
    // The master's announcements are recorded (sent_dgrams.h); the rest
    // leaves.
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send_{dokDgramSendHook,
                                                                                      recordAnnouncements};
};

// What reaches a host's daemon port: a socket bound there, beside the
// daemon's own. The daemon's sends are collected up to a marker that the
// daemon's socket sends after them, so the collection is complete without
// waiting on a clock.
class Inbox {
public:
    explicit Inbox(const std::string& address)
        : address_(address), socket_(address, RawSender::Port::Daemon, kDokPort) {}
    bool ok() const { return socket_.ok(); }

    // Everything the daemon's socket sent here before now.
    std::vector<RawReply> collect() {
        RawHeader marker;
        marker.refCode = kInboxMarker;
        std::string bytes = rawRequest(marker);
        struct sockaddr_storage to = ipv4Address(address_, kDokPort);
        EXPECT_GE(chanSendDgramExt_(dokSock, bytes.data(), (int)bytes.size(), &to), 0);
        std::vector<RawReply> got;
        for (;;) {
            auto r = socket_.receive();
            if (!r.has_value()) {
                ADD_FAILURE() << "the marker did not come";
                return got;
            }
            if (r->hdr.opCode == DOK_PING && r->hdr.refCode == kInboxMarker)
                return got;
            got.push_back(*r);
        }
    }

private:
    static constexpr int kInboxMarker = 4243;
    std::string address_;
    RawSender socket_;
};

}  // namespace daemontest
