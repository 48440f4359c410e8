// The daemon's main loop: each turn restarts sibling daemons that have ended,
// waits for its channels (at most 20 ms while the UDP listener thread fills
// the queue), runs the periodic work when due, serves a batch of UDP
// requests and then its share of the membership requests, accepts TCP connections and serves the ready channels, with the
// asynchronous signals blocked from the end of the wait to the end of the
// turn. A terminating signal ends the daemon after the turn it came in.
//
// Main thread only.
#pragma once

#include <sys/time.h>

struct Masks;

namespace dok {

// What the loop keeps from one turn to the next.
struct LoopState {
    int argc = 0;           // the daemon's own arguments, for the sibling daemons
    char** argv = nullptr;
    int yxdHost = 0;        // this host runs yxd
    char* msgBuf = nullptr; // maxBufferSize bytes: the datagram being served
    bool messagesLeft = false;  // the last batch left datagrams in the listener's queues
    int eagainCount = 0;    // receive attempts that found nothing, since the last report
};

// The loop; never returns. The process ends through a terminating signal
// (dok::endOnSignal after the turn it came in), a fatal error, or a request
// that stops or re-executes the daemon.
[[noreturn]] void enterMainLoop(int argc, char** argv, int yxdHost, char* msgBuf);

// Whether a wait of chanSelect_ marked the channel readable (channels beyond
// the sets are found in the channel table).
bool channelReady(const Masks& chanmask, int ch);

// One turn of the loop.
void mainLoopTurn(LoopState& state);

// Membership requests (add-host and the two removals) wait in the listener's
// membership queue; a turn serves up to this many of them after its other
// datagrams, adjacent joins as one batch with one sync.
constexpr int kJoinsPerTurn = 64;
// Marks the membership requests in the listener (the daemon's init).
void initUdpServiceOrder(void);

// The wait of a turn: the time left on the periodic timer; with the listener
// thread 0 when the last batch left datagrams queued, else 20 ms.
struct timeval turnTimeout(const LoopState& state);

// A failed receive on the daemon's UDP socket (cc its result, errno the
// reason; a receive that found only datagrams of forged sources is no
// failure, see dok::pumpUdpSocket): EAGAIN is counted and reported once past
// 500; a refused connection is ignored; anything else is logged and the
// daemon re-executes itself (reconfig) once its program passes the check
// (dok::checkRestartProgram), else it runs on as it is.
void udpReceiveFailed(LoopState& state, int cc);

// Serves every datagram the daemon took from its socket and has not served
// yet (its queues, the membership requests' among them, whose writes end
// here), as the loop would have: a restart, once nothing reads the socket any
// more, loses none of them. The datagrams held while their senders are
// looked up are not among them.
void serveTakenDatagrams(void);

// Notes the start of the performance dump's first interval (start-up's first
// step); the loop dumps the table every perflogInterval seconds from it.
void notePerfLogStart(void);

// Forgets when the performance log was last written, as in a new process.
void resetMainLoop(void);
}  // namespace dok
