// Names of unknown senders and names that requests give, looked up off the
// main loop (see sender_names.h).
#include "daemon/runtime/sender_names.h"

#include <algorithm>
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
using dok::UniqueAddrinfo;

// Threads of each kind of look-up at once; each ends when nothing is left to
// ask. Addresses (anybody's) and names (of proven senders and
// administrators) have threads and room of their own, so that a flood of
// unknown senders does not hold up the names of the cluster's joins.
constexpr int kLookupThreads = 4;

enum Kind { kAddress = 0, kName = 1, kKinds = 2 };
constexpr int kPendingCap[kKinds] = {dok::kSenderLookupsPending, dok::kNameLookupsPending};
// One asker's part of a kind's look-ups in progress and of its threads, so
// that whatever one address asks, and however slowly its names are
// answered, the others find room and a thread.
constexpr int kAskerCap[kKinds] = {dok::kSenderLookupsPending / dok::kLookupShare,
                                   dok::kNameLookupsPending / dok::kLookupShare};
constexpr int kAskerThreads = kLookupThreads / dok::kLookupShare > 0 ? kLookupThreads / dok::kLookupShare : 1;

// What a look-up thread is asked: the address of a sender, or a name, and
// who asked (empty: the daemon itself, which has no share).
struct Job {
    std::string key;
    struct sockaddr_storage addr = {};
    std::string name;
    std::string asker;
};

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
    std::deque<Job> asked;
    std::vector<Found> found;
    int threads = 0;
    std::map<std::string, int> running;  // look-ups on a thread, by asker
};

// The main loop's record of a sender it looked up.
struct Entry {
    Kind kind = kAddress;
    std::string asker;
    SenderName state = SenderName::Pending;
    bool late = false;  // ended by its deadline: its answer lives kLateAnswerLife seconds
    time_t since = 0;  // asked, then answered
    std::string name;
    std::vector<struct sockaddr_storage> addrs;
    std::vector<char> held;  // the sender's latest datagram while Pending
    struct sockaddr_storage heldFrom = {};
};

std::shared_ptr<Shared> shared[kKinds];
std::map<std::string, Entry> entries;
int pending[kKinds] = {0, 0};
std::map<std::string, int> pendingBy[kKinds];  // look-ups in progress, by asker

int pendingInAll() {
    return pending[kAddress] + pending[kName];
}

std::string keyOf(const struct sockaddr_storage* addr) {
    char text[INET6_ADDRSTRLEN + 8];
    const char* t = sockaddr_ntop_address(addr, text, sizeof text, 0);
    return t != nullptr ? t : "";
}

// The name's canonical name and addresses as the resolver gives them.
void lookUpName(const char* host, Found* f) {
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

// What a name server says, however long it takes, on a look-up thread: for
// an address, the resolver's name of it and that name's addresses; for a
// name, its addresses.
void lookUp(const Job& job, Found* f) {
    if (!job.name.empty()) {
        lookUpName(job.name.c_str(), f);
        return;
    }
    char host[NI_MAXHOST];
    if (dok::my_getnameinfo_(reinterpret_cast<const struct sockaddr*>(&job.addr), (socklen_t)sockaddr_size(&job.addr),
                             host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return;
    host[sizeof host - 1] = '\0';
    lookUpName(host, f);
}

// Whether the asker may have one more look-up on a thread.
bool mayRun(const Shared& s, const std::string& asker) {
    if (asker.empty())
        return true;
    auto it = s.running.find(asker);
    return it == s.running.end() || it->second < kAskerThreads;
}

// Takes the oldest job whose asker is within its share of the threads: a
// job of an asker at its share waits for that asker's running look-up,
// whose thread looks here again when it ends.
void lookUpWhileAsked(std::shared_ptr<Shared> s) {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
        auto next = s->asked.begin();
        while (next != s->asked.end() && !mayRun(*s, next->asker))
            ++next;
        if (next == s->asked.end())
            break;
        auto job = std::move(*next);
        s->asked.erase(next);
        if (!job.asker.empty())
            s->running[job.asker]++;
        held.unlock();
        Found f;
        f.key = job.key;
        lookUp(job, &f);
        held.lock();
        if (!job.asker.empty() && --s->running[job.asker] <= 0)
            s->running.erase(job.asker);
        s->found.push_back(std::move(f));
    }
    s->threads--;
}

// Queues the look-up; a thread of its kind takes it when fewer than
// kLookupThreads run. The threads start with every signal blocked: the main
// loop takes them.
void ask(Kind kind, Job job) {
    std::shared_ptr<Shared>& pool = shared[kind];
    if (pool == nullptr)
        pool = std::make_shared<Shared>();
    std::lock_guard<std::mutex> held(pool->lock);
    const bool runs = mayRun(*pool, job.asker);
    pool->asked.push_back(std::move(job));
    if (pool->threads >= kLookupThreads || !runs)
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(lookUpWhileAsked, pool).detach();
        pool->threads++;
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
    pending[e.kind]--;
    if (!e.asker.empty()) {
        auto by = pendingBy[e.kind].find(e.asker);
        if (by != pendingBy[e.kind].end() && --by->second <= 0)
            pendingBy[e.kind].erase(by);
    }
    if (!e.held.empty()) {
        toServe->emplace_back(std::move(e.held), e.heldFrom);
        e.held.clear();
    }
}

// The entry of the key when it still holds (an answer past the life given
// goes), else a look-up of the job started: Pending. With no room to ask (the
// kind's look-ups or the asker's share of them all in progress) nothing is
// started, and the answer is Pending too: the request is to come again.
SenderName answerOrAsk(const std::string& key, Kind kind, Job job, UniqueAddrinfo* list,
                       int life = dok::kSenderAnswerLife) {
    const time_t now = kx_time();
    auto it = entries.find(key);
    // A look-up that ran out of time (queued behind others, or unanswered by
    // a name server) is no answer to keep: it judges the requests that
    // waited for it, and a request after them asks anew.
    if (it != entries.end() && it->second.late)
        life = std::min(life, dok::kLateAnswerLife);
    if (it != entries.end() && it->second.state != SenderName::Pending && now - it->second.since >= life) {
        entries.erase(it);
        it = entries.end();
    }
    if (it != entries.end()) {
        if (it->second.state == SenderName::Named)
            list->reset(recordsOf(it->second));
        return it->second.state == SenderName::Named && *list == nullptr ? SenderName::Unnamed : it->second.state;
    }
    if (pending[kind] >= kPendingCap[kind])
        return SenderName::Pending;
    if (!job.asker.empty()) {
        auto by = pendingBy[kind].find(job.asker);
        if (by != pendingBy[kind].end() && by->second >= kAskerCap[kind])
            return SenderName::Pending;
    }
    if (!roomForOne(now))
        return SenderName::Pending;
    Entry& e = entries[key];
    e.kind = kind;
    e.asker = job.asker;
    e.since = now;
    pending[kind]++;
    if (!job.asker.empty())
        pendingBy[kind][job.asker]++;
    job.key = key;
    ask(kind, std::move(job));
    return SenderName::Pending;
}

// The key of a name's entry: no address text holds '='.
std::string nameKey(const std::string& spelling) {
    return "=" + spelling;
}

}  // namespace

SenderName dok::nameSender(const struct sockaddr_storage* from, UniqueAddrinfo* list) {
    list->reset(ns_getAddrinfoBySockaddrEx_(from, NS_OPT_KNOWN));
    if (*list != nullptr)
        return SenderName::Named;
    const std::string key = keyOf(from);
    if (key.empty())
        return SenderName::Unnamed;
    Job job;
    job.addr = *from;
    // Each address asks for itself: one look-up of it at a time.
    job.asker = key;
    return answerOrAsk(key, kAddress, std::move(job), list);
}

SenderName dok::nameAddresses(const char* name, UniqueAddrinfo* list, bool fresh,
                              const struct sockaddr_storage* asker) {
    list->reset();
    // No host has a name longer than NI_MAXHOST (the name service's limit).
    if (name == nullptr || name[0] == '\0' || strlen(name) >= NI_MAXHOST)
        return SenderName::Unnamed;
    // What the process knows: with fresh, only what never goes stale (the
    // hosts file, the registered hosts).
    list->reset(ns_getAddrinfoByNameEx_(name, NS_OPT_KNOWN | (fresh ? NS_OPT_REFRESH : 0)));
    if (*list != nullptr)
        return SenderName::Named;
    const std::string spelling = nsOfficialSpelling(name);
    if (spelling.empty())
        return SenderName::Unnamed;
    Job job;
    job.name = spelling;
    if (asker != nullptr) {
        job.asker = keyOf(asker);
        if (job.asker.empty())
            return SenderName::Unnamed;
    }
    // No room to ask now: asked again with the request's next try.
    return answerOrAsk(nameKey(spelling), kName, std::move(job), list, fresh ? kFreshNameLife : kSenderAnswerLife);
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

bool dok::holdSenderDatagram(const struct sockaddr_storage* from, const char* buf, int len) {
    auto it = entries.find(keyOf(from));
    if (it == entries.end() || it->second.state != SenderName::Pending || buf == nullptr || len <= 0)
        return false;
    // The older datagram is never served.
    dok::countUdpNotServedDatagram(it->second.held.data(), (int)it->second.held.size());
    it->second.held.assign(buf, buf + len);
    it->second.heldFrom = *from;
    return true;
}

void dok::serveNamedSenders(void (*serve)(char* buf, int len, struct sockaddr_storage* from)) {
    if (pendingInAll() == 0)
        return;
    std::vector<Found> found;
    for (const std::shared_ptr<Shared>& pool : shared) {
        if (pool == nullptr)
            continue;
        std::lock_guard<std::mutex> held(pool->lock);
        for (Found& f : pool->found)
            found.push_back(std::move(f));
        pool->found.clear();
    }
    const time_t now = kx_time();
    std::vector<std::pair<std::vector<char>, struct sockaddr_storage>> toServe;
    for (const Found& f : found) {
        auto it = entries.find(f.key);
        if (it == entries.end() || it->second.state != SenderName::Pending)
            continue;
        settle(it->second, &f, now, &toServe);
        if (it->second.kind == kName && it->second.state == SenderName::Named) {
            // The name service answers the name (and its official one) from
            // now on as it would after a look-up of its own: the request
            // that asked takes it from there, without a name server.
            UniqueAddrinfo records(recordsOf(it->second));
            const std::string asked = f.key.substr(1);
            ns_setHostEntryByName_(asked.c_str(), records.get());
            if (records != nullptr && records->ai_canonname != nullptr && asked != records->ai_canonname)
                ns_setHostEntryByName_(records->ai_canonname, records.get());
        }
    }
    // A look-up past its deadline has failed for the main loop; its late
    // answer is ignored.
    const int deadline = deadlineSeconds();
    std::vector<std::string> late[kKinds];
    for (auto& [key, e] : entries) {
        if (e.state == SenderName::Pending && now - e.since >= deadline) {
            settle(e, nullptr, now, &toServe);
            e.late = true;
            late[e.kind].push_back(key);
        }
    }
    for (int kind = 0; kind < kKinds; kind++) {
        if (late[kind].empty() || shared[kind] == nullptr)
            continue;
        // Not asked any more, so that a name server that never answers
        // leaves no queue growing behind the threads it holds.
        std::lock_guard<std::mutex> held(shared[kind]->lock);
        std::deque<Job>& asked = shared[kind]->asked;
        for (const std::string& key : late[kind]) {
            for (auto job = asked.begin(); job != asked.end(); ++job) {
                if (job->key == key) {
                    asked.erase(job);
                    break;
                }
            }
        }
    }
    for (auto& [bytes, from] : toServe)
        serve(bytes.data(), (int)bytes.size(), &from);
}

bool dok::senderLookupsBusy(void) {
    for (const std::shared_ptr<Shared>& pool : shared) {
        if (pool == nullptr)
            continue;
        std::lock_guard<std::mutex> held(pool->lock);
        if (!pool->asked.empty() || pool->threads > 0)
            return true;
    }
    return false;
}

void dok::resetSenderNames(void) {
    for (std::shared_ptr<Shared>& pool : shared)
        pool.reset();
    entries.clear();
    pending[kAddress] = pending[kName] = 0;
    for (std::map<std::string, int>& by : pendingBy)
        by.clear();
}
