// Names of unknown senders, looked up off the main loop (see sender_names.h).
#include "daemon/runtime/sender_names.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/time/clock.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"

namespace {

using dok::SenderName;

// Threads that look senders up at once; each ends when nothing is left to ask.
constexpr int kLookupThreads = 4;

// What a look-up found: the name and addresses of the sender, or nothing.
struct Found {
    std::string key;
    bool named = false;
    std::string name;
    std::vector<struct sockaddr_storage> addrs;
};

// What the main loop hands the look-up threads and takes back. A reset
// leaves the threads still running with the old one, whose answers nobody
// takes.
struct Shared {
    std::mutex lock;
    std::deque<std::pair<std::string, struct sockaddr_storage>> asked;
    std::vector<Found> found;
    int threads = 0;
};

// The main loop's record of a sender it looked up.
struct Entry {
    SenderName state = SenderName::Pending;
    time_t since = 0;  // asked, then answered
    std::string name;
    std::vector<struct sockaddr_storage> addrs;
    std::vector<char> held;  // the sender's latest datagram while Pending
    struct sockaddr_storage heldFrom = {};
};

std::shared_ptr<Shared> shared;
std::map<std::string, Entry> entries;
int pending = 0;

std::string keyOf(const struct sockaddr_storage* addr) {
    char text[INET6_ADDRSTRLEN + 8];
    const char* t = sockaddr_ntop_address(addr, text, sizeof text, 0);
    return t != nullptr ? t : "";
}

// The resolver's name of the address and that name's addresses; what a
// name server says, however long it takes, on a look-up thread.
void lookUp(const struct sockaddr_storage& addr, Found* f) {
    char host[NI_MAXHOST];
    if (dok::my_getnameinfo_(reinterpret_cast<const struct sockaddr*>(&addr), (socklen_t)sockaddr_size(&addr), host,
                             sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return;
    host[sizeof host - 1] = '\0';
    struct addrinfo* list = nullptr;
    if (my_getaddrinfo_(host, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &list) != 0 || list == nullptr)
        return;
    f->name = list->ai_canonname != nullptr && list->ai_canonname[0] != '\0' ? list->ai_canonname : host;
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        struct sockaddr_storage ss = {};
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof ss)
            continue;
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        f->addrs.push_back(ss);
    }
    dok::my_freeaddrinfo_(list);
    f->named = !f->addrs.empty();
}

void lookUpWhileAsked(std::shared_ptr<Shared> s) {
    std::unique_lock<std::mutex> held(s->lock);
    while (!s->asked.empty()) {
        auto job = std::move(s->asked.front());
        s->asked.pop_front();
        held.unlock();
        Found f;
        f.key = job.first;
        lookUp(job.second, &f);
        held.lock();
        s->found.push_back(std::move(f));
    }
    s->threads--;
}

// Queues the look-up; a thread takes it when fewer than kLookupThreads run.
// The threads start with every signal blocked: the main loop takes them.
void ask(const std::string& key, const struct sockaddr_storage* addr) {
    if (shared == nullptr)
        shared = std::make_shared<Shared>();
    std::lock_guard<std::mutex> held(shared->lock);
    shared->asked.emplace_back(key, *addr);
    if (shared->threads >= kLookupThreads)
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(lookUpWhileAsked, shared).detach();
        shared->threads++;
    } catch (const std::system_error&) {
        // No thread now: the queued look-up waits for a running one, or
        // for its deadline.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Records of the name service's kind (freed with ns_freeaddrinfo): the
// addresses, the first carrying the name.
struct addrinfo* recordsOf(const Entry& e) {
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const struct sockaddr_storage& a : e.addrs) {
        auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo) + sizeof a));
        if (ai == nullptr)
            break;
        memcpy(ai + 1, &a, sizeof a);
        ai->ai_addr = reinterpret_cast<struct sockaddr*>(ai + 1);
        ai->ai_addrlen = (socklen_t)sockaddr_size(&a);
        ai->ai_family = a.ss_family;
        ai->ai_socktype = SOCK_STREAM;
        if (head == nullptr)
            ai->ai_canonname = strdup(e.name.c_str());
        *tail = ai;
        tail = &ai->ai_next;
    }
    if (head != nullptr && head->ai_canonname == nullptr) {
        ns_freeaddrinfo(head);
        return nullptr;
    }
    return head;
}

int deadlineSeconds() {
    return (dok::nameLookupDeadlineMs() + 999) / 1000;
}

// Makes room for one more entry: answers past their life go, then the
// oldest answers. False when every entry is a look-up in progress.
bool roomForOne(time_t now) {
    if ((int)entries.size() < dok::kSenderAnswersKept)
        return true;
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.state != SenderName::Pending && now - it->second.since >= dok::kSenderAnswerLife) {
            it = entries.erase(it);
            continue;
        }
        if (it->second.state != SenderName::Pending &&
            (oldest == entries.end() || it->second.since < oldest->second.since))
            oldest = it;
        ++it;
    }
    if ((int)entries.size() < dok::kSenderAnswersKept)
        return true;
    if (oldest == entries.end())
        return false;
    entries.erase(oldest);
    return true;
}

// Ends a look-up with its answer (none: Unnamed); its held datagram joins
// the ones to serve.
void settle(Entry& e, const Found* f, time_t now,
            std::vector<std::pair<std::vector<char>, struct sockaddr_storage>>* toServe) {
    e.state = f != nullptr && f->named ? SenderName::Named : SenderName::Unnamed;
    if (f != nullptr && f->named) {
        e.name = dok::nsOfficialSpelling(f->name.c_str());
        e.addrs = f->addrs;
        if (e.name.empty())
            e.state = SenderName::Unnamed;
    }
    e.since = now;
    pending--;
    if (!e.held.empty()) {
        toServe->emplace_back(std::move(e.held), e.heldFrom);
        e.held.clear();
    }
}

}  // namespace

SenderName dok::nameSender(const struct sockaddr_storage* from, UniqueAddrinfo* list) {
    list->reset(ns_getAddrinfoBySockaddrEx_(from, NS_OPT_KNOWN));
    if (*list != nullptr)
        return SenderName::Named;
    const std::string key = keyOf(from);
    if (key.empty())
        return SenderName::Unnamed;
    const time_t now = kx_time();
    auto it = entries.find(key);
    if (it != entries.end() && it->second.state != SenderName::Pending &&
        now - it->second.since >= kSenderAnswerLife) {
        entries.erase(it);
        it = entries.end();
    }
    if (it != entries.end()) {
        if (it->second.state == SenderName::Named)
            list->reset(recordsOf(it->second));
        return it->second.state == SenderName::Named && *list == nullptr ? SenderName::Unnamed : it->second.state;
    }
    if (pending >= kSenderLookupsPending || !roomForOne(now))
        return SenderName::Unnamed;
    Entry& e = entries[key];
    e.since = now;
    pending++;
    ask(key, from);
    return SenderName::Pending;
}

int dok::nameLookupDeadlineMs(void) {
    return nslookupTimeout > 0 ? nslookupTimeout : kSenderLookupDeadlineMs;
}

bool dok::senderOfficialName(const struct sockaddr_storage* from, char* buf, int size) {
    UniqueAddrinfo list;
    if (from == nullptr || buf == nullptr || size <= 0 || nameSender(from, &list) != SenderName::Named ||
        list == nullptr || list->ai_canonname == nullptr)
        return false;
    snprintf(buf, (size_t)size, "%s", list->ai_canonname);
    return true;
}

void dok::holdSenderDatagram(const struct sockaddr_storage* from, const char* buf, int len) {
    auto it = entries.find(keyOf(from));
    if (it == entries.end() || it->second.state != SenderName::Pending || buf == nullptr || len <= 0)
        return;
    // The older datagram is never served.
    dok::countUdpNotServedDatagram(it->second.held.data(), (int)it->second.held.size());
    it->second.held.assign(buf, buf + len);
    it->second.heldFrom = *from;
}

void dok::serveNamedSenders(void (*serve)(char* buf, int len, struct sockaddr_storage* from)) {
    if (pending == 0)
        return;
    std::vector<Found> found;
    if (shared != nullptr) {
        std::lock_guard<std::mutex> held(shared->lock);
        found.swap(shared->found);
    }
    const time_t now = kx_time();
    std::vector<std::pair<std::vector<char>, struct sockaddr_storage>> toServe;
    for (const Found& f : found) {
        auto it = entries.find(f.key);
        if (it != entries.end() && it->second.state == SenderName::Pending)
            settle(it->second, &f, now, &toServe);
    }
    // A look-up past its deadline has failed for the main loop; its late
    // answer is ignored.
    const int deadline = deadlineSeconds();
    std::vector<std::string> late;
    for (auto& [key, e] : entries) {
        if (e.state == SenderName::Pending && now - e.since >= deadline) {
            settle(e, nullptr, now, &toServe);
            late.push_back(key);
        }
    }
    if (!late.empty() && shared != nullptr) {
        // Not asked any more, so that a name server that never answers
        // leaves no queue growing behind the threads it holds.
        std::lock_guard<std::mutex> held(shared->lock);
        for (const std::string& key : late) {
            for (auto job = shared->asked.begin(); job != shared->asked.end(); ++job) {
                if (job->first == key) {
                    shared->asked.erase(job);
                    break;
                }
            }
        }
    }
    for (auto& [bytes, from] : toServe)
        serve(bytes.data(), (int)bytes.size(), &from);
}

bool dok::senderLookupsBusy(void) {
    if (shared == nullptr)
        return false;
    std::lock_guard<std::mutex> held(shared->lock);
    return !shared->asked.empty() || shared->threads > 0;
}

void dok::resetSenderNames(void) {
    shared.reset();
    entries.clear();
    pending = 0;
}
