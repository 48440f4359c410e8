// Tests of the host and load exchange between the masters of clusters, in one
// process over two buffered channels joined by a socket pair: the daemon's
// end A is the channel of remote cluster c2, the other end B the channel of
// cluster c3, so a request sent on B is answered on A and the answer taken
// in on B mirrors the local hosts as c3's shadow hosts; replies crafted in
// c2's own numbering are sent on B and taken in on A.
#include <arpa/inet.h>
#include <map>
#include <thread>

#include "comm/channel/channel_io.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/mc_hinfo_msg.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/load_cycle.h"
#include "daemon/master/remote_hosts.h"
#include "daemon/model/host_types.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/tcp_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/topology.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// What an index is expected to read as when the remote cluster supplies no value for it. The tests
// compare with it exactly, and it differs from the 0 that a crafted reply sends for an index the
// test did not set.
constexpr float kMissing = INFINIT_LOAD;

// ---- Crafted replies -------------------------------------------------------------

// One host as a remote cluster describes it, in its own numbering.
struct RHost {
    std::string name;
    // Travels in the upper 16 bits of the record's flag word. A value of -1 describes a host
    // without a number, which the receiver then has to find by name.
    int hostNo = 0;
    int kind = 1;  // 1 server, 9 dynamic server, 0 client
    int type = 1;
    int model = 1;
    // With 0 here the receiving side treats the host's static information as not yet arrived, so a
    // load sent for it afterwards is dropped.
    int maxCpus = 4;
    // Position r becomes bit r % 32 of word r / 32. Positions follow the sender's resource table
    // and have to lie below 32 times the resWords given to hostReply, since nothing checks them
    // there.
    std::vector<int> res = {};  // remote resource positions
    std::vector<int> ded = {};
    // A key is used directly as a subscript into a vector of nIndx values, so it has to be below
    // the nIndx passed to hostReply.
    std::map<int, float> thresholds = {};  // remote index -> value; others 0
    int pct2 = 2;                     // cores per processor
    xtree* tree = nullptr;            // sent with the extra record, not owned
};

// One host's entry in a load reply. The host is identified by number alone, so a 202 must have
// described that number on the same cluster first; otherwise the receiver shuts the channel.
struct RLoad {
    int hostNo = 0;
    std::map<int, float> values = {};  // remote index -> value; others 0
    std::vector<int> busy = {};        // remote indices flagged busy
    int state = 0;                // status word 0
};

// Runs the body against an encoding XDR stream over a 64 KB buffer and returns just the bytes
// written, as told by the stream position. A body that returns false, for instance because the
// buffer is full, fails the test but still yields the bytes coded so far.
std::string encoded(const std::function<bool(XDR*)>& body) {
    std::vector<char> buf(1 << 16);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(body(&xdrs));
    std::string out(buf.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

// The record coders take a header along with the stream because the coding depends on the sender's
// version. The other fields keep what initNUVHeader_ sets.
NUVHeader versionHeader(int version) {
    NUVHeader h;
    initNUVHeader_(&h);
    h.version = (uint8_t)version;
    return h;
}

// The body of a 202 from a cluster of nIndx indices and resWords resource
// words, coded for the version (extra records from 14 on).
std::string hostReply(const std::vector<RHost>& hosts, int nIndx, int resWords, int version = NUV_XDR_VERSION) {
    return encoded([&](XDR* xdrs) {
        NUVHeader hdr = versionHeader(version);
        int count = (int)hosts.size();
        if (!xdr_int(xdrs, &count))
            return false;
        for (const RHost& h : hosts) {
            // Zeroed first, so that fields the test has no interest in are coded as zeros instead
            // of stack contents.
            shortHInfo rec{};
            snprintf(rec.hostName, sizeof rec.hostName, "%s", h.name.c_str());
            rec.hostType = h.type;
            rec.hostModel = h.model;
            rec.maxCpus = h.maxCpus;
            rec.maxMem = 100;
            // The record wants a writable char pointer, so the string lives in a local array that
            // lasts until the record has been coded below.
            char dash[] = "-";
            rec.windows = dash;
            std::vector<float> thr((size_t)nIndx, 0.0f);
            for (auto [i, v] : h.thresholds)
                thr[(size_t)i] = v;
            rec.thresholds = thr.data();
            // The kind sits in the lower half and the host number in the upper one: number 7 with
            // kind 9 gives 7 * 65536 + 9 = 458761. Going through uint16_t turns -1 into 0xFFFF,
            // and shifting as unsigned keeps the shift out of the sign bit of an int.
            rec.hostFlags = h.kind | (int)((unsigned)(uint16_t)h.hostNo << 16);
            // Bitmaps of resWords words each. Resources {0, 3} set bits 0 and 3 of the first word,
            // which gives 1 + 8 = 9. The record merely points at these vectors, so it has to be
            // coded before the iteration ends.
            std::vector<int> res((size_t)resWords, 0), ded((size_t)resWords, 0);
            for (int r : h.res)
                res[(size_t)r / 32] |= 1 << (r % 32);
            for (int r : h.ded)
                ded[(size_t)r / 32] |= 1 << (r % 32);
            rec.numResWords = resWords;
            rec.resBitMap = res.data();
            rec.resBitMap2 = ded.data();
            // The coder takes the index count by address, so each record is given its own copy and
            // nIndx stays the same for the next one.
            int n = nIndx;
            if (!xdr_shortHInfo(xdrs, &rec, &hdr, &n))
                return false;
        }
        // A second pass over the same hosts: these records follow after the last host record, in
        // the same order and with the same numbers, and do not alternate with them.
        std::vector<jxHostInfo> extra(hosts.size());
        for (size_t i = 0; i < hosts.size(); i++) {
            jxHostInfo& x = extra[i];
            snprintf(x.hostName, sizeof x.hostName, "%s", hosts[i].name.c_str());
            x.hostNo = hosts[i].hostNo;
            x.flags = hosts[i].kind;
            x.maxMem = 100;
            // Apart from pct2 these are fixed. With 4 maxCpus and a pct2 of 2 the run queue test
            // expects 8 cores. The pct3 of 1 differs from the -1 expected of a version 13 sender,
            // so a test can tell whether the extra record was used.
            x.pct0 = 2;
            x.pct1 = 1;
            x.pct2 = hosts[i].pct2;
            x.pct3 = 1;
            x.addr = ipv4Address("198.18.9." + std::to_string(i + 1), 0);
            x.tree = hosts[i].tree;
        }
        // Called whatever the version is; the header passed along is what tells the coder which
        // version it is coding for.
        jxHostInfoArray array{(int)extra.size(), extra.data()};
        return xdr_jxHostInfoArray(xdrs, &array, &hdr) != 0;
    });
}

// The body of a 204 from a cluster of nIndx indices.
std::string loadReply(const std::vector<RLoad>& loads, int nIndx) {
    return encoded([&](XDR* xdrs) {
        int count = (int)loads.size();
        if (!xdr_int(xdrs, &count))
            return false;
        for (const RLoad& l : loads) {
            int hostNo = l.hostNo;
            std::vector<float> values((size_t)nIndx, 0.0f);
            for (auto [i, v] : l.values)
                values[(size_t)i] = v;
            // Word 0 is the state and the busy bits start at word 1, so 11 indices take 11 / 32 +
            // 2 = 2 words and 32 indices take 3. The receiver works out the number of words from
            // its own idea of the sender's index count, so nIndx has to agree with the cluster's
            // numIndx.
            std::vector<int> status((size_t)(nIndx / 32 + 2), 0);
            status[0] = l.state;
            // Index 1 sets bit 1 of word 1, index 33 bit 1 of word 2. An index at or above nIndx
            // is coded too as long as it falls into the last word, which the test with fewer
            // indices makes use of; j / 32 must not exceed nIndx / 32.
            for (int j : l.busy)
                status[1 + (size_t)j / 32] |= 1 << (j % 32);
            if (!xdr_int(xdrs, &hostNo) || !xdr_lvector(xdrs, values.data(), nIndx))
                return false;
            for (int& w : status) {
                if (!xdr_int(xdrs, &w))
                    return false;
            }
        }
        return true;
    });
}

// The host records of a 202 body coded for the version: names and server
// flag words in order, and where the records end.
struct Records {
    bool ok = false;
    std::vector<std::string> names;
    std::vector<int> flags;
    u_int end = 0;
};

// Decodes the records the way a receiver of the given version would, so the version must be the
// one the body was coded for. The position after the last record is returned as well, letting the
// caller go on with the extra records or check that nothing follows.
Records hostRecords(const std::string& body, int version) {
    Records out;
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body.data()), (u_int)body.size(), XDR_DECODE);
    NUVHeader hdr = versionHeader(version);
    int count = 0;
    // The bound keeps a misread count from driving the loop; a count outside 0 to 999 leaves ok
    // false and no record is read.
    bool ok = xdr_int(&xdrs, &count) && count >= 0 && count < 1000;
    for (int i = 0; ok && i < count; i++) {
        // The record's pointers are aimed at local storage before decoding, so the decoded values
        // land there and go away with the iteration. The 64 words hold 64 * 32 = 2048 resource
        // bits.
        shortHInfo rec{};
        char windows[KX_RESREQLEN + 1];
        std::vector<float> thr((size_t)allInfo.numIndx);
        std::vector<int> res(64), ded(64);
        rec.windows = windows;
        rec.thresholds = thr.data();
        rec.resBitMap = res.data();
        rec.resBitMap2 = ded.data();
        rec.numResWords = 64;
        int n = allInfo.numIndx;
        ok = xdr_shortHInfo(&xdrs, &rec, &hdr, &n);
        // Appended even when this record failed to decode, so the lists mean something only after
        // ok has been checked.
        out.names.emplace_back(rec.hostName);
        out.flags.push_back(rec.hostFlags);
    }
    out.ok = ok;
    out.end = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return out;
}

// ---- Fixture ----------------------------------------------------------------------

class RemoteHosts : public HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        // A fatal assertion in the base class returns from that function alone, so its failure has
        // to be asked for here before anything is built on top of it.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(chanInit_(), 0);
        dok::resetTcpDispatch();
        // The daemon under test plays the master of its cluster with its configuration loaded.
        // These are globals, as is fendrelMode below, and TearDown sets them back to 0 for the
        // next test.
        masterMe = 1;
        dokConfReady = 1;
        hosta_ = server("hosta", "198.18.0.1");
        hostb_ = server("hostb", "198.18.0.2", HENTRY_DYNAMIC_SERVER);
        // The name is made resolvable before the client host of that name is added.
        nstest::dns().add("hostc", {"198.18.0.3"});
        Entry client;
        client.name = "hostc";
        client.server = HENTRY_CLIENT;
        hostc_ = add(client);
        ASSERT_NE(hosta_, nullptr);
        ASSERT_NE(hostb_, nullptr);
        ASSERT_NE(hostc_, nullptr);
        // The servers' static information has arrived.
        for (hostNode* h : {hosta_, hostb_}) {
            h->infoValid = 1;
            h->statInfo.maxCpus = 4;
        }
        c2_ = addCluster("c2", nullptr, "f", 2);
        c3_ = addCluster("c3", nullptr, "f", 3);
        ASSERT_NE(c2_, nullptr);
        ASSERT_NE(c3_, nullptr);
        fendrelMode = 1;
        int pair[2];
        // Each end of the pair becomes one channel, so what is written on A arrives on B and the
        // reverse, and a single process can act as both masters.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        a_ = chanOpenSock_(pair[0], 0);
        b_ = chanOpenSock_(pair[1], 0);
        ASSERT_GE(a_, 0);
        ASSERT_GE(b_, 0);
        connect(c2_, a_);
        connect(c3_, b_);
    }
    void TearDown() override {
        // The map entries point at clusters of this test. They are cleared before the channels
        // close, so a later test that gets the same channel number does not find a stale cluster
        // there.
        for (int ch : {a_, b_}) {
            if (ch >= 0 && ch < DOK_CHANNEL_MAP_SIZE)
                clusterMap[ch] = nullptr;
            // Several tests lose or shut a channel themselves; a negative socket marks one that
            // needs no closing.
            if (ch >= 0 && chanSock_(ch) >= 0)
                chanClose_(ch);
        }
        dok::resetTcpDispatch();
        // describeRemote points this at a member of the fixture. It is detached before the base
        // class takes the model down, because that memory does not belong to the cluster.
        if (c2_ != nullptr)
            c2_->rmtShortInfo = nullptr;
        masterMe = 0;
        dokConfReady = 0;
        fendrelMode = 0;
        HostModel::TearDown();
    }

    // The cluster connected on the channel, with the same shared file and
    // this daemon's indices.
    static void connect(clusterNode* c, int ch) {
        // The link is kept in both directions: handlers find the cluster by the channel a message
        // came in on, and senders find the channel through chanfd.
        clusterMap[ch] = c;
        c->chanfd = ch;
        // The status is replaced as a whole, which also drops CLUST_HINFO_AVAIL. A cluster
        // connected again therefore has its shadow lists rebuilt by the next 202 instead of
        // updated.
        c->status = CLUST_ACTIVE | CLUST_CONNECT | CLUST_INFO_AVAIL;
        c->numIndx = allInfo.numIndx;
        c->numUsrIndx = allInfo.numUsrIndx;
        c->rmtVersion = NUV_XDR_VERSION;
    }

    // c2's description as a cluster with its own shared file: types RTYPE and
    // LINUX64, models rm and m1, resources bigmem, remoteonly, vyhost, b3,
    // define_ncpus_procs, define_ncpus_cores; the built-in indices and the
    // user indices didx and ronly.
    void describeRemote(int version = NUV_XDR_VERSION) {
        remoteTable_ = shortKxInfo{};
        // The order is the numbering the cases rely on: bigmem is 0, remoteonly 1, vyhost 2, b3 3,
        // define_ncpus_procs 4 and define_ncpus_cores 5.
        remoteResNames_ = {"bigmem", "remoteonly", "vyhost", "b3", "define_ncpus_procs", "define_ncpus_cores"};
        // The pointers refer to the characters of the strings just assigned, so they are collected
        // again on each call; old ones may no longer be valid.
        remoteResPtrs_.clear();
        for (std::string& n : remoteResNames_)
            remoteResPtrs_.push_back(n.data());
        remoteTable_.nRes = (int)remoteResPtrs_.size();
        remoteTable_.resName = remoteResPtrs_.data();
        remoteTable_.nTypes = 2;
        // Type 0 is unknown to the local cluster and type 1 is known, and the models below are
        // arranged alike. A known name thus has to be looked up by its text, not carried over by
        // its number.
        remoteTable_.hostTypes[0] = const_cast<char*>("RTYPE");
        remoteTable_.hostTypes[1] = const_cast<char*>("LINUX64");
        remoteTable_.nModels = 2;
        remoteTable_.hostModels[0] = const_cast<char*>("rm");
        remoteTable_.hostModels[1] = const_cast<char*>("m1");
        remoteTable_.cpuFactor[0] = 1.0f;
        remoteTable_.cpuFactor[1] = 10.0f;
        c2_->rmtShortInfo = &remoteTable_;
        c2_->rmtNumRes = remoteTable_.nRes;
        // The old names are released while numIndx still holds the old count. Setting the new
        // count first would make the loop run over the wrong number of entries.
        if (c2_->loadIndexNames != nullptr) {
            for (int i = 0; i < c2_->numIndx; i++)
                free(c2_->loadIndexNames[i]);
            free(c2_->loadIndexNames);
        }
        c2_->numIndx = NBUILTINDEX + 2;
        c2_->numUsrIndx = 2;
        // Allocated with calloc and strdup because a later call hands the names and the array to
        // free.
        c2_->loadIndexNames = static_cast<char**>(calloc((size_t)c2_->numIndx, sizeof(char*)));
        for (int i = 0; i < NBUILTINDEX; i++)
            c2_->loadIndexNames[i] = strdup(li[i].name);
        c2_->loadIndexNames[NBUILTINDEX] = strdup("didx");
        c2_->loadIndexNames[NBUILTINDEX + 1] = strdup("ronly");
        c2_->rmtVersion = (unsigned char)version;
        // A new description: the next 202 builds the shadow lists afresh.
        c2_->status &= ~CLUST_HINFO_AVAIL;
    }
    // Positions in c2's index numbering, for use in crafted replies. The local position of didx
    // has to be asked from validLoadIndex, as the user indices need not stand in the same order on
    // both sides.
    static constexpr int kRemoteDidx = NBUILTINDEX;
    static constexpr int kRemoteRonly = NBUILTINDEX + 1;

    // Runs the channels' transfers until a whole message waits on ch.
    bool awaitMessage(int ch) {
        // Both channels are served by the same chanSelect_ call, so one pass may send on one end
        // and a later pass receive on the other. The loop goes on in steps of at most 20 ms until
        // ch is readable or the deadline has passed. The message itself stays queued for the
        // caller to take.
        auto until = std::chrono::steady_clock::now() + dok::test::kEventDeadline;
        while (std::chrono::steady_clock::now() < until) {
            Masks sockmask, chanmask;
            memset(&sockmask, 0, sizeof sockmask);
            memset(&chanmask, 0, sizeof chanmask);
            // Set anew on each pass, along with the masks, because the call is given all of them
            // by address and may change them.
            struct timeval tv = {0, 20000};
            if (chanSelect_(&sockmask, &chanmask, &tv) > 0 && FD_ISSET(ch, &chanmask.rmask))
                return true;
        }
        return false;
    }
    // Sends a message on `from` and has the other end take it in as the
    // daemon does.
    bool deliver(int from, int code, const std::string& body = "") {
        // The header and the body go into one buffer, since a channel message is the two back to
        // back.
        const std::string bytes = rawRequest(tcpReq(code, 0), body);
        chanBuf* buf = nullptr;
        if (chanAllocBuf_(&buf, (int)bytes.size()) != 0)
            return false;
        memcpy(buf->data, bytes.data(), bytes.size());
        buf->len = (int)bytes.size();
        EXPECT_EQ(chanEnqueue_(from, buf), 0);
        // An end other than a_ is taken to be b_, so deliver(b_, ...) has A process the message.
        // An answer queued by that processing stays on its way until someone waits on the other
        // end.
        const int to = from == a_ ? b_ : a_;
        if (!awaitMessage(to))
            return false;
        processMsg(to);
        return true;
    }
    // Sends a request on B; the answer A queues is taken in on B.
    bool exchange(int code) {
        // Two steps are needed: deliver has A process the request and queue its answer, and the
        // second wait carries that answer over to B. True means both messages were processed, not
        // that their contents were accepted.
        if (!deliver(b_, code) || !awaitMessage(b_))
            return false;
        processMsg(b_);
        return true;
    }
    // The answer A queued, read off B without taking it in.
    std::optional<std::pair<NUVHeader, std::string>> answerOnB() {
        if (!awaitMessage(b_))
            return std::nullopt;
        chanBuf* buf = nullptr;
        if (chanDequeue_(b_, &buf) != 0)
            return std::nullopt;
        // The header has a fixed coded length, which is where the buffer is split. The body is
        // copied out before the buffer is freed, so the result does not depend on the channel's
        // memory.
        const int hlen = getQalHeaderLen();
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        XDR xdrs;
        xdrmem_create(&xdrs, buf->data, (u_int)hlen, XDR_DECODE);
        EXPECT_TRUE(xdr_NUVHeader(&xdrs, &hdr));
        xdr_destroy(&xdrs);
        std::string body(buf->data + hlen, (size_t)(buf->len - hlen));
        chanFreeBuf_(buf);
        return std::make_pair(hdr, body);
    }

    // Takes a crafted 202 (or 204) in on c2's channel.
    void fromRemote(int code, const std::string& body) { ASSERT_TRUE(deliver(b_, code, body)); }

    // Looks through the servers before the clients and returns null if the name is in neither
    // list, so tests also use it to show that a host is absent.
    static hostNode* shadow(clusterNode* c, const std::string& name) {
        hostNode* h = findHostbyList(c->servers, name.c_str());
        return h != nullptr ? h : findHostbyList(c->clients, name.c_str());
    }
    // Word 0 of the status is the host's state, which is why the busy bits start one word later:
    // index 3 is bit 3 of word 1, index 33 is bit 1 of word 2.
    static bool busyBit(const hostNode* h, int index) {
        return (h->status[1 + index / 32] >> (index % 32) & 1) != 0;
    }

    hostNode* hosta_ = nullptr;
    hostNode* hostb_ = nullptr;
    hostNode* hostc_ = nullptr;
    clusterNode* c2_ = nullptr;
    clusterNode* c3_ = nullptr;
    // A value of -1 means not opened yet, which TearDown checks because SetUp can stop early.
    // Tests that reconnect store the new channels here so that those get closed.
    int a_ = -1;
    int b_ = -1;
    // c2's rmtShortInfo points at this table, whose resource names point into remoteResPtrs_ and
    // through it into remoteResNames_. The three have to stay in place together for as long as c2
    // is described by them.
    shortKxInfo remoteTable_{};
    std::vector<std::string> remoteResNames_;
    std::vector<char*> remoteResPtrs_;
};

// ---- Answering 201 and 203 --------------------------------------------------------

TEST_F(RemoteHosts, A201IsAnsweredWithServersThenClientsAndTheExtraRecords) {
    LogCapture log(LC_MULTI);
    // deliver is used instead of exchange so that the answer remains unprocessed and its bytes can
    // be examined.
    ASSERT_TRUE(deliver(b_, DOK_HINFO_REQ));
    auto answer = answerOnB();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first.opCode, DOK_HINFO_REPLY);
    EXPECT_EQ(answer->first.refCode, 0);
    const std::string& body = answer->second;
    // The logged length covers the header too, so it is added to the size of the body.
    EXPECT_TRUE(log.contains("sendInfo: type=HINFO, To=c2, nhosts=3, len=" +
                             std::to_string(body.size() + (size_t)getQalHeaderLen())))
        << log.text();

    Records records = hostRecords(body, NUV_XDR_VERSION);
    ASSERT_TRUE(records.ok);
    // The servers first (hostb a dynamic server: 9), then the client (0),
    // each with its host number in the upper half.
    EXPECT_EQ(records.names, (std::vector<std::string>{"hosta", "hostb", "hostc"}));
    EXPECT_EQ(records.flags, (std::vector<int>{1 | hosta_->hostNo << 16, 9 | hostb_->hostNo << 16,
                                           (int)((unsigned)(uint16_t)hostc_->hostNo << 16)}));
    // A second stream over the same bytes, moved to where the host records ended; from there the
    // extra records have to decode and use up the rest of the body.
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body.data()), (u_int)body.size(), XDR_DECODE);
    xdr_setpos(&xdrs, records.end);
    NUVHeader hdr = versionHeader(NUV_XDR_VERSION);
    jxHostInfoArray extra{};
    ASSERT_TRUE(xdr_jxHostInfoArray(&xdrs, &extra, &hdr));
    ASSERT_EQ(extra.count, 3);
    EXPECT_STREQ(extra.hosts[0].hostName, "hosta");
    EXPECT_EQ(extra.hosts[1].flags, 9);
    char text[64] = "";
    sockaddr_ntop_address(&extra.hosts[0].addr, text, sizeof text, 0);
    EXPECT_STREQ(text, "198.18.0.1");
    EXPECT_EQ(xdr_getpos(&xdrs), body.size()) << "nothing after the extra records";
    // The decoder allocated the records, as the array was passed in empty, so they are released
    // here.
    freeJxHostInfoArray(&extra, 1);
    xdr_destroy(&xdrs);

    // Everything has been sent to c2: the next 201 answers no host.
    const unsigned bit = 1u << (c2_->clusterNo % 32);
    // The mask holds one bit per cluster, chosen by clusterNo % 32. The sender sets it when a
    // host's description goes out, and it is what keeps the next answer empty.
    for (hostNode* h : {hosta_, hostb_, hostc_})
        EXPECT_TRUE(h->confSentMask & bit) << h->name;
    ASSERT_TRUE(deliver(b_, DOK_HINFO_REQ));
    ASSERT_TRUE(answerOnB().has_value());
    EXPECT_TRUE(log.contains("type=HINFO, To=c2, nhosts=0")) << log.text();
}

TEST_F(RemoteHosts, TheMirrorClusterTakesTheHostsAndLoadsAndA203WithoutChangeAnswersNone) {
    // One built-in index near the start and the last index of all are set, so a vector that is
    // shifted or cut short on the way shows up.
    hosta_->rawLoad[1] = 1.5f;
    hosta_->rawLoad[allInfo.numIndx - 1] = 42.0f;
    hosta_->status[0] = 0;
    hostb_->status[1] = 1 << 3;
    hostb_->status[0] = HOST_STAT_BUSY;
    // Differs from the 4 that SetUp gives the servers, so the value seen at the shadow must have
    // come through the exchange.
    hosta_->statInfo.maxCpus = 8;
    hosta_->statInfo.pct2 = 4;
    // A host query waits for c3 and c2: the 202 from c3 ends its wait for
    // c3 alone (a load reply would not).
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int waiting = chanOpenSock_(pair[0], 0);
    ASSERT_GE(waiting, 0);
    // A waiting query is put together by hand, as the daemon would hold it: its mask has a bit for
    // each cluster whose answer is outstanding.
    auto* rec = static_cast<clientMapEntry*>(calloc(1, sizeof(clientMapEntry)));
    rec->chanfd = waiting;
    rec->pending = 1;
    rec->reqCode = DOK_GET_HOSTINFO;
    const unsigned c2Bit = 1u << (c2_->clusterNo % 32);
    const unsigned c3Bit = 1u << (c3_->clusterNo % 32);
    rec->clusterMask = c2Bit | c3Bit;
    ASSERT_EQ(chanAllocBuf_(&rec->reqBuf, 16), 0);
    clientMap[waiting] = rec;
    // Marks a request to c3 as outstanding; taking in the reply has to clear the flag again.
    c3_->status |= CLUST_HINFO_REQ;

    LogCapture log(LC_MULTI);
    ASSERT_TRUE(exchange(DOK_HINFO_REQ));
    EXPECT_TRUE(log.contains("rcvInfo: type=HINFO, From=c3, nhosts=3, len=")) << log.text();
    EXPECT_FALSE(c3_->status & CLUST_HINFO_REQ);
    EXPECT_EQ(rec->clusterMask, c2Bit);
    // c3 holds the servers as shadows; hostc, a client of the local cluster
    // itself, is not taken as another cluster's.
    EXPECT_EQ(names(c3_->servers).size(), 2u);
    EXPECT_EQ(c3_->clients, nullptr);
    hostNode* sa = shadow(c3_, "hosta");
    hostNode* sb = shadow(c3_, "hostb");
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sa->hostNo, hosta_->hostNo);
    EXPECT_EQ(sa->flags & (HFLAG_STATIC_SERVER | HFLAG_DYNAMIC_SERVER), HFLAG_STATIC_SERVER);
    EXPECT_EQ(sb->flags & (HFLAG_STATIC_SERVER | HFLAG_DYNAMIC_SERVER), HFLAG_DYNAMIC_SERVER);
    EXPECT_EQ(sa->infoValid, 1);
    EXPECT_EQ(sa->statInfo.maxCpus, 8);
    EXPECT_EQ(sa->statInfo.pct2, 4) << "from the extra record";
    ASSERT_EQ(sa->numAddrs, 1);
    char text[64] = "";
    sockaddr_ntop_address(&sa->addrs[0], text, sizeof text, 0);
    EXPECT_STREQ(text, "198.18.0.1");
    EXPECT_TRUE(sa->status[0] & HOST_STAT_UNAVAIL) << "no load yet";
    EXPECT_EQ(c3_->numServers, 2);
    EXPECT_GT(c3_->hostInfoTime, 0);
    EXPECT_TRUE(c3_->status & CLUST_HINFO_AVAIL);

    // Same for the load request. The load reply has to clear this flag but must leave the waiting
    // host query alone, since that one still waits for c2.
    c3_->status |= CLUST_LOAD_REQ;
    ASSERT_TRUE(exchange(DOK_LINFO_REQ));
    // Two hosts and not three: the client hostc is described in a 202 but has no load to send.
    EXPECT_TRUE(log.contains("sendInfo: type=LINFO, To=c2, nhosts=2")) << log.text();
    EXPECT_TRUE(log.contains("rcvInfo: type=LINFO, From=c3, nhosts=2")) << log.text();
    EXPECT_EQ(sa->rawLoad[1], 1.5f);
    EXPECT_EQ(sa->rawLoad[allInfo.numIndx - 1], 42.0f);
    EXPECT_EQ(sa->status[0], 0);
    EXPECT_EQ(sb->status[0], HOST_STAT_BUSY);
    EXPECT_EQ(sb->status[1], 1 << 3);
    EXPECT_FALSE(c3_->status & CLUST_LOAD_REQ);
    EXPECT_GT(c3_->loadInfoTime, 0);
    EXPECT_EQ(rec->clusterMask, c2Bit);

    // No load changed since: the next 203 is answered with no host.
    log.clear();
    ASSERT_TRUE(exchange(DOK_LINFO_REQ));
    EXPECT_TRUE(log.contains("sendInfo: type=LINFO, To=c2, nhosts=0")) << log.text();
    // A new load of hosta (its sent mask cleared as the load cycle does)
    // goes out alone.
    hosta_->loadSentMask = 0;
    hosta_->rawLoad[1] = 2.5f;
    ASSERT_TRUE(exchange(DOK_LINFO_REQ));
    EXPECT_TRUE(log.contains("sendInfo: type=LINFO, To=c2, nhosts=1")) << log.text();
    EXPECT_EQ(sa->rawLoad[1], 2.5f);
    // Shutting the channel also disposes of the waiting query attached to it. The other end of the
    // pair was never made a channel and is closed directly.
    shutdownChannel(waiting);
    close(pair[1]);
}

TEST_F(RemoteHosts, AReceiverOfVersion13GetsNoExtraRecords) {
    // Set on c2, because A answers on c2's channel and codes the reply for the version of the
    // cluster at the other end.
    c2_->rmtVersion = 13;
    ASSERT_TRUE(deliver(b_, DOK_HINFO_REQ));
    auto answer = answerOnB();
    ASSERT_TRUE(answer.has_value());
    Records records = hostRecords(answer->second, 13);
    ASSERT_TRUE(records.ok);
    EXPECT_EQ(records.names.size(), 3u);
    EXPECT_EQ(records.end, answer->second.size()) << "the records end the body";
}

TEST_F(RemoteHosts, LosingTheChannelMarksShadowHostsUnavailableAndTheNextExchangeStartsOver) {
    ASSERT_TRUE(exchange(DOK_HINFO_REQ));
    // A shadow starts out unavailable. Giving hosta a state of 0 and sending it over makes the
    // shadow available first, so the change after the loss can be seen.
    hosta_->status[0] = 0;
    ASSERT_TRUE(exchange(DOK_LINFO_REQ));
    hostNode* sa = shadow(c3_, "hosta");
    ASSERT_NE(sa, nullptr);
    ASSERT_FALSE(sa->status[0] & HOST_STAT_UNAVAIL);

    // c3's connection goes: its shadows stay, unavailable; c2's goes: the
    // local hosts are to be sent to it again in full.
    shutdownChannel(b_);
    EXPECT_EQ(shadow(c3_, "hosta"), sa);
    EXPECT_TRUE(sa->status[0] & HOST_STAT_UNAVAIL);
    shutdownChannel(a_);
    const unsigned bit = 1u << (c2_->clusterNo % 32);
    // With both bits cleared, the next requests from c2 are answered with the hosts in full
    // although they were sent once before.
    for (hostNode* h : {hosta_, hostb_, hostc_}) {
        EXPECT_FALSE(h->confSentMask & bit) << h->name;
        EXPECT_FALSE(h->loadSentMask & bit) << h->name;
    }

    // Connected again (after a new description): the first 202 rebuilds
    // c3's lists from all hosts.
    int pair[2];
    // New channels replace the ones shut above. connect resets the clusters' status, which makes
    // the following 202 count as the first one.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    a_ = chanOpenSock_(pair[0], 0);
    b_ = chanOpenSock_(pair[1], 0);
    connect(c2_, a_);
    connect(c3_, b_);
    LogCapture log(LC_MULTI);
    ASSERT_TRUE(exchange(DOK_HINFO_REQ));
    EXPECT_TRUE(log.contains("type=HINFO, To=c2, nhosts=3")) << log.text();
    EXPECT_NE(shadow(c3_, "hosta"), nullptr);
    EXPECT_EQ(names(c3_->servers).size(), 2u);
}

TEST_F(RemoteHosts, ANewHostIsAnnouncedAloneToEveryConnectedCluster) {
    // This exchange marks the three existing hosts as sent to c2 and builds c3's lists. Without it
    // the announcement to c2 would hold more than the new host.
    ASSERT_TRUE(exchange(DOK_HINFO_REQ));
    hostNode* h9 = server("h9", "198.18.0.9");
    ASSERT_NE(h9, nullptr);
    // The announcement lines belong to a log class of their own, switched on for this call and off
    // again because the array is shared by the whole process.
    logclassArray[LC2_LIVECONF] = '1';
    LogCapture log(LC_MULTI);
    EXPECT_EQ(announceNewHost("h9"), 0);
    logclassArray[LC2_LIVECONF] = '0';
    EXPECT_TRUE(log.contains("announceNewHost: announce new added host <h9> to cluster <c2>")) << log.text();
    EXPECT_TRUE(log.contains("announceNewHost: announce new added host <h9> to cluster <c3>")) << log.text();
    // The unsolicited 202 on c2's channel holds h9 alone; c3 takes it in.
    EXPECT_TRUE(log.contains("sendInfo: type=HINFO, To=c2, nhosts=1")) << log.text();
    // What was sent on c2's channel arrives at B and is taken in as news from c3.
    ASSERT_TRUE(awaitMessage(b_));
    processMsg(b_);
    EXPECT_TRUE(log.contains("rcvInfo: type=HINFO, From=c3, nhosts=1")) << log.text();
    EXPECT_NE(shadow(c3_, "h9"), nullptr);
    EXPECT_NE(shadow(c3_, "hosta"), nullptr) << "the lists are updated, not rebuilt";

    // Outside multi-cluster mode nothing is sent.
    fendrelMode = 0;
    // Cleared because the capture still holds the sendInfo lines of the first announcement, which
    // would defeat the check below.
    log.clear();
    server("h10", "198.18.0.10");
    EXPECT_EQ(announceNewHost("h10"), 0);
    EXPECT_FALSE(log.contains("sendInfo")) << log.text();
}

// ---- Coercion into the local numbering ----------------------------------------------

TEST_F(RemoteHosts, RemoteNumberingIsTranslatedByName) {
    // The local positions are looked up by name, so the expectations hold whatever order the local
    // tables have.
    const int bigmem = validResource("bigmem");
    const int b3 = validResource("b3");
    const int didx = validLoadIndex("didx");
    const int uidx = validLoadIndex("uidx");
    const int linux64 = validHostType("LINUX64");
    const int m1 = validHostModel("m1");
    ASSERT_GE(bigmem, 0);
    ASSERT_GE(b3, 0);
    ASSERT_GE(didx, 0);
    ASSERT_GE(uidx, 0);
    // The six resources of the description fit into a single word; n counts the built-in indices
    // and the two user indices. Both have to match what describeRemote sets up.
    const int resWords = 1;
    const int n = NBUILTINDEX + 2;
    struct Case {
        const char* name;
        std::vector<RHost> hosts;
        // Each element of the outer list is one 204 message, and they are delivered in order, so a
        // case can show what a second load does to the first.
        std::vector<std::vector<RLoad>> loads;  // 204s after the 202
        std::vector<std::string> lines;
        std::vector<int> asked;  // the codes then queued for c2
        std::function<void(hostNode*)> check;
        int version = NUV_XDR_VERSION;
    };
    Case cases[] = {
        {"host type and model unknown locally", {{.name = "r1", .type = 0, .model = 0}}, {},
         {"coerceHostInfo: host type <RTYPE> of host <r1>@<c2> is unknown to the local cluster",
          "coerceHostInfo: host model <rm> of host <r1>@<c2> unknown to the local cluster"},
         {},
         [](hostNode* h) {
             // A name without a local counterpart gives -1 and not the sender's position, which
             // would denote some unrelated local type.
             EXPECT_EQ(h->typeNo, -1);
             EXPECT_EQ(h->modelNo, -1);
         }},
        {"host type and model known locally", {{.name = "r1", .type = 1, .model = 1}}, {}, {}, {},
         [&](hostNode* h) {
             EXPECT_EQ(h->typeNo, linux64);
             EXPECT_EQ(h->modelNo, m1);
         }},
        {"every resource unknown", {{.name = "r1", .res = {1}}}, {},
         {"coerceRHostResources: resource <remoteonly> from host <r1>@<c2> unknown to the local cluster, ignored"},
         {},
         [](hostNode* h) {
             for (int w = 0; w < dok::hostResWords(); w++)
                 EXPECT_EQ(h->resBitMaps[w], 0);
             EXPECT_EQ(h->numRes, 0);
         }},
        {"Boolean resources by name, dedicated ones too", {{.name = "r1", .res = {0, 3}, .ded = {3, 1}}}, {},
         {"coerceRHostResources: DResource <remoteonly> from host <r1>@<c2> unknown to the local cluster, ignored"},
         {},
         [&](hostNode* h) {
             // Remote positions 0 and 3 have to end up at the local positions of bigmem and b3.
             // The dedicated map is translated separately: remoteonly is dropped from it with a
             // line of its own, and bigmem, which is not in it, stays clear.
             EXPECT_TRUE(h->resBitMaps[bigmem / 32] >> (bigmem % 32) & 1);
             EXPECT_TRUE(h->resBitMaps[b3 / 32] >> (b3 % 32) & 1);
             EXPECT_EQ(h->numRes, 2);
             EXPECT_TRUE(h->dedResBitMaps[b3 / 32] >> (b3 % 32) & 1);
             EXPECT_FALSE(h->dedResBitMaps[bigmem / 32] >> (bigmem % 32) & 1);
         }},
        {"thresholds by index name",
         {{.name = "r1", .thresholds = {{1, 3.5f}, {kRemoteDidx, 7.0f}, {kRemoteRonly, 9.0f}}}},
         {},
         {"coerceRHostBusyThreshold: load index <ronly> of cluster <c2> is unknown to the local cluster, ignored"},
         {},
         [&](hostNode* h) {
             // Index 1 is built in and has the same position on both sides; didx is found by name,
             // and the value sent for ronly has no place to go.
             EXPECT_EQ(h->busyThreshold[1], 3.5f);
             EXPECT_EQ(h->busyThreshold[didx], 7.0f);
         }},
        {"user indices by name",
         {{.name = "r1"}},
         {{{.hostNo = 0, .values = {{4, 12.0f}, {kRemoteDidx, 5.0f}, {kRemoteRonly, 6.0f}}}}},
         {"coerceRHostLoadIndices: user load index <ronly> defined by cluster <c2> is unknown to the local cluster, "
          "ignored"},
         {},
         [&](hostNode* h) {
             // The two user indices show both directions: didx arrives under its local number,
             // while uidx exists locally but not in c2 and so reads as missing, not as 0.
             EXPECT_EQ(h->load[4], 12.0f);
             EXPECT_EQ(h->load[didx], 5.0f);
             EXPECT_EQ(h->load[uidx], kMissing);
             EXPECT_EQ(h->rawLoad[uidx], kMissing);
         }},
        {"busy bits by name, cleared by the next load",
         {{.name = "r1"}},
         {{{.hostNo = 0, .busy = {1, kRemoteDidx, kRemoteRonly}, .state = HOST_STAT_BUSY}}},
         {"coerceHStatusByLoadIndx: load index <didx> of cluster <c2> is busy",
          "coerceHStatusByLoadIndx: load index <ronly> of cluster <c2> is not defined locally, ignore its status"},
         {},
         [&](hostNode* h) {
             // The bit for didx moves to the local position. The bit for ronly is dropped and must
             // not turn up at uidx, the local index that c2 lacks.
             EXPECT_EQ(h->status[0], HOST_STAT_BUSY);
             EXPECT_TRUE(busyBit(h, 1));
             EXPECT_TRUE(busyBit(h, didx));
             EXPECT_FALSE(busyBit(h, uidx));
         }},
        {"busy bit no longer busy",
         {{.name = "r1"}},
         {{{.hostNo = 0, .busy = {kRemoteDidx}}}, {{.hostNo = 0}}},
         {},
         {},
         [&](hostNode* h) {
             // The second 204 carries no bits at all, so the busy bits have to be replaced by each
             // load and not added to the earlier ones.
             EXPECT_EQ(h->status[0], 0);
             EXPECT_FALSE(busyBit(h, didx));
         }},
        {"load before the static information",
         {{.name = "r1", .maxCpus = 0}},
         {{{.hostNo = 0, .values = {{1, 3.0f}}, .busy = {1}}}},
         {"decodeHostList: hPtr->infoValid is FALSE for host <r1> from cluster <c2>"},
         {DOK_HINFO_REQ},
         [](hostNode* h) {
             // A host without static information keeps its unavailable state, none of the load is
             // stored, and a new 201 is queued to get the missing description.
             EXPECT_TRUE(h->status[0] & HOST_STAT_UNAVAIL);
             EXPECT_FALSE(busyBit(h, 1));
             EXPECT_EQ(h->rawLoad[1], kMissing) << "the load is dropped";
         }},
        {"sender of version 13: no extra records",
         {{.name = "r1", .pct2 = 8}, {.name = "r2", .hostNo = 1, .maxCpus = 0}},
         {},
         {},
         {},
         [](hostNode* h) {
             // r1 was crafted with a pct2 of 8, but that travels in the extra record. Without one
             // the receiver has to use its own defaults, and the host has no address.
             EXPECT_EQ(h->statInfo.pct0, 2);
             EXPECT_EQ(h->statInfo.pct1, 1);
             EXPECT_EQ(h->statInfo.pct2, 1);
             EXPECT_EQ(h->statInfo.pct3, -1);
             EXPECT_EQ(h->numAddrs, 0);
         },
         13},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share c2 and the name r1. A fresh description clears the flag for existing
        // host information, so the lists are rebuilt and nothing of the case before remains.
        describeRemote(c.version);
        // Throws away codes still queued, so that the comparison after the replies sees just what
        // this case caused.
        takeQueuedCodes(a_);
        LogCapture log(LC_MULTI | LC_TRACE);
        fromRemote(DOK_HINFO_REPLY, hostReply(c.hosts, n, resWords, c.version));
        for (const auto& l : c.loads)
            fromRemote(DOK_LINFO_REPLY, loadReply(l, n));
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        EXPECT_EQ(takeQueuedCodes(a_), c.asked);
        EXPECT_EQ(clusterMap[a_], c2_) << "the channel stays";
        hostNode* h = shadow(c2_, "r1");
        ASSERT_NE(h, nullptr);
        c.check(h);
    }
}

TEST_F(RemoteHosts, RunQueuesAreNormalisedByTheChosenCpuCount) {
    const int n = NBUILTINDEX + 2;
    // A topology of one host with three cores. The count of 3 is unlike the 4 and 8 that follow
    // from the processor fields, so it shows when the tree was used. It is owned here and outlives
    // the records that borrow it.
    dok::test::Tree tree = dok::test::treeNode(XTREE_HOST);
    for (int i = 0; i < 3; i++)
        dok::test::addNode(tree.get(), XTREE_CORE, i);
    struct Case {
        const char* name;
        const char* defineNcpus;
        std::vector<int> res;  // remote positions: 4 define_ncpus_procs, 5 define_ncpus_cores
        xtree* tree;
        int ncpus;  // 4 processors of 2 cores each unless the tree says
    } cases[] = {
        {"cores by default", nullptr, {}, nullptr, 8},
        {"procs by the setting", "PROCS", {}, nullptr, 4},
        {"threads by the setting count cores", "threads", {}, nullptr, 8},
        {"the procs resource", nullptr, {4}, nullptr, 4},
        {"the cores resource after the procs one wins", "procs", {4, 5}, nullptr, 8},
        {"cores of the topology first", nullptr, {}, tree.get(), 3},
    };
    // Must agree with the CPU factor of m1, the model that the crafted host names by its remote
    // position 1.
    const float factor = 10.0f;  // model m1
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so one case's setting does not reach the next; a null value
        // stands for a parameter that is not set.
        dok::test::ParamRows params(dokParams);
        params.set(DP_NUV_DEFINE_NCPUS, c.defineNcpus);
        describeRemote();
        RHost host{.name = "r1", .model = 1, .res = c.res, .pct2 = 2, .tree = c.tree};
        host.maxCpus = 4;
        // The description has to come before the load, as the CPU count used for the load is taken
        // from it.
        fromRemote(DOK_HINFO_REPLY, hostReply({host}, n, 1));
        fromRemote(DOK_LINFO_REPLY, loadReply({{.hostNo = 0, .values = {{0, 6.0f}, {1, 6.0f}, {2, 6.0f}, {3, 6.0f}}}}, n));
        hostNode* h = shadow(c2_, "r1");
        ASSERT_NE(h, nullptr);
        for (int j = 0; j < 3; j++) {
            // The expected value comes from the daemon's own normalizeRq, so what is tested is
            // which CPU count and factor the receiver picks: with "procs" set and both resources
            // present, 8 and not 4. The raw load has to stay as it was sent.
            EXPECT_FLOAT_EQ(h->load[j], normalizeRq(c.ncpus, 6.0f, factor)) << j;
            EXPECT_EQ(h->rawLoad[j], 6.0f);
        }
        EXPECT_EQ(h->load[3], 6.0f) << "not a run queue";
    }
}

TEST_F(RemoteHosts, FewerIndicesFromTheSameSharedFileReadAsMissing) {
    // c2 uses the same shared file but knows only the built-in indices.
    c2_->numIndx = NBUILTINDEX;
    // The counts alone are lowered after connect set them to the local ones; the numbering stays
    // common to both, which is why local positions are used in the records below.
    c2_->numUsrIndx = 0;
    const int uidx = validLoadIndex("uidx");
    const int didx = validLoadIndex("didx");
    RHost host{.name = "r1", .res = {validResource("bigmem")}, .thresholds = {{1, 2.0f}}};
    fromRemote(DOK_HINFO_REPLY, hostReply({host}, NBUILTINDEX, dok::hostResWords()));
    hostNode* h = shadow(c2_, "r1");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->busyThreshold[1], 2.0f);
    // Indices the sender does not know must read as missing. A 0 would look like a real threshold
    // or load of zero.
    EXPECT_EQ(h->busyThreshold[uidx], kMissing);
    EXPECT_EQ(h->busyThreshold[didx], kMissing);
    EXPECT_EQ(h->numRes, 1);
    // Status bits beyond the remote's indices were not sent: they read 0.
    fromRemote(DOK_LINFO_REPLY,
               loadReply({{.hostNo = 0, .values = {{1, 0.5f}, {10, 3.0f}}, .busy = {1, uidx, didx}}}, NBUILTINDEX));
    EXPECT_EQ(h->rawLoad[1], 0.5f);
    EXPECT_EQ(h->rawLoad[10], 3.0f);
    EXPECT_EQ(h->load[uidx], kMissing);
    EXPECT_EQ(h->load[didx], kMissing);
    EXPECT_TRUE(busyBit(h, 1));
    // The crafted reply does set bits at the local positions of uidx and didx in its status word,
    // yet both lie beyond c2's index count and must not show as busy.
    EXPECT_FALSE(busyBit(h, uidx));
    EXPECT_FALSE(busyBit(h, didx));
}

TEST_F(RemoteHosts, RecordsFindTheirShadowsByKindNumberAndName) {
    // c2 uses the same shared file: its resource bits are the local ones.
    const int jobvm = validResource("jobvm");
    ASSERT_GE(jobvm, 0);
    const int words = dok::hostResWords();
    const int n = allInfo.numIndx;
    fromRemote(DOK_HINFO_REPLY, hostReply({{.name = "r1", .hostNo = 0, .kind = 1},
                                           {.name = "r2", .hostNo = 1, .kind = 9, .res = {jobvm}},
                                           {.name = "rc", .hostNo = 5, .kind = 0},
                                           {.name = "rf", .hostNo = 6, .kind = 0},
                                           {.name = "hostc", .hostNo = 7, .kind = 0},
                                           {.name = "stray", .hostNo = -1, .kind = 0}},
                                          n, words));
    // New shadows go to the head of their list; a client of the local
    // cluster and an unknown client without number are not taken.
    EXPECT_EQ(names(c2_->servers), (std::vector<std::string>{"r2", "r1"}));
    // The order is the reverse of the one in the reply, since each new host goes in front. hostc
    // is left out as a client of the local cluster, and stray because it has neither a number nor
    // an existing shadow.
    EXPECT_EQ(names(c2_->clients), (std::vector<std::string>{"rf", "rc"}));
    hostNode* r2 = shadow(c2_, "r2");
    ASSERT_NE(r2, nullptr);
    // The job virtual machine flag is derived from the resource bit and comes in addition to the
    // server kind.
    EXPECT_EQ(r2->flags & (HFLAG_STATIC_SERVER | HFLAG_DYNAMIC_SERVER | HFLAG_VY_JOBVM),
              HFLAG_DYNAMIC_SERVER | HFLAG_VY_JOBVM);
    EXPECT_EQ(shadow(c2_, "rc")->inactivityCount, -1);
    EXPECT_EQ(c2_->numServers, 1) << "a job virtual machine is no server to count";

    // A later reply updates the shadows it finds: a client without number
    // by its name, a server by its number.
    fromRemote(DOK_HINFO_REPLY, hostReply({{.name = "rf", .hostNo = -1, .kind = 0, .maxCpus = 16},
                                           {.name = "renamed", .hostNo = 0, .kind = 1, .maxCpus = 32}},
                                          n, words));
    // No entry was added: rf was found by name despite its number of -1, and the record called
    // renamed was matched to r1 through number 0. The shadow keeps its old name and takes the new
    // CPU count.
    EXPECT_EQ(names(c2_->clients), (std::vector<std::string>{"rf", "rc"}));
    EXPECT_EQ(shadow(c2_, "rf")->statInfo.maxCpus, 16);
    EXPECT_EQ(names(c2_->servers), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(shadow(c2_, "r1")->statInfo.maxCpus, 32);
}

// Each reply applies a host's resources again: the provisioning flags follow
// what the host has now, and a job virtual machine is no server to count.
TEST_F(RemoteHosts, ProvisioningFlagsFollowTheResourcesOfEachReply) {
    const int vyhost = validResource("vyhost");
    const int jobvm = validResource("jobvm");
    ASSERT_GE(vyhost, 0);
    ASSERT_GE(jobvm, 0);
    const int words = dok::hostResWords();
    const int n = allInfo.numIndx;
    struct Case {
        const char* what;
        std::vector<int> res;
        int flags;
    } cases[] = {
        {"a provisioning server", {vyhost}, HFLAG_VY_SERVER},
        {"now a job virtual machine only", {jobvm}, HFLAG_VY_JOBVM},
        {"both: neither", {vyhost, jobvm}, 0},
        {"a server again", {vyhost}, HFLAG_VY_SERVER},
        {"neither resource left", {}, 0},
    };
    // The order of the cases matters. The shadow stays the same throughout, so each case starts
    // with the flags left by the one before and shows that they are cleared as well as set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fromRemote(DOK_HINFO_REPLY, hostReply({{.name = "r1", .hostNo = 0, .kind = 1, .res = c.res}}, n, words));
        hostNode* h = shadow(c2_, "r1");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(names(c2_->servers), std::vector<std::string>{"r1"}) << "the same shadow each time";
        EXPECT_EQ(h->flags & (HFLAG_VY_SERVER | HFLAG_VY_JOBVM), c.flags);
        // The count is checked after every reply, so it has to go down and up again with the flag:
        // with the job virtual machine resource alone it is 0, while with both resources the flag
        // is off and the host counts as 1.
        EXPECT_EQ(c2_->numServers, (c.flags & HFLAG_VY_JOBVM) != 0 ? 0 : 1);
    }
}

// ---- Failures ---------------------------------------------------------------------

TEST_F(RemoteHosts, BadRepliesShutTheChannel) {
    describeRemote();
    const int n = NBUILTINDEX + 2;
    // Describes r1 as number 0 and is sent before every case; its first 40 bytes also serve as the
    // cut record.
    const std::string good = hostReply({{.name = "r1"}}, n, 1);
    // The cuts are placed to fail at a certain step. Of the 20 bytes of the load reply, 4 are the
    // count and 4 the host number, which leaves 12 for the vector, too few. The empty body fails
    // at the count itself.
    struct Case {
        const char* name;
        int code;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"a load for a host number never described", DOK_LINFO_REPLY, loadReply({{.hostNo = 7}}, n),
         {"decodeHostList: No host number <7> for cluster <c2>. dok has not received host information from cluster "
          "<c2>.",
          "rcvInfo: Shutting down connection to cluster <c2>"}},
        {"a cut host record", DOK_HINFO_REPLY, good.substr(0, 40),
         {"decodeHostList: xdr_shortHInfo() failed.", "rcvInfo: Shutting down connection to cluster <c2>"}},
        {"a cut load vector", DOK_LINFO_REPLY, loadReply({{.hostNo = 0}}, n).substr(0, 20),
         {"decodeHostList: xdr_lvector() failed.", "rcvInfo: Shutting down connection to cluster <c2>"}},
        {"no count", DOK_LINFO_REPLY, "", {"rcvInfo: xdr_int() failed."}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Connected again, with r1 described.
        if (chanSock_(a_) < 0) {
            // The case before shut A but left B open. B is closed here, and a new pair is
            // connected and described so that each case starts from a working channel.
            chanClose_(b_);
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            a_ = chanOpenSock_(pair[0], 0);
            b_ = chanOpenSock_(pair[1], 0);
            connect(c2_, a_);
            connect(c3_, b_);
            describeRemote();
        }
        fromRemote(DOK_HINFO_REPLY, good);
        hostNode* r1 = shadow(c2_, "r1");
        ASSERT_NE(r1, nullptr);
        // Makes the shadow available by hand, so that the unavailable state found afterwards is
        // due to the bad reply.
        r1->status[0] = 0;
        LogCapture log;
        fromRemote(c.code, c.body);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        // a_ still holds the number of the channel that was shut, which allows asking for its
        // socket and its map entry: both have to be gone.
        EXPECT_LT(chanSock_(a_), 0);
        EXPECT_EQ(clusterMap[a_], nullptr);
        EXPECT_TRUE(r1->status[0] & HOST_STAT_UNAVAIL) << "the shadows become unavailable";
    }
}

TEST_F(RemoteHosts, AChannelWithoutItsClusterIsAProtocolError) {
    struct Case {
        const char* name;
        // The handlers are called directly, with a stream and header prepared here, instead of
        // through a message that processMsg would hand on.
        void (*handler)(XDR*, NUVHeader*, int);
        int code;
        std::string line;
    } cases[] = {
        {"request", &sendInfo, DOK_HINFO_REQ, "sendInfo: Protocol error on channel <"},
        {"reply", &rcvInfo, DOK_LINFO_REPLY, "rcvInfo: Protocol error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // The channel is open but no cluster is connected to it, and that is the condition under
        // test.
        int ch = chanOpenSock_(pair[0], 0);
        ASSERT_GE(ch, 0);
        // A well-formed body with a count of 0, so the handler has nothing to object to but the
        // missing cluster.
        const std::string body = loadReply({}, allInfo.numIndx);
        XDR xdrs;
        xdrmem_create(&xdrs, const_cast<char*>(body.data()), (u_int)body.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = (int16_t)c.code;
        LogCapture log;
        c.handler(&xdrs, &hdr, ch);
        xdr_destroy(&xdrs);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_LT(chanSock_(ch), 0) << "shut";
        // This end was not wrapped in a channel, so the handler's shutdown does not reach it.
        close(pair[1]);
    }
}

}  // namespace
}  // namespace daemontest
