// Tests of the message header, strict checking, reference numbers and framing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/net/io.h"
#include "tests/support/config_file.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"

namespace {

// Reads the wire bytes back as host-order 32-bit words so the tests can compare them by position.
// The copy through memcpy puts no alignment demand on buf. Only whole words count: with n = 10 the
// loop stops after two and the last two bytes are dropped.
std::vector<uint32_t> words(const char* buf, int n) {
    std::vector<uint32_t> w;
    for (int i = 0; i + 4 <= n; i += 4) {
        uint32_t v;
        memcpy(&v, buf + i, 4);
        w.push_back(ntohl(v));
    }
    return w;
}

// Encodes a header in the current mode and returns the wire bytes.
std::string encodeHeader(NUVHeader h) {
    // Room for the longer of the two header forms, 16 bytes in normal mode and 24 in strict mode;
    // the string returned is cut to the length of the mode in force.
    char buf[24] = {};
    if (!xdr_packNUVHeader(buf, &h))
        return "fail";
    return std::string(buf, (size_t)getQalHeaderLen());
}

TEST(Header, NormalModeWordsAndRoundTrip) {
    // The word positions below hold only for the short form, so a process that had already settled
    // on strict checking must stop here.
    ASSERT_EQ(getQalHeaderLen(), 16);
    NUVHeader h;
    h.opCode = -1;
    h.refCode = 5;
    h.version = 3;  // whatever the caller holds, 26 goes out
    h.subCode = 0x12;
    h.reserved = 0x3456;
    h.length = 77;
    h.reqFlags = 0xdeadbeef;
    alignas(4) char buf[16];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_NUVHeader(&x, &h));
    EXPECT_EQ(xdr_getpos(&x), 16u);
    // The encoder writes the version back into the caller's struct too, so the 3 set above is gone
    // after encoding.
    EXPECT_EQ(h.version, 26);
    auto w = words(buf, 16);
    // The operation code takes the upper 16 bits and the reference code the lower: -1 becomes
    // 0xFFFF and 5 becomes 0x0005. A negative code must not spill its sign into the other half.
    EXPECT_EQ(w[0], 0xFFFF0005u);
    // One byte of version, one of subcode and two of reserved: 26 is 0x1A, so the word is
    // 0x1A123456.
    EXPECT_EQ(w[1], (26u << 24) | (0x12u << 16) | 0x3456u);
    EXPECT_EQ(w[2], 77u);
    EXPECT_EQ(w[3], 0xdeadbeefu);

    NUVHeader d;
    xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
    ASSERT_TRUE(xdr_NUVHeader(&x, &d));
    // The upper half has to be read back as a signed 16-bit value; without the sign extension this
    // would be 65535.
    EXPECT_EQ(d.opCode, -1);
    EXPECT_EQ(d.refCode, 5);
    EXPECT_EQ(d.version, 26);
    EXPECT_EQ(d.subCode, 0x12);
    EXPECT_EQ(d.reserved, 0x3456);
    EXPECT_EQ(d.length, 77u);
    EXPECT_EQ(d.reqFlags, 0xdeadbeefu);

    // A short stream does not decode.
    xdrmem_create(&x, buf, 12, XDR_DECODE);
    EXPECT_FALSE(xdr_NUVHeader(&x, &d));
}

// Initialising keeps the operation code, so a caller may set it before or after the call. The two
// check words are kept as well, and the version is set although the caller gave none.
TEST(Header, InitLeavesOpCodeAndCheckWords) {
    NUVHeader h;
    h.opCode = 7;
    h.refCode = 9;
    h.subCode = 1;
    h.reserved = 2;
    h.length = 3;
    h.reqFlags = 4;
    h.checkSeed = 5;
    h.checkWord = 6;
    initNUVHeader_(&h);
    EXPECT_EQ(h.opCode, 7);
    EXPECT_EQ(h.version, 26);
    // The five fields held 9, 1, 2, 3 and 4 before the call; one comparison of their sum shows
    // that they were cleared.
    EXPECT_EQ(h.refCode + h.subCode + h.reserved + h.length + h.reqFlags, 0u);
    EXPECT_EQ(h.checkSeed, 5u);
    EXPECT_EQ(h.checkWord, 6u);
}

// The strict key decides when it is given, so "n" wins over a secure key of "y"; with no strict
// key the secure key decides. Only the single letter y, in either case, switches strict checking
// on: "yes" leaves the header at 16 bytes.
TEST(Header, StrictCheckingKeysDecideOnce) {
    struct Case {
        const char* strict;
        const char* secure;
        const char* expect;
    } cases[] = {
        {nullptr, nullptr, "len=16,16 strict=0"}, {"y", nullptr, "len=24,24 strict=1"},
        {"Y", "n", "len=24,24 strict=1"},          {nullptr, "y", "len=24,24 strict=1"},
        {"n", "y", "len=16,16 strict=0"},          {"yes", nullptr, "len=16,16 strict=0"},
        {"", "Y", "len=24,24 strict=1"},           {"N", nullptr, "len=16,16 strict=0"},
    };
    for (const Case& c : cases) {
        // The mode is kept for the life of a process, so each row needs its own. The child reports
        // on stderr, and the expected text is matched there as a pattern.
        dok::test::inFreshProcess([&] {
            confInitDone = 1;  // as after initenv_
            dok::test::setParam(GP_QAL_STRICT_CHECKING, c.strict);
            dok::test::setParam(GP_QAL_SECURE_COMM, c.secure);
            // This first question, asked with the configuration marked as read, is what fixes the
            // mode. The key is then turned to the opposite value, and the second length must still
            // equal the first.
            int first = getQalHeaderLen();
            // Later changes of the keys no longer matter.
            dok::test::setParam(GP_QAL_STRICT_CHECKING, first == 24 ? "n" : "y");
            fprintf(stderr, "len=%d,%d strict=%d\n", first, getQalHeaderLen(), isStrictChecking_());
        }, c.expect);
    }
}

// A header made before the configuration is read (a program's first log line
// may need one) must not fix the default: the configuration's value counts
// from then on, and is kept.
TEST(Header, StrictCheckingIsDecidedOnlyOnceTheConfigurationIsRead) {
    dok::test::inFreshProcess([&] {
        // Asked too early, this gives the default of 16. Reading the configuration then raises it
        // to 24, and the later "n" must not bring it back down.
        int before = getQalHeaderLen();
        int rc = dok::test::readConfigurationWith("QAL_STRICT_CHECKING=Y\n");
        int after = getQalHeaderLen();
        dok::test::setParam(GP_QAL_STRICT_CHECKING, "n");
        fprintf(stderr, "rc=%d len=%d,%d,%d strict=%d\n", rc, before, after, getQalHeaderLen(),
                isStrictChecking_());
    }, "rc=0 len=16,24,24 strict=1");
}

// Encodes a strict header, checks its sixth word, and decodes it intact and
// with the check word altered.
void strictRoundTrip() {
    // Sends the library's log lines to stderr, where the caller's pattern looks for the checksum
    // message.
    kxSyslogSink = [](int, const char* text) { fprintf(stderr, "%s\n", text); };
    // Has to come before encodeHeader, whose output length and check words depend on the mode.
    dok::test::setParam(GP_QAL_STRICT_CHECKING, "y");
    NUVHeader h;
    h.opCode = DOK_GET_HOSTINFO;
    h.refCode = 300;
    h.length = 1234;
    h.reqFlags = 0x55;
    h.checkSeed = 0xa5a5f00d;
    alignas(4) char buf[24];
    std::string wire = encodeHeader(h);
    memcpy(buf, wire.data(), 24);
    auto w = words(buf, 24);
    // The check word mixes the five words before it: length, first word and seed are combined by
    // exclusive or, and the result is or-ed with the request flags xor the second word. The test
    // computes it again from the wire words, so a change of the formula on both sides of the codec
    // still shows up here.
    bool wordOk = wire.size() == 24 && w[4] == 0xa5a5f00du && w[5] == ((w[2] ^ w[0] ^ w[4]) | (w[3] ^ w[1]));
    XDR x;
    NUVHeader d;
    xdrmem_create(&x, buf, 24, XDR_DECODE);
    int intact = xdr_NUVHeader(&x, &d);
    // Byte 23 is the last of the sixth word, so this flips the lowest bit of the check word alone.
    // All the other header words stay valid, and only the checksum comparison can refuse the
    // header.
    buf[23] ^= 1;
    // The first decode has used up the stream, so it is set up again at the start of the buffer.
    xdrmem_create(&x, buf, 24, XDR_DECODE);
    int tampered = xdr_NUVHeader(&x, &d);
    fprintf(stderr, "word6=%d intact=%d tampered=%d checkSeed=%x\n", wordOk, intact, tampered, d.checkSeed);
}

TEST(Header, StrictCheckWordAndTampering) {
    dok::test::inFreshProcess([&] { strictRoundTrip(); }, "xdr_NUVHeader: Decode failed. Checksum validation failed.*\n"
                            ".*word6=1 intact=1 tampered=0 checkSeed=a5a5f00d");
}

void refNumRun() {
    int first = getRefNum_();
    int second = getRefNum_();
    int prev = second;
    bool zero = false;
    bool wrapOk = false;
    // The numbers run from 1 to 32759, so 40000 steps pass the end of the range at least once
    // wherever the sequence started.
    for (int i = 0; i < 40000; i++) {
        int n = getRefNum_();
        zero |= n == 0;
        // A number smaller than the one before it means the sequence wrapped; that may happen only
        // from 32759 to 1, never through 0.
        if (n < prev)
            wrapOk = prev == 32759 && n == 1;
        prev = n;
    }
    // The lower half of the word is kept and a count that goes up with each call is put in the
    // upper half: 5 becomes 0x10005 on the first call and 0 becomes 0x20000 on the second. The
    // result is both stored in place and returned.
    uint32_t w1 = 5;
    uint32_t w2 = 0;
    packRefNum_(&w1);
    uint32_t r2 = packRefNum_(&w2);
    // The successor of n is n % 32759 + 1, which also holds at the end: 5 gives 6, and 32759 gives
    // 0 + 1 = 1.
    fprintf(stderr, "first=%d next=%d wrap=%d zero=%d pack=%x,%x\n", first >= 1 && first <= 32759,
            second == first % 32759 + 1, wrapOk, zero, w1, r2);
}

TEST(Header, ReferenceNumbersSeedAndWrap) {
    // The packing count starts at 1 only in a process that has not packed a number yet; the exact
    // values 10005 and 20000 rest on that.
    dok::test::inFreshProcess([&] { refNumRun(); }, "first=1 next=1 wrap=1 zero=0 pack=10005,20000");
}

// The first reference number is not to be guessed from the process id, or a
// blind sender could answer a request before its host does. Each of several
// children of one process takes its first number: at most one may happen to be
// the number the process id alone would give.
void refNumSeedRun() {
    int fromPid = 0;
    // The parent takes no number itself before forking. If it did, the children would inherit a
    // sequence already started instead of seeding their own.
    for (int i = 0; i < 4; i++) {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid_t child = fork();
        if (child == 0) {
            int n = getRefNum_();
            // The number a seed made from the process id would give: for id 5000, 5000 % 1638 is
            // 86, and 86 * 20 + 1 is 1721. The largest possible is 32741, still inside the range
            // of reference numbers.
            int predictable = n == (int)(getpid() % 1638) * 20 + 1 ? 1 : 0;
            // The child leaves by _exit so that it neither runs the parent's exit handlers nor
            // flushes its copy of buffered output.
            _exit(write(p[1], &predictable, sizeof predictable) == sizeof predictable ? 0 : 1);
        }
        // The parent must drop its own write end before reading; otherwise a child that died
        // without writing would leave the read waiting instead of giving end of file.
        close(p[1]);
        int predictable = 0;
        if (read(p[0], &predictable, sizeof predictable) == sizeof predictable)
            fromPid += predictable;
        close(p[0]);
        waitpid(child, nullptr, 0);
    }
    fprintf(stderr, "fromPid=%d\n", fromPid);
}

TEST(Header, ReferenceNumbersStartWhereNobodyCanGuess) {
    dok::test::inFreshProcess([&] { refNumSeedRun(); }, "fromPid=[01]\n");
}

// ---- Framing ----

bool_t xdr_twoInts(XDR* x, int* v, NUVHeader*) {
    // The body codec of the framing tests: two integers, 8 bytes on the wire. The header argument
    // is taken because the framing calls pass one to a body codec, though nothing here depends on
    // it.
    return xdr_int(x, &v[0]) && xdr_int(x, &v[1]);
}

// A connected local stream with fd[0] as the sending and fd[1] as the receiving end. The messages
// are small enough to wait in the socket buffer, so one thread can write first and read
// afterwards.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // Gives the reader an end of file after the bytes already sent. The descriptor is set to -1 so
    // that the destructor does not close the number a second time.
    void closeWriter() {
        close(fd[0]);
        fd[0] = -1;
    }
};

TEST(Framing, EncodeMsgSetsOrKeepsLength) {
    int body[2] = {11, 22};
    alignas(4) char buf[256];
    // Without keep the stale 999 is replaced by the 8 bytes of the body; with keep the caller's
    // 999 goes out unchanged. The stream ends at 16 + 8 = 24 either way.
    for (int keep : {0, 1}) {
        NUVHeader h;
        initNUVHeader_(&h);
        h.opCode = DOK_PING;
        h.length = 999;
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        ASSERT_TRUE(xdr_encodeMsg_NUV(&x, body, &h, (xdrproc_t)xdr_twoInts, keep, nullptr));
        EXPECT_EQ(xdr_getpos(&x), 24u);
        EXPECT_EQ(h.length, keep ? 999u : 8u);
        EXPECT_EQ(words(buf, 24)[2], h.length);
        EXPECT_EQ(words(buf, 24)[4], 11u);
    }

    // With an authentication block the length covers it too.
    qalAuth auth{};
    auth.uid = 10;
    strcpy(auth.user, "ann");
    NUVHeader h;
    initNUVHeader_(&h);
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_encodeMsg_NUV(&x, body, &h, (xdrproc_t)xdr_twoInts, 0, &auth));
    // The length counts everything after the 16-byte header, here the authentication block and the
    // two integers together.
    EXPECT_EQ(h.length, xdr_getpos(&x) - 16);
    EXPECT_GT(h.length, 8u);

    // A body that does not fit fails.
    xdrmem_create(&x, buf, 20, XDR_ENCODE);
    // In 20 bytes the header and the first integer fit, but the second does not.
    EXPECT_FALSE(xdr_encodeMsg_NUV(&x, body, &h, (xdrproc_t)xdr_twoInts, 0, nullptr));
}

TEST(Framing, WholeMessageOverSocketPair) {
    SocketPair sp;
    // One negative value and one that needs more than 16 bits, so a lost sign or a narrowed
    // integer would show.
    int body[2] = {-7, 70000};
    alignas(4) char out[128];
    NUVHeader h;
    initNUVHeader_(&h);
    h.opCode = DOK_LOAD_REQ;
    h.refCode = 4242;
    ASSERT_EQ(writeEncodeMsg_(sp.fd[0], out, sizeof out, &h, body, b_write_fix,
                              (xdrproc_t)xdr_twoInts, 0),
              0);

    alignas(4) char hbuf[24];
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    NUVHeader got;
    // Only the header is taken from the socket here. The 8 body bytes stay there for
    // readDecodeMsg_, which learns from the decoded header how many to read.
    ASSERT_EQ(readDecodeHdr_(sp.fd[1], hbuf, b_read_fix, &hx, &got), 0);
    EXPECT_EQ(got.opCode, DOK_LOAD_REQ);
    EXPECT_EQ(got.refCode, 4242);
    EXPECT_EQ(got.length, 8u);

    alignas(4) char bbuf[64];
    XDR bx;
    xdrmem_create(&bx, bbuf, sizeof bbuf, XDR_DECODE);
    int back[2] = {0, 0};
    ASSERT_EQ(readDecodeMsg_(sp.fd[1], bbuf, &got, b_read_fix, &bx, back, (xdrproc_t)xdr_twoInts, nullptr),
              0);
    EXPECT_EQ(back[0], -7);
    EXPECT_EQ(back[1], 70000);

    // A header-only message carries length 0.
    h.length = 55;
    ASSERT_EQ(writeEncodeHdr_NUV_(sp.fd[0], &h, b_write_fix), 0);
    EXPECT_EQ(h.length, 0u);
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    ASSERT_EQ(readDecodeHdr_(sp.fd[1], hbuf, b_read_fix, &hx, &got), 0);
    EXPECT_EQ(got.length, 0u);
    EXPECT_EQ(got.version, 26);
}

TEST(Framing, AuthenticationBlockTravelsBeforeBody) {
    SocketPair sp;
    qalAuth auth{};
    auth.uid = 501;
    auth.gid = 20;
    strcpy(auth.user, "bob");
    auth.kind = QAL_AUTH_EAUTH;
    char cred[] = "token\n";
    // The credential is counted, not terminated: the 6 covers the five letters and the newline.
    auth.cred.length = 6;
    auth.cred.data = cred;
    int body[2] = {1, 2};
    alignas(4) char out[256];
    XDR x;
    xdrmem_create(&x, out, sizeof out, XDR_ENCODE);
    NUVHeader h;
    initNUVHeader_(&h);
    ASSERT_TRUE(xdr_encodeMsg_NUV(&x, body, &h, (xdrproc_t)xdr_twoInts, 0, &auth));
    // The message is encoded by hand and sent as plain bytes because the authentication block goes
    // through xdr_encodeMsg_NUV; the receiving side is the ordinary pair of calls.
    int len = (int)xdr_getpos(&x);
    ASSERT_EQ(b_write_fix(sp.fd[0], out, len), len);

    alignas(4) char hbuf[16];
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    NUVHeader got;
    ASSERT_EQ(readDecodeHdr_(sp.fd[1], hbuf, b_read_fix, &hx, &got), 0);
    alignas(4) char bbuf[256];
    XDR bx;
    xdrmem_create(&bx, bbuf, sizeof bbuf, XDR_DECODE);
    qalAuth a2{};
    int back[2] = {};
    ASSERT_EQ(readDecodeMsg_(sp.fd[1], bbuf, &got, b_read_fix, &bx, back, (xdrproc_t)xdr_twoInts, &a2), 0);
    EXPECT_EQ(a2.uid, 501);
    EXPECT_STREQ(a2.user, "bob");
    ASSERT_EQ(a2.cred.length, 6);
    EXPECT_EQ(std::string(a2.cred.data, 6), "token\n");
    // The sender left options at 0, so the 2 is supplied by the coding and not by the caller.
    EXPECT_EQ(a2.options, 2);
    EXPECT_EQ(back[1], 2);
    // Decoding allocated the credential bytes, so the receiver has to release them through the
    // codec, which also clears the pointer.
    xdr_qalfree((xdrproc_t)xdr_qalAuth, &a2, &got);
    EXPECT_EQ(a2.cred.data, nullptr);
}

// Claims one byte less than asked and never touches the descriptor, so the 3 passed with it below
// need not be open.
int shortWrite(int, const char*, int len) {
    return len - 1;
}

// Hands over at most 4 bytes per call, so a 16-byte header comes back short although all of it is
// waiting.
int shortRead(int fd, char* buf, int len) {
    return (int)read(fd, buf, (size_t)(len > 4 ? 4 : len));
}

// Two kinds of failure are told apart: -2 with KXE_MSG_FAILED when bytes could not be moved in
// full, -1 with KXE_XDR_ERROR when they could not be coded. kxerrno is cleared before the calls
// whose code is checked, so that a value left by an earlier one cannot pass.
TEST(Framing, ShortTransfersAndBadLengths) {
    int body[2] = {1, 2};
    alignas(4) char buf[64];
    NUVHeader h;
    initNUVHeader_(&h);

    kxerrno = 0;
    EXPECT_EQ(writeEncodeMsg_(3, buf, sizeof buf, &h, body, shortWrite, (xdrproc_t)xdr_twoInts, 0), -2);
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);
    kxerrno = 0;
    EXPECT_EQ(writeEncodeHdr_NUV_(3, &h, shortWrite), -2);
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);
    kxerrno = 0;
    // 18 bytes hold the header but not the 8-byte body, so encoding fails before anything is
    // written to descriptor 3.
    EXPECT_EQ(writeEncodeMsg_(3, buf, 18, &h, body, b_write_fix, (xdrproc_t)xdr_twoInts, 0), -1);
    EXPECT_EQ(kxerrno, KXE_XDR_ERROR);

    // A peer that sends 10 bytes of a header and goes away.
    {
        SocketPair sp;
        ASSERT_EQ(write(sp.fd[0], "0123456789", 10), 10);
        // Without the close the reader would still be waiting for the other 6 bytes of the header.
        sp.closeWriter();
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
        kxerrno = 0;
        EXPECT_EQ(readDecodeHdr_(sp.fd[1], buf, b_read_fix, &x, &h), -2);
        EXPECT_EQ(kxerrno, KXE_MSG_FAILED);
    }
    // A read call that returns less than asked.
    {
        SocketPair sp;
        ASSERT_EQ(writeEncodeHdr_NUV_(sp.fd[0], &h, b_write_fix), 0);
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
        EXPECT_EQ(readDecodeHdr_(sp.fd[1], buf, shortRead, &x, &h), -2);
    }
    // A body length larger than the receiving buffer is refused before reading.
    {
        SocketPair sp;
        NUVHeader big;
        // One byte more than buf holds. Nothing was sent either, so only a check made ahead of the
        // read can give -1 here.
        big.length = 65;
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
        kxerrno = 0;
        EXPECT_EQ(readDecodeMsg_(sp.fd[1], buf, &big, b_read_fix, &x, body, (xdrproc_t)xdr_twoInts, nullptr),
                  -1);
        EXPECT_EQ(kxerrno, KXE_XDR_ERROR);
    }
    // A body shorter than its codec needs: the stale bytes behind it in the
    // buffer must not be decoded.
    {
        SocketPair sp;
        // The zeros are the trap: a decoder bounded by the buffer instead of the message would
        // read a valid second integer 0 and succeed.
        memset(buf, 0, sizeof buf);
        int v = htonl(9);
        ASSERT_EQ(write(sp.fd[0], &v, 4), 4);
        NUVHeader four;
        four.length = 4;
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
        int back[2];
        EXPECT_EQ(readDecodeMsg_(sp.fd[1], buf, &four, b_read_fix, &x, back, (xdrproc_t)xdr_twoInts, nullptr),
                  -1);
        // and a body that never arrives in full
        four.length = 8;
        ASSERT_EQ(write(sp.fd[0], &v, 4), 4);
        sp.closeWriter();
        xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
        // 4 of the announced 8 bytes arrive before end of file, so this is a failed transfer, -2,
        // where the complete but too short body above was a coding error.
        EXPECT_EQ(readDecodeMsg_(sp.fd[1], buf, &four, b_read_fix, &x, back, (xdrproc_t)xdr_twoInts, nullptr),
                  -2);
    }
}

// ---- Elements ----

struct ThreeInts {
    int a, b, c;
};

bool_t xdr_threeInts(XDR* x, ThreeInts* t, NUVHeader*) {
    return xdr_int(x, &t->a) && xdr_int(x, &t->b) && xdr_int(x, &t->c);
}

// An older reader that knows only the first two fields.
bool_t xdr_firstTwo(XDR* x, ThreeInts* t, NUVHeader*) {
    return xdr_int(x, &t->a) && xdr_int(x, &t->b);
}

// Overwrites the field with the extra argument before coding it, so the value on the wire shows
// whether the argument arrived.
bool_t xdr_withExtra(XDR* x, ThreeInts* t, NUVHeader*, int* extra) {
    t->a = *extra;
    return xdr_int(x, &t->a);
}

TEST(Element, CarriesItsLengthAndIsSkippedByOlderReaders) {
    alignas(4) char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ThreeInts t{1, 2, 3};
    int tail = 99;
    NUVHeader h;
    ASSERT_TRUE(xdr_arrayElement(&x, &t, &h, (xdrproc_t)xdr_threeInts));
    ASSERT_TRUE(xdr_int(&x, &tail));
    ASSERT_EQ(xdr_getpos(&x), 20u);
    auto w = words(buf, 20);
    // The length counts its own word: 4 + 12 bytes for three integers.
    EXPECT_EQ(w[0], 16u);

    xdrmem_create(&x, buf, 20, XDR_DECODE);
    ThreeInts d{};
    int gotTail = 0;
    ASSERT_TRUE(xdr_arrayElement(&x, &d, &h, (xdrproc_t)xdr_firstTwo));
    // The older reader took 4 + 8 = 12 bytes, and the element codec then moved on to 16. Without
    // that skip the next integer read would be the unread third field, 3, instead of 99.
    EXPECT_EQ(xdr_getpos(&x), 16u);
    ASSERT_TRUE(xdr_int(&x, &gotTail));
    EXPECT_EQ(d.b, 2);
    EXPECT_EQ(gotTail, 99);

    // The extra argument reaches the codec.
    int extra = 5;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_arrayElement(&x, &t, &h, (xdrproc_t)xdr_withExtra, &extra));
    EXPECT_EQ(words(buf, 8)[1], 5u);
}

// The buffer holds five words and the codec needs three integers, so 16 would be a good length. 12
// leaves room for two integers only, 24 passes the 20 bytes present, and 0x7ffffffc is a multiple
// of 4 that only a bounds check can stop.
TEST(Element, BadLengthsAreRefused) {
    struct Case {
        int32_t len;
        const char* why;
    } cases[] = {
        {0, "backwards"}, {2, "inside its own word"}, {-4, "negative"}, {14, "not whole words"},
        {12, "shorter than the record read"}, {24, "past the end"}, {0x7ffffffc, "huge"},
    };
    for (const Case& c : cases) {
        alignas(4) char buf[20];
        uint32_t wire[5] = {htonl((uint32_t)c.len), htonl(1), htonl(2), htonl(3), htonl(4)};
        memcpy(buf, wire, sizeof wire);
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
        ThreeInts d{};
        NUVHeader h;
        EXPECT_FALSE(xdr_arrayElement(&x, &d, &h, (xdrproc_t)xdr_threeInts)) << c.why;
    }
}

}  // namespace
