// Two light instruments of the daemon: the performance table, which times each
// request code and four steps of the main loop, and the traffic counters of
// UDP and TCP requests per request code. Main thread only.
#pragma once

#include <array>

#include "comm/wire/header.h"

// Rows of the performance table: slots 1 to 206 are the request codes, then
// four steps of the main loop.
enum {
    PERF_SLOT_CHANPOLL = 207,   // the wait for ready channels
    PERF_SLOT_PERIODIC = 208,   // the periodic work
    PERF_SLOT_ACCEPT = 209,     // accepting a TCP connection
    PERF_SLOT_CLUSTERIO = 210,  // serving the ready channels
    PERF_SLOTS = 211
};
// Rows of the traffic counters: request codes 0 to 206.
#define DOK_REQ_SLOTS (DOK_MAX_REQ_CODE + 1)

// One row of the performance table; times in microseconds.
struct perfEntry {
    int count;          // measurements
    long totalTime;     // sum of the elapsed times
    long maxTime;
    long minTime;
    long totalFileIO;   // sum of the file-I/O time inside the measurements
    long maxFileIO;     // of one measurement
    long minFileIO;
    int ioCount;        // file-I/O stretches inside the measurements
};

// The performance table, indexed by slot.
extern perfEntry sumlog[PERF_SLOTS];

// Text of each slot for the logs: the request code's name (empty for a code
// without one, 205 and 206 among them), and "chanPoll", "periodic", "accept"
// and "clusterIO" for slots 207 to 210.
extern const std::array<const char*, PERF_SLOTS> dokReqNames;

// Why a load update that reached its handler was not stored: each is counted
// where it is refused, so that no update is lost without a count.
enum LoadRefusal {
    LOAD_NOT_FROM_DAEMON,  // not from the daemon port
    LOAD_UNDECODABLE,      // not a load vector this daemon reads
    LOAD_NO_MEMORY,        // no room to decode it
    LOAD_NOT_MASTER,       // this daemon is not the master
    LOAD_NOT_A_SERVER,     // the sender is no server host of the cluster
    LOAD_NO_STATIC_INFO,   // the master does not hold the host's static information yet
    LOAD_REFUSALS
};

// The traffic counters that are not per request code or come in pairs.
struct ioCounters_t {
    int udpIn[DOK_REQ_SLOTS];        // UDP requests received
    int udpRejected[DOK_REQ_SLOTS];  // UDP requests from rejected senders
    int udpNotServed[DOK_REQ_SLOTS]; // UDP requests the dispatcher dropped (those among them)
    int udpSendDropped;              // datagrams not sent: the socket's buffer was full
    int udpReplyOverShare;           // datagrams not sent: those to next hops not answering held their share
    int tcpConnects;                 // TCP connections accepted
    int tcpRejected;                 // TCP connections refused
    int tcpPushedOut;                // TCP connections closed to make room for a newer one of their sender
    long tcpReplyBytesMost;          // the most reply bytes one sender had unread when it asked again
    int loadStored;                  // load updates the master stored for a host
    int loadRefused[LOAD_REFUSALS];  // load updates its handler did not store, by why
};
extern ioCounters_t ioCounters;
// UDP datagrams sent, by the request code they answer or carry.
extern int oUdpCnt[DOK_REQ_SLOTS];
// TCP requests received.
extern int iTcpCnt[DOK_REQ_SLOTS];

// The measurement of one slot: started, stretches of file I/O inside it noted,
// ended into the slot's row. One measurement is under way at a time. Nothing
// is measured while perflogInterval is 0 or less, and only slots 0 to 210 are
// taken: a start with any other slot measures nothing, an end with one folds
// nothing in.
void _logperfStartTime(int slot);
void _logperfStartFileIO(void);
void _logperfEndFileIO(void);
void _logperfEndTime(int slot);
// Writes every row that holds a measurement to the log at LOG_WARNING and
// clears the table; nothing while perflogInterval is 0 or less.
void _printPerf(void);

// Writes the traffic counters to the log at LOG_INFO while the debug class
// LC_PERFM is on (a list that outgrows a line goes on in further lines with
// the same heading), then clears every counter, logged or not. Among them the
// load updates not stored, by cause, since the last dump: "#Load updates not
// stored: queue:<n> dispatcher:<n> not-from-daemon:<n> undecodable:<n>
// no-memory:<n> not-master:<n> not-a-server:<n> no-static-info:<n>" (queue:
// pushed out of a full queue of the listener; dispatcher: dropped before the
// handler, a sender outside the cluster or not on the daemon port, a header
// that does not decode, a configuration not ready, or held while its sender
// was looked up and replaced by the sender's newer datagram).
void dumpIoCounters(void);

namespace dok {
// Counts one message of a request code: false, and nothing counted, for a
// code outside 1 to 206, which the caller reports as not valid.
bool countUdpIn(int code);
bool countUdpRejected(int code);
bool countUdpNotServed(int code);
// Counts a datagram received and never served (the dispatcher dropped it, or
// it was held for its sender's look-up and replaced by the sender's newer
// one) as not served, under the code its first word names; nothing for one
// too short to name a code.
void countUdpNotServedDatagram(const char* buf, int len);
// The code a datagram's first word names (its upper half: a request's code
// or a reply's), read without decoding; -1 for one too short to hold it.
int datagramCode(const char* buf, int len);
bool countUdpOut(int code);
bool countTcpIn(int code);
// Counts a TCP connection accepted, one refused, a load update stored, one
// not stored (a LoadRefusal).
void countTcpConnect(void);
void countUdpSendDropped(void);
void countUdpReplyOverShare(void);
void countTcpRejected(void);
// Counts a connection pushed out for a newer one of the same sender; notes
// the reply bytes a sender had unread when its next request came, keeping
// the most since the last dump.
void countTcpPushedOut(void);
void noteTcpReplyBytes(long bytes);
void countLoadStored(void);
void countLoadRefused(int why);
// Clears the performance table and the measurement under way. For tests.
void resetPerfTable(void);
}  // namespace dok
