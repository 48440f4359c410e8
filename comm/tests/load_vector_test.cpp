// Tests of the packed index code and the load-vector codec: exact codes,
// senders and receivers with different index counts, the checksum settings,
// resource pairs and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "comm/wire/codec.h"
#include "comm/wire/load_vector.h"
#include "comm/tests/xdr_testing_extra.h"
#include "tests/support/scoped_hook.h"

using xdrtest::patched;

namespace {

// The words become unsigned so that values above 0x7fffffff, such as the sequence number
// 4000000000, compare as they were sent.
std::vector<uint32_t> words(const std::string& s) {
    std::vector<int32_t> w = xdrtest::words(s);
    return std::vector<uint32_t>(w.begin(), w.end());
}

// The receiver the codec sees, set per test.
loadVectorReceiver receiver;
// Hands out a copy whenever it is called, so a test can change receiver between two decodes.
void testReceiver(loadVectorReceiver* r) {
    *r = receiver;
}

std::vector<std::pair<int, std::string>> loadLogged;
// The text is copied into a string, so the captured lines stay readable after the logging call has
// returned.
void captureLoadSink(int priority, const char* text) {
    loadLogged.emplace_back(priority, text);
}

// The whole line must be equal, though its priority is not looked at. Lines logged before or after
// it do not matter.
bool loggedLine(const std::string& line) {
    for (const auto& l : loadLogged) {
        if (l.second == line)
            return true;
    }
    return false;
}

// A vector with its own storage.
struct Vector {
    std::vector<int> status;
    std::vector<float> li;
    std::vector<resPair> pairs;
    // Its pointers lead into the three vectors above, so they hold only as long as those vectors
    // keep their storage.
    loadVector lv{};

    // Allows numIndx / 32 + 2 status words: 2 for 11 indices and 4 for 70.
    explicit Vector(int numIndx, int numUsrIndx = 0) : status(numIndx / 32 + 2), li(numIndx) {
        lv.numIndx = numIndx;
        lv.numUsrIndx = numUsrIndx;
        for (int i = 0; i < numIndx; i++)
            li[i] = (float)(i + 1);
        // Each status word gets a different value, so a word that is dropped, repeated or shifted
        // shows up in the comparison.
        for (size_t i = 0; i < status.size(); i++)
            status[i] = (int)(0x100 + i);
        lv.hostNo = 7;
        lv.seqNo = 4000000000u;
        // The same checksum as the receiver set in SetUp, so a plain round trip raises no checksum
        // line.
        lv.checkSum = 0x1234;
        lv.flags = 3;
        bind();
    }
    // Must be called again after pairs has changed: adding an element can move the storage, and
    // the count is copied here as well.
    void bind() {
        lv.status = status.data();
        lv.li = li.data();
        lv.numResPairs = (int)pairs.size();
        lv.resPairs = pairs.empty() ? nullptr : pairs.data();
    }
};

// A memory stream at a word-aligned address hands the codec its bytes in
// one piece; at an offset of 1 it has the codec code word by word. Both
// must give the same bytes and the same decoded vector.
std::string encode(loadVector* lv, size_t offset = 0) {
    std::vector<char> buf(65536 + offset);
    XDR x;
    xdrmem_create(&x, buf.data() + offset, (u_int)(buf.size() - offset), XDR_ENCODE);
    NUVHeader h;
    h.version = NUV_XDR_VERSION;
    if (!xdr_loadvector(&x, lv, &h))
        return "<encode failed>";
    // Cuts the buffer to what was really written. The failure text returned above is 15 bytes
    // long, so it cannot equal an XDR message, whose length is a multiple of four.
    return std::string(buf.data() + offset, xdr_getpos(&x));
}

// from is the sender's name as it appears in the log lines. The result is the codec's own, so
// failure can be tested too.
bool decode(const std::string& bytes, Vector* into, const char* from, size_t offset = 0) {
    std::vector<char> buf(offset);
    // The buffer ends exactly where the message does, with only the offset's filler in front of
    // it.
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    XDR x;
    xdrmem_create(&x, buf.data() + offset, (u_int)bytes.size(), XDR_DECODE);
    NUVHeader h;
    h.version = NUV_XDR_VERSION;
    return xdr_loadvector(&x, &into->lv, &h, from);
}

class LoadVector : public ::testing::Test {
protected:
    void SetUp() override {
        // Eleven indices, no site indices, checksum 0x1234, then quiet and ignoreChecksum off.
        // Tests with other senders replace this.
        receiver = loadVectorReceiver{11, 0, 0x1234, false, false};
        savedMask = getCurLogMask();
        // Lets the eight syslog priorities through, so a missing line means that the codec did not
        // log it.
        kx_setlogmask(0xff);
        savedClass = logclass;
        loadLogged.clear();
    }
    void TearDown() override {
        kx_setlogmask(savedMask);
        logclass = savedClass;
    }
    // Both hooks are members, so they are built before SetUp runs and destroyed after TearDown.
    dok::test::ScopedHook<void (*)(loadVectorReceiver*)> receiverHook{loadVectorReceiverHook, testReceiver};
    dok::test::ScopedHook<void (*)(int, const char*)> sinkHook{kxSyslogSink, captureLoadSink};
    int savedMask = 0;
    int savedClass = 0;
};

// A code holds the exponent's sign in bit 15, its low five bits below that and ten bits of
// mantissa. 1000 is 0.9765625 * 2^10, so the field is 10 and the mantissa 0.4765625 * 2048 = 976,
// giving 0x2800 + 0x3d0 = 0x2bd0.
TEST(PackedIndexCode, KnownCodes) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        uint16_t code;
        float unpacked;
    } cases[] = {
        {0.0f, 0x83ff, 0.0f},
        {-1.0f, 0x83ff, 0.0f},
        {-1e30f, 0x83ff, 0.0f},
        {-inf, 0x83ff, 0.0f},
        {1e-12f, 0x83ff, 0.0f},
        {2.328306e-10f, 0x83ff, 0.0f},
        {std::ldexp(1.0f, -32), 0x8400, std::ldexp(1.0f, -32)},
        {0.5f, 0x0000, 0.5f},
        {1.0f, 0x0400, 1.0f},
        {1.5f, 0x0600, 1.5f},
        {2.0f, 0x0800, 2.0f},
        {0.25f, 0xfc00, 0.25f},
        {3.5f, 0x0b00, 3.5f},
        {1000.0f, 0x2bd0, 1000.0f},
        {0.1f, 0xf666, 0.0999755859375f},
        {100000.0f, 0x461a, 99968.0f},
        {100.0f, 0x1e40, 100.0f},
        {3.14159f, 0x0a48, 3.140625f},        // truncated, not rounded
        {0.999f, 0x03fd, 0.99853515625f},
        {2146435072.0f, 0x7fff, 2147483648.0f},
        {2147483648.0f, 0x7fff, 2147483648.0f},
        {1e30f, 0x7fff, 2147483648.0f},
        {inf, 0x7fff, 2147483648.0f},
        {std::nanf(""), 0x7fff, 2147483648.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(packIndexValue(c.value), c.code) << c.value;
        // Exact comparison is right here because the expected values are those of the codes, not
        // of the inputs. 0.1 has the mantissa 614.4, cut to 614, and comes back as
        // 0.0999755859375.
        EXPECT_EQ(unpackIndexValue(c.code), c.unpacked) << c.value;
    }
    // Just below the first value that packs as infinite.
    EXPECT_EQ(packIndexValue(2146435072.0f - 128.0f), 0x7ffe);
}

TEST(PackedIndexCode, EveryCodeSurvivesARoundTrip) {
    // The counter is an int because a 16-bit one would wrap to 0 and never reach the end.
    for (int code = 0; code < 0x10000; code++) {
        float v = unpackIndexValue((uint16_t)code);
        // The codes 0x8000 to 0x83ff lie below 2^-32 and unpack to 0, which packs as 0x83ff again,
        // so they cannot come back unchanged. Code 0 is not among them; it means 0.5.
        if (code == 0x7fff || v == 0.0f)
            continue;
        ASSERT_EQ(packIndexValue(v), code) << std::hex << code;
    }
}

// The code as its definition states it: frexp, a 6-bit exponent field and a
// mantissa truncated toward zero.
uint16_t referencePack(float value) {
    double v = value;
    // Zero, negative values and minus infinity are raised to this floor as well. It lies just
    // under 2^-32, so its exponent is -32 and its code 0x83ff.
    if (v <= 2.328306e-10)
        v = 2.328306e-10;
    // Has to come before frexp, which gives no usable exponent for infinity. It also keeps the
    // exponent at 31 or below, so it fits in five bits.
    if (v >= 2147483648.0)
        return 0x7fff;
    int e = 0;
    double f = std::frexp(v, &e);
    // A negative exponent keeps its low five bits and sets the sixth. For 0.1 the exponent is -3,
    // whose low bits are 29, so the field is 29 + 32 = 61 and the code begins at 0xf400.
    int field = e >= 0 ? (e & 0x1f) : ((e & 0x1f) | 0x20);
    // frexp returns a fraction from 0.5 up to but not including 1, so the product stays below 1024
    // and cannot spill into the exponent field. The cast drops the remainder.
    return (uint16_t)((field << 10) + (int)((f - 0.5) * 2048));
}

TEST(PackedIndexCode, AgreesWithTheDefinitionOnArbitraryFloats) {
    // A fixed seed makes a failing value appear again on the next run.
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; i++) {
        // Random bits rather than random numbers, so that very small, very large, negative and
        // infinite values turn up too.
        uint32_t bits = rng();
        float v;
        memcpy(&v, &bits, 4);
        // The reference cannot judge NaN: both of its comparisons are false for it. KnownCodes
        // covers that value.
        if (std::isnan(v))
            continue;
        ASSERT_EQ(packIndexValue(v), referencePack(v)) << v;
        uint16_t code = (uint16_t)rng();
        // The reverse formula. 0x7fff needs its own branch, because the formula would give
        // 2146435072 while the decoder returns 2^31.
        float u = code == 0x7fff ? 2147483648.0f
                                 : (float)std::ldexp(0.5 + (code & 0x3ff) / 2048.0,
                                                     ((code >> 15) & 1) ? ((code >> 10) & 0x1f) - 32
                                                                        : (code >> 10) & 0x1f);
        ASSERT_EQ(unpackIndexValue(code), u <= 2.328306e-10 ? 0.0f : u) << code;
    }
}

TEST(PackedIndexCode, UnpackedValueIsWithinOnePartIn1024Below) {
    std::mt19937 rng(42);
    // This range stays clear of the floor at the bottom and of the shared top code, where the
    // error bound would not hold.
    std::uniform_real_distribution<double> exponent(-31.0, 30.9);
    for (int i = 0; i < 20000; i++) {
        float v = (float)std::exp2(exponent(rng));
        float back = unpackIndexValue(packIndexValue(v));
        ASSERT_LE(back, v) << v;
        // One mantissa step is 1/2048 and the fraction is at least 0.5, so cutting off less than
        // one step loses less than 1/1024 of the value.
        ASSERT_GE(back, v * (1.0f - 1.0f / 1024.0f)) << v;
    }
}

TEST_F(LoadVector, ElevenValuesTravelAsSixCodeWords) {
    Vector v(11);
    std::string e = encode(&v.lv);
    // Fifteen words of four bytes: seven counts and header values, two status words and six words
    // of codes, two codes to a word.
    ASSERT_EQ(e.size(), 60u);
    std::vector<uint32_t> w = words(e);
    EXPECT_EQ(w[0], 7u);              // hostNo
    EXPECT_EQ(w[1], 4000000000u);     // seqNo
    EXPECT_EQ(w[2], 0u);              // numResPairs
    EXPECT_EQ(w[3], 0x1234u);         // checkSum
    EXPECT_EQ(w[4], 3u);              // flags
    EXPECT_EQ(w[5], 11u);             // numIndx
    EXPECT_EQ(w[6], 0u);              // numUsrIndx
    EXPECT_EQ(w[7], 0x100u);
    EXPECT_EQ(w[8], 0x101u);
    // The earlier value of a pair goes into the upper half. With eleven values the sixth word has
    // only its upper half filled.
    EXPECT_EQ(w[9], ((uint32_t)packIndexValue(1) << 16) | packIndexValue(2));
    EXPECT_EQ(w[14], (uint32_t)packIndexValue(11) << 16);   // low half 0

    Vector back(11);
    // Overwrites the constructor's values, which equal those sent; otherwise a decoder that stored
    // nothing would pass.
    std::fill(back.li.begin(), back.li.end(), -1.0f);
    ASSERT_TRUE(decode(e, &back, "hostA"));
    EXPECT_EQ(back.lv.hostNo, 7);
    EXPECT_EQ(back.lv.seqNo, 4000000000u);
    EXPECT_EQ(back.lv.flags, 3);
    EXPECT_EQ(back.status, v.status);
    EXPECT_EQ(back.li, v.li);         // small integers are exact codes
    EXPECT_EQ(back.lv.resPairs, nullptr);
    EXPECT_TRUE(loadLogged.empty());
}

TEST_F(LoadVector, SiteIndicesFollowAsFloats) {
    // The counts must agree with the sender's, because ignoreChecksum is off and a difference
    // would have the message refused.
    receiver.numIndx = 13;
    receiver.numUsrIndx = 2;
    Vector v(13, 2);
    v.li[11] = 0.1f;                  // not exact as a code, exact as a float
    v.li[12] = 123456.789f;
    std::string e = encode(&v.lv);
    // Two words more than with eleven indices, one float for each site index. Of the thirteen
    // values, twelve also fit into the six code words.
    ASSERT_EQ(e.size(), 68u);
    std::vector<uint32_t> w = words(e);
    EXPECT_EQ(w[14] & 0xffff, packIndexValue(0.1f));   // value 11 in the sixth word too
    float f;
    memcpy(&f, &w[15], 4);
    EXPECT_EQ(f, 0.1f);

    Vector back(13);
    ASSERT_TRUE(decode(e, &back, "hostB"));
    // The exact float wins over the packed copy of the same value, which would have given
    // 0.0999755859375.
    EXPECT_EQ(back.li[11], 0.1f);
    EXPECT_EQ(back.li[12], 123456.789f);
}

// Differing counts are accepted with ignoreChecksum set and refused without it, with a logged line
// either way. The line's four figures are the receiver's and sender's index counts, then their
// site index counts.
TEST_F(LoadVector, SendersWithOtherIndexCounts) {
    const float missing = INFINIT_LOAD;
    struct Case {
        const char* host;
        int senderIdx, senderUsr;
        int receiverIdx, receiverUsr;
        bool ignoreChecksum;
        bool ok;
        // The decoded count is the smaller of the two. A surplus comes off the site indices: h1
        // has 12 against 11, so its single site index goes. h5 has a surplus of 59 but only 3 site
        // indices, so the count becomes 0.
        int numIndx, numUsrIndx;      // after a successful decode
        const char* line;             // loadLogged, or null for no line
    } cases[] = {
        {"h1", 12, 1, 11, 0, true, true, 11, 0,
         "xdr_loadvector: Sender <h1> has a different number of load index vectors. Reconfig "
         "required? 11, 12, 0, 1"},
        {"h2", 12, 1, 13, 2, true, true, 12, 1,
         "xdr_loadvector: Sender <h2> has a different number of load index vectors. Reconfig "
         "required? 13, 12, 2, 1"},
        {"h3", 12, 1, 11, 0, false, false, 0, 0,
         "xdr_loadvector: Sender <h3> has a different number of load index vectors. It will be "
         "rejected from the cluster by the master host. 11, 12, 0, 1"},
        // Same total, different split: refused as well.
        {"h4", 12, 0, 12, 1, false, false, 0, 0,
         "xdr_loadvector: Sender <h4> has a different number of load index vectors. It will be "
         "rejected from the cluster by the master host. 12, 12, 1, 0"},
        // Surplus larger than the site indices: the count stops at 0.
        {"h5", 70, 3, 11, 0, true, true, 11, 0,
         "xdr_loadvector: Sender <h5> has a different number of load index vectors. Reconfig "
         "required? 11, 70, 0, 3"},
        {"h6", 11, 0, 70, 59, true, true, 11, 0,
         "xdr_loadvector: Sender <h6> has a different number of load index vectors. Reconfig "
         "required? 70, 11, 59, 0"},
        {"h7", 70, 59, 70, 59, false, true, 70, 59, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        loadLogged.clear();
        receiver = loadVectorReceiver{c.receiverIdx, c.receiverUsr, 0x1234, false, c.ignoreChecksum};
        Vector v(c.senderIdx, c.senderUsr);
        // This pair travels behind the indices. It decodes correctly only if the decoder has
        // consumed the values it does not keep.
        v.pairs.push_back({strdup("after"), strdup("values")});
        v.bind();
        std::string e = encode(&v.lv);
        // The encoded bytes already hold the texts, so the sender's copies can go before decoding.
        free(v.pairs[0].name);
        free(v.pairs[0].value);

        Vector back(c.receiverIdx);
        // -1 differs from the values sent, from zero and from INFINIT_LOAD, so a slot the decoder
        // skipped cannot pass as one it filled.
        std::fill(back.li.begin(), back.li.end(), -1.0f);
        std::fill(back.status.begin(), back.status.end(), -1);
        ASSERT_EQ(decode(e, &back, c.host), c.ok);
        if (c.line != nullptr)
            EXPECT_TRUE(loggedLine(c.line)) << (loadLogged.empty() ? "" : loadLogged[0].second);
        else
            EXPECT_TRUE(loadLogged.empty()) << loadLogged[0].second;
        if (!c.ok)
            continue;
        EXPECT_EQ(back.lv.numIndx, c.numIndx);
        EXPECT_EQ(back.lv.numUsrIndx, c.numUsrIndx);
        // Status words: the common ones copied, the receiver's others zeroed.
        size_t common = std::min(v.status.size(), back.status.size());
        // For h5 the sender has 4 status words and the receiver 2, so two are dropped. For h6 it
        // is the reverse, and the receiver's last two must become 0.
        for (size_t i = 0; i < back.status.size(); i++)
            EXPECT_EQ(back.status[i], i < common ? v.status[i] : 0) << i;
        // Indices the sender does not have are set to INFINIT_LOAD. The values sent are small
        // whole numbers, exact as codes, so equality holds for them.
        for (int i = 0; i < c.receiverIdx; i++)
            EXPECT_EQ(back.li[i], i < c.senderIdx ? v.li[i] : missing) << i;
        // Whatever was dropped, the pairs behind it decode in place.
        ASSERT_EQ(back.lv.numResPairs, 1);
        EXPECT_STREQ(back.lv.resPairs[0].name, "after");
        EXPECT_STREQ(back.lv.resPairs[0].value, "values");
    }
}

TEST_F(LoadVector, InPlaceAndWordByWordStreamsAgree) {
    struct Case {
        int senderIdx, senderUsr;
        int receiverIdx;
    } cases[] = {
        {11, 0, 11}, {12, 1, 11}, {11, 0, 13}, {70, 59, 11}, {11, 0, 70}, {33, 22, 64}, {5, 0, 11}, {0, 0, 11},
    };
    // Most of the cases have differing counts, which would otherwise be refused before the two
    // ways could be compared in full.
    receiver.ignoreChecksum = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.senderIdx) + " to " + std::to_string(c.receiverIdx));
        receiver.numIndx = c.receiverIdx;
        Vector v(c.senderIdx, c.senderUsr);
        // Values across the code's whole range, its edges among them.
        const float edges[] = {0.0f, -2.0f, 1e-12f, 0.1f, 7.5f, 3e9f, INFINIT_LOAD, NAN};
        for (int i = 0; i < c.senderIdx; i++)
            v.li[i] = i < 8 ? edges[i] : 0.37f * (float)(i * i);
        v.pairs.push_back({strdup("p"), strdup("q")});
        v.bind();
        const std::string inPlace = encode(&v.lv);
        const std::string byWord = encode(&v.lv, 1);
        free(v.pairs[0].name);
        free(v.pairs[0].value);
        ASSERT_EQ(inPlace, byWord);

        // Every prefix, the whole message last: both ways succeed or fail
        // alike and leave the same vector.
        for (size_t len = 0; len <= inPlace.size(); len++) {
            const std::string bytes = inPlace.substr(0, len);
            // Fresh vectors for each length, so what a failed decode has stored cannot help or
            // hide anything in the next.
            Vector a(c.receiverIdx), b(c.receiverIdx);
            const bool okA = decode(bytes, &a, "a");
            const bool okB = decode(bytes, &b, "b", 1);
            ASSERT_EQ(okA, okB) << len;
            if (!okA)
                continue;
            // The pair stands at the end of the message, so a shorter prefix always lacks part of
            // it and has to fail.
            EXPECT_EQ(len, inPlace.size()) << "the pair is part of the message";
            for (const Vector* d : {&a, &b}) {
                EXPECT_EQ(d->lv.hostNo, 7);
                EXPECT_EQ(d->lv.seqNo, 4000000000u);
                EXPECT_EQ(d->lv.checkSum, 0x1234);
                EXPECT_EQ(d->lv.flags, 3);
                EXPECT_EQ(d->lv.numResPairs, 1);
            }
            EXPECT_EQ(a.lv.numIndx, b.lv.numIndx);
            EXPECT_EQ(a.lv.numUsrIndx, b.lv.numUsrIndx);
            EXPECT_EQ(a.status, b.status);
            // Compares the bit patterns, which is stricter than float equality: 0 and -0 would
            // count as different.
            EXPECT_EQ(0, memcmp(a.li.data(), b.li.data(), a.li.size() * sizeof(float)));
            EXPECT_STREQ(b.lv.resPairs[0].value, "q");
        }
    }
}

TEST_F(LoadVector, ChecksumDifferenceIsLoggedOnlyWhenAskedFor) {
    // The line needs LC_TRACE in the log class and neither quiet nor ignore set. Each of the last
    // three cases changes just one of these conditions.
    struct Case {
        const char* host;
        int logClass;
        bool quiet, ignore;
        bool logs;
    } cases[] = {
        {"c1", LC_TRACE, false, false, true},
        {"c2", 0, false, false, false},
        {"c3", LC_TRACE, true, false, false},
        {"c4", LC_TRACE, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        loadLogged.clear();
        logclass = c.logClass;
        // 0x4321 differs from the 0x1234 that each Vector sends, while the index counts agree, so
        // only the checksum can cause a line.
        receiver = loadVectorReceiver{11, 0, 0x4321, c.quiet, c.ignore};
        Vector v(11);
        Vector back(11);
        ASSERT_TRUE(decode(encode(&v.lv), &back, c.host));   // a checksum alone never refuses
        std::string line = std::string("xdr_loadvector: Sender <") + c.host +
                           "> has a different configuration";
        EXPECT_EQ(loggedLine(line), c.logs);
        if (c.logs) {
            EXPECT_EQ(loadLogged[0].first, LOG_DEBUG);
        }
    }
}

TEST_F(LoadVector, ResourcePairsBelongToTheDecoderUntilTheNextDecode) {
    Vector v(11);
    v.pairs.push_back({strdup("licA"), strdup("3")});
    // An empty value is legal and must come back as an empty text, in contrast to the missing name
    // refused at the end.
    v.pairs.push_back({strdup("scratch"), strdup("")});
    v.bind();
    std::string withPairs = encode(&v.lv);
    for (resPair& p : v.pairs) {
        free(p.name);
        free(p.value);
    }
    Vector back(11);
    ASSERT_TRUE(decode(withPairs, &back, "p1"));
    ASSERT_EQ(back.lv.numResPairs, 2);
    EXPECT_STREQ(back.lv.resPairs[1].name, "scratch");
    EXPECT_STREQ(back.lv.resPairs[1].value, "");
    // The second decode releases the first decode's pairs (the leak checker
    // would report them otherwise).
    ASSERT_TRUE(decode(withPairs, &back, "p1"));
    Vector none(11);
    // An update without pairs must clear the count and the pointer, or the vector would still show
    // the pairs of the previous decode.
    ASSERT_TRUE(decode(encode(&none.lv), &back, "p1"));
    EXPECT_EQ(back.lv.numResPairs, 0);
    EXPECT_EQ(back.lv.resPairs, nullptr);

    // A pair without a name cannot be sent.
    Vector bad(11);
    bad.pairs.push_back({nullptr, strdup("1")});
    bad.bind();
    EXPECT_EQ(encode(&bad.lv), "<encode failed>");
    // Only the value was allocated for this pair.
    free(bad.pairs[0].value);
}

TEST_F(LoadVector, PairStorageIsReusedAndGrowsWithinOneDecode) {
    // Encodes n pairs and releases their texts before returning, so the callers handle nothing but
    // bytes.
    auto withPairs = [](int n, size_t valueLength) {
        Vector v(11);
        for (int i = 0; i < n; i++)
            v.pairs.push_back({strdup(("r" + std::to_string(i)).c_str()),
                               strdup(std::string(valueLength, (char)('a' + i % 26)).c_str())});
        v.bind();
        std::string e = encode(&v.lv);
        for (resPair& p : v.pairs) {
            free(p.name);
            free(p.value);
        }
        return e;
    };
    const std::string small = withPairs(2, 3);
    const std::string large = withPairs(40, 500);
    Vector back(11);
    ASSERT_TRUE(decode(small, &back, "s1"));
    // Kept only to compare addresses. After a further decode the pairs it pointed to may have been
    // overwritten or moved.
    resPair* first = back.lv.resPairs;
    ASSERT_TRUE(decode(small, &back, "s1"));
    EXPECT_EQ(back.lv.resPairs, first) << "the same storage serves the next update";
    // Forty values of 500 bytes outgrow the texts' storage pair by pair.
    ASSERT_TRUE(decode(large, &back, "l1"));
    ASSERT_EQ(back.lv.numResPairs, 40);
    // Checks each of the forty pairs, as texts stored early could be lost or left pointing at old
    // memory when the storage grows for later ones.
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(back.lv.resPairs[i].name, "r" + std::to_string(i));
        EXPECT_EQ(back.lv.resPairs[i].value, std::string(500, (char)('a' + i % 26))) << i;
    }
    // Going back to a small update shows that neither the count nor the texts of the large one
    // linger.
    ASSERT_TRUE(decode(small, &back, "s1"));
    ASSERT_EQ(back.lv.numResPairs, 2);
    EXPECT_STREQ(back.lv.resPairs[1].value, "bbb");
}

TEST_F(LoadVector, HostileInputFailsCleanly) {
    receiver.ignoreChecksum = true;
    // 40 indices of which 29 are site indices leave 11 others, matching the receiver's count. The
    // difference in total is accepted because ignoreChecksum is on.
    Vector v(40, 29);
    v.pairs.push_back({strdup("name"), strdup("value")});
    v.pairs.push_back({strdup("name2"), strdup("value2")});
    v.bind();
    std::string e = encode(&v.lv);
    for (resPair& p : v.pairs) {
        free(p.name);
        free(p.value);
    }
    // One vector takes the result of each attempt below, so a failed decode must leave it fit for
    // the next.
    Vector back(11);
    xdrtest::expectHostileInputFailsCleanly("load vector", e, [&](const std::string& bytes) {
        return decode(bytes, &back, "noise");
    }, 41);

    // Counts far beyond the message, and negative ones.
    EXPECT_FALSE(decode(patched(e, 2, 0x10000000), &back, "pairs"));
    EXPECT_FALSE(decode(patched(e, 5, 0x7fffffff), &back, "indices"));
    loadLogged.clear();
    EXPECT_FALSE(decode(patched(e, 5, (uint32_t)-1), &back, "neg"));
    EXPECT_TRUE(loggedLine("xdr_loadvector: numIndx is negative. lvp->numIndx: -1, "
                           "allInfo.numIndx: 11. fromHost: neg"));
    loadLogged.clear();
    // Without a sender's name the log line says "unknown".
    EXPECT_FALSE(decode(patched(e, 5, (uint32_t)-2), &back, nullptr));
    EXPECT_TRUE(loggedLine("xdr_loadvector: numIndx is negative. lvp->numIndx: -2, "
                           "allInfo.numIndx: 11. fromHost: unknown"));
    // A negative pair count carries no pairs.
    std::string noPairs = patched(e, 2, (uint32_t)-5);
    // Unlike a negative index count, which is refused, a negative pair count is read as none and
    // the decode succeeds.
    ASSERT_TRUE(decode(noPairs, &back, "negpairs"));
    EXPECT_EQ(back.lv.numResPairs, 0);

}

TEST_F(LoadVector, EncoderRefusesNegativeCounts) {
    Vector v(11);
    v.lv.numIndx = -3;
    EXPECT_EQ(encode(&v.lv), "<encode failed>");
    // The line carries no fromHost part when encoding, because no sender is involved.
    EXPECT_TRUE(loggedLine("xdr_loadvector: numIndx is negative. lvp->numIndx: -3, "
                           "allInfo.numIndx: 11."));
    XDR x;
    // A stream of length zero, so an attempt to write even one word would fail.
    xdrmem_create(&x, nullptr, 0, XDR_ENCODE);
    EXPECT_FALSE(xdr_loadvector(&x, nullptr, nullptr));
    // The two differ on null arguments: xdr_loadvector refuses them, while xdr_loadmatrix reports
    // success and, as the position shows, writes nothing.
    EXPECT_TRUE(xdr_loadmatrix(&x, nullptr, nullptr));
    EXPECT_EQ(xdr_getpos(&x), 0u);
}

}  // namespace
