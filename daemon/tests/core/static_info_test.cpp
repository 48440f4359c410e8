// Tests of the static host information: the DOK_CONF_INFO bytes a host sends
// (golden, with and without static resource values, with the topology part),
// datagram or TCP by the message's exact size, the master's side through the
// real dispatch (the round trip of a host's own message, pairs, trees, the
// senders it refuses), and updHostConf's rules as a table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/topology.h"
#include "comm/wire/codec.h"
#include "comm/wire/topo_codec.h"
#include "conf/builtin_res.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/election.h"
#include "daemon/load/static_info.h"
#include "daemon/model/host_types.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/announce_bytes.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/master/decision.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// The bytes as hexadecimal words, blank-separated.
std::string hexWords(const std::string& bytes) {
    // Whole words only: up to three bytes left at the end are dropped, which loses nothing on XDR
    // data, always a multiple of four bytes long.
    std::string out;
    // Room for the longest piece: a blank, eight digits and the terminator, ten bytes.
    char word[12];
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        // The casts keep bytes of 0x80 and above from being sign-extended where char is signed:
        // 0x8d would otherwise print as ffffff8d and break the word.
        snprintf(word, sizeof word, "%s%02x%02x%02x%02x", i == 0 ? "" : " ", (unsigned char)bytes[i],
                 (unsigned char)bytes[i + 1], (unsigned char)bytes[i + 2], (unsigned char)bytes[i + 3]);
        out += word;
    }
    return out;
}

// The figures of hosta in every test.
void fillStatInfo(statInfo* info) {
    // Most figures differ from each other, so a field written or read out of its order shows up in
    // the golden words: 2048 appears as 00000800, 4096 as 00001000, 1.5f as 3fc00000. The fields
    // not set here keep what the caller had in them.
    info->maxCpus = 4;
    info->maxMem = 2048;
    info->nDisks = 1;
    info->portno = htons(kDokTcpPort);
    info->hostNo = 0;
    info->maxSwap = 4096;
    info->maxTmp = 100;
    info->factor = 1.5f;
    snprintf(info->hostType, sizeof info->hostType, "LINUX64");
    snprintf(info->hostArch, sizeof info->hostArch, "a1");
    info->pct0 = 2;
    info->pct1 = 4;
    info->pct2 = 2;
    info->pct3 = 1;
}

// The statInfo of fillStatInfo on the wire, in words.
const char kStatInfoWords[] =
    "00000004 00000800 00000001 00000002 8d690000 00000000 00001000 00000064 3fc00000 "
    "00000007 4c494e55 58363400 00000002 61310000 00000002 00000004 00000002 00000001";

// Tests in which hosta (localNode_) sends its information and a raw socket at hostb's address
// (peerNode_) receives it. The captured bytes can then be sent back to the daemon from that
// socket, so the master's side reads what the sending side really wrote.
class StaticInfo : public DispatchFixture {
protected:
    void SetUp() override {
        // A fatal failure or a skip in the base SetUp returns from that function only, so it is
        // checked here before localNode_ is used.
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        fillStatInfo(&localNode_->statInfo);
        startDaemon();
    }
    void TearDown() override {
        DispatchFixture::TearDown();
    }

    // The peer's address on the daemon port, where its daemon would listen.
    static struct sockaddr_storage peerDaemon() { return ipv4Address(kPeerAddr, kDokPort); }

    // hosta's instance of a resource its static programs reported.
    void reportStatic(const char* name, const std::string& value) {
        // The resource must already be defined in the resource table. The ASSERTs end this helper
        // only, not the test that calls it, so a failure here is recorded while the test goes on.
        int row = resNameDefined(name);
        ASSERT_GE(row, 0);
        allInfo.resItems[row].valueType = dok::VT_NUMERIC;
        // This flag is what lets the value into the message: jobvm, added in the golden test
        // without it, is left out.
        allInfo.resItems[row].flags |= RSRC_STATIC_REPORTED;
        // The host list is an array of one, hence the address of localNode_ with a count of 1.
        ASSERT_NE(addResource(name, 1, &localNode_, value.c_str(), 0, nullptr, 0), nullptr);
    }

    // What the peer received, as raw bytes (header included).
    static std::string receiveRaw(RawSender& s) {
        // RawSender hands back a decoded header, so the sixteen header bytes are encoded again
        // from its fields and put before the body. An empty string means that nothing arrived;
        // callers that send the bytes on check for it first.
        auto r = s.receive();
        if (!r.has_value())
            return "";
        std::string head = rawRequest({.opCode = (int)(uint16_t)r->hdr.opCode,
                                       .refCode = r->hdr.refCode,
                                       .version = r->hdr.version,
                                       .subCode = r->hdr.subCode,
                                       .reserved = r->hdr.reserved,
                                       .length = (int)r->hdr.length,
                                       .reqFlags = r->hdr.reqFlags});
        return head + r->body;
    }
};

// Three messages from the same host, each adding one part: the figures alone, a name and value
// pair, then the topology tree. The host's state builds up between them, so their order matters.
TEST_F(StaticInfo, GoldenBytesWithAndWithoutStaticValuesAndWithTheTopology) {
    RawSender master(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(master.ok());
    struct sockaddr_storage to = peerDaemon();

    // The flags argument 2 comes out as the header's last word. The length counts the body only:
    // 0x4c = 76, which is 18 words of figures (72 bytes) and one closing word, 0 for no topology.
    // With no pairs the subCode byte is 0 and no pair count is written.
    sndConfInfo(&to, 2);
    EXPECT_EQ(hexWords(receiveRaw(master)),
              std::string("00680000 1a000000 0000004c 00000002 ") + kStatInfoWords + " 00000000");

    // A value a static program reported rides along; values of other
    // resources do not.
    reportStatic("bigmem", "64");
    ASSERT_NE(addResource("jobvm", 1, &localNode_, "1", 0, nullptr, 0), nullptr);
    // Now the subCode byte is 1 and a pair count of 1 follows the figures. The 0x18 = 24 that
    // comes next matches its own word plus the 20 bytes of the pair: name 4 + 8, value 4 + 4, both
    // padded to whole words. The length is 72 + 4 + 24 + 4 = 104 = 0x68.
    sndConfInfo(&to, 0);
    EXPECT_EQ(hexWords(receiveRaw(master)),
              std::string("00680000 1a010000 00000068 00000000 ") + kStatInfoWords +
                  " 00000001 00000018 00000006 6269676d 656d0000 00000002 36340000 00000000");

    // The topology part: 1 and the tree as its codec writes it.
    xtree* tree = static_cast<xtree*>(malloc(sizeof(xtree)));
    xtree_init(tree);
    tree->type = XTREE_HOST;
    xtree* numa = nullptr;
    ASSERT_EQ(xtree_new_child(tree, &numa), 0);
    numa->type = XTREE_NUMA;
    localNode_->topology = tree;
    std::vector<char> treeBytes(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, treeBytes.data(), (u_int)treeBytes.size(), XDR_ENCODE);
    ASSERT_TRUE(xtree_xdr(&xdrs, tree));
    // Only the bytes the encoder used are compared; the rest of the 4096 byte buffer is filler.
    std::string treeWire(treeBytes.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    sndConfInfo(&to, 0);
    std::string got = hexWords(receiveRaw(master));
    std::string tail = "00000001 " + hexWords(treeWire);
    // Without this check a shorter message would make the subtraction below wrap round, and substr
    // would throw instead of the test failing with a message.
    ASSERT_GE(got.size(), tail.size());
    // Only the end is compared, as the figures and the pair before it were checked above.
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    EXPECT_EQ(oUdpCnt[DOK_CONF_INFO], 3) << "every datagram counted";
}

// Both sides of the limit are tried with one resource value sized to make the whole message,
// header included, exactly 8192 and then 8196 bytes. The 116 other bytes are the header 16,
// figures 72, pair count 4, pair length word 4, name 4 + 8, the value's own length 4 and the
// topology word 4.
TEST_F(StaticInfo, AMessageOfAtMost8192BytesIsADatagramALargerOneGoesOverTcp) {
    RawSender master(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(master.ok());
    struct sockaddr_storage to = peerDaemon();
    // 116 bytes besides the value: XDR messages come in whole words, so the
    // next size after 8192 is 8196.
    reportStatic("bigmem", std::string(8192 - 116, '7'));
    sndConfInfo(&to, 0);
    auto r = master.receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size, 8192u);
    EXPECT_EQ(r->hdr.opCode, DOK_CONF_INFO);

    // The first value is dropped so that the next reportStatic leaves a single instance of bigmem,
    // and the size stays as calculated.
    dok::freeResourceInstances();
    // A TCP listener can share address and port with the UDP socket of master, since the two
    // protocols have separate port spaces. The test can thus watch both ways the message might
    // arrive.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    // Listening starts before the send: the kernel completes the connection from the backlog, so
    // the sender need not wait for the accept4 below.
    ASSERT_EQ(listen(listener, 4), 0);
    reportStatic("bigmem", std::string(8196 - 116, '7'));
    // The counter already includes the datagram of the first half, so it is compared with this
    // value and not with 0.
    const int before = oUdpCnt[DOK_CONF_INFO];
    sndConfInfo(&to, 0);
    struct sockaddr_in sender = {};
    socklen_t senderLen = sizeof sender;
    int conn = accept4(listener, reinterpret_cast<struct sockaddr*>(&sender), &senderLen, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    // The master takes it over a connection only from a privileged port.
    EXPECT_LT(ntohs(sender.sin_port), 1024);
    std::string got;
    char buf[4096];
    // The loop ends when the sender closes its side, so got holds everything sent and the size
    // check also catches surplus bytes.
    for (ssize_t n; (n = read(conn, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    close(conn);
    close(listener);
    ASSERT_EQ(got.size(), 8196u);
    // The length in the header is 8196 - 16 = 8180 = 0x1ff4: it leaves the header out, while the
    // 8192 limit counts it in.
    EXPECT_EQ(hexWords(got.substr(0, 16)), "00680000 1a010000 00001ff4 00000000");
    EXPECT_EQ(oUdpCnt[DOK_CONF_INFO], before) << "no datagram";
    EXPECT_FALSE(master.receiveNow().has_value());
}

// A round trip: the figures are hosta's, but the node that changes is hostb's, because the master
// goes by the address the message comes from. The same bytes are then sent a second time to show
// that a repeat is not news.
TEST_F(StaticInfo, AHostsOwnMessageIsAppliedByTheMaster) {
    // What hosta sends, the master takes for hostb when it comes from
    // hostb's daemon.
    RawSender peer(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(peer.ok());
    struct sockaddr_storage to = peerDaemon();
    reportStatic("bigmem", "64");
    sndConfInfo(&to, 0);
    std::string bytes = receiveRaw(peer);
    ASSERT_FALSE(bytes.empty());
    // Values other than 0, so that the zeros expected further down prove the report cleared them.
    peerNode_->announceCount = 3;
    peerNode_->confSentMask = 0x5;
    // The count is taken before the report; the checks below expect exactly one more, however many
    // the fixture had already counted.
    const int models = allInfo.modelCounts[doarchNameToNo("a1")];

    peer.send(bytes, daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    EXPECT_EQ(peerNode_->infoValid, 1);
    EXPECT_EQ(peerNode_->statInfo.maxCpus, 4);
    EXPECT_EQ(peerNode_->statInfo.maxMem, 2048);
    EXPECT_EQ(peerNode_->statInfo.maxSwap, 4096);
    EXPECT_EQ(ntohs(peerNode_->statInfo.portno), kDokTcpPort);
    EXPECT_EQ(peerNode_->statInfo.pct1, 4);
    EXPECT_STREQ(peerNode_->statInfo.hostArch, "a1");
    EXPECT_EQ(peerNode_->typeNo, typeNameToNo("LINUX64")) << "a detected type";
    EXPECT_EQ(peerNode_->modelNo, doarchNameToNo("a1"));
    // typeClass and modelClass are bit sets of 32 bits indexed by the number modulo 32, so two
    // numbers 32 apart share a bit.
    EXPECT_NE(myClusterPtr->typeClass & (1 << (typeNameToNo("LINUX64") % 32)), 0) << "the cluster has the type";
    EXPECT_NE(myClusterPtr->modelClass & (1 << (doarchNameToNo("a1") % 32)), 0) << "and the model";
    EXPECT_EQ(peerNode_->peerVersion, NUV_XDR_VERSION);
    EXPECT_TRUE(peerNode_->flags & HFLAG_INFO_APPLIED);
    EXPECT_EQ(peerNode_->announceCount, 0);
    EXPECT_EQ(peerNode_->confSentMask, 0);
    EXPECT_EQ(allInfo.modelCounts[doarchNameToNo("a1")], models + 1);
    // hostb's static value reaches hostb: it has no instance of bigmem, so it
    // gets a map of its own with the value.
    hostResource* bigmem = inHostResourcs("bigmem");
    // ASSERT and not EXPECT, as the pointer is used right after; the same goes for hostbValue.
    ASSERT_NE(bigmem, nullptr);
    resourceInstance* hostbValue = isInHostList(bigmem, peerNode_);
    ASSERT_NE(hostbValue, nullptr);
    EXPECT_STREQ(hostbValue->value, "64");
    EXPECT_EQ(updHostInfoCnt, 1u) << "news for the batch system";

    // The same again changes nothing, and the model is not counted twice.
    peer.send(bytes, daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    EXPECT_EQ(updHostInfoCnt, 1u);
    EXPECT_EQ(allInfo.modelCounts[doarchNameToNo("a1")], models + 1);
}

// Two messages are captured first, one with a host node alone and one with a NUMA child added, the
// figures being the same in both. Sending the first, the first again and then the second must
// raise updHostInfoCnt to 1, leave it at 1 and raise it to 2.
TEST_F(StaticInfo, AChangedTreeWithFlags2IsNewsEvenWithEqualFigures) {
    RawSender peer(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    struct sockaddr_storage to = peerDaemon();
    xtree* tree = static_cast<xtree*>(malloc(sizeof(xtree)));
    xtree_init(tree);
    tree->type = XTREE_HOST;
    localNode_->topology = tree;
    sndConfInfo(&to, 2);
    std::string withTree = receiveRaw(peer);
    xtree* numa = nullptr;
    ASSERT_EQ(xtree_new_child(tree, &numa), 0);
    numa->type = XTREE_NUMA;
    // The tree is encoded at the moment of sending, so withTree, captured earlier, still holds the
    // tree without the child.
    sndConfInfo(&to, 2);
    std::string biggerTree = receiveRaw(peer);

    peer.send(withTree, daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    ASSERT_NE(peerNode_->topology, nullptr);
    EXPECT_EQ(peerNode_->topology->type, XTREE_HOST);
    EXPECT_EQ(updHostInfoCnt, 1u);
    peer.send(withTree, daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    EXPECT_EQ(updHostInfoCnt, 1u) << "the same tree";
    peer.send(biggerTree, daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    EXPECT_EQ(updHostInfoCnt, 2u) << "another tree";
    EXPECT_EQ(peerNode_->topology->children.count, 1);
}

// Several refusals in turn, each leaving hostb's node as it was: infoValid and updHostInfoCnt are
// still 0 at the end. The dispatcher's result tells two kinds apart: 1 when the handler ran and
// turned the message down, 0 when the datagram was dropped before it.
TEST_F(StaticInfo, TheMasterAloneTakesInformationFromAcceptedSenders) {
    RawSender peer(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    struct sockaddr_storage to = peerDaemon();
    sndConfInfo(&to, 0);
    std::string bytes = receiveRaw(peer);
    ASSERT_FALSE(bytes.empty());

    // Not the master.
    masterMe = 0;
    {
        // The line is looked for with the trace class switched on. The block ends this capture
        // before the later one begins.
        LogCapture log(LC_TRACE);
        peer.send(bytes, daemonAddr());
        ASSERT_EQ(serveNext(), 1);
        EXPECT_TRUE(log.contains("rcvConfInfo: I am not the master!")) << log.text();
    }
    masterMe = 1;
    // From an ordinary port: only a daemon sends it, so it is dropped before
    // anything reads it.
    RawSender ordinary(kPeerAddr);
    ordinary.send(bytes, daemonAddr());
    ASSERT_EQ(serveNext(), 0);
    EXPECT_EQ(peerNode_->infoValid, 0);

    // A pair count the datagram cannot hold is refused before anything is
    // taken.
    std::string hostile = bytes;
    hostile[5] = 1;  // subCode: pairs follow
    // 16 + 72 = 88 is the offset just past the header and the figures. In the captured message
    // that word says there is no topology; with subCode 1 it is read as the pair count instead,
    // here 0x7fffffff. The explicit length 4 makes the string exactly one word.
    hostile.replace(16 + 72, 4, std::string("\x7f\xff\xff\xff", 4));
    LogCapture log;
    peer.send(hostile, daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    EXPECT_TRUE(log.contains("rcvConfInfo: xdr_int() failed.")) << log.text();
    // A truncated one.
    peer.send(bytes.substr(0, 40), daemonAddr());
    // Forty bytes are the header and 24 of the 72 bytes of figures, so decoding stops inside the
    // statInfo.
    ASSERT_EQ(serveNext(), 1);
    EXPECT_TRUE(log.contains("rcvConfInfo: xdr_statInfo() failed.")) << log.text();
    EXPECT_EQ(peerNode_->infoValid, 0);
    EXPECT_EQ(updHostInfoCnt, 0u);
}

// The roles are turned round: the local daemon is an ordinary host and the raw socket plays the
// master. One announcement carrying SEND_CONF must bring back a DOK_CONF_INFO at the master's
// daemon port.
TEST_F(StaticInfo, TheMastersSendConfAnnouncementBringsTheInformationBack) {
    // hostb is the master; its announcement asks hosta for its information.
    masterMe = 0;
    // The host has to know its master beforehand; otherwise the announcement would not be a
    // routine one from the master it already has.
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = peerNode_;
    RawSender master(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(master.ok());
    AnnSpec spec;
    spec.master = "hostb";
    spec.flags = SEND_CONF;
    // A routine announcement (the master's port and stamp as this host has
    // them), which the datagram itself serves.
    peerNode_->statInfo.portno = htons((uint16_t)spec.port);
    // The stamp is this host's own last update, so the announcement brings no newer configuration
    // with it.
    spec.stamp = getLastConfUpdate();
    master.send(announcementBytes(spec), daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    auto r = master.receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOK_CONF_INFO);
    EXPECT_EQ(r->hdr.reqFlags, 0u);
    EXPECT_EQ(hexWords(r->body.substr(0, 4)), "00000004") << "maxCpus first";
}

// ---- updHostConf -------------------------------------------------------------------

class UpdHostConf : public HostModel {
protected:
    // hosta and hostb are on the master list and hostc is not, which gives the three kinds of host
    // the rules tell apart: another candidate, this host (also a candidate) and an ordinary host.
    // The list is put in order once all three have been added.
    void SetUp() override {
        HostModel::SetUp();
        if (HasFatalFailure())
            return;
        setMasterList({"hosta", "hostb"});
        a_ = server("hosta", "198.18.0.1");
        b_ = server("hostb", "198.18.0.2");
        c_ = server("hostc", "198.18.0.3");
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(adjHostListOrder(), 0);
        myHostPtr = b_;
    }
    void TearDown() override {
        // The pointer is global and was set by this fixture, so it is cleared before the base
        // class takes the model down.
        myHostPtr = nullptr;
        HostModel::TearDown();
    }
    // A report that updHostConf accepts as it stands; callers change the type, the architecture or
    // a single figure to reach one rule at a time.
    static statInfo report(const char* type = "LINUX64", const char* arch = "a1") {
        statInfo info;
        // Fields that fillStatInfo leaves alone would otherwise hold stack contents and make equal
        // reports differ.
        memset(&info, 0, sizeof info);
        fillStatInfo(&info);
        snprintf(info.hostType, sizeof info.hostType, "%s", type);
        snprintf(info.hostArch, sizeof info.hostArch, "%s", arch);
        return info;
    }
    hostNode* a_ = nullptr;
    hostNode* b_ = nullptr;
    hostNode* c_ = nullptr;
};

// Each row sets up one node, applies one report and checks the result, the type and model numbers,
// the log line and the fields a report clears. The results seen here are -1 for a refused report
// and 1 for one that changed something.
TEST_F(UpdHostConf, TheRulesOfApplyingAReport) {
    const int linux64 = typeNameToNo("LINUX64");
    const int m1 = doarchNameToNo("a1");
    // The table expects type 1 for an unknown type and model 0 for a hypervisor that is also the
    // physical machine. The real numbers must be neither, or those rows could not be told from an
    // ordinary report.
    ASSERT_GE(linux64, 2);
    ASSERT_GE(m1, 2);
    struct Case {
        const char* what;
        char host;        // 'a' candidate, 'b' this host (a candidate), 'c' other
        bool valid;       // its information valid before
        int hostFlags;    // added to the detect flags
        int flags;
        statInfo info;
        int result;
        int typeAfter;    // -1: as before
        int modelAfter;   // -1: as before
        const char* line;
    } cases[] = {
        {"a valid candidate, flags 0", 'a', true, 0, 0, report(), -1, -1, -1, ""},
        {"a valid candidate, flags 2", 'a', true, 0, 2, report(), 1, linux64, m1, ""},
        {"no processor", 'c', false, 0, 0,
         [] {
             // A good report with one figure spoilt, so that the refusal can only come from that
             // figure.
             statInfo i = report();
             i.maxCpus = 0;
             return i;
         }(),
         -1, -1, -1, "updHostConf: Invalid info received: maxCpus=0, maxMem=2048"},
        {"negative memory", 'c', false, 0, 0,
         [] {
             statInfo i = report();
             i.maxMem = -1;
             return i;
         }(),
         -1, -1, -1, "updHostConf: Invalid info received: maxCpus=4, maxMem=-1"},
        {"an unknown type", 'c', false, 0, 0, report("SPARC"), 1, 1, m1,
         "updHostConf: Unknown host type <SPARC>, using <DEFAULT>"},
        {"a rejected architecture", 'c', false, 0, 0, report("LINUX64", "9xyz"), -1, -1, -1, ""},
        {"this host's own node, nothing new", 'b', false, 0, 0, report(), 1, linux64, m1, ""},
        {"hypervisor and physical machine", 'c', false, HFLAG_VY_HYPERVISOR | HFLAG_VY_PHYSICAL, 0, report(), 1, -1, 0,
         ""},
        {"hypervisor only", 'c', false, HFLAG_VY_HYPERVISOR, 0, report(), 1, linux64, m1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostNode* h = c.host == 'a' ? a_ : c.host == 'b' ? b_ : c_;
        // The flags are assigned and not added, because several rows use hostc and the hypervisor
        // flags of one must not reach the next. The two detect flags let the report set type and
        // model at all.
        h->flags = HFLAG_STATIC_SERVER | HFLAG_DETECT_TYPE | HFLAG_DETECT_MODEL | c.hostFlags;
        h->infoValid = c.valid ? 1 : 0;
        // 7 marks a number left alone: a -1 in the row is checked as 7 below. It also makes a
        // report that sets LINUX64 and a1 a change, even in the row where the figures are equal.
        h->typeNo = 7;
        h->modelNo = 7;
        if (c.host == 'b') {
            // Nothing differs from what the node holds.
            h->statInfo = c.info;
        } else {
            memset(&h->statInfo, 0, sizeof h->statInfo);
        }
        // Again values other than 0, so an accepted report is seen to clear them and a refused one
        // to leave announceCount at 2.
        h->announceCount = 2;
        h->confSentMask = 3;
        LogCapture log;
        // updHostConf takes a pointer to a report it may write to, and the rows are const, so it
        // gets a copy.
        statInfo info = c.info;
        EXPECT_EQ(updHostConf(h, &info, c.flags, NUV_XDR_VERSION), c.result);
        EXPECT_EQ(h->typeNo, c.typeAfter >= 0 ? c.typeAfter : 7);
        EXPECT_EQ(h->modelNo, c.modelAfter >= 0 ? c.modelAfter : 7);
        // An empty line means that the row makes no claim about the log, not that nothing may be
        // logged.
        if (*c.line != '\0') {
            EXPECT_EQ(log.levelOf(c.line), LOG_ERR) << log.text();
        }
        if (c.result >= 0) {
            EXPECT_EQ(h->infoValid, 1);
            EXPECT_EQ(h->announceCount, 0);
            EXPECT_EQ(h->confSentMask, 0);
            EXPECT_EQ(h->statInfo.maxMem, c.info.maxMem);
        } else {
            EXPECT_EQ(h->infoValid, c.valid ? 1 : 0);
            EXPECT_EQ(h->announceCount, 2);
        }
    }
}

// A refusal is not all or nothing. The figures are copied before the architecture is judged, so
// they stay after the -1, while the type keeps its 5 and infoValid stays 0. Code that reads the
// figures has to look at infoValid first.
TEST_F(UpdHostConf, ARejectedArchitectureKeepsTheFiguresAndTheType) {
    c_->flags |= HFLAG_DETECT_TYPE | HFLAG_DETECT_MODEL;
    c_->typeNo = 5;
    statInfo info = report("LINUX64", "9xyz");
    EXPECT_EQ(updHostConf(c_, &info, 0, NUV_XDR_VERSION), -1);
    EXPECT_EQ(c_->statInfo.maxCpus, 4) << "copied before the refusal";
    EXPECT_EQ(c_->statInfo.maxSwap, 4096);
    EXPECT_EQ(c_->typeNo, 5);
    EXPECT_EQ(c_->infoValid, 0);
}

// The count follows infoValid going from 0 to 1, not the result: the first report returns 1 and
// counts, a repeat returns 0 and does not, and after infoValid is set back to 0 the same report
// still returns 0 yet counts again, giving before + 2.
TEST_F(UpdHostConf, TheModelCountRisesOnlyAtTheFirstValidReport) {
    c_->flags |= HFLAG_DETECT_MODEL;
    const int m1 = doarchNameToNo("a1");
    const int before = allInfo.modelCounts[m1];
    statInfo info = report();
    EXPECT_EQ(updHostConf(c_, &info, 0, NUV_XDR_VERSION), 1);
    EXPECT_EQ(allInfo.modelCounts[m1], before + 1);
    EXPECT_EQ(updHostConf(c_, &info, 0, NUV_XDR_VERSION), 0) << "nothing new";
    EXPECT_EQ(allInfo.modelCounts[m1], before + 1);
    c_->infoValid = 0;  // declared unavailable since
    EXPECT_EQ(updHostConf(c_, &info, 0, NUV_XDR_VERSION), 0);
    EXPECT_EQ(allInfo.modelCounts[m1], before + 2);
}

// With peer version 7 the report is applied, returns 1 and makes the node valid, but type and
// model keep their 5 although both detect flags are set. The version is stored on the node as
// given.
TEST_F(UpdHostConf, AnOlderPeerSetsNeitherTypeNorModel) {
    c_->flags |= HFLAG_DETECT_TYPE | HFLAG_DETECT_MODEL;
    c_->typeNo = 5;
    c_->modelNo = 5;
    statInfo info = report();
    EXPECT_EQ(updHostConf(c_, &info, 0, 7), 1);
    EXPECT_EQ(c_->typeNo, 5);
    EXPECT_EQ(c_->modelNo, 5);
    EXPECT_EQ(c_->peerVersion, 7);
    EXPECT_EQ(c_->infoValid, 1);
}

}  // namespace
}  // namespace daemontest
