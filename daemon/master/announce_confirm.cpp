// Confirming announcements over a connection (see announce_confirm.h).
#include "daemon/master/announce_confirm.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "comm/client/call_dok.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/header.h"
#include "daemon/master/announce.h"
#include "daemon/master/election.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/runtime/conn_notices.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"

namespace {

const char kFname[] = "confirmAnnouncement";

using Clock = std::chrono::steady_clock;

struct Sender {
    bool inFlight = false;
    bool hinted = false;
    bool asked = false;
    Clock::time_point lastAsked;
    Clock::time_point notBefore;  // the hint's wait: not asked before
    bool turnFixed = false;       // a take-over's turn is in notBefore, until asked
};

struct ConfirmState {
    std::unordered_map<std::string, Sender> senders;
    int inFlight = 0;
};
ConfirmState state;

// The question: who is the master, asked by this host (its name in the
// master-name field), with the stamp behind as every announcement has it.
bool_t xdrQuestion(XDR* xdrs, masterReg* reg, NUVHeader* hdr) {
    return xdr_masterReg(xdrs, reg, hdr) && xdr_masterRegExt(xdrs, reg, hdr);
}

bool due(const Sender& s, Clock::time_point now) {
    return now >= s.notBefore &&
           (!s.asked || now - s.lastAsked >= std::chrono::seconds(dok::kConfirmIntervalSecs));
}

// Asks the sender of the name, at the address the host table holds and the
// daemons' TCP port. False when it cannot be asked now (logged when it
// cannot be asked at all: the hint is dropped then).
bool ask(const std::string& name, Sender& s, Clock::time_point now) {
    clusterNode* cluster = myClusterPtr;
    hostNode* node = cluster != nullptr ? findHostbyList(cluster->servers, name.c_str()) : nullptr;
    struct sockaddr_storage to;
    memset(&to, 0, sizeof to);
    const unsigned short port = getDokTcpPort_();
    s.turnFixed = false;
    if (node == nullptr || getHostNodeIPAddr(node, &to) == 0 || port == 0xFFFF) {
        s.hinted = false;
        return false;
    }
    sockaddr_setport(&to, port);
    masterReg reg;
    memset(&reg, 0, sizeof reg);
    reg.flags = ANN_WHO_IS_MASTER;
    const char* me = myHostPtr != nullptr ? myHostPtr->name : "";
    snprintf(reg.masterName, sizeof reg.masterName, "%s", me != nullptr ? me : "");
    char empty[] = "";
    reg.lastConfUpdate = empty;
    s.hinted = false;
    s.asked = true;
    s.lastAsked = now;
    if (!dok::askOverConnection(to, DOK_MASTER_ANN, &reg, (xdrproc_t)xdrQuestion, "the announcement question",
                                name))
        return false;
    s.inFlight = true;
    state.inFlight++;
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: asking %s at %s what it announces to this host", kFname, name.c_str(),
                  dok::peerText(&to).c_str());
    return true;
}

void takeAnswer(const dok::ConnAnswer& a) {
    auto it = state.senders.find(a.key);
    if (it == state.senders.end() || !it->second.inFlight)
        return;  // asked before a reset
    it->second.inFlight = false;
    state.inFlight--;
    if (!a.failure.empty()) {
        if (dok::refusalLogged(a.to, "announcement not confirmed", kFname))
            kx_syslog(LOG_WARNING, "%s: the announcement of %s was not confirmed by %s: %s", kFname, a.key.c_str(),
                      dok::peerText(&a.to).c_str(), a.failure.c_str());
        return;
    }
    dok::takeConfirmedAnnouncement(a.bytes.data(), (int)a.bytes.size(), a.key.c_str());
}

}  // namespace

void dok::holdAnnouncement(const hostNode* sender, int waitMs) {
    if (sender == nullptr || sender->name == nullptr)
        return;
    auto it = state.senders.find(sender->name);
    if (it == state.senders.end()) {
        if ((int)state.senders.size() >= kMaxConfirmSenders)
            return;
        it = state.senders.emplace(sender->name, Sender()).first;
    }
    Sender& s = it->second;
    if (s.inFlight)
        return;
    const Clock::time_point now = Clock::now();
    // The first announcement of a take-over fixes this host's turn. A repeat
    // (a datagram heard again, replayed, or a master taking over again
    // before this host asked: nothing in a datagram tells them apart) does
    // not move it, or a sender repeating itself would keep the host from
    // ever asking.
    if (waitMs > 0 && !s.turnFixed) {
        s.notBefore = std::max(s.notBefore, now + std::chrono::milliseconds(waitMs));
        s.turnFixed = true;
    }
    if (state.inFlight < kMaxConfirmationsInFlight && due(s, now)) {
        ask(it->first, s, now);
        return;
    }
    s.hinted = true;
}

void dok::serveAnnouncementConfirmations(void) {
    if (state.senders.empty())
        return;
    for (const ConnAnswer& a : takeConnAnswers())
        takeAnswer(a);
    const Clock::time_point now = Clock::now();
    for (auto it = state.senders.begin(); it != state.senders.end();) {
        Sender& s = it->second;
        if (s.hinted && state.inFlight < kMaxConfirmationsInFlight && due(s, now))
            ask(it->first, s, now);
        // A sender with nothing in flight, no hint and its interval over is
        // forgotten: the map holds the senders of the last interval.
        if (!s.inFlight && !s.hinted && due(s, now))
            it = state.senders.erase(it);
        else
            ++it;
    }
}

int dok::announcementConfirmationsPending(void) {
    int n = 0;
    for (const auto& [name, s] : state.senders)
        n += s.inFlight || s.hinted ? 1 : 0;
    return n;
}

void dok::resetAnnouncementConfirmations(void) {
    state = ConfirmState();
}
