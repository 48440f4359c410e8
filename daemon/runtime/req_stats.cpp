// The performance table and the traffic counters (see req_stats.h).
#include "daemon/runtime/req_stats.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/time/clock.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"

namespace {

// Evaluated while compiling, so the table is constant data and holds its texts before any code
// runs.
constexpr std::array<const char*, PERF_SLOTS> makeReqNames() {
    std::array<const char*, PERF_SLOTS> names{};
    // A fresh array holds null pointers. Every slot gets an empty text first, because _printPerf
    // hands the entry to a %s without checking it.
    for (const char*& n : names)
        n = "";
// A code outside the range stops the build, so no request name can land in slot 0 or in the slots
// of the main loop's steps. A code listed as not logged keeps the empty text.
#define DOK_REQ_NAME(name, code, logged)                     \
    static_assert((code) > 0 && (code) <= DOK_MAX_REQ_CODE); \
    names[code] = (logged) ? #name : "";
    DOK_REQ_CODES(DOK_REQ_NAME)
#undef DOK_REQ_NAME
    names[PERF_SLOT_CHANPOLL] = "chanPoll";
    names[PERF_SLOT_PERIODIC] = "periodic";
    names[PERF_SLOT_ACCEPT] = "accept";
    names[PERF_SLOT_CLUSTERIO] = "clusterIO";
    return names;
}

// The measurement under way; slot -1 while there is none.
struct Measurement {
    int slot = -1;
    struct timeval start = {};
    // Holds a start time only while inFileIO is set.
    struct timeval ioStart = {};
    bool inFileIO = false;
    // Microseconds of the stretches already ended; one still open is not in it.
    long fileIO = 0;
    int ioCount = 0;
};
Measurement perflog;

// The size of the buffer one counter line is built in, its zero included.
constexpr size_t kLineSize = 1024;

// The load updates the listener's queue had pushed out at the last dump.
long loadQueueDropsDumped = 0;

// The microsecond part may be negative and is made up for by the seconds: from 1 s 900000 to 3 s
// 100000 gives 2000000 - 800000 = 1200000. The result is negative when to lies before from.
long microsBetween(const struct timeval& from, const struct timeval& to) {
    return (long)(to.tv_sec - from.tv_sec) * 1000000L + (long)(to.tv_usec - from.tv_usec);
}

bool validSlot(int slot) {
    return slot >= 0 && slot < PERF_SLOTS;
}

bool validCode(int code) {
    return code >= 1 && code <= DOK_MAX_REQ_CODE;
}

double seconds(long micros) {
    return (double)micros / 1000000.0;
}

// A count of 0 marks an empty row, whose extremes are set rather than compared: against the zeros
// of a cleared row no elapsed time would ever become the minimum. The count therefore goes up
// last. Elapsed times of 300 and then 100 leave maxTime 300, minTime 100, totalTime 400 and count
// 2.
void fold(perfEntry& row, long elapsed, long fileIO, int ioCount) {
    if (row.count == 0) {
        row.maxTime = row.minTime = elapsed;
        row.maxFileIO = row.minFileIO = fileIO;
    } else {
        row.maxTime = elapsed > row.maxTime ? elapsed : row.maxTime;
        row.minTime = elapsed < row.minTime ? elapsed : row.minTime;
        row.maxFileIO = fileIO > row.maxFileIO ? fileIO : row.maxFileIO;
        row.minFileIO = fileIO < row.minFileIO ? fileIO : row.minFileIO;
    }
    row.totalTime += elapsed;
    row.totalFileIO += fileIO;
    row.ioCount += ioCount;
    row.count++;
}

// Logs the heading followed by " code:count" for every code with a non-zero
// count. A line never outgrows its buffer: the list goes on in a further line
// with the same heading. Returns the sum of the counts.
long long logCounterList(const char* heading, const int* counts) {
    char line[kLineSize];
    snprintf(line, sizeof line, "%s", heading);
    size_t len = strlen(line);
    // Wider than the counters, so that adding up all the codes cannot overflow.
    long long total = 0;
    for (int code = 0; code < DOK_REQ_SLOTS; code++) {
        if (counts[code] == 0)
            continue;
        total += counts[code];
        // Room for a space, two ints at their longest, the colon and the zero, so n is the length
        // really written.
        char entry[32];
        int n = snprintf(entry, sizeof entry, " %d:%d", code, counts[code]);
        // Equality counts as full, since the zero needs a byte too. With 1015 characters in the
        // line an entry of 8 ends at 1023 and fits, while one of 9 sends the line out first and
        // opens the next.
        if (len + (size_t)n >= sizeof line) {
            kx_syslog(LOG_INFO, "%s", line);
            snprintf(line, sizeof line, "%s", heading);
            len = strlen(line);
        }
        // The extra byte is the entry's zero, which keeps the line a finished string after each
        // step.
        memcpy(line + len, entry, (size_t)n + 1);
        len += (size_t)n;
    }
    // Sends the last or only line; when all counts are zero it is the heading alone.
    kx_syslog(LOG_INFO, "%s", line);
    return total;
}

// Code 0 has a slot in the arrays but is refused here, so that slot stays zero.
bool count(int* counters, int code) {
    if (!validCode(code))
        return false;
    counters[code]++;
    return true;
}

}  // namespace

perfEntry sumlog[PERF_SLOTS];
const std::array<const char*, PERF_SLOTS> dokReqNames = makeReqNames();
ioCounters_t ioCounters;
int oUdpCnt[DOK_REQ_SLOTS];
int iTcpCnt[DOK_REQ_SLOTS];

void _logperfStartTime(int slot) {
    if (perflogInterval <= 0 || !validSlot(slot)) {
        perflog = Measurement();
        return;
    }
    // A measurement that was never ended is dropped here, with its file-I/O time, and reaches no
    // row.
    perflog = Measurement();
    perflog.slot = slot;
    kx_gettimeofday(&perflog.start);
}

// A second call before the end restarts the stretch, and the time before it is lost.
void _logperfStartFileIO(void) {
    if (perflog.slot < 0)
        return;
    kx_gettimeofday(&perflog.ioStart);
    perflog.inFileIO = true;
}

// Without an open stretch ioStart is zero or left from an earlier one, so such a call adds
// nothing.
void _logperfEndFileIO(void) {
    if (perflog.slot < 0 || !perflog.inFileIO)
        return;
    struct timeval now;
    kx_gettimeofday(&now);
    perflog.fileIO += microsBetween(perflog.ioStart, now);
    perflog.ioCount++;
    perflog.inFileIO = false;
}

// The row is chosen by the slot given here; the one given at the start only shows that a
// measurement is under way. Switching the interval off in between discards the measurement.
void _logperfEndTime(int slot) {
    if (perflog.slot < 0 || perflogInterval <= 0 || !validSlot(slot)) {
        perflog = Measurement();
        return;
    }
    struct timeval now;
    kx_gettimeofday(&now);
    fold(sumlog[slot], microsBetween(perflog.start, now), perflog.fileIO, perflog.ioCount);
    perflog = Measurement();
}

void _printPerf(void) {
    if (perflogInterval <= 0)
        return;
    for (int slot = 0; slot < PERF_SLOTS; slot++) {
        const perfEntry& row = sumlog[slot];
        if (row.count <= 0)
            continue;
        kx_syslog(LOG_WARNING,
                  "%s: op code <%d> totalCnt <%d> totalTime <%f> maxTime <%f> minTime <%f> "
                  "totalFileIO <%f> maxFileIO <%f> minFileIO <%f> totalIOCounter <%d> func <%s>",
                  "printPerf", slot, row.count, seconds(row.totalTime), seconds(row.maxTime),
                  seconds(row.minTime), seconds(row.totalFileIO), seconds(row.maxFileIO),
                  seconds(row.minFileIO), row.ioCount, dokReqNames[slot]);
    }
    // Zero counts make fold treat each row as empty again.
    memset(sumlog, 0, sizeof sumlog);
}

void dumpIoCounters(void) {
    // The listener's count starts again when it does (a test's reset).
    const long queueDrops = dok::udpQueueDropsOf(DOK_LOAD_UPD);
    // The listener's count runs on across dumps, so only the growth is reported: 12 at the last
    // dump and 20 now give 8. A count below the remembered one has started again and is taken
    // whole, so 3 now gives 3.
    const long queueSinceDump = queueDrops >= loadQueueDropsDumped ? queueDrops - loadQueueDropsDumped : queueDrops;
    if (dok::debugOn(LC_PERFM)) {
        kx_syslog(LOG_INFO, "Begin dumping i/o counters:");
        long long in = logCounterList("#Incoming UDP requests:", ioCounters.udpIn);
        kx_syslog(LOG_INFO, "Total incoming UDP requests: %lld", in);
        long long out = logCounterList("#Outgoing UDP replies:", oUdpCnt);
        kx_syslog(LOG_INFO, "Total outgoing UDP replies: %lld", out);
        logCounterList("#Rejected UDP requests:", ioCounters.udpRejected);
        logCounterList("#UDP requests not served:", ioCounters.udpNotServed);
        kx_syslog(LOG_INFO, "#UDP datagrams not sent, the socket's buffer full: %d", ioCounters.udpSendDropped);
        kx_syslog(LOG_INFO,
                  "#UDP datagrams not sent, their next hop not answering while such datagrams held their share of "
                  "the send buffer: %d",
                  ioCounters.udpReplyOverShare);
        logCounterList("#Established TCP requests:", iTcpCnt);
        kx_syslog(LOG_INFO, "#TCP connect attemptions: %d", ioCounters.tcpConnects);
        kx_syslog(LOG_INFO, "#Rejected TCP connects: %d", ioCounters.tcpRejected);
        kx_syslog(LOG_INFO, "#TCP connections pushed out for a newer one of their sender: %d",
                  ioCounters.tcpPushedOut);
        kx_syslog(LOG_INFO, "#Most reply bytes one sender had unread on its TCP connections: %ld",
                  ioCounters.tcpReplyBytesMost);
        kx_syslog(LOG_INFO, "#Load updates stored: %d", ioCounters.loadStored);
        const int* refused = ioCounters.loadRefused;
        // The dispatcher figure is the load update's entry in the not-served list above, shown
        // again beside the other causes.
        kx_syslog(LOG_INFO,
                  "#Load updates not stored: queue:%ld dispatcher:%d not-from-daemon:%d undecodable:%d no-memory:%d "
                  "not-master:%d not-a-server:%d no-static-info:%d",
                  queueSinceDump, ioCounters.udpNotServed[DOK_LOAD_UPD], refused[LOAD_NOT_FROM_DAEMON],
                  refused[LOAD_UNDECODABLE], refused[LOAD_NO_MEMORY], refused[LOAD_NOT_MASTER],
                  refused[LOAD_NOT_A_SERVER], refused[LOAD_NO_STATIC_INFO]);
        kx_syslog(LOG_INFO, "End dumping i/o counters:");
    }
    // Remembered even when nothing was logged, so that the next dump covers only its own interval.
    loadQueueDropsDumped = queueDrops;
    ioCounters = ioCounters_t();
    memset(oUdpCnt, 0, sizeof oUdpCnt);
    memset(iTcpCnt, 0, sizeof iTcpCnt);
}

bool dok::countUdpIn(int code) {
    return count(ioCounters.udpIn, code);
}

bool dok::countUdpRejected(int code) {
    return count(ioCounters.udpRejected, code);
}

bool dok::countUdpNotServed(int code) {
    return count(ioCounters.udpNotServed, code);
}

// Codes the counters have no slot for, such as 0, pass this test and are turned away by
// countUdpNotServed.
void dok::countUdpNotServedDatagram(const char* buf, int len) {
    const int code = datagramCode(buf, len);
    if (code >= 0)
        countUdpNotServed(code);
}

// The word is copied out because buf need not be aligned, and is read in network byte order: first
// bytes 00 15 give 21. The result lies between 0 and 65535, so -1 cannot be mistaken for a code.
// The size is cast to int so that a negative len also counts as too short.
int dok::datagramCode(const char* buf, int len) {
    uint32_t word;
    if (buf == nullptr || len < (int)sizeof word)
        return -1;
    memcpy(&word, buf, sizeof word);
    return (int)(ntohl(word) >> 16);
}

bool dok::countUdpOut(int code) {
    return count(oUdpCnt, code);
}

bool dok::countTcpIn(int code) {
    return count(iTcpCnt, code);
}

void dok::countUdpSendDropped(void) {
    ioCounters.udpSendDropped++;
}

void dok::countUdpReplyOverShare(void) {
    ioCounters.udpReplyOverShare++;
}

void dok::countTcpConnect(void) {
    ioCounters.tcpConnects++;
}

void dok::countTcpRejected(void) {
    ioCounters.tcpRejected++;
}

void dok::countTcpPushedOut(void) {
    ioCounters.tcpPushedOut++;
}

void dok::noteTcpReplyBytes(long bytes) {
    if (bytes > ioCounters.tcpReplyBytesMost)
        ioCounters.tcpReplyBytesMost = bytes;
}

void dok::countLoadStored(void) {
    ioCounters.loadStored++;
}

// The reason indexes the array, so LOAD_REFUSALS itself, which is the number of reasons, is
// ignored like any other value out of range.
void dok::countLoadRefused(int why) {
    if (why >= 0 && why < LOAD_REFUSALS)
        ioCounters.loadRefused[why]++;
}

// The traffic counters stay as they are. An end that follows finds no measurement under way and
// folds nothing in.
void dok::resetPerfTable(void) {
    memset(sumlog, 0, sizeof sumlog);
    perflog = Measurement();
}
