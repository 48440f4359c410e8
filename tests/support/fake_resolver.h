// A resolver of the test's own behind the name service's resolver hook: it
// answers the addresses and names a test gives it (and, for no name, the
// local wildcard or loopback address), counts the calls, and can be slow.
// Install it with a ScopedHook on nsResolverHook (or ScopedResolver).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "comm/names/name_service.h"
#include "comm/net/resolver_hook.h"
#include "tests/support/scoped_hook.h"

namespace dok::test {

// What the fake resolver knows. Names are looked up as given.
struct FakeDns {
    std::map<std::string, std::vector<std::string>> addrs;  // name -> address texts
    std::map<std::string, std::string> canon;              // name -> canonical name
    std::map<std::string, std::string> reverse;            // address text -> name
    int delayMs = 0;                                        // every call waits this long
    std::set<std::string> neverHeld;  // names (address texts) whose look-ups forwardHeld (reverseHeld) does not hold
    std::set<std::string> tryAgain;   // names (address texts) the resolver gives up on, as at its time-out
    std::map<std::string, int> forwardCalls;
    std::map<std::string, int> reverseCalls;
    std::map<std::string, std::thread::id> askedOn;  // name (address text) -> the thread that last asked it

    void add(const std::string& name, std::vector<std::string> a, const std::string& c = "") {
        addrs[name] = std::move(a);
        if (!c.empty())
            canon[name] = c;
    }
};

inline FakeDns& dns() {
    static FakeDns d;
    return d;
}

// Look-ups run on the daemon's background threads too: the counts are
// kept under a lock.
inline std::mutex& callsLock() {
    static std::mutex lock;
    return lock;
}
inline void countCall(std::map<std::string, int>& calls, const std::string& key) {
    std::lock_guard<std::mutex> held(callsLock());
    calls[key]++;
}
// Notes the thread that asks for the name, as the call starts.
inline void noteAsker(const std::string& key) {
    std::lock_guard<std::mutex> held(callsLock());
    dns().askedOn[key] = std::this_thread::get_id();
}

inline void fakeFree(struct addrinfo* list) {
    while (list != nullptr) {
        struct addrinfo* next = list->ai_next;
        free(list->ai_addr);
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

// No host: what any resolver answers without asking a name service, the
// wildcard address (AI_PASSIVE) or the loopback address of the family asked
// for, with the service's port, as a socket is bound or connected.
inline int fakeLocalAddress(const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    int family = hints != nullptr && hints->ai_family == AF_INET6 ? AF_INET6 : AF_INET;
    bool passive = hints != nullptr && (hints->ai_flags & AI_PASSIVE) != 0;
    uint16_t port = htons((uint16_t)(service != nullptr ? atoi(service) : 0));
    auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
    auto* ss = static_cast<struct sockaddr_storage*>(calloc(1, sizeof(struct sockaddr_storage)));
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(ss);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        v6->sin6_addr = passive ? in6addr_any : in6addr_loopback;
        ai->ai_addrlen = sizeof(struct sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<struct sockaddr_in*>(ss);
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        v4->sin_addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
        ai->ai_addrlen = sizeof(struct sockaddr_in);
    }
    ai->ai_family = family;
    ai->ai_socktype = hints != nullptr && hints->ai_socktype != 0 ? hints->ai_socktype : SOCK_STREAM;
    ai->ai_addr = reinterpret_cast<struct sockaddr*>(ss);
    *result = ai;
    return 0;
}

// While set, every reverse (forward) look-up waits, as for a name server
// that does not answer, until it is cleared (or a minute has passed);
// reverseWaiting (forwardWaiting) counts the look-ups waiting so. A forward
// look-up held goes on when it takes one of forwardPasses, one each;
// forwardAnswered counts the forward look-ups answered.
inline std::atomic<bool>& reverseHeld() {
    static std::atomic<bool> held{false};
    return held;
}
inline std::atomic<int>& reverseWaiting() {
    static std::atomic<int> waiting{0};
    return waiting;
}
inline std::atomic<bool>& forwardHeld() {
    static std::atomic<bool> held{false};
    return held;
}
inline std::atomic<int>& forwardWaiting() {
    static std::atomic<int> waiting{0};
    return waiting;
}
inline std::atomic<int>& forwardPasses() {
    static std::atomic<int> passes{0};
    return passes;
}
inline std::atomic<int>& forwardAnswered() {
    static std::atomic<int> answered{0};
    return answered;
}
inline void waitWhileHeld(std::atomic<bool>& held, std::atomic<int>& waiting, std::atomic<int>* passes = nullptr) {
    if (!held)
        return;
    waiting++;
    for (int ms = 0; held && ms < 60000; ms += 5) {
        int left = passes != nullptr ? passes->load() : 0;
        if (left > 0 && passes->compare_exchange_strong(left, left - 1))
            break;
        poll(nullptr, 0, 5);
    }
    waiting--;
}

inline int fakeGetaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
    if (host == nullptr)
        return fakeLocalAddress(service, hints, result);
    FakeDns& d = dns();
    if (d.delayMs > 0)
        poll(nullptr, 0, d.delayMs);
    std::string name = host != nullptr ? host : "";
    noteAsker(name);
    if (d.neverHeld.count(name) == 0)
        waitWhileHeld(forwardHeld(), forwardWaiting(), &forwardPasses());
    countCall(d.forwardCalls, name);
    forwardAnswered()++;
    if (d.tryAgain.count(name) > 0)
        return EAI_AGAIN;
    auto it = d.addrs.find(name);
    if (it == d.addrs.end())
        return EAI_NONAME;
    int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const std::string& text : it->second) {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        socklen_t len;
        if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            len = sizeof(struct sockaddr_in);
        } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            len = sizeof(struct sockaddr_in6);
        } else {
            continue;
        }
        if (family != AF_UNSPEC && family != ss.ss_family)
            continue;
        auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
        ai->ai_family = ss.ss_family;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addrlen = len;
        ai->ai_addr = static_cast<struct sockaddr*>(malloc(len));
        memcpy(ai->ai_addr, &ss, len);
        *tail = ai;
        tail = &ai->ai_next;
    }
    if (head == nullptr)
        return EAI_NONAME;
    if (hints != nullptr && (hints->ai_flags & AI_CANONNAME)) {
        auto c = d.canon.find(name);
        head->ai_canonname = strdup(c != d.canon.end() ? c->second.c_str() : name.c_str());
    }
    *result = head;
    return 0;
}

inline int fakeGetnameinfo(const struct sockaddr* addr, socklen_t, char* host, socklen_t hostLen, char*,
                           socklen_t, int) {
    FakeDns& d = dns();
    if (d.delayMs > 0)
        poll(nullptr, 0, d.delayMs);
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
    noteAsker(text);
    if (d.neverHeld.count(text) == 0)
        waitWhileHeld(reverseHeld(), reverseWaiting());
    countCall(d.reverseCalls, text);
    if (d.tryAgain.count(text) > 0)
        return EAI_AGAIN;
    auto it = d.reverse.find(text);
    if (it == d.reverse.end())
        return EAI_NONAME;
    snprintf(host, hostLen, "%s", it->second.c_str());
    return 0;
}

inline const nsResolver fakeResolver = {fakeGetaddrinfo, fakeFree, fakeGetnameinfo};

inline struct sockaddr_storage addrOf(const std::string& text, int port = 0) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
    }
    return ss;
}

// Puts the fake resolver behind the hook, emptied, for a scope.
class ScopedResolver {
public:
    ScopedResolver() : hook_(nsResolverHook, &fakeResolver) {
        dns() = FakeDns();
        reverseHeld() = false;
        forwardHeld() = false;
        forwardPasses() = 0;
        forwardAnswered() = 0;
    }
    // A test that ends while it holds the look-ups lets them go.
    ~ScopedResolver() {
        reverseHeld() = false;
        forwardHeld() = false;
    }
    FakeDns& operator*() { return dns(); }
    FakeDns* operator->() { return &dns(); }

private:
    ScopedHook<const nsResolver*> hook_;
};

// Gives the fake resolver the name and has the name service resolve it once,
// as a daemon does for the hosts of its configuration; the call counts start
// again from there. False when the name service did not take it.
inline bool resolvedBefore(const std::string& name, const std::string& address, const std::string& canonical) {
    dns().add(name, {address}, canonical);
    char official[256];
    const bool resolved = ns_getHostNameByName_(name.c_str(), official, sizeof official) != nullptr;
    dns().forwardCalls.clear();
    dns().reverseCalls.clear();
    return resolved;
}

}  // namespace dok::test
