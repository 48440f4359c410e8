// Query message codecs: wire order (golden bytes), version defaults, the kept
// entry blocks of the replies, consistent records after a failure mid-array,
// and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "comm/wire/query_msg.h"
#include "comm/tests/xdr_testing.h"

namespace {

using namespace xdrtest;

// The codecs read the peer's version from this header to decide which fields travel. Tests of
// older peers build their own header.
NUVHeader v26 = headerOf(26);

// An element as it travels: its length word (counting itself), then the body.
std::string element(const std::string& body) {
    // An empty body would still give the length 4, and xstr("hostA") + wire({3}) with its 16 bytes
    // gives 20.
    return wire({(uint32_t)body.size() + 4}) + body;
}

TEST(QueryMsg, DecisionRequestGoldenAndRoundTrip) {
    char h0[] = "hostA", h1[] = "b";
    char* names[] = {h0, h1};
    decisionReq req{};
    req.decisionKind = 1;
    req.options = 4;
    strcpy(req.reqName, " ");
    req.numHosts = 2;
    strcpy(req.resReq, "mem>10");
    req.numNames = 2;
    req.hostNames = names;
    std::string e = encode([&](XDR* x) { return xdr_decisionReq(x, &req, &v26); });
    // The host count travels between the two strings, and the number of names comes right before
    // the names.
    EXPECT_EQ(e, wire({1, 4}) + xstr(" ") + wire({2}) + xstr("mem>10") + wire({2}) + xstr("hostA") +
                     xstr("b"));

    // The decoder allocates the name array, so the record starts empty and is released with
    // xdr_qalfree, which also resets the pointer.
    decisionReq back{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_decisionReq(x, &back, &v26); }));
    EXPECT_EQ(back.decisionKind, 1);
    EXPECT_STREQ(back.resReq, "mem>10");
    ASSERT_EQ(back.numNames, 2);
    EXPECT_STREQ(back.hostNames[0], "hostA");
    EXPECT_STREQ(back.hostNames[1], "b");
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &back, &v26);
    EXPECT_EQ(back.hostNames, nullptr);

    // Without names: the count 0 and nothing after it; nothing allocated.
    req.numNames = 0;
    req.hostNames = nullptr;
    e = encode([&](XDR* x) { return xdr_decisionReq(x, &req, &v26); });
    EXPECT_EQ(words(e).back(), 0);
    decisionReq none{};
    none.hostNames = reinterpret_cast<char**>(&none);  // stale value, overwritten
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_decisionReq(x, &none, &v26); }));
    EXPECT_EQ(none.hostNames, nullptr);

    // A name over 64 characters fails the decode and leaves no names behind.
    std::string longName(65, 'x');
    // The first name is good, so the decoder already holds an allocated string when the second one
    // fails. It has to release that string and the array itself.
    std::string bad = wire({0, 0}) + xstr(" ") + wire({1}) + xstr(" ") + wire({2}) + xstr("ok") + xstr(longName);
    decisionReq failed{};
    EXPECT_FALSE(decode(bad, [&](XDR* x) { return xdr_decisionReq(x, &failed, &v26); }));
    EXPECT_EQ(failed.hostNames, nullptr);
    EXPECT_EQ(failed.numNames, 0);
    // A request string longer than its field fails too.
    std::string longReq = wire({0, 0}) + xstr(" ") + wire({1}) + xstr(std::string(513, 'r')) + wire({0});
    // 513 characters are one more than resReq may carry. The record is the one from the failure
    // before, which was left empty and can be used again.
    EXPECT_FALSE(decode(longReq, [&](XDR* x) { return xdr_decisionReq(x, &failed, &v26); }));
}

TEST(QueryMsg, PlacementRepliesKeepOneBlock) {
    placeEntry entries[2] = {{"hostA", 3}, {"hostB", 1}};
    // The entries are borrowed from the stack for encoding. When decoding, the codec supplies the
    // block, and the caller does not free it.
    placeReply reply{2, entries};
    std::string e = encode([&](XDR* x) { return xdr_placeReply(x, &reply, &v26); });
    EXPECT_EQ(e, wire({2}) + element(xstr("hostA") + wire({3})) + element(xstr("hostB") + wire({1})));

    placeReply first{}, second{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_placeReply(x, &first, &v26); }));
    ASSERT_EQ(first.numHosts, 2);
    EXPECT_STREQ(first.placeEntries[1].hostName, "hostB");
    EXPECT_EQ(first.placeEntries[0].taskCount, 3);
    // The second decode frees the first block (the leak checker would see it
    // otherwise); only the second reply's entries may be used now.
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_placeReply(x, &second, &v26); }));
    EXPECT_EQ(second.placeEntries[0].taskCount, 3);

    // A failing element drops the block: a consistent, empty reply; the next
    // decode releases nothing twice.
    std::string cut = e.substr(0, e.size() - 4);
    // The last word is the task count of hostB. hostA has therefore been decoded in full when the
    // failure comes, and it is dropped as well.
    EXPECT_FALSE(decode(cut, [&](XDR* x) { return xdr_placeReply(x, &second, &v26); }));
    EXPECT_EQ(second.numHosts, 0);
    EXPECT_EQ(second.placeEntries, nullptr);
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_placeReply(x, &second, &v26); }));
    EXPECT_EQ(second.numHosts, 2);

    // A job transfer: count, request, then the same entries.
    jobXfer xfer{};
    xfer.numHosts = 1;
    strcpy(xfer.resReq, "select[ok]");
    xfer.placeEntries = entries;
    e = encode([&](XDR* x) { return xdr_jobXfer(x, &xfer, &v26); });
    // numHosts is 1, so only the first of the two entries travels.
    EXPECT_EQ(e, wire({1}) + xstr("select[ok]") + element(xstr("hostA") + wire({3})));
    jobXfer xback{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_jobXfer(x, &xback, &v26); }));
    EXPECT_STREQ(xback.resReq, "select[ok]");
    EXPECT_STREQ(xback.placeEntries[0].hostName, "hostA");
    // A count far beyond the message allocates nothing.
    EXPECT_FALSE(decode(wire({0x7fffffff}) + xstr("r"), [&](XDR* x) { return xdr_jobXfer(x, &xback, &v26); }));
    // xback still held the block of the successful decode before. The failure has to clear that
    // pointer too, or the record would refer to entries that are no longer its own.
    EXPECT_EQ(xback.placeEntries, nullptr);
}

// A load reply of two hosts and n indices, values i * 10 + j.
struct LoadFixture {
    // The reply points into the vectors of this object, so a LoadFixture must not be copied or
    // moved while its reply is in use.
    int n;
    std::vector<std::string> nameText;
    std::vector<char*> names;
    std::vector<std::vector<int>> status;
    std::vector<std::vector<float>> values;
    loadEntry entries[2];
    loadReply reply{};

    explicit LoadFixture(int nIndex) : n(nIndex) {
        for (int j = 0; j < n; j++)
            nameText.push_back("idx" + std::to_string(j));
        // A separate loop, because nameText could move its strings while it was still growing and
        // so invalidate pointers taken earlier.
        for (auto& t : nameText)
            names.push_back(t.data());
        // The list of index names ends with a null pointer, which the decoder has to reproduce.
        names.push_back(nullptr);
        for (int i = 0; i < 2; i++) {
            // One word for the host's own status plus room for one bit per index: 40 / 32 + 2 = 3
            // words, and 70 / 32 + 2 = 4.
            status.emplace_back(n / 32 + 2, 0);
            status[i][0] = 0x10 + i;
            values.emplace_back();
            for (int j = 0; j < n; j++)
                values[i].push_back((float)(i * 10 + j));
            snprintf(entries[i].hostName, sizeof entries[i].hostName, "host%d", i);
            // These stay valid when the outer vectors grow for the second host: moving an inner
            // vector keeps its buffer in place.
            entries[i].status = status[i].data();
            entries[i].li = values[i].data();
        }
        reply.nHost = 2;
        reply.nIndex = n;
        reply.indexNames = names.data();
        reply.loadEntries = entries;
        reply.flags = 7;
        reply.updHostInfoCnt = 99;
    }
};

TEST(QueryMsg, LoadRepliesByVersion) {
    LoadFixture f(40);
    // Forty names and eighty values need more room than the other messages, so the buffer size is
    // given explicitly.
    std::string e = encode([&](XDR* x) { return xdr_loadReply(x, &f.reply, &v26); }, 1 << 16);
    // 40 indices: three status words per host (40 / 32 + 2).
    std::string host0 = xstr("host0") + wire({0x10, 0, 0});
    for (int j = 0; j < 40; j++)
        host0 += xfloat((float)j);
    std::string head = wire({2, 40});
    for (int j = 0; j < 40; j++)
        head += xstr("idx" + std::to_string(j));
    // Checks the counts, the names and the first host; the extra 4 is that host's length word. The
    // second host is checked through the decoded copies below.
    ASSERT_EQ(e.substr(0, head.size() + 4 + host0.size()), head + element(host0));
    EXPECT_EQ(e.substr(e.size() - 8), wire({7, 99}));

    // All cases read the same bytes. From version 13 on both trailing words are read, from 5 to 12
    // only the flags, and at 4 neither, which leaves 0, 4 or 8 bytes unread.
    struct Case {
        int version;
        int flags;
        unsigned upd;
        size_t unread;
    } cases[] = {{26, 7, 99, 0}, {13, 7, 99, 0}, {12, 7, 0, 4}, {5, 7, 0, 4}, {4, 0, 0, 8}};
    // One record serves all the decodes of this test, so its name array is reused and enlarged
    // just as in a long-running client.
    loadReply back{};
    for (const Case& c : cases) {
        NUVHeader h = headerOf(c.version);
        u_int used = 0;
        // Values that no case expects. They show that the decoder writes 0 for a field the peer
        // does not send, instead of leaving the old content.
        back.flags = -1;
        back.updHostInfoCnt = 12345;
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_loadReply(x, &back, &h); }, &used)) << c.version;
        EXPECT_EQ(back.flags, c.flags) << c.version;
        EXPECT_EQ(back.updHostInfoCnt, c.upd) << c.version;
        EXPECT_EQ(used, e.size() - c.unread) << c.version;
        ASSERT_EQ(back.nHost, 2);
        EXPECT_STREQ(back.loadEntries[1].hostName, "host1");
        EXPECT_EQ(back.loadEntries[1].status[0], 0x11);
        // Host 1, index 39: 1 * 10 + 39 = 49.
        EXPECT_EQ(back.loadEntries[1].li[39], 49.0f);
        EXPECT_STREQ(back.indexNames[39], "idx39");
        // The slot after the last name must be null, so the array needs 41 places for 40 names.
        EXPECT_EQ(back.indexNames[40], nullptr);
    }

    // A larger reply enlarges the record's name array; a failure mid-array
    // leaves no hosts and no names to follow.
    LoadFixture big(70);
    std::string e2 = encode([&](XDR* x) { return xdr_loadReply(x, &big.reply, &v26); }, 1 << 16);
    ASSERT_TRUE(decode(e2, [&](XDR* x) { return xdr_loadReply(x, &back, &v26); }));
    EXPECT_STREQ(back.indexNames[69], "idx69");
    // Seventy indices take 70 / 32 + 2 = 4 status words, so [3] is the last one.
    EXPECT_EQ(back.loadEntries[0].status[3], 0);
    // The last 8 of these 20 bytes are the flags and the counter; the other 12 are the last three
    // values of host1. The first host is complete when the second fails.
    EXPECT_FALSE(decode(e2.substr(0, e2.size() - 20), [&](XDR* x) { return xdr_loadReply(x, &back, &v26); }));
    EXPECT_EQ(back.nHost, 0);
    EXPECT_EQ(back.loadEntries, nullptr);
    // The array itself stays with the record after a failure. Only its first slot is cleared, so a
    // reader that follows the names stops at once.
    EXPECT_EQ(back.indexNames[0], nullptr);
    // A smaller reply fits into the array made for 70 names, and the count must drop back to 40.
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_loadReply(x, &back, &v26); }));
    EXPECT_EQ(back.nIndex, 40);
    // The name array belongs to the record and not to the kept block of hosts, so it is released
    // here.
    xdr_qalfree((xdrproc_t)xdr_loadReply, &back, &v26);
    EXPECT_EQ(back.indexNames, nullptr);
}

TEST(QueryMsg, MasterInfoGolden) {
    masterInfo m{};
    strcpy(m.masterName, "master1");
    inet_pton(AF_INET, "10.1.2.3", &m.addr);
    // 6881 is 0x1ae1, which explains the bytes 1a e1 below. Address and port are stored in network
    // order already and must not be swapped again.
    m.portno = htons(6881);
    std::string e = encode([&](XDR* x) { return xdr_masterInfo(x, &m, &v26); });
    // Both travel as counted bytes: length 4 for the address, and length 2 for the port with two
    // bytes of padding. The explicit string sizes keep the zero bytes, which would otherwise end
    // the literal.
    EXPECT_EQ(e, xstr("master1") + wire({4}) + std::string("\x0a\x01\x02\x03", 4) + wire({2}) +
                     std::string("\x1a\xe1\0\0", 4));
    masterInfo back{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_masterInfo(x, &back, &v26); }));
    EXPECT_STREQ(back.masterName, "master1");
    EXPECT_EQ(back.addr.s_addr, m.addr.s_addr);
    EXPECT_EQ(back.portno, m.portno);
}

// Releases the decoded rows through the codec before the record itself. A record whose rows were
// borrowed from a test's array must have resItems set to null first.
struct KxInfoDeleter {
    void operator()(kxInfo* k) const {
        xdr_qalfree((xdrproc_t)xdr_kxInfo, k, nullptr);
        delete k;
    }
};
using KxInfoPtr = std::unique_ptr<kxInfo, KxInfoDeleter>;

KxInfoPtr newKxInfo() {
    // The braces zero the record, so the deleter finds a null row pointer even if nothing was ever
    // decoded into it.
    return KxInfoPtr(new kxInfo{});
}

TEST(QueryMsg, ResourceTableByVersion) {
    resItem rows[2] = {{"mem", "Available memory", 1, 2, 6, 15}, {"r15s", "Run queue", 1, 1, 6, 0}};
    KxInfoPtr info = newKxInfo();
    info->nRes = 2;
    info->resItems = rows;
    info->nTypes = 1;
    strcpy(info->hostTypes[0], "X86_64");
    info->nModels = 2;
    strcpy(info->hostModels[0], "Intel");
    strcpy(info->hostModels[1], "AMD");
    strcpy(info->hostArchs[0], "x86_64_intel");
    strcpy(info->hostArchs[1], "x86_64_amd");
    info->modelCounts[0] = 4;
    info->modelCounts[1] = 5;
    info->cpuFactor[0] = 1.5f;
    info->cpuFactor[1] = 2.0f;
    info->numIndx = 13;
    info->numUsrIndx = 2;
    std::string e = encode([&](XDR* x) { return xdr_kxInfo(x, info.get(), &v26); }, 1 << 16);
    info->resItems = nullptr;  // the rows are not the record's to free

    // Golden: the rows as elements, types, models, then user indices before
    // the index count, factors, and the version-8 tail.
    std::string row0 = xstr("mem") + xstr("Available memory") + wire({1, 2, 6, 15});
    std::string row1 = xstr("r15s") + xstr("Run queue") + wire({1, 1, 6, 0});
    std::string tail = xstr("x86_64_intel") + xstr("x86_64_amd") + wire({4, 5});
    // numUsrIndx (2) goes out before numIndx (13). A decoder that swapped them would still
    // succeed, so the fields are also checked one by one below.
    EXPECT_EQ(e, wire({2}) + element(row0) + element(row1) + wire({1}) + xstr("X86_64") + wire({2}) +
                     xstr("Intel") + xstr("AMD") + wire({2, 13}) + xfloat(1.5f) + xfloat(2.0f) + tail);

    KxInfoPtr back = newKxInfo();
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_kxInfo(x, back.get(), &v26); }));
    EXPECT_EQ(back->nRes, 2);
    EXPECT_STREQ(back->resItems[1].description, "Run queue");
    EXPECT_EQ(back->resItems[0].interval, 15);
    EXPECT_EQ(back->numIndx, 13);
    EXPECT_EQ(back->numUsrIndx, 2);
    EXPECT_STREQ(back->hostArchs[1], "x86_64_amd");
    EXPECT_EQ(back->modelCounts[1], 5);
    EXPECT_FLOAT_EQ(back->cpuFactor[0], 1.5f);

    // From a version 7 peer: no architectures, every model counted once.
    KxInfoPtr old = newKxInfo();
    // Slot 500 lies far beyond the two models in use. It shows that the whole table is cleared for
    // an old peer and not just the slots counted.
    strcpy(old->hostArchs[500], "stale");
    NUVHeader v7 = headerOf(7);
    u_int used = 0;
    // The architectures and model counts are cut off because a version 7 peer does not send them.
    // Reading on would run past the end and fail.
    ASSERT_TRUE(decode(e.substr(0, e.size() - tail.size()),
                       [&](XDR* x) { return xdr_kxInfo(x, old.get(), &v7); }, &used));
    EXPECT_EQ(used, e.size() - tail.size());
    EXPECT_STREQ(old->hostArchs[0], "");
    EXPECT_STREQ(old->hostArchs[500], "");
    EXPECT_EQ(old->modelCounts[0], 1);
    // The default of 1 goes into the last slot too, not only into the two models received.
    EXPECT_EQ(old->modelCounts[KX_MAXMODELS - 1], 1);

    // More types or models than the tables hold are refused.
    KxInfoPtr over = newKxInfo();
    // Each empty string is one zero word, so the message is long enough for 129 types. The refusal
    // comes from the count and not from running out of input.
    EXPECT_FALSE(decode(wire({0, 129}) + std::string(129 * 4, '\0'),
                        [&](XDR* x) { return xdr_kxInfo(x, over.get(), &v26); }));
    // Likewise for models: no rows, no types, then 1027 names that are all present.
    EXPECT_FALSE(decode(wire({0, 0, 1027}) + std::string(1027 * 4, '\0'),
                        [&](XDR* x) { return xdr_kxInfo(x, over.get(), &v26); }));
    // As a signed number this count is -1, which a check against the upper limit alone would let
    // through.
    EXPECT_FALSE(decode(wire({0, 0xffffffff}), [&](XDR* x) { return xdr_kxInfo(x, over.get(), &v26); }));
    // A failing row leaves no rows.
    EXPECT_FALSE(decode(wire({2}) + element(row0) + wire({8, 3}),
                        [&](XDR* x) { return xdr_kxInfo(x, over.get(), &v26); }));
    // The first row was decoded properly, but it is released with the rest when the second one
    // fails.
    EXPECT_EQ(over->nRes, 0);
    EXPECT_EQ(over->resItems, nullptr);
}

TEST(QueryMsg, SharedResourceRequest) {
    char r0[] = "licA", r1[] = "licB", host[] = "hostA";
    char* names[] = {r0, r1};
    // The record's order differs from the wire's: here the names and the host come before the
    // options.
    resourceInfoReq req{2, names, host, 3};
    std::string e = encode([&](XDR* x) { return xdr_resourceInfoReq(x, &req, &v26); });
    // The options come before the names, the host after them.
    EXPECT_EQ(e, wire({2, 3}) + xstr("licA") + xstr("licB") + xstr("hostA"));

    resourceInfoReq back{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_resourceInfoReq(x, &back, &v26); }));
    EXPECT_EQ(back.options, 3);
    EXPECT_STREQ(back.resourceNames[1], "licB");
    EXPECT_STREQ(back.hostName, "hostA");
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReq, &back, &v26);
    // The free direction resets the count as well, so the same record can take the next decode.
    EXPECT_EQ(back.numResources, 0);
    EXPECT_EQ(back.resourceNames, nullptr);
    EXPECT_EQ(back.hostName, nullptr);

    // The second name fails: the count says one name was decoded.
    std::string bad = wire({2, 3}) + xstr("licA") + wire({100});
    ASSERT_FALSE(decode(bad, [&](XDR* x) { return xdr_resourceInfoReq(x, &back, &v26); }));
    // Unlike the decision request, this record keeps what it had decoded. The second name
    // announced 100 bytes that are not there, so one name is left and the caller must still free
    // the record.
    EXPECT_EQ(back.numResources, 1);
    EXPECT_STREQ(back.resourceNames[0], "licA");
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReq, &back, &v26);
}

TEST(QueryMsg, SharedResourceReply) {
    char v0[] = "5", v1[] = "7", h0[] = "hostA", h1[] = "hostB", h2[] = "hostC", n0[] = "licA", n1[] = "licB";
    char* hostsA[] = {h0, h1};
    char* hostsB[] = {h2};
    resInstanceEntry inst[2] = {{v0, 2, hostsA}, {v1, 1, hostsB}};
    // The second resource has no instances, which covers a count of 0 with a null array.
    resInfoEntry entries[2] = {{n0, 2, inst}, {n1, 0, nullptr}};
    resourceInfoReply reply{2, entries, 1};
    std::string e = encode([&](XDR* x) { return xdr_resourceInfoReply(x, &reply, &v26); });
    std::string i0 = xstr("5") + wire({2}) + xstr("hostA") + xstr("hostB");
    std::string i1 = xstr("7") + wire({1}) + xstr("hostC");
    std::string e0 = xstr("licA") + wire({2}) + element(i0) + element(i1);
    std::string e1 = xstr("licB") + wire({0});
    // Lengths nest: each instance is framed inside its resource, and the resource's own length
    // includes those frames.
    EXPECT_EQ(e, wire({2, 1}) + element(e0) + element(e1));

    resourceInfoReply back{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_resourceInfoReply(x, &back, &v26); }));
    ASSERT_EQ(back.numResources, 2);
    EXPECT_STREQ(back.resInfo[0].instances[1].hostNames[0], "hostC");
    EXPECT_STREQ(back.resInfo[0].instances[0].value, "5");
    // A count of 0 decodes to a null pointer, as it was encoded.
    EXPECT_EQ(back.resInfo[1].instances, nullptr);
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &back, &v26);
    EXPECT_EQ(back.resInfo, nullptr);

    // The second entry fails inside its second instance: one entry reported,
    // and the free direction then releases everything (no leak, no double free).
    std::string badEntry = xstr("licB") + wire({2}) + element(i0) + element(xstr("9") + wire({3}) + xstr("h"));
    // The last instance promises three hosts but holds only "h". By then the second entry owns its
    // name, a whole first instance and part of another.
    std::string bad = wire({2, 1}) + element(e0) + element(badEntry);
    ASSERT_FALSE(decode(bad, [&](XDR* x) { return xdr_resourceInfoReply(x, &back, &v26); }));
    // The count covers only the complete entry, so a reader does not touch the partial one. The
    // free below has to release that one all the same.
    EXPECT_EQ(back.numResources, 1);
    EXPECT_STREQ(back.resInfo[0].resourceName, "licA");
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &back, &v26);
}

// ---- Hostile input --------------------------------------------------------

struct Family {
    // One message type for the hostile input test: its name for failure reports, a valid encoding
    // to be damaged, and a function that decodes a string, gives back what the decode allocated
    // and returns whether it succeeded.
    const char* name;
    std::string sample;
    std::function<bool(const std::string&)> decodeFree;
};

std::vector<Family> families() {
    std::vector<Family> f;
    {
        static char h0[] = "hostA", h1[] = "hostB";
        static char* names[] = {h0, h1};
        decisionReq r{1, 0, " ", 1, "select[mem>1]", 2, names};
        f.push_back({"decisionReq", encode([&](XDR* x) { return xdr_decisionReq(x, &r, &v26); }),
                     [](const std::string& s) {
                         decisionReq d{};
                         bool ok = decode(s, [&](XDR* x) { return xdr_decisionReq(x, &d, &v26); });
                         // Runs after failures too, because a record may hold allocations even
                         // when its decode returned false.
                         xdr_qalfree((xdrproc_t)xdr_decisionReq, &d, &v26);
                         return ok;
                     }});
    }
    {
        // 33 indices are just over one word's worth of bits, which gives 33 / 32 + 2 = 3 status
        // words.
        static LoadFixture lf(33);
        f.push_back({"loadReply", encode([&](XDR* x) { return xdr_loadReply(x, &lf.reply, &v26); }, 1 << 16),
                     [](const std::string& s) {
                         // The name array stays with the record and is not freed here. Keeping the
                         // record static lets the next decode reuse the array; a local one would
                         // lose it on each call.
                         static loadReply d{};
                         return decode(s, [&](XDR* x) { return xdr_loadReply(x, &d, &v26); });
                     }});
    }
    {
        static placeEntry pe[2] = {{"a", 1}, {"b", 2}};
        placeReply r{2, pe};
        f.push_back({"placeReply", encode([&](XDR* x) { return xdr_placeReply(x, &r, &v26); }),
                     [](const std::string& s) {
                         // Needs no free call: the codec keeps the entry block and releases it at
                         // the next decode.
                         placeReply d{};
                         return decode(s, [&](XDR* x) { return xdr_placeReply(x, &d, &v26); });
                     }});
    }
    {
        static char v0[] = "5", h0[] = "hostA", n0[] = "licA";
        static char* hosts[] = {h0};
        static resInstanceEntry inst[1] = {{v0, 1, hosts}};
        static resInfoEntry entries[1] = {{n0, 1, inst}};
        resourceInfoReply r{1, entries, 0};
        f.push_back({"resourceInfoReply", encode([&](XDR* x) { return xdr_resourceInfoReply(x, &r, &v26); }),
                     [](const std::string& s) {
                         resourceInfoReply d{};
                         bool ok = decode(s, [&](XDR* x) { return xdr_resourceInfoReply(x, &d, &v26); });
                         // The nested names, instances and hosts belong to the record, so they are
                         // released whether the decode succeeded or stopped halfway.
                         xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &d, &v26);
                         return ok;
                     }});
    }
    {
        static resItem rows[1] = {{"mem", "Memory", 1, 2, 3, 4}};
        KxInfoPtr k = newKxInfo();
        k->nRes = 1;
        k->resItems = rows;
        k->nTypes = 1;
        k->nModels = 1;
        f.push_back({"kxInfo", encode([&](XDR* x) { return xdr_kxInfo(x, k.get(), &v26); }, 1 << 16),
                     [](const std::string& s) {
                         // The smart pointer releases the rows and the record on return, after the
                         // result has been taken.
                         KxInfoPtr d = newKxInfo();
                         return decode(s, [&](XDR* x) { return xdr_kxInfo(x, d.get(), &v26); });
                     }});
        // The rows are a static array. Without this the deleter would try to free them when k goes
        // out of scope.
        k->resItems = nullptr;
    }
    return f;
}

TEST(QueryMsgFuzz, TruncatedAndHostileInputFailsCleanly) {
    // The vector returned by families() lives until the loop ends, so the reference to each family
    // stays valid.
    for (const Family& fam : families())
        expectHostileInputFailsCleanly(fam.name, fam.sample, fam.decodeFree, 2131, 200);
}

}  // namespace
