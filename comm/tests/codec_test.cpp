// Tests of the generic codecs: round trips, wire forms, version gates and
// clean failure on truncated or hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/tests/xdr_testing.h"
#include "comm/wire/xdr_util.h"

namespace {

using namespace xdrtest;

// Two 64-bit forms are pinned down here. xdr_ulonglong sends the low word before the high one, so
// 0x0000000100000002 travels as 2, 1, the reverse of the usual XDR hyper order. xdr_QALlong sends
// a sign word and then the low word. Changing either order would break peers that speak the
// present form.
TEST(Codec, SixtyFourBitValues) {
    unsigned long long v = 0x0000000100000002ull;
    std::string w = encode([&](XDR* x) { return xdr_ulonglong(x, &v); });
    EXPECT_EQ(words(w), (std::vector<int32_t>{2, 1}));
    unsigned long long back = 0;
    ASSERT_TRUE(decode(w, [&](XDR* x) { return xdr_ulonglong(x, &back); }));
    EXPECT_EQ(back, v);
    // A null stream must give a plain false, not a crash.
    EXPECT_FALSE(xdr_ulonglong(nullptr, &v));

    // The first word is 0 or -1 for the sign and the second holds the low 32 bits. The high half
    // of a wide value is therefore lost: 2^32 + 5 goes out as {0, 5} and comes back as 5, which is
    // why the table keeps a decoded value apart from the input.
    struct Case {
        long long value;
        std::vector<int32_t> wire;
        long long decoded;
    } cases[] = {
        {5, {0, 5}, 5},
        {-5, {-1, -5}, -5},
        {(1ll << 32) + 5, {0, 5}, 5},
        {0, {0, 0}, 0},
        {INT32_MIN, {-1, INT32_MIN}, INT32_MIN},
    };
    for (const Case& c : cases) {
        long long in = c.value;
        std::string e = encode([&](XDR* x) { return xdr_QALlong(x, &in); });
        EXPECT_EQ(words(e), c.wire) << c.value;
        long long out = 0;
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_QALlong(x, &out); }));
        EXPECT_EQ(out, c.decoded) << c.value;
    }
    // These pairs are built by hand because they describe numbers outside the int32 range.
    // Decoding clamps them to the nearest limit: {0, 0x80000000} would be 2^31 and gives
    // INT32_MAX, while {-1, 7} would be -2^32 + 7 and gives INT32_MIN.
    struct Sat {
        uint32_t sign, low;
        long long decoded;
    } sats[] = {
        {1, 0, INT32_MAX}, {0, 0x80000000u, INT32_MAX}, {(uint32_t)-2, 0, INT32_MIN},
        {(uint32_t)-1, 7, INT32_MIN},
    };
    for (const Sat& s : sats) {
        long long out = 0;
        ASSERT_TRUE(decode(wire({s.sign, s.low}), [&](XDR* x) { return xdr_QALlong(x, &out); }));
        EXPECT_EQ(out, s.decoded);
    }
}

// A time takes one signed four-byte word. The first list covers zero, negative values and both
// ends of the int32 range, all of which must survive the round trip.
TEST(Codec, TimesStayInThirtyTwoBits) {
    for (time_t t : {(time_t)0, (time_t)1700000000, (time_t)-1, (time_t)INT32_MIN, (time_t)INT32_MAX}) {
        std::string e = encode([&](XDR* x) { return xdr_time_t(x, &t); });
        ASSERT_EQ(e.size(), 4u);
        // The start value is none of the times under test, so a decoder that returns true without
        // storing anything is noticed.
        time_t back = 12345;
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_time_t(x, &back); }));
        EXPECT_EQ(back, t);
    }
    // Times just past either limit must fail to encode and not wrap. Cut to 32 bits, 2^32 + 5
    // would reach the peer as a believable but wrong time of 5.
    for (time_t t : {(time_t)INT32_MAX + 1, (time_t)INT32_MIN - 1, ((time_t)1 << 32) + 5}) {
        EXPECT_EQ(encode([&](XDR* x) { return xdr_time_t(x, &t); }), "<encode failed>") << t;
    }
}

TEST(Codec, PortsAddressesAndPasswords) {
    // The codec takes the port in network byte order, as a socket address holds it. It travels as
    // counted bytes: a length word of 2, then two bytes padded to four, eight in all.
    uint16_t port = htons(6881);
    std::string e = encode([&](XDR* x) { return xdr_portno(x, &port); });
    EXPECT_EQ(e.size(), 8u);
    EXPECT_EQ(words(e)[0], 2);
    uint16_t p2 = 1;
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_portno(x, &p2); }));
    EXPECT_EQ(p2, port);
    // Three bytes do not fit a port.
    EXPECT_FALSE(decode(wire({3, 0x01020300}), [&](XDR* x) { return xdr_portno(x, &p2); }));

    struct in_addr a;
    inet_pton(AF_INET, "10.1.2.3", &a);
    e = encode([&](XDR* x) { return xdr_address(x, &a); });
    EXPECT_EQ(e.size(), 8u);
    struct in_addr b = {0xffffffffu};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_address(x, &b); }));
    EXPECT_EQ(b.s_addr, a.s_addr);
    // Fewer bytes leave the rest zero.
    ASSERT_TRUE(decode(wire({1, 0x0a000000}), [&](XDR* x) { return xdr_address(x, &b); }));
    EXPECT_EQ(b.s_addr, htonl(0x0a000000));

    // The longest password is 64 characters plus its terminator. The terminator travels too: 65
    // bytes round up to 68 after the length word, where 64 bytes alone would have needed no
    // padding.
    char pw[65] = {};
    memset(pw, 'k', 64);
    e = encode([&](XDR* x) { return xdr_passwd(x, pw, nullptr); });
    EXPECT_EQ(e.size(), 4u + 68u);
    char back[65];
    // With no zero byte in the buffer beforehand, the terminator that std::string relies on below
    // has to come from the decoder.
    memset(back, 'x', sizeof back);
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_passwd(x, back, nullptr); }));
    EXPECT_EQ(std::string(back), std::string(64, 'k'));
    // A length of 66 is one more than the 65-byte buffer holds. The 68 bytes behind it make the
    // message complete, so the refusal comes from the limit and not from running out of input.
    std::string tooLong = wire({66}) + std::string(68, 'a');
    EXPECT_FALSE(decode(tooLong, [&](XDR* x) { return xdr_passwd(x, back, nullptr); }));
}

TEST(Codec, StringSizesAndErrorMessages) {
    // The size is the length word plus the text rounded up to a multiple of four, without the
    // terminator: "abcd" needs 4 + 4 and "abcde" needs 4 + 8. A null string counts as an empty
    // one.
    struct Case {
        const char* s;
        int size;
    } cases[] = {{nullptr, 4}, {"", 4}, {"abc", 8}, {"abcd", 8}, {"abcde", 12}};
    for (const Case& c : cases)
        EXPECT_EQ(getXdrStrlen(c.s), c.size) << (c.s ? c.s : "null");

    // A null error message is sent as an empty string, so the receiver gets an allocated "" and
    // not null. That string belongs to the caller, hence the free.
    char* msg = nullptr;
    std::string e = encode([&](XDR* x) { return xdr_var_errMsg(x, &msg); });
    EXPECT_EQ(words(e), (std::vector<int32_t>{0}));
    char* back = nullptr;
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_var_errMsg(x, &back); }));
    EXPECT_STREQ(back, "");
    free(back);
    EXPECT_FALSE(xdr_var_errMsg(nullptr, nullptr));

    // Unlike the error message codec, the plain string codec refuses a null string instead of
    // sending it as empty.
    char* none = nullptr;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_var_string(x, &none); }), "<encode failed>");
}

TEST(Codec, FixedStringsAndLongStrings) {
    char name[41] = "cluster1";
    // The second member is the longest text allowed, without the terminator, so a limit of 40
    // needs a buffer of 41 bytes.
    stringLen sl{name, 40};
    std::string e = encode([&](XDR* x) { return xdr_stringLen(x, &sl); });
    char back[41];
    strcpy(back, "stale");
    stringLen bl{back, 40};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_stringLen(x, &bl); }));
    EXPECT_STREQ(back, "cluster1");
    // The eight characters of "cluster1" exceed the limit of 4. The failed decode must leave the
    // buffer as an empty string, not with the earlier text or part of the new one, since callers
    // may still read it.
    stringLen small{back, 4};
    EXPECT_FALSE(decode(e, [&](XDR* x) { return xdr_stringLen(x, &small); }));
    EXPECT_STREQ(back, "");

    // A long text goes in the set behind an empty field.
    std::string longText(300, 'r');
    // A stringLen carries a pointer and a capacity but no text length, so the copy needs its own
    // terminator for the codec to find the end.
    std::vector<char> src(longText.begin(), longText.end());
    src.push_back('\0');
    stringLen ls{src.data(), 512};
    NUVHeader h26 = headerOf(26);
    e = encode([&](XDR* x) { return xdr_stringLen2(x, &ls, &h26); });
    std::vector<int32_t> w = words(e);
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0], 0);    // the field itself: empty
    EXPECT_EQ(w[1], 1);    // one set entry
    EXPECT_EQ(w[2], 20);   // with id 20
    EXPECT_EQ(w[3], 300);  // holding the whole text
    std::vector<char> dst(513, 'z');
    stringLen ds{dst.data(), 512};
    // The receiver sees no difference between the two routes: text that came in the set ends up in
    // the same buffer an ordinary short field would fill.
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_stringLen2(x, &ds, &h26); }));
    EXPECT_EQ(std::string(dst.data()), longText);
    // A receiving buffer too small for the long text refuses it.
    stringLen tight{dst.data(), 200};
    EXPECT_FALSE(decode(e, [&](XDR* x) { return xdr_stringLen2(x, &tight, &h26); }));

    // A short string to a version-17 peer carries an empty set; to version 16 none.
    char shortText[] = "select[mem>100]";
    stringLen ss{shortText, 512};
    NUVHeader h17 = headerOf(17), h16 = headerOf(16);
    // The final word is the entry count of the empty set. To version 16 the message ends with the
    // field itself: a length word and the 15 characters padded to 16.
    EXPECT_EQ(words(encode([&](XDR* x) { return xdr_stringLen2(x, &ss, &h17); })).back(), 0);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_stringLen2(x, &ss, &h16); }).size(), 4u + 16u);
    // Version 16 has no set to carry the long text, so that peer gets just the empty field. The
    // encode still succeeds, and the sender is not told that the text was left out.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_stringLen2(x, &ls, &h16); }), wire({0}));
}

TEST(Codec, ArraysOfStrings) {
    char a[] = "hostA", b[] = "hostB.example.com";
    char* names[] = {a, b};
    std::string e = encode([&](XDR* x) { return xdr_array_string(x, names, 64, 2); });
    // The slots start as null, so the decoder allocates each string, and the caller has to release
    // them.
    char* back[2] = {};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_array_string(x, back, 64, 2); }));
    EXPECT_STREQ(back[0], "hostA");
    EXPECT_STREQ(back[1], "hostB.example.com");
    XDR fx;
    // xdr_array_string takes a limit and a count besides the object, which does not match the call
    // xdr_qalfree makes. The strings are released by running the codec itself over a free stream,
    // with the same limit and count as the decode.
    dok::xdr_createFreeStream(&fx);
    ASSERT_TRUE(xdr_array_string(&fx, back, 64, 2));
    EXPECT_EQ(back[0], nullptr);

    // The second name exceeds the limit: the first copy is released again.
    char* fail[2] = {};
    EXPECT_FALSE(decode(e, [&](XDR* x) { return xdr_array_string(x, fail, 8, 2); }));
    EXPECT_EQ(fail[0], nullptr);
    // One null element fails the whole array, as a null does for a single string.
    char* withNull[] = {a, nullptr};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_array_string(x, withNull, 64, 2); }), "<encode failed>");
}

// The class names are sent to version 26 but not to version 23. The test also fixes who owns the
// decoded file name: it lives in a buffer of the codec, not in memory the caller must free.
TEST(Codec, DebugRequestByVersion) {
    debugReq req{};
    req.op = 5;
    req.level = 9;
    req.logClass = 0x8;
    req.options = 1;
    char file[] = "dok.log";
    req.filename = file;
    strcpy(req.hostList, "hostA hostB");
    char classes[] = "LC_COMM LC_TRACE";
    req.classNames = classes;
    NUVHeader h26 = headerOf(26), h23 = headerOf(23);

    std::string e26 = encode([&](XDR* x) { return xdr_debugReq(x, &req, &h26); });
    std::string e23 = encode([&](XDR* x) { return xdr_debugReq(x, &req, &h23); });
    // The difference is the class names field: a length word and the 16 characters of "LC_COMM
    // LC_TRACE", which need no padding.
    EXPECT_EQ(e26.size(), e23.size() + 4 + 16);

    debugReq d{};
    ASSERT_TRUE(decode(e26, [&](XDR* x) { return xdr_debugReq(x, &d, &h26); }));
    EXPECT_EQ(d.op, 5);
    EXPECT_EQ(d.logClass, 8);
    EXPECT_STREQ(d.filename, "dok.log");
    EXPECT_STREQ(d.hostList, "hostA hostB");
    EXPECT_STREQ(d.classNames, "LC_COMM LC_TRACE");
    // Kept to compare with the next decode. As both requests point to the same buffer, the second
    // decode overwrites the first one's file name, so a caller that needs the name for longer has
    // to copy it.
    char* firstFileBuf = d.filename;

    debugReq d2{};
    ASSERT_TRUE(decode(e23, [&](XDR* x) { return xdr_debugReq(x, &d2, &h23); }));
    // A field the old peer never sent reads as an empty string, not null, so users of the request
    // need no version check.
    EXPECT_STREQ(d2.classNames, "");
    EXPECT_EQ(d2.filename, firstFileBuf);  // one buffer, reused
    xdr_qalfree((xdrproc_t)xdr_debugReq, &d2, &h23);  // owns nothing of the caller's
    EXPECT_EQ(d2.filename, firstFileBuf);
}

TEST(Codec, AuthenticationBlockByKindAndVersion) {
    // Kinds 2 to 4 carry credential bytes. For the other kinds the length member itself travels as
    // a plain integer, which is why values such as 77 and -3 go with a null pointer and must come
    // back unchanged.
    struct Case {
        int kind;
        const char* cred;
        int credLen;
    } cases[] = {{QAL_AUTH_NONE, nullptr, 0}, {QAL_AUTH_IDENT, nullptr, 77},
                 {QAL_AUTH_EAUTH, "secret-token\n", 13}, {2, "", 0}, {4, "abcd", 4}, {9, nullptr, -3}};
    for (const Case& c : cases) {
        qalAuth a{};
        a.uid = 1001;
        a.gid = 100;
        strcpy(a.user, "alice");
        a.kind = c.kind;
        a.cred.length = c.credLen;
        // The credential member points to writable characters, so each case gets its own copy,
        // which has to live until the encode and the comparison below are done. Kind 2 gives a
        // non-null pointer with length zero.
        std::string credCopy = c.cred ? c.cred : "";
        a.cred.data = c.cred ? credCopy.data() : nullptr;
        a.options = 77;
        NUVHeader h = headerOf(26);
        std::string e = encode([&](XDR* x) { return xdr_qalAuth(x, &a, &h); });
        ASSERT_NE(e, "<encode failed>") << c.kind;
        // Encoding writes to the caller's record: the 77 set above is replaced by 2, and 2 is also
        // the last word sent.
        EXPECT_EQ(a.options, 2);
        EXPECT_EQ(words(e).back(), 2) << c.kind;
        // The size function gives an upper bound for allocating the buffer, so it may exceed the
        // encoded size but never fall below it.
        EXPECT_LE((int)e.size(), xdr_qalAuthSize(&a)) << c.kind;
        if (c.kind < 2 || c.kind > 4) {
            // length word 8, then the int
            EXPECT_EQ(words(e)[6], 8);
            EXPECT_EQ(words(e)[7], c.credLen);
        }

        qalAuth d{};
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_qalAuth(x, &d, &h); })) << c.kind;
        EXPECT_EQ(d.uid, 1001);
        EXPECT_STREQ(d.user, "alice");
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.cred.length, c.credLen);
        if (c.kind >= 2 && c.kind <= 4) {
            EXPECT_EQ(std::string(d.cred.data, (size_t)c.credLen), credCopy);
        }
        EXPECT_EQ(d.options, 2);
        xdr_qalfree((xdrproc_t)xdr_qalAuth, &d, &h);
        EXPECT_EQ(d.cred.data, nullptr);

        // A version-5 peer sends no options word.
        NUVHeader h5 = headerOf(5);
        // The options word comes last, so dropping four bytes turns the new form into the old one.
        std::string old = e.substr(0, e.size() - 4);
        qalAuth o{};
        u_int used = 0;
        ASSERT_TRUE(decode(old, [&](XDR* x) { return xdr_qalAuth(x, &o, &h5); }, &used));
        // The byte count shows that the version-5 decode stops exactly at the end and does not
        // skip or expect a further word. The -1 checked next marks options that were never sent.
        EXPECT_EQ(used, old.size());
        EXPECT_EQ(o.options, -1);
        xdr_qalfree((xdrproc_t)xdr_qalAuth, &o, &h5);
    }
    // The two totals are 64 and 48. They differ by 16, the 13 credential bytes rounded up to a
    // multiple of four, because kind 1 does not count the length as bytes to send.
    qalAuth sz{};
    strcpy(sz.user, "abcdefg");
    sz.kind = 3;
    sz.cred.length = 13;
    EXPECT_EQ(xdr_qalAuthSize(&sz), 4 + 12 + 48);
    sz.kind = 1;
    EXPECT_EQ(xdr_qalAuthSize(&sz), 4 + 44);
    EXPECT_EQ(xdr_qalAuthSize(nullptr), 0);
}

TEST(Codec, LengthPrefixedDataKtextAndStat) {
    lenData empty{0, nullptr};
    std::string e = encode([&](XDR* x) { return xdr_lenData(x, &empty); });
    EXPECT_EQ(words(e), (std::vector<int32_t>{0}));
    // The pointer is deliberately invalid. Decoding a zero length must set it to null without
    // following or freeing it, or a later release would act on a stale address.
    lenData d{5, reinterpret_cast<char*>(1)};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_lenData(x, &d); }));
    EXPECT_EQ(d.data, nullptr);

    char bytes[] = "\x01\x02\x03\x04\x05";
    lenData full{5, bytes};
    e = encode([&](XDR* x) { return xdr_lenData(x, &full); });
    // The length is written twice, once as the record's own field and once as the count before the
    // bytes. The five bytes are padded to eight, which makes 16 in all.
    EXPECT_EQ(e.size(), 4u + 4u + 8u);
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_lenData(x, &d); }));
    EXPECT_EQ(memcmp(d.data, bytes, 5), 0);
    xdr_qalfree((xdrproc_t)xdr_lenData, &d, nullptr);
    EXPECT_EQ(d.data, nullptr);

    ktext kt{};
    kt.length = 7;
    memcpy(kt.data, "kerbtok", 7);
    e = encode([&](XDR* x) { return xdr_ktext(x, &kt); });
    ktext kb{};
    // A leftover value shows that the decoder resets this member to zero itself and does not leave
    // what the caller had there.
    kb.mbz = 99;
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_ktext(x, &kb); }));
    EXPECT_EQ(memcmp(kb.data, "kerbtok", 7), 0);
    EXPECT_EQ(kb.mbz, 0u);
    // A length beyond the record's buffer is refused, not written past it.
    std::string big = wire({1300, 1300}) + std::string(1300, 'x');
    EXPECT_FALSE(decode(big, [&](XDR* x) { return xdr_ktext(x, &kb); }));

    struct stat st {};
    st.st_dev = 0x1234;
    st.st_ino = 0x100000007ull;  // only the low 32 bits travel
    st.st_mode = 0100644;
    // A negative size has to keep its sign through the 32-bit word and not return as 4294967295.
    st.st_size = -1;
    st.st_mtime = 1700000000;
    e = encode([&](XDR* x) { return xdr_stat(x, &st); });
    // Eleven words of four bytes, whatever the width of the members in the platform's struct stat.
    EXPECT_EQ(e.size(), 44u);
    struct stat sb {};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_stat(x, &sb); }));
    EXPECT_EQ(sb.st_ino, 7u);
    EXPECT_EQ(sb.st_mode, 0100644u);
    EXPECT_EQ(sb.st_size, -1);
    EXPECT_EQ(sb.st_mtime, 1700000000);

    qalRusage ru{};
    for (int i = 0; i < 19; i++)
        ru.counters[i] = i * 1.5;
    e = encode([&](XDR* x) { return xdr_qalRusage(x, &ru); });
    EXPECT_EQ(e.size(), 19u * 8u);
    qalRusage rb{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_qalRusage(x, &rb); }));
    EXPECT_EQ(rb.counters[18], 27.0);
}

TEST(Codec, JobResourceUsage) {
    // These arrays belong to the test and lend their memory to the encoder. The decoded record
    // gets arrays of its own, which is why it is the one released with xdr_qalfree.
    pidInfo pids[2] = {{{1, 2, 3, 4}}, {{5, 6, 7, 8}}};
    int ids[3] = {10, 20, 30};
    jRusage ru{};
    ru.counters[0] = 11;
    ru.pidCount = 2;
    ru.pidInfo = pids;
    ru.idCount = 3;
    ru.ids = ids;
    ru.extra = 42;
    NUVHeader h26 = headerOf(26), h12 = headerOf(12);
    std::string e = encode([&](XDR* x) { return xdr_jRusage2(x, &ru, &h26); });
    // 28 fixed bytes, 20 for each process entry and 8 for each id give 28 + 40 + 24 = 92. For
    // version 26 this is the exact encoded size and not just a bound.
    EXPECT_EQ(xdrsize_jRusage2(&ru), 28 + 2 * 20 + 3 * 8);
    EXPECT_EQ((int)e.size(), xdrsize_jRusage2(&ru));
    jRusage d{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_jRusage2(x, &d, &h26); }));
    EXPECT_EQ(d.pidInfo[1].value[2], 7);
    EXPECT_EQ(d.ids[2], 30);
    EXPECT_EQ(d.extra, 42);
    xdr_qalfree((xdrproc_t)xdr_jRusage2, &d, &h26);
    EXPECT_EQ(d.pidInfo, nullptr);
    EXPECT_EQ(d.ids, nullptr);

    // Version 12 gets one word less, while the size function, which takes no version, keeps giving
    // the larger figure.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_jRusage2(x, &ru, &h12); }).size(), e.size() - 4);
    // A count of 2 without an array is inconsistent. The size function tolerates it and counts 4
    // bytes for each missing entry, 28 + 8 + 24 = 60, but the encoder refuses to send it.
    jRusage nullPids = ru;
    nullPids.pidInfo = nullptr;
    EXPECT_EQ(xdrsize_jRusage2(&nullPids), 28 + 2 * 4 + 3 * 8);
    EXPECT_EQ(xdrsize_pidInfo(nullptr), 0);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_jRusage(x, &nullPids, &h26); }), "<encode failed>");
}

TEST(Codec, IdentifiedStringSets) {
    // The set has a fixed capacity. Adding to a full set returns 0 and leaves the count as it was,
    // so callers must look at the result to know whether the string was taken.
    id_VarStringSet set{};
    for (int i = 0; i < MAX_VARSTRINGSET; i++)
        ASSERT_EQ(add_VarStringSet(&set, i, "v"), 1);
    EXPECT_EQ(add_VarStringSet(&set, 99, "x"), 0);
    EXPECT_EQ(set.count, MAX_VARSTRINGSET);
    std::string e = encode([&](XDR* x) { return xdr_id_VarStringSet(x, &set); });
    id_VarStringSet d{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_id_VarStringSet(x, &d); }));
    EXPECT_EQ(d.count, 30);
    EXPECT_EQ(d.strs[29].id, 29);
    freeId_VarStringSet(&d);
    freeId_VarStringSet(&set);
    EXPECT_EQ(set.strs[0].str, nullptr);
    freeId_VarStringSet(nullptr);

    // 31 entries do not fit the set.
    id_VarStringSet over{};
    // Eight zero bytes stand for one entry, an id of 0 and an empty string. With all 31 entries
    // present the message is complete, so the capacity is what makes the decode fail.
    EXPECT_FALSE(decode(wire({31}) + std::string(31 * 8, '\0'),
                        [&](XDR* x) { return xdr_id_VarStringSet(x, &over); }));
}

TEST(Codec, ParameterLists) {
    char k1[] = "QAL_CONFDIR", v1[] = "/etc/dok", k2[] = "ONLY_KEY", k3[] = "BOTH", v3[] = "a", w3[] = "b";
    // The flags 7, 3 and 0 are wrong on purpose. The encoder works them out from the pointers, 1
    // for value and 2 for value2, and stores them in the entries: a lone value gives 1, none gives
    // 0, and both give 1 + 2 = 3.
    param_entry entries[3] = {{7, k1, v1, nullptr}, {3, k2, nullptr, nullptr}, {0, k3, v3, w3}};
    char name[] = "Mon Jan  1 00:00:00 2024";
    PKVPs list{3, name, entries};
    std::string e = encode([&](XDR* x) { return xdr_PKVPs(x, &list, nullptr); });
    EXPECT_EQ(entries[0].flags, 1);
    EXPECT_EQ(entries[1].flags, 0);
    EXPECT_EQ(entries[2].flags, 3);
    EXPECT_LE((int)e.size(), xdrsize_PKVPs(&list));
    // Absent values take no space: the entry is the flags word, the length word and the eight
    // characters of "ONLY_KEY". The flags are what tell the decoder which strings follow.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_param_entry(x, &entries[1]); }).size(), 4u + 4u + 8u);

    PKVPs d{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_PKVPs(x, &d, nullptr); }));
    ASSERT_EQ(d.count, 3);
    EXPECT_STREQ(d.name, name);
    EXPECT_STREQ(d.params[0].value, "/etc/dok");
    EXPECT_EQ(d.params[0].value2, nullptr);
    EXPECT_EQ(d.params[1].value, nullptr);
    EXPECT_STREQ(d.params[2].value2, "b");
    xdr_qalfree((xdrproc_t)xdr_PKVPs, &d, nullptr);
    EXPECT_EQ(d.params, nullptr);
    EXPECT_EQ(d.name, nullptr);

    // The third entry is cut short: nothing stays allocated (the leak checker
    // watches this).
    PKVPs f{};
    // The four bytes cut off are the padded text of the last value2, so the failure comes when
    // nearly everything has been allocated. The record must be back to null pointers and a zero
    // count for a later release to be harmless.
    EXPECT_FALSE(decode(e.substr(0, e.size() - 4), [&](XDR* x) { return xdr_PKVPs(x, &f, nullptr); }));
    EXPECT_EQ(f.params, nullptr);
    EXPECT_EQ(f.name, nullptr);
    EXPECT_EQ(f.count, 0);
}

// The free direction must never hand a fixed buffer to the library, which would
// free it; the sanitizer turns such a mistake into a failure here.
TEST(Codec, FreeDirectionLeavesFixedBuffersAlone) {
    char name[41] = "fixed";
    stringLen sl{name, 40};
    char pw[65] = "pw";
    uint16_t port = 80;
    struct in_addr addr = {1};
    ktext kt{};
    kt.length = 4;
    qalAuth auth{};
    strcpy(auth.user, "someone");
    debugReq dr{};
    // The file name points to an array on the stack, so any attempt to free it would be an invalid
    // free. The null header used in these calls also means that releasing must work without a
    // version.
    dr.filename = name;
    xdr_qalfree((xdrproc_t)xdr_stringLen, &sl, nullptr);
    xdr_qalfree((xdrproc_t)xdr_stringLen2, &sl, nullptr);
    xdr_qalfree((xdrproc_t)xdr_passwd, pw, nullptr);
    xdr_qalfree((xdrproc_t)xdr_portno, &port, nullptr);
    xdr_qalfree((xdrproc_t)xdr_address, &addr, nullptr);
    xdr_qalfree((xdrproc_t)xdr_ktext, &kt, nullptr);
    xdr_qalfree((xdrproc_t)xdr_qalAuth, &auth, nullptr);
    xdr_qalfree((xdrproc_t)xdr_debugReq, &dr, nullptr);
    // Besides not being freed, the buffers must keep their contents, as the free direction has
    // nothing to write.
    EXPECT_STREQ(name, "fixed");
    EXPECT_STREQ(pw, "pw");
    EXPECT_EQ(port, 80);
    EXPECT_STREQ(auth.user, "someone");
}

// ---- Hostile input, per codec family ----

struct Family {
    const char* name;
    std::string sample;                               // a valid encoding
    // The result is the verdict of the decode alone. Where a codec allocates, the release runs
    // after a failed decode too, so a partly filled record that cannot be released shows up as a
    // crash or a leak.
    std::function<bool(const std::string&)> decodeFree;  // decode, then release
};

std::vector<Family> families() {
    // Static storage lets the decoding lambdas use the header without capturing it. They are
    // called after this function has returned, when a captured reference to a local would be
    // dangling.
    static char user[] = "root";
    static char cred[] = "credential-bytes";
    static char k[] = "KEY", v[] = "VALUE", nm[] = "name";
    static param_entry pe[2] = {{0, k, v, nullptr}, {0, k, nullptr, v}};
    static pidInfo pids[1] = {{{1, 2, 3, 4}}};
    static int ids[2] = {5, 6};
    static char longText[400];
    // The last byte stays zero from static initialisation and ends the text at 399 characters,
    // longer than the 300 that went into the set in the test above.
    memset(longText, 'L', sizeof longText - 1);
    static NUVHeader h = headerOf(26);

    std::vector<Family> f;
    {
        // The record can be a local because the sample is encoded at once. Kind 3 is used so that
        // the sample contains a credential length and bytes to damage.
        qalAuth a{};
        strcpy(a.user, user);
        a.kind = 3;
        a.cred.length = (int)strlen(cred);
        a.cred.data = cred;
        f.push_back({"qalAuth", encode([&](XDR* x) { return xdr_qalAuth(x, &a, &h); }),
                     [](const std::string& s) {
                         // Zeroing first matters: if the decode fails early, the release that
                         // follows must find null pointers and not stack garbage.
                         qalAuth d{};
                         bool ok = decode(s, [&](XDR* x) { return xdr_qalAuth(x, &d, &h); });
                         xdr_qalfree((xdrproc_t)xdr_qalAuth, &d, &h);
                         return ok;
                     }});
    }
    {
        // One entry has just the first value and the other just the second, so damage to the flags
        // word changes which strings the decoder expects.
        PKVPs l{2, nm, pe};
        f.push_back({"PKVPs", encode([&](XDR* x) { return xdr_PKVPs(x, &l, &h); }),
                     [](const std::string& s) {
                         PKVPs d{};
                         bool ok = decode(s, [&](XDR* x) { return xdr_PKVPs(x, &d, &h); });
                         xdr_qalfree((xdrproc_t)xdr_PKVPs, &d, &h);
                         return ok;
                     }});
    }
    {
        jRusage r{};
        r.pidCount = 1;
        r.pidInfo = pids;
        r.idCount = 2;
        r.ids = ids;
        f.push_back({"jRusage2", encode([&](XDR* x) { return xdr_jRusage2(x, &r, &h); }),
                     [](const std::string& s) {
                         jRusage d{};
                         bool ok = decode(s, [&](XDR* x) { return xdr_jRusage2(x, &d, &h); });
                         xdr_qalfree((xdrproc_t)xdr_jRusage2, &d, &h);
                         return ok;
                     }});
    }
    {
        stringLen sl{longText, 512};
        f.push_back({"stringLen2", encode([&](XDR* x) { return xdr_stringLen2(x, &sl, &h); }),
                     [](const std::string& s) {
                         std::vector<char> buf(513);
                         stringLen d{buf.data(), 512};
                         return decode(s, [&](XDR* x) { return xdr_stringLen2(x, &d, &h); });
                     }});
    }
    {
        char* names[2] = {user, nm};
        f.push_back({"array_string", encode([&](XDR* x) { return xdr_array_string(x, names, 40, 2); }),
                     [](const std::string& s) {
                         char* d[2] = {};
                         bool ok = decode(s, [&](XDR* x) { return xdr_array_string(x, d, 40, 2); });
                         // Released with the same limit and count as in the decode. Slots that a
                         // failed decode never reached are still null and must be accepted here.
                         XDR fx;
                         dok::xdr_createFreeStream(&fx);
                         xdr_array_string(&fx, d, 40, 2);
                         return ok;
                     }});
    }
    {
        debugReq r{};
        r.filename = nm;
        strcpy(r.hostList, "h1 h2");
        r.classNames = nm;
        f.push_back({"debugReq", encode([&](XDR* x) { return xdr_debugReq(x, &r, &h); }),
                     [](const std::string& s) {
                         // Nothing is released, because the decoded request has no memory of its
                         // own to give back.
                         debugReq d{};
                         return decode(s, [&](XDR* x) { return xdr_debugReq(x, &d, &h); });
                     }});
    }
    {
        lenData l{(int)strlen(cred), cred};
        f.push_back({"lenData", encode([&](XDR* x) { return xdr_lenData(x, &l); }),
                     [](const std::string& s) {
                         lenData d{};
                         bool ok = decode(s, [&](XDR* x) { return xdr_lenData(x, &d); });
                         xdr_qalfree((xdrproc_t)xdr_lenData, &d, nullptr);
                         return ok;
                     }});
    }
    {
        ktext kt{};
        kt.length = 16;
        f.push_back({"ktext", encode([&](XDR* x) { return xdr_ktext(x, &kt); }), [](const std::string& s) {
                         ktext d{};
                         return decode(s, [&](XDR* x) { return xdr_ktext(x, &d); });
                     }});
    }
    {
        NUVHeader hh;
        hh.opCode = DOK_PLACEMENT;
        hh.length = 12;
        f.push_back({"NUVHeader", encode([&](XDR* x) { return xdr_NUVHeader(x, &hh); }),
                     [](const std::string& s) {
                         NUVHeader d;
                         return decode(s, [&](XDR* x) { return xdr_NUVHeader(x, &d); });
                     }});
    }
    return f;
}

TEST(CodecFuzz, TruncatedInputFailsCleanly) {
    for (const Family& fam : families()) {
        // A failed encode gives a marker text, not an empty string. Without this stop the loops
        // would go on to cut up the marker.
        ASSERT_NE(fam.sample, "<encode failed>") << fam.name;
        EXPECT_TRUE(fam.decodeFree(fam.sample)) << fam.name;
        // Every proper prefix is tried, from nothing up to one byte short. Even missing padding
        // must count as failure, because XDR data comes in units of four bytes.
        for (size_t n = 0; n < fam.sample.size(); n++)
            EXPECT_FALSE(fam.decodeFree(fam.sample.substr(0, n))) << fam.name << " cut at " << n;
    }
}

TEST(CodecFuzz, HugeNegativeAndRandomWordsFailCleanly) {
    // The values aim at limits and arithmetic: the largest int, which overflows when rounded up to
    // four, -1, the smallest int, the largest positive multiple of four, and 2^28, which gives
    // zero in 32 bits when multiplied by 16. 31 is one more than a string set holds, and 3 is
    // small enough to pass for real.
    const uint32_t hostile[] = {0x7fffffffu, 0xffffffffu, 0x80000000u, 0x7ffffffcu, 0x10000000u, 31, 3};
    // A fixed seed repeats the same inputs in every run, so a failure can be reproduced.
    std::mt19937 rng(20240601);
    for (const Family& fam : families()) {
        // Every word replaced by each hostile value in turn: counts, lengths and
        // element lengths all get their turn.
        for (size_t i = 0; i + 4 <= fam.sample.size(); i += 4) {
            for (uint32_t v : hostile) {
                std::string s = fam.sample;
                // The sample holds words in network order, so the value is converted before it
                // replaces one.
                uint32_t n = htonl(v);
                memcpy(&s[i], &n, 4);
                fam.decodeFree(s);  // any verdict, but no crash, overrun or leak
            }
        }
        for (int round = 0; round < 300; round++) {
            std::string s = fam.sample;
            // One to four bytes are overwritten before any shortening, while the string still has
            // its full length; after a cut to zero the remainder by its size would be undefined.
            int flips = 1 + (int)(rng() % 4);
            for (int k = 0; k < flips; k++)
                s[rng() % s.size()] = (char)rng();
            // About a third of the rounds also cut the message at a random point, which may be its
            // full length.
            if (rng() % 3 == 0)
                s.resize(rng() % (s.size() + 1));
            fam.decodeFree(s);
        }
        // Nothing the hostile inputs did outlives them: the valid sample
        // still decodes.
        EXPECT_TRUE(fam.decodeFree(fam.sample)) << fam.name << " after the hostile inputs";
    }
}

TEST(CodecFuzz, HugeCountsAllocateNothing) {
    // Counts far beyond what the message holds are refused before allocating.
    struct Case {
        const char* what;
        std::string bytes;
        std::function<bool(const std::string&)> run;
    } cases[] = {
        {"PKVPs count", wire({0x7fffffff, 0}),
         [](const std::string& s) {
             // The release after the refused decode shows that the huge count was not left in the
             // record with no array behind it.
             PKVPs d{};
             bool ok = decode(s, [&](XDR* x) { return xdr_PKVPs(x, &d, nullptr); });
             xdr_qalfree((xdrproc_t)xdr_PKVPs, &d, nullptr);
             return ok;
         }},
        {"PKVPs negative count", wire({0xfffffff0, 0}),
         [](const std::string& s) {
             PKVPs d{};
             return decode(s, [&](XDR* x) { return xdr_PKVPs(x, &d, nullptr); });
         }},
        {"jRusage pidCount", wire({0, 0, 0, 0, 0x40000000}),
         [](const std::string& s) {
             // The count is the fifth word. Even at four bytes an entry, 0x40000000 entries make
             // 2^32 bytes, which is zero in 32 bits, so a check made after such a multiplication
             // would let it pass.
             jRusage d{};
             bool ok = decode(s, [&](XDR* x) { return xdr_jRusage(x, &d, nullptr); });
             xdr_qalfree((xdrproc_t)xdr_jRusage, &d, nullptr);
             return ok;
         }},
        {"var_string length", wire({0xfffffff0}) + "abcd",
         [](const std::string& s) {
             char* d = nullptr;
             return decode(s, [&](XDR* x) { return xdr_var_string(x, &d); });
         }},
        {"lenData length", wire({0x7fffffff, 0x7fffffff}),
         [](const std::string& s) {
             // Both length words hold the same value, so the decode cannot fail over a mismatch
             // between them and has to compare the length with what the message holds.
             lenData d{};
             return decode(s, [&](XDR* x) { return xdr_lenData(x, &d); });
         }},
        {"credential length", wire({0, 0, 0, 3, 0x7ffffff0, 0x7ffffff0}),
         [](const std::string& s) {
             // The words are uid, gid, an empty user name, kind 3 and the length twice. They lead
             // the decoder right up to the credential bytes, of which there are none.
             qalAuth d{};
             return decode(s, [&](XDR* x) { return xdr_qalAuth(x, &d, nullptr); });
         }},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(c.run(c.bytes)) << c.what;
}

TEST(XdrUtil, BytesLeftAndBounds) {
    alignas(4) char buf[32];
    XDR x;
    xdrmem_create(&x, buf, 32, XDR_DECODE);
    EXPECT_EQ(dok::xdr_bytesLeft(&x), 32u);
    int v;
    xdr_int(&x, &v);
    EXPECT_EQ(dok::xdr_bytesLeft(&x), 28u);
    xdrmem_create(&x, buf + 1, 20, XDR_DECODE);  // unaligned buffers count too
    EXPECT_EQ(dok::xdr_bytesLeft(&x), 20u);
    // The arguments are the count, the smallest size of one element and the highest count allowed.
    // With 20 bytes left, five elements of four fit exactly, six do not, a negative count is
    // refused, and five fail again when the limit is 4.
    EXPECT_EQ(dok::xdr_countFits(&x, 5, 4, 100), 1);
    EXPECT_EQ(dok::xdr_countFits(&x, 6, 4, 100), 0);
    EXPECT_EQ(dok::xdr_countFits(&x, -1, 4, 100), 0);
    EXPECT_EQ(dok::xdr_countFits(&x, 5, 4, 4), 0);
    // The padding counts as well: 17 bytes round up to 20 and just fit, while 21 would need 24.
    EXPECT_EQ(dok::xdr_lengthFits(&x, 17, 100), 1);
    EXPECT_EQ(dok::xdr_lengthFits(&x, 21, 100), 0);

    // A free stream has no buffer behind it. It reports no bytes left and refuses to write, so a
    // codec that tries to move data while releasing gets a failure, not a stray memory access.
    XDR f;
    dok::xdr_createFreeStream(&f);
    EXPECT_EQ(f.x_op, XDR_FREE);
    EXPECT_EQ(dok::xdr_bytesLeft(&f), 0u);
    EXPECT_FALSE(xdr_putlong(&f, nullptr));
}

}  // namespace
