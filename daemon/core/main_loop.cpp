// The daemon's main loop, one turn at a time (see main_loop.h).
#include "daemon/core/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <sys/select.h>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/time/clock.h"
#include "base/time/timing_line.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_io.h"
#include "comm/channel/channel_rpc.h"
#include "comm/net/io.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/core/daemon_stop.h"
#include "daemon/runtime/restart_program.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/core/periodic.h"
#include "daemon/master/announce_confirm.h"
#include "daemon/master/host_validation.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/core/signals.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/supervision.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/membership/add_host_request.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/model/host_addresses.h"
#include "daemon/model/host_table.h"
#include "resreq/strict/evaluator.h"

namespace {

const char kMain[] = "main";
// The longest wait of a turn while the listener thread fills the queue.
constexpr long kListenerWaitMicros = 20000;
// Receive attempts that found nothing before one is reported.
constexpr int kEagainReport = 500;

// When the performance table was last dumped (or start-up began).
time_t perfLogLast = 0;

// The asynchronous signals stay blocked while the object lives; the mask of
// before comes back at its end.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t work;
        blockSigs_(0, &work, &saved_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

void dumpPerfWhenDue() {
    if (perflogInterval <= 0)
        return;
    time_t now = kx_time();
    if (now - perfLogLast > perflogInterval) {
        _printPerf();
        perfLogLast = now;
    }
}

// The wait of a turn: the read set holds only the pipe through which a
// terminating signal wakes the loop; the write set the daemon's UDP socket
// while datagrams of the master's rounds wait for room there.
int waitForChannels(const dok::LoopState& state, Masks& chanmask) {
    Masks sockmask;
    FD_ZERO(&sockmask.rmask);
    FD_ZERO(&sockmask.wmask);
    FD_ZERO(&sockmask.emask);
    FD_ZERO(&chanmask.rmask);
    FD_ZERO(&chanmask.wmask);
    FD_ZERO(&chanmask.emask);
    int wake = dok::termSignalFd();
    if (wake >= 0 && wake < FD_SETSIZE)
        FD_SET(wake, &sockmask.rmask);
    // A look-up or a question about a sender that ended serves what waited
    // for it at once.
    const int answers = dok::senderAnswersFd();
    if (answers >= 0 && answers < FD_SETSIZE)
        FD_SET(answers, &sockmask.rmask);
    const int rounds = dok::roundSocketToWatch();
    if (rounds >= 0 && rounds < FD_SETSIZE)
        FD_SET(rounds, &sockmask.wmask);
    struct timeval timeout = dok::turnTimeout(state);
    _logperfStartTime(PERF_SLOT_CHANPOLL);
    int nReady = chanSelect_(&sockmask, &chanmask, &timeout);
    int waitErrno = errno;
    _logperfEndTime(PERF_SLOT_CHANPOLL);
    if (nReady < 0 && waitErrno != EINTR) {
        errno = waitErrno;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kMain, "chanSelect_");
    }
    if (dok_debug > 2)
        kx_syslog(LOG_ERR, "%s: Afterselect: nfiles=%d", kMain, nReady);
    return nReady;
}

enum class Take { Nothing, Datagram };

// Copies a queued datagram into the message buffer and its sender into
// *from, and frees the entry: whether it was queued as a known sender's.
bool takeEntry(dok::LoopState& state, udpClientMsg* msg, struct sockaddr_storage* from, int* len) {
    *len = std::clamp(msg->size, 0, maxBufferSize);
    memcpy(state.msgBuf, msg->data, (size_t)*len);
    if (msg->address != nullptr)
        memcpy(from, msg->address, sizeof *from);
    else
        memset(from, 0, sizeof *from);
    const bool known = msg->fromKnown != 0;
    dok::freeUdpClientMsg(msg);
    return known;
}

// Takes the next datagram into the message buffer (its length into *len,
// whether it was queued as a known sender's into *known): Nothing when none
// is left.
Take takeDatagram(dok::LoopState& state, struct sockaddr_storage* from, int served, int* len, bool* known) {
    state.messagesLeft = hasMessageInQueue() != 0;
    if (!state.messagesLeft)
        return Take::Nothing;
    udpClientMsg* msg = udpDequeueClientMsg();
    if (msg == nullptr) {
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Processed (%d) udp messages.", kMain, served);
        return Take::Nothing;
    }
    *known = takeEntry(state, msg, from, len);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG2, "%s: Dequeue msg from (%s) size(%d) ", kMain, dok::peerText(from).c_str(),
                  *len);
    return Take::Datagram;
}

// Whether the queues hold a datagram this turn may serve: the membership
// requests wait while a batch's write is in progress, and a turn that finds
// only them then rests instead of turning again at once.
bool servableInQueue() {
    return dok::hasMessageBesideMembership() ||
           (!dok::joinWriteInProgress() && dok::udpPeekMembershipMsg() != nullptr);
}

// Serves the membership requests a turn takes: after the turn's other
// datagrams, so that a ping never waits behind them for longer than one
// turn's share; the joins next to each other as one batch, whose write goes
// to the writer thread while the main loop goes on, and which is answered
// in a later turn once the write has ended. Nothing of the queue is served
// while a write is in progress: a removal behind the joins waits for their
// write, and every request keeps its place among the others. A removal
// ends the turn's share.
void serveMembership(dok::LoopState& state) {
    dok::answerWrittenJoins();
    if (dok::joinWriteInProgress())
        return;
    bool batchOpen = false;
    for (int n = 0; n < dok::kJoinsPerTurn; n++) {
        const udpClientMsg* next = dok::udpPeekMembershipMsg();
        if (next == nullptr)
            break;
        const bool join = dok::udpRequestCode(next) == DOK_ADD_HOST;
        if (!join && batchOpen)
            break;
        if (join && !batchOpen)
            dok::beginJoinBatch();
        batchOpen = join;
        struct sockaddr_storage from;
        int len = 0;
        takeEntry(state, dok::udpDequeueMembershipMsg(), &from, &len);
        dok::dispatchUdpRequest(state.msgBuf, len, &from);
        if (!join)
            break;
    }
    if (batchOpen)
        dok::endJoinBatch(true);
}

// Serves a datagram held while its sender was looked up.
void serveHeldDatagram(char* buf, int len, struct sockaddr_storage* from) {
    if (dok::serveHeldUdpRequest(buf, len, from) == dok::kDatagramDropped)
        dok::countUdpNotServedDatagram(buf, len);
}

// Without the listener thread, what waits in the daemon's socket goes to the
// queues the listener would fill, so that the known senders' datagrams are
// served ahead of the strangers' on every host: false when the receive
// failed (handled) and nothing was taken.
bool pumpSocket(dok::LoopState& state, const Masks& chanmask) {
    if (useUdpThread || !dok::channelReady(chanmask, dokSock))
        return true;
    if (dok::pumpUdpSocket(chanSock_(dokSock)) >= 0)
        return true;
    dok::udpReceiveFailed(state, -1);
    return false;
}

// Serves the UDP requests of a turn: datagrams from the queue (the
// listener's, or those the turn took from the socket) until it is empty or
// msgPerSession were taken. A datagram refused or held while its sender is
// looked up takes its place in the batch but does not end it: senders the
// cluster does not know would otherwise cut every batch short.
void serveUdpBatch(dok::LoopState& state, const Masks& chanmask) {
    if (!pumpSocket(state, chanmask) && !servableInQueue())
        return;
    // Only the listener's batches are timed; the label takes the count at
    // the end.
    char label[64] = "";
    std::optional<dok::TimingLine> timing;
    if (useUdpThread)
        timing.emplace(label, 1);
    int served = 0;
    for (int taken = 0;;) {
        struct sockaddr_storage from;
        int len = 0;
        bool known = false;
        if (takeDatagram(state, &from, served, &len, &known) != Take::Datagram)
            break;
        // The next sender's slot is read while this datagram is served.
        if (myClusterPtr != nullptr)
            dok::prefetchAddrKey(&myClusterPtr->addrTable, dok::nextDequeuedSender());
        const int fate = dok::dispatchUdpRequest(state.msgBuf, len, &from, known);
        taken++;
        if (fate == dok::kDatagramServed)
            served++;
        else if (fate == dok::kDatagramDropped)
            dok::countUdpNotServedDatagram(state.msgBuf, len);
        if (taken >= msgPerSession)
            break;
    }
    serveMembership(state);
    state.messagesLeft = servableInQueue();
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Processed (%d) udp messages. Msg per session limit(%d).", kMain, served,
                  msgPerSession);
    if (!timing)
        return;
    snprintf(label, sizeof label, "main:processUdpMsgs:(%d)msgs", served);
    timing->finish();
}

}  // namespace

bool dok::channelReady(const Masks& chanmask, int ch) {
    if (ch < 0)
        return false;
    if (ch < FD_SETSIZE)
        return FD_ISSET(ch, &chanmask.rmask);
    chanEntry* table = nullptr;
    return chanData_(&table) == 0 && ch < chanIndex_() && (table[ch].events & CHAN_READABLE) != 0;
}

void dok::initUdpServiceOrder(void) {
    for (int code : {DOK_ADD_HOST, DOK_REMOVE_HOST, DOK_DYN_REMOVE_HOST})
        dok::setUdpMembershipCode(code, true);
}

struct timeval dok::turnTimeout(const LoopState& state) {
    struct timeval timeout;
    periodicTimeout(&timeout);
    if (dok_debug > 2)
        kx_syslog(LOG_ERR, "%s: Before select: timeout.tv_sec=%d timeout.tv_usec=%d", kMain, (int)timeout.tv_sec,
                  (int)timeout.tv_usec);
    if (useUdpThread) {
        timeout.tv_sec = 0;
        timeout.tv_usec = state.messagesLeft ? 0 : kListenerWaitMicros;
    } else if (state.messagesLeft) {
        // What the last turn took from the socket and left is served at once.
        timeout.tv_sec = 0;
        timeout.tv_usec = 0;
    }
    // A question about a sender that this second's questions hold back
    // starts in the next second, its request waiting for it.
    if (dok::senderQuestionsWaitForNextSecond()) {
        struct timeval now;
        kx_gettimeofday(&now);
        const long untilNext = 1000000 - (long)now.tv_usec;
        if (timeout.tv_sec > 0 || timeout.tv_usec > untilNext) {
            timeout.tv_sec = 0;
            timeout.tv_usec = untilNext;
        }
    }
    return timeout;
}

void dok::udpReceiveFailed(LoopState& state, int cc) {
    // Judged by errno alone: the pump takes datagrams of forged sources as
    // taken (dropped and counted), and kxerrno holds whatever an earlier
    // call left there.
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        state.eagainCount++;
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: EAGAIN dokSock<%d> count<%d> : %s", kMain, dokSock,
                      state.eagainCount, kx_sysmsg());
        if (state.eagainCount > kEagainReport) {
            kx_syslog(LOG_ERR, "%s: There have been 500+ EAGAIN errors", kMain);
            state.eagainCount = 0;
        }
        return;
    }
    if (cc == -1 && err == ECONNREFUSED)
        return;
    kx_syslog(LOG_ERR, "%s: Error receiving data on dokSock %d, cc=%d: %s", kMain, dokSock, cc, kx_sysmsg());
    // A program that cannot start would leave the host without a daemon:
    // this one serves on as it is, and the next such error tries again.
    if (dok::RestartCheck check = dok::checkRestartProgram(kMain); check.runs())
        reconfig(check);
}

void dok::notePerfLogStart(void) {
    perfLogLast = kx_time();
}

void dok::mainLoopTurn(LoopState& state) {
    dumpPerfWhenDue();
    if (usingNewParser)
        newParserGC();
    siblingDaemonsTurn(state.argc, state.argv, state.yxdHost);

    Masks chanmask;
    int nReady = waitForChannels(state, chanmask);
    SignalsHeld held;
    // The master's rounds leave as the socket has room again.
    dok::drainRounds();
    if (dok_debug > 2)
        kx_syslog(LOG_ERR, "%s: periodicTimer.tv_sec=%d periodicTimer.tv_usec=%d ", kMain, (int)periodicTimer.tv_sec,
                  (int)periodicTimer.tv_usec);
    if (periodicTimerDue()) {
        if (dok_debug > 2)
            kx_syslog(LOG_ERR, "%s: Invoking periodic()", kMain);
        _logperfStartTime(PERF_SLOT_PERIODIC);
        periodic(kernelPerm);
        _logperfEndTime(PERF_SLOT_PERIODIC);
    }
    // Joins whose write ended while the loop waited hear their answers.
    dok::answerWrittenJoins();
    // Senders looked up in the background, or asked about, are served once
    // answered, or refused.
    dok::serveNamedSenders(serveHeldDatagram);
    dok::serveHeldChanges();
    // An address is a host's only while the host's name lists it.
    dok::checkHostAddresses(kx_time());
    // Announcements held as hints hear their senders' answers.
    dok::serveAnnouncementConfirmations();
    // A wait cut short by a signal marked nothing either.
    if (nReady <= 0 && !servableInQueue())
        return;

    serveUdpBatch(state, chanmask);
    dok::flushRegHosts();
    if (nReady <= 0)
        return;

    if (dok::channelReady(chanmask, dokTcpSock)) {
        _logperfStartTime(PERF_SLOT_ACCEPT);
        doAcceptConn(&chanmask);
        _logperfEndTime(PERF_SLOT_ACCEPT);
    }
    _logperfStartTime(PERF_SLOT_CLUSTERIO);
    clusterIO(&chanmask);
    _logperfEndTime(PERF_SLOT_CLUSTERIO);
}

void dok::enterMainLoop(int argc, char** argv, int yxdHost, char* msgBuf) {
    LoopState state;
    state.argc = argc;
    state.argv = argv;
    state.yxdHost = yxdHost;
    state.msgBuf = msgBuf;
    for (;;) {
        mainLoopTurn(state);
        if (int sig = takeTermSignal(); sig != 0)
            endOnSignal(sig);
    }
}

void dok::serveTakenDatagrams(void) {
    std::vector<char> buffer((size_t)std::max(maxBufferSize, 1));
    LoopState state;
    state.msgBuf = buffer.data();
    for (;;) {
        struct sockaddr_storage from;
        int len = 0;
        bool known = false;
        if (takeDatagram(state, &from, 0, &len, &known) == Take::Datagram) {
            if (dok::dispatchUdpRequest(state.msgBuf, len, &from, known) == dok::kDatagramDropped)
                dok::countUdpNotServedDatagram(state.msgBuf, len);
            continue;
        }
        if (dok::udpPeekMembershipMsg() == nullptr)
            break;
        // A batch of joins is written, and answered, before the next.
        dok::waitForMembershipWrites();
        serveMembership(state);
    }
    dok::waitForMembershipWrites();
}

void dok::resetMainLoop(void) {
    perfLogLast = 0;
}
