// The local cluster's hosts' addresses looked at again (see host_addresses.h).
#include "daemon/model/host_addresses.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/udp_listener.h"

namespace {

const char kFname[] = "checkHostAddresses";

struct RoundState {
    time_t start = 0;  // the round's first second; 0: none begun
    int hosts = 0;     // in the table as the round began
    int looked = 0;    // hosts looked at in the round
    time_t steppedAt = 0;     // the second of the last step
    unsigned answersSeen = 0;  // dok::senderAnswersSettled then
    bool clients = false;  // the cursor is in the client list
    hostNode* next = nullptr;  // the host to look at next; null: the list's head
    std::string nextName;      // its name, to tell whether it is still in the table
    std::vector<std::string> asked;  // names being looked up
};
RoundState state;

// The host of the local cluster of exactly that name, server or client.
hostNode* hostNamed(const std::string& name) {
    if (myClusterPtr == nullptr)
        return nullptr;
    hostNode* node = findHostbyHash(myClusterPtr, name.c_str());
    return node != nullptr ? node : findClientbyHash(myClusterPtr, name.c_str());
}

int hostsInTable() {
    int n = 0;
    for (hostNode* list : {myClusterPtr->servers, myClusterPtr->clients})
        for (hostNode* p = list; p != nullptr; p = p->next)
            n++;
    return n;
}

std::string addressText(const struct sockaddr_storage* a) {
    char text[INET6_ADDRSTRLEN + 8];
    const char* t = sockaddr_ntop_address(a, text, sizeof text, 0);
    return t != nullptr ? t : "<unknown>";
}

// The host's addresses by what its name lists now.
void follow(hostNode* node, const struct addrinfo* listed) {
    std::vector<struct sockaddr_storage> gone;
    for (int i = 0; i < node->numAddrs; i++)
        if (!dok::addressAmong(&node->addrs[i], listed))
            gone.push_back(node->addrs[i]);
    if (gone.empty())
        return;
    std::string now;
    for (const struct addrinfo* ai = listed; ai != nullptr && ai->ai_addr != nullptr; ai = ai->ai_next) {
        struct sockaddr_storage a = {};
        memcpy(&a, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof a));
        now += (now.empty() ? "" : " ") + addressText(&a);
    }
    for (const struct sockaddr_storage& a : gone)
        kx_syslog(LOG_WARNING, "%s: %s is no longer an address of host <%s>: its name now lists %s", kFname,
                  addressText(&a).c_str(), node->name, now.c_str());
    if (gone.size() == node->numAddrs) {
        // Moved whole: the host is reached at what its name lists now.
        if (saveHostIPAddr(node, listed) < 0)
            return;
        for (const struct sockaddr_storage& a : gone)
            dok::forgetKnownSender(&a);
    } else {
        for (const struct sockaddr_storage& a : gone)
            dok::dropHostIPAddr(node, &a);
    }
    // The verdicts kept on senders judged the host as it was.
    dok::forgetSenderVerdicts();
}

// Looks the host's name up again: true while the answer is awaited.
bool look(hostNode* node) {
    if (node->name == nullptr || node->numAddrs == 0 || (node->flags & HFLAG_ADDR_ONLY))
        return false;
    dok::UniqueAddrinfo listed;
    const dok::SenderName answer = dok::nameAddresses(node->name, &listed, true);
    if (answer == dok::SenderName::Named && listed != nullptr)
        follow(node, listed.get());
    return answer == dok::SenderName::Pending;
}

// The host after the cursor, the cursor moved past it; null at the end of
// the client list. A cursor whose host left the table starts the list again.
hostNode* advance() {
    hostNode* node = state.next;
    if (node != nullptr && hostNamed(state.nextName) != node)
        node = nullptr;
    if (node == nullptr)
        node = state.clients ? myClusterPtr->clients : myClusterPtr->servers;
    if (node == nullptr && !state.clients) {
        state.clients = true;
        node = myClusterPtr->clients;
    }
    if (node == nullptr)
        return nullptr;
    state.next = node->next;
    if (state.next == nullptr && !state.clients) {
        state.clients = true;
        state.next = myClusterPtr->clients;
    }
    state.nextName = state.next != nullptr && state.next->name != nullptr ? state.next->name : "";
    if (state.next == nullptr)
        state.nextName.clear();
    return node;
}

}  // namespace

namespace dok {

void checkHostAddresses(time_t now) {
    if (myClusterPtr == nullptr)
        return;
    // A step once a second, and as soon as a look-up has ended: a turn of
    // the main loop costs nothing more otherwise.
    const unsigned answers = dok::senderAnswersSettled();
    if (now == state.steppedAt && answers == state.answersSeen)
        return;
    state.steppedAt = now;
    state.answersSeen = answers;
    // The answers in.
    std::erase_if(state.asked, [](const std::string& name) {
        hostNode* node = hostNamed(name);
        return node == nullptr || !look(node);
    });
    const bool ended = state.start != 0 && state.clients && state.next == nullptr;
    if (state.start == 0 || (ended && now - state.start >= kHostAddressRound)) {
        state.start = now;
        state.hosts = hostsInTable();
        state.looked = 0;
        state.clients = false;
        state.next = nullptr;
        state.nextName.clear();
    } else if (ended) {
        return;
    }
    // As many hosts as the round's seconds so far call for.
    const long due = (long)state.hosts * (now - state.start + 1) / kHostAddressRound + 1;
    while ((int)state.asked.size() < kHostAddressChecksAtOnce && state.looked < due) {
        hostNode* node = advance();
        if (node == nullptr)
            break;
        state.looked++;
        if (look(node))
            state.asked.push_back(node->name);
        if (state.clients && state.next == nullptr)
            break;
    }
}

void resetHostAddresses(void) {
    state = RoundState{};
}

}  // namespace dok
