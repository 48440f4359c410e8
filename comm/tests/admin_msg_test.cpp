// Tests of the administration messages: wire forms, version gates, ownership
// of decoded memory, hostile input, and password fields kept out of the log.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "comm/client/eauth.h"
#include "comm/wire/admin_msg.h"
#include "comm/net/sockaddr.h"
#include "comm/tests/xdr_testing_extra.h"
#include "tests/support/log_capture.h"

using namespace xdrtest;

namespace {

// Encodes a record, runs the hostile-input checks over the message (every
// decode followed by the free direction), then decodes the whole message into
// a fresh record and hands it to check.
template <class T>
std::string roundTrip(bool_t (*codec)(XDR*, T*, NUVHeader*), T* in, NUVHeader* hdr,
                      const std::function<void(T&)>& check) {
    std::string e = encode([&](XDR* x) { return codec(x, in, hdr); });
    // A decode that fails midway may already have allocated some members, so the free direction
    // runs whatever the result. The partial record starts zeroed, so members not reached are null.
    expectHostileInputFailsCleanly(typeid(T).name(), e, [&](const std::string& bytes) {
        T partial{};
        bool ok = decode(bytes, [&](XDR* x) { return codec(x, &partial, hdr); });
        xdr_qalfree((xdrproc_t)codec, &partial, hdr);
        return ok;
    }, 5, 100);
    T out{};
    u_int used = 0;
    EXPECT_TRUE(decode(e, [&](XDR* x) { return codec(x, &out, hdr); }, &used));
    // The decoder has to consume exactly what the encoder wrote; leftover bytes would be taken for
    // the start of whatever follows in a stream.
    EXPECT_EQ(used, e.size());
    check(out);
    // The record's memory goes away here, so check must not keep pointers into it. The bytes are
    // returned for callers that compare the wire form.
    xdr_qalfree((xdrproc_t)codec, &out, hdr);
    return e;
}

TEST(AdminMessages, LockCarriesTheUserName) {
    NUVHeader h = headerOf(26);
    dokLock lock{501, 3, 1700000000, "alice"};
    std::string e = roundTrip<dokLock>(xdr_dokLock, &lock, &h, [](dokLock& l) {
        EXPECT_EQ(l.op, 3);
        EXPECT_EQ(l.time, 1700000000);
        EXPECT_EQ(l.uid, 501);
        EXPECT_STREQ(l.userName, "alice");
    });
    // Three fixed words, the name's length, and "alice" padded from 5 to 8 bytes, which makes two
    // words.
    EXPECT_EQ(words(e).size(), 3u + 1 + 2);
    EXPECT_EQ(words(e)[0], 3);     // op first

    // Peers of version 8 and older send no name: it is the uid's.
    NUVHeader h8 = headerOf(8);
    // The first 12 bytes are op, time and uid, which is the whole message in the older form.
    std::string old = e.substr(0, 12);
    dokLock back{};
    // The old name and uid are set to wrong values first, so the test passes only if decoding
    // overwrites both.
    strcpy(back.userName, "stale");
    back.uid = 12;
    ASSERT_TRUE(decode(patched(old, 2, 0), [&](XDR* x) { return xdr_dokLock(x, &back, &h8); }));
    EXPECT_STREQ(back.userName, "root");
    // A uid for which no user name is found makes the decode fail instead of leaving a made-up or
    // older name in the record.
    EXPECT_FALSE(decode(patched(old, 2, 2147480000), [&](XDR* x) { return xdr_dokLock(x, &back, &h8); }));
}

TEST(AdminMessages, ConfigurationFiles) {
    NUVHeader h26 = headerOf(26);
    NUVHeader h17 = headerOf(17);
    char text[] = "Begin Host\nEnd Host\n";
    char x1[] = "extra one";
    char x2[] = "";
    char* extras[] = {x1, x2};
    qalConfFile f{"nuv.cluster.c1", text, (int)strlen(text), 2, extras};
    roundTrip<qalConfFile>(xdr_qalConfFile, &f, &h26, [&](qalConfFile& g) {
        EXPECT_STREQ(g.fileName, "nuv.cluster.c1");
        EXPECT_STREQ(g.contents, text);
        ASSERT_EQ(g.numExtra, 2);
        EXPECT_STREQ(g.extra[0], "extra one");
        EXPECT_STREQ(g.extra[1], "");
    });

    // Empty: no contents on the wire; an older peer sends no extras.
    qalConfFile empty{"empty", nullptr, 0, 0, nullptr};
    std::string e = encode([&](XDR* x) { return xdr_qalConfFile(x, &empty, &h26); });
    // Length 5, then "empt" and "y" padded with zeros, then 0 for the size of the contents and 0
    // for the number of extras.
    EXPECT_EQ(words(e), (std::vector<int32_t>{5, 0x656d7074, 0x79000000, 0, 0}));
    // Dropping the last word removes the count of extras, which gives the message as a version 17
    // peer sends it.
    std::string old = e.substr(0, e.size() - 4);
    qalConfFile g{};
    // A pointer that must never be followed: decoding has to replace it with null, otherwise the
    // free at the end of this block would work on address 1.
    g.contents = reinterpret_cast<char*>(1);
    ASSERT_TRUE(decode(old, [&](XDR* x) { return xdr_qalConfFile(x, &g, &h17); }));
    EXPECT_EQ(g.contents, nullptr);
    // -1 tells a peer that cannot send extras from one that sent none, which would be 0.
    EXPECT_EQ(g.numExtra, -1);
    EXPECT_EQ(g.extra, nullptr);
    xdr_qalfree((xdrproc_t)xdr_qalConfFile, &g, &h17);

    // A name longer than the field and an extra count beyond the message.
    std::string longName = wire({257}) + std::string(260, 'n');
    // The length word says 257 and the 260 bytes are that length rounded up to a multiple of four,
    // so the message is complete and only the field's limit can refuse it.
    EXPECT_FALSE(decode(longName, [&](XDR* x) { return xdr_qalConfFile(x, &g, &h26); }));
    // Word 4 is the count of extras in the empty message above. The huge count must fail without
    // leaving an array in the record.
    EXPECT_FALSE(decode(patched(e, 4, 0x20000000), [&](XDR* x) { return xdr_qalConfFile(x, &g, &h26); }));
    EXPECT_EQ(g.extra, nullptr);
}

TEST(AdminMessages, KeyValueListsAndNameLists) {
    NUVHeader h = headerOf(26);
    char k1[] = "HOSTS", v1[] = "a b c", k2[] = "EMPTY", v2[] = "";
    char* keys[] = {k1, k2};
    char* values[] = {v1, v2};
    auto checkPairs = [&](int n, char** ks, char** vs) {
        // ASSERT leaves only this lambda, which is enough to keep the indexing below from reading
        // past a short list.
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(ks[0], "HOSTS");
        EXPECT_STREQ(vs[0], "a b c");
        EXPECT_STREQ(ks[1], "EMPTY");
        EXPECT_STREQ(vs[1], "");
    };

    qalUpdConf uc{2, keys, values};
    roundTrip<qalUpdConf>(xdr_qalUpdConf, &uc, &h,
                          [&](qalUpdConf& c) { checkPairs(c.numPairs, c.keys, c.values); });
    char host[] = "newhost";
    qalAddHost ah{host, 2, keys, values, nullptr};
    const std::string withoutProof = roundTrip<qalAddHost>(xdr_qalAddHost, &ah, &h, [&](qalAddHost& c) {
        EXPECT_STREQ(c.hostName, "newhost");
        checkPairs(c.numPairs, c.keys, c.values);
        EXPECT_EQ(c.proof, nullptr) << "a join of a daemon that never learnt of the proof";
    });
    // The proof follows the pairs, after the bytes an older daemon reads:
    // an empty one (a first join) and a token come back as sent, and a cut
    // inside the proof does not decode (a cut at its start is a join
    // without one).
    for (const char* text : {"", "0123456789abcdef0123456789abcdef"}) {
        // The record takes a char pointer that is not const, so the text is copied into a string
        // that lives until the encoding is done.
        std::string p = text;
        qalAddHost proven{host, 2, keys, values, p.data()};
        const std::string e = encode([&](XDR* x) { return xdr_qalAddHost(x, &proven, &h); });
        // rfind with position 0 can match only at the start, so this checks that the message
        // without a proof is an exact prefix of the one with it. An older daemon relies on that.
        EXPECT_EQ(e.rfind(withoutProof, 0), 0u);
        for (size_t cut = withoutProof.size(); cut <= e.size(); cut++) {
            qalAddHost c{};
            u_int used = 0;
            const bool ok = decode(e.substr(0, cut), [&](XDR* x) { return xdr_qalAddHost(x, &c, &h); }, &used);
            // The empty proof is one length word, so cuts 1 to 3 bytes into it fail. The token of
            // 32 characters adds 36 bytes, and of the 37 cuts tried only the first and the last
            // decode.
            EXPECT_EQ(ok, cut == withoutProof.size() || cut == e.size()) << text << " cut at " << cut;
            if (ok && cut == e.size()) {
                checkPairs(c.numPairs, c.keys, c.values);
                EXPECT_STREQ(c.proof, text);
                EXPECT_EQ(used, e.size());
            }
            // Runs after failed decodes as well, since the host name and the pairs come before the
            // cut and may already have been allocated.
            xdr_qalfree((xdrproc_t)xdr_qalAddHost, &c, &h);
        }
    }
    // The answer asking for the proof carries the token; the header-only
    // answer to a join decodes as none.
    char token[] = "feedc0de";
    qalJoinProof asked{token};
    const std::string tokenBytes = encode([&](XDR* x) { return xdr_qalJoinProof(x, &asked, &h); });
    for (size_t cut = 0; cut <= tokenBytes.size(); cut++) {
        qalJoinProof c{};
        const bool ok = decode(tokenBytes.substr(0, cut), [&](XDR* x) { return xdr_qalJoinProof(x, &c, &h); });
        EXPECT_EQ(ok, cut == 0 || cut == tokenBytes.size()) << cut;
        if (ok) {
            // EXPECT_STREQ takes null as equal to null only, so an empty string in place of a
            // missing token would fail here.
            EXPECT_STREQ(c.token, cut == 0 ? nullptr : "feedc0de");
        }
        xdr_qalfree((xdrproc_t)xdr_qalJoinProof, &c, &h);
    }
    char ident[] = "hostgroup1";
    qalLiveConf lc{3, 12, ident, 2, keys, values};
    roundTrip<qalLiveConf>(xdr_qalLiveConf, &lc, &h, [&](qalLiveConf& c) {
        EXPECT_EQ(c.action, 3);
        EXPECT_EQ(c.objectType, 12);
        EXPECT_STREQ(c.identity, "hostgroup1");
        checkPairs(c.numPairs, c.keys, c.values);
    });
    // The codec needs the header to encode; without one it has to report failure instead of
    // writing a partial message.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_qalLiveConf(x, &lc, nullptr); }), ENCODE_FAILED);

    // Zero pairs: the leading fields and the word 0.
    qalLiveConf none{2, 2, ident, 0, nullptr, nullptr};
    // Action 2, object type 2, then length 10 and "hostgroup1" in three words, the last padded
    // with two zeros. The final 0 is the number of pairs.
    EXPECT_EQ(words(encode([&](XDR* x) { return xdr_qalLiveConf(x, &none, &h); })),
              (std::vector<int32_t>{2, 2, 10, 0x686f7374, 0x67726f75, 0x70310000, 0}));
    qalUpdConf noPairs{0, nullptr, nullptr};
    EXPECT_EQ(words(encode([&](XDR* x) { return xdr_qalUpdConf(x, &noPairs, &h); })),
              (std::vector<int32_t>{0}));

    char a1[] = "root", a2[] = "qaladmin";
    char* admins[] = {a1, a2};
    qalUpdAdmins ua{2, admins};
    roundTrip<qalUpdAdmins>(xdr_qalUpdAdmins, &ua, &h, [](qalUpdAdmins& c) {
        ASSERT_EQ(c.numAdmins, 2);
        EXPECT_STREQ(c.adminNames[1], "qaladmin");
    });
    qalRemoveHost rh{host};
    roundTrip<qalRemoveHost>(xdr_qalRemoveHost, &rh, &h,
                             [](qalRemoveHost& c) { EXPECT_STREQ(c.hostName, "newhost"); });
    char ename[] = "EDOK_DEBUG", evalue[] = "1";
    nuvEdokEnv env{ename, evalue};
    roundTrip<nuvEdokEnv>(xdr_nuvEdokEnv, &env, &h, [](nuvEdokEnv& c) {
        EXPECT_STREQ(c.name, "EDOK_DEBUG");
        EXPECT_STREQ(c.value, "1");
    });
    nuvActivate act{-2};
    EXPECT_EQ(words(roundTrip<nuvActivate>(xdr_nuvActivate, &act, &h,
                                           [](nuvActivate& c) { EXPECT_EQ(c.arg, -2); })),
              (std::vector<int32_t>{-2}));

    // Counts beyond the message, and negative ones, are refused.
    std::string e = encode([&](XDR* x) { return xdr_qalUpdConf(x, &uc, &h); });
    // The message holds two pairs. A count of 3 is believable but runs out of bytes in the third;
    // the other two, the last being -1 as an unsigned word, can never fit.
    for (uint32_t bad : {3u, 0x10000000u, (uint32_t)-1}) {
        qalUpdConf c{};
        EXPECT_FALSE(decode(patched(e, 0, bad), [&](XDR* x) { return xdr_qalUpdConf(x, &c, &h); }));
        // With 3, the failure comes only after real pairs were read, so nothing is claimed about
        // what the record holds then; the free below cleans it up. The impossible counts must
        // leave it empty.
        if (bad != 3) {
            EXPECT_EQ(c.keys, nullptr);
            EXPECT_EQ(c.numPairs, 0);
        }
        xdr_qalfree((xdrproc_t)xdr_qalUpdConf, &c, &h);
    }
}

// The refusal of a restart: the program, then why. A daemon that gives no
// reason sends the program alone, and the reason's bytes follow the
// program's, so a reader that stops after the program still reads it; a cut
// inside either string does not decode.
TEST(AdminMessages, ARestartRefusalCarriesTheProgramThenWhy) {
    NUVHeader h = headerOf(26);
    char program[] = "/opt/dok/sbin/dok", why[] = "it cannot be executed: Exec format error";
    qalRestartRefusal alone{program, nullptr};
    const std::string programOnly = encode([&](XDR* x) { return xdr_qalRestartRefusal(x, &alone, &h); });
    qalRestartRefusal full{program, why};
    const std::string e = encode([&](XDR* x) { return xdr_qalRestartRefusal(x, &full, &h); });
    // The reason may only add bytes at the end; a change to the program's own bytes would break
    // readers that stop after it.
    EXPECT_EQ(e.rfind(programOnly, 0), 0u);
    for (size_t cut = 0; cut <= e.size(); cut++) {
        qalRestartRefusal c{};
        u_int used = 0;
        const bool ok = decode(e.substr(0, cut), [&](XDR* x) { return xdr_qalRestartRefusal(x, &c, &h); }, &used);
        // The program has 17 characters, padded to 20 after a length word, so it ends at byte 24.
        // The reason adds 4 + 40, making 68. Only the cuts at 0, 24 and 68 fall between whole
        // strings.
        EXPECT_EQ(ok, cut == 0 || cut == programOnly.size() || cut == e.size()) << "cut at " << cut;
        if (ok) {
            EXPECT_STREQ(c.program, cut == 0 ? nullptr : program) << cut;
            EXPECT_STREQ(c.why, cut == e.size() ? why : nullptr) << cut;
            // A shortened message that decodes must still be consumed to its end, so the decoder
            // cannot be passing over bytes it did not understand.
            EXPECT_EQ(used, cut);
        }
        xdr_qalfree((xdrproc_t)xdr_qalRestartRefusal, &c, &h);
    }
}

TEST(AdminMessages, HostAnnouncementRequests) {
    NUVHeader h = headerOf(26);
    char n1[] = "a", n2[] = "abcd";
    char* names[] = {n1, n2};
    dokHostAnnReq req{2, names, 7};
    EXPECT_EQ(xdrsize_dokHostAnnReq(&req), 28);
    EXPECT_EQ(xdrsize_dokHostAnnReq(nullptr), 0);
    std::string e = roundTrip<dokHostAnnReq>(xdr_dokHostAnnReq, &req, &h, [](dokHostAnnReq& r) {
        ASSERT_EQ(r.numHosts, 2);
        EXPECT_EQ(r.option, 7);
        EXPECT_STREQ(r.hostNames[0], "a");
        EXPECT_STREQ(r.hostNames[1], "abcd");
    });
    // The size is an upper bound for a buffer, so the message may be shorter but not longer; hence
    // the comparison is not for equality.
    EXPECT_LE(e.size(), (size_t)xdrsize_dokHostAnnReq(&req));
    EXPECT_EQ(words(e)[1], 7);     // the option before the names
    // A null stream has to be refused, not followed.
    EXPECT_FALSE(xdr_dokHostAnnReq(nullptr, &req, &h));
}

TEST(AdminMessages, LiveHostRepliesCarryHostsOrAnError) {
    NUVHeader h = headerOf(26);
    // A table of one resource, type and model, and one host.
    char res[] = "mem", type[] = "LINUX", model[] = "PC";
    char* resNames[] = {res};
    shortKxInfo table{};
    table.nRes = 1;
    table.resName = resNames;
    table.nTypes = 1;
    table.hostTypes[0] = type;
    table.nModels = 1;
    table.hostModels[0] = model;
    table.cpuFactor[0] = 2.0f;
    float thresholds[2] = {1.0f, 2.5f};
    int map[1] = {1};
    char windows[] = "-";
    shortHInfo host{};
    strcpy(host.hostName, "added1");
    host.maxMem = 4096;
    host.windows = windows;
    host.thresholds = thresholds;
    host.numResWords = 1;
    host.resBitMap = map;
    // Both maps may point to the same array because encoding only reads them. The decoded copy is
    // a separate record with its own memory.
    host.resBitMap2 = map;
    // IPv4 text is parsed whatever the IPv6 switch says. Only family and address are set, so the
    // port keeps the 0 from the initializer.
    sockaddr_pton(&host.addr, "198.18.0.9");
    hostInfoReply reply{1, 2, &table, &host};

    liveHostReplay ok{0, &reply, nullptr};
    std::string e = encode([&](XDR* x) { return xdr_liveHostReplay(x, &ok, &h); });
    ASSERT_NE(e, ENCODE_FAILED);
    EXPECT_EQ(words(e)[0], 0);
    expectHostileInputFailsCleanly("live host reply", e, [&](const std::string& bytes) {
        liveHostReplay back{};
        bool decoded = decode(bytes, [&](XDR* x) { return xdr_liveHostReplay(x, &back, &h); });
        // Altered bytes can also decode as a reply with another status, which rightly has no host
        // data, so the pointer is required only for status 0.
        if (decoded && back.status == 0) {
            EXPECT_NE(back.hostInfo, nullptr);
        } else if (!decoded) {
            EXPECT_EQ(back.hostInfo, nullptr);   // a failed reply leaves nothing behind
        }
        xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &back, &h);
        return decoded;
    }, 9);
    liveHostReplay back{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_liveHostReplay(x, &back, &h); }));
    ASSERT_NE(back.hostInfo, nullptr);
    ASSERT_EQ(back.hostInfo->nHost, 1);
    EXPECT_STREQ(back.hostInfo->hostMatrix[0].hostName, "added1");
    EXPECT_EQ(back.hostInfo->hostMatrix[0].maxMem, 4096);
    EXPECT_STREQ(back.hostInfo->shortKxInfo->hostTypes[0], "LINUX");
    EXPECT_EQ(back.errMsg, nullptr);
    xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &back, &h);
    // The free direction must also reset the pointer: the same record is decoded into again below,
    // where an old address would look like a live reply.
    EXPECT_EQ(back.hostInfo, nullptr);

    // Any other status carries only the message.
    char msg[] = "Host added1 is already defined";
    liveHostReplay failed{3, nullptr, msg};
    e = encode([&](XDR* x) { return xdr_liveHostReplay(x, &failed, &h); });
    EXPECT_EQ(e, wire({3}) + xstr(msg));
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_liveHostReplay(x, &back, &h); }));
    EXPECT_EQ(back.status, 3);
    EXPECT_EQ(back.hostInfo, nullptr);
    EXPECT_STREQ(back.errMsg, msg);
    xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &back, &h);
    EXPECT_EQ(back.errMsg, nullptr);
    failed.errMsg = nullptr;
    // A missing message travels as an empty string, status 3 followed by length 0, so the reader
    // always finds the field.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_liveHostReplay(x, &failed, &h); }), wire({3, 0}));

    liveHostReplay noReply{0, nullptr, nullptr};
    // Status 0 promises host data, so encoding it without a reply must fail instead of sending a
    // message the peer cannot read.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_liveHostReplay(x, &noReply, &h); }), ENCODE_FAILED);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_liveHostReplay(x, &failed, nullptr); }), ENCODE_FAILED);
}

TEST(AdminMessages, LiveConfigurationWithAuthentication) {
    NUVHeader h = headerOf(26);
    char ident[] = "hostA";
    char k[] = "RESOURCES", v[] = "bigmem";
    char* keys[] = {k};
    char* values[] = {v};
    qalLiveConf req{3, 2, ident, 1, keys, values};
    // Cleared first, so the values found after encoding must have been set by the encoding itself
    // and not inherited from the environment.
    unsetenv("QAL_EAUTH_CLIENT");
    std::string e = encode([&](XDR* x) { return xdr_qalLiveConf_auth(x, &req, &h); });
    ASSERT_NE(e, ENCODE_FAILED);
    EXPECT_STREQ(getenv("QAL_EAUTH_CLIENT"), "user");
    EXPECT_STREQ(getenv("QAL_EAUTH_SERVER"), "dok");

    // The block for the calling user, then the request as xdr_qalLiveConf sends it.
    qalAuth auth{};
    qalLiveConf back{};
    u_int used = 0;
    ASSERT_TRUE(decode(e, [&](XDR* x) {
        // The order matters, as both codecs read from one stream: the request starts where the
        // authentication block ends. The && stops at the first failure, so the request is not read
        // from a wrong position.
        return xdr_qalAuth(x, &auth, &h) && xdr_qalLiveConf(x, &back, &h);
    }, &used));
    EXPECT_EQ(used, e.size());
    EXPECT_EQ(auth.uid, (int)getuid());
    EXPECT_EQ(auth.options, 2);
    EXPECT_EQ(back.action, 3);
    EXPECT_STREQ(back.identity, "hostA");
    ASSERT_EQ(back.numPairs, 1);
    EXPECT_STREQ(back.values[0], "bigmem");
    xdr_qalfree((xdrproc_t)xdr_qalAuth, &auth, &h);
    xdr_qalfree((xdrproc_t)xdr_qalLiveConf, &back, &h);

    // Sending side only.
    EXPECT_FALSE(decode(e, [&](XDR* x) { return xdr_qalLiveConf_auth(x, &back, &h); }));
    EXPECT_EQ(encode([&](XDR* x) { return xdr_qalLiveConf_auth(x, &req, nullptr); }), ENCODE_FAILED);
}

TEST(AdminMessages, PasswordFieldsTravelWholeAndStayOutOfTheLog) {
    // Logs everything a codec might log (every class on), to prove the
    // passwords never appear.
    std::optional<dok::test::LogCapture> log(std::in_place, INT_MAX);

    NUVHeader h = headerOf(26);
    userPasswdAuth in{};
    char user[] = "bob";
    in.passwd.userName = user;
    // Fills the field to its last byte without a terminator, so code that treats it as a C string
    // would run on into the next field. This is why the comparisons use memcmp.
    memset(in.passwd.passwdField1, 'S', PASSWD_FIELD_LEN);
    strcpy(in.passwd.passwdField2, "SECRETsecret");
    std::string e = encode([&](XDR* x) { return xdr_userPasswd(x, &in.passwd, &h); });
    std::vector<int32_t> w = words(e);
    // The name takes a length word and one padded word, 8 bytes; each field takes a length word
    // and 64 bytes, 144 in all. The two lengths are thus words 2 and 19, with 16 words of data
    // between them.
    ASSERT_EQ(e.size(), 8u + 4 + 64 + 4 + 64);
    EXPECT_EQ(w[2], 64);
    EXPECT_EQ(w[19], 64);
    roundTrip<userPasswd>(xdr_userPasswd, &in.passwd, &h, [&](userPasswd& p) {
        EXPECT_STREQ(p.userName, "bob");
        EXPECT_EQ(memcmp(p.passwdField1, in.passwd.passwdField1, PASSWD_FIELD_LEN), 0);
        EXPECT_EQ(memcmp(p.passwdField2, in.passwd.passwdField2, PASSWD_FIELD_LEN), 0);
    });
    // A shorter field decodes zero-filled; a longer one is refused.
    userPasswd p{};
    // Filled with another character so that bytes left over from before the decode would show up
    // behind the short value.
    memset(p.passwdField1, 'x', PASSWD_FIELD_LEN);
    std::string shortField = wire({3, 0x626f6200, 5}) + "SECRE" + std::string(3, '\0') + wire({0});
    ASSERT_TRUE(decode(shortField, [&](XDR* x) { return xdr_userPasswd(x, &p, &h); }));
    // The length is given explicitly because the expected bytes contain zeros, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(p.passwdField1, 8), std::string("SECRE\0\0\0", 8));
    xdr_qalfree((xdrproc_t)xdr_userPasswd, &p, &h);
    // Word 2 is the first field's length, and 65 is one more than the field can hold.
    EXPECT_FALSE(decode(patched(e, 2, 65), [&](XDR* x) { return xdr_userPasswd(x, &p, &h); }));
    xdr_qalfree((xdrproc_t)xdr_userPasswd, &p, &h);

    // With an authentication block carrying an opaque credential.
    char cred[] = "credential-bytes";
    in.auth.uid = 1000;
    strcpy(in.auth.user, "bob");
    in.auth.kind = QAL_AUTH_EAUTH;
    // strlen leaves out the terminator: the credential is counted bytes, so it is compared by
    // length and memcmp, not as a string.
    in.auth.cred = {(int)strlen(cred), cred};
    roundTrip<userPasswdAuth>(xdr_userPasswdWithAuth, &in, &h, [&](userPasswdAuth& a) {
        EXPECT_STREQ(a.passwd.userName, "bob");
        EXPECT_EQ(memcmp(a.passwd.passwdField2, "SECRETsecret", 12), 0);
        EXPECT_EQ(a.auth.uid, 1000);
        ASSERT_EQ(a.auth.cred.length, (int)strlen(cred));
        EXPECT_EQ(memcmp(a.auth.cred.data, cred, strlen(cred)), 0);
        EXPECT_EQ(a.auth.options, 2);
    });

    // The text has to be copied out before the reset, since the capture no longer exists
    // afterwards.
    std::string logText = log->text();
    log.reset();
    // "SECRE" is the start of both the long password and the short one, so even a shortened print
    // is caught. "SSSS" does the same for the filled field.
    EXPECT_EQ(logText.find("SECRE"), std::string::npos) << logText;
    EXPECT_EQ(logText.find("SSSS"), std::string::npos) << logText;
}

}  // namespace
