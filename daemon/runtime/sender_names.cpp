// Names of unknown senders and names that requests give, looked up off the
// main loop (see sender_names.h).
#include "daemon/runtime/sender_names.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/seams.h"
#include "base/time/clock.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"

namespace {

using dok::SenderName;
using dok::UniqueAddrinfo;
using Clock = std::chrono::steady_clock;

// Addresses (anybody's) and names (of proven senders and administrators)
// have threads and room of their own, so that a flood of unknown senders
// does not hold up the names of the cluster's joins.
enum Kind { kAddress = 0, kName = 1, kKinds = 2 };
constexpr int kPendingCap[kKinds] = {dok::kSenderLookupsPending, dok::kNameLookupsPending};
// Threads of a kind at work at once: senders' look-ups have one more, which
// only a sender of the floating-client range takes.
constexpr int kPlaces[kKinds] = {dok::kLookupThreads + 1, dok::kLookupThreads};
// One asker's part of a kind's look-ups in progress and of its threads, so
// that whatever one address asks, and however slowly its names are
// answered, the others find room and a thread.
constexpr int kAskerCap[kKinds] = {dok::kSenderLookupsPending / dok::kLookupShare,
                                   dok::kNameLookupsPending / dok::kLookupShare};
constexpr int kAskerThreads = dok::kLookupThreads / dok::kLookupShare > 0 ? dok::kLookupThreads / dok::kLookupShare : 1;

// What a look-up thread is asked: the address of a sender, or a name, and
// who asked (empty: the daemon itself, which has no share).
struct Job {
    std::string key;
    struct sockaddr_storage addr = {};
    std::string name;
    std::string asker;
    bool ranged = false;  // a sender of the floating-client range
    Clock::time_point until;  // the look-up's deadline
};

// What a look-up found: the name and addresses of the sender, or nothing.
struct Found {
    std::string key;
    bool named = false;
    bool late = false;  // no answer by the deadline: the name server's silence is no answer to keep
    std::string name;
    std::vector<struct sockaddr_storage> addrs;
};

// A look-up on a thread, before its deadline.
struct AtWork {
    std::string key;
    bool ranged = false;
};

// What the main loop hands the look-up threads and takes back. A reset
// leaves the threads still running with the old one, whose answers nobody
// takes.
struct Shared {
    std::mutex lock;
    std::deque<Job> asked;
    std::vector<Found> found;
    int threads = 0;  // alive, those in the resolver past their deadline among them
    int places = 0;   // threads at work before their deadline, or looking for work
    int others = 0;   // look-ups at work of senders outside the floating-client range
    std::map<uint64_t, AtWork> atWork;   // by number, until the deadline passes
    uint64_t started = 0;                // look-ups started, numbering them
    std::map<std::string, int> running;  // look-ups on a thread, by asker
    std::map<std::string, uint64_t> turn;  // the number of each asker's last look-up started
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

// Milliseconds left until the deadline.
int msLeft(Clock::time_point until) {
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
}

// The name's canonical name and addresses as the resolver gives them, asked
// only while the deadline has not passed, and given what is left of it.
void lookUpName(const char* host, Clock::time_point until, Found* f) {
    const int left = msLeft(until);
    f->late = left <= 0;
    if (f->late)
        return;
    // The name may be asked as given and with a search domain.
    dok::limitResolverTime(left, 2);
    struct addrinfo* list = nullptr;
    const int rc = my_getaddrinfo_(host, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &list);
    f->late = rc == EAI_AGAIN;
    if (rc != 0 || list == nullptr)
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

// What a name server says, within the look-up's deadline, on a look-up
// thread: for an address, the resolver's name of it and that name's
// addresses; for a name, its addresses. A resolver that gave up (its
// time-out is the deadline's) has no answer, as a look-up past its deadline.
void lookUp(const Job& job, Found* f) {
    if (!job.name.empty()) {
        lookUpName(job.name.c_str(), job.until, f);
        return;
    }
    const int left = msLeft(job.until);
    f->late = left <= 0;
    if (f->late)
        return;
    dok::limitResolverTime(left, 1);
    char host[NI_MAXHOST];
    const int rc = dok::my_getnameinfo_(reinterpret_cast<const struct sockaddr*>(&job.addr),
                                        (socklen_t)sockaddr_size(&job.addr), host, sizeof host, nullptr, 0,
                                        NI_NAMEREQD);
    f->late = rc == EAI_AGAIN;
    if (rc != 0)
        return;
    host[sizeof host - 1] = '\0';
    lookUpName(host, job.until, f);
}

// Whether the look-up may start now: its asker is within its share of the
// threads, and a sender outside the floating-client range leaves the
// range's place free.
bool mayRun(const Shared& s, const Job& job) {
    if (!job.ranged && s.others >= dok::kLookupThreads)
        return false;
    if (job.asker.empty())
        return true;
    auto it = s.running.find(job.asker);
    return it == s.running.end() || it->second < kAskerThreads;
}

// The look-up to start next of those that may: a sender's of the
// floating-client range first; then the one of the asker whose last look-up
// started longest ago (one that never asked before any), so that an asker
// with one name takes its turn before those with many names waiting; then
// the oldest.
std::deque<Job>::iterator nextJob(Shared& s) {
    auto best = s.asked.end();
    std::pair<bool, uint64_t> bestRank;
    for (auto it = s.asked.begin(); it != s.asked.end(); ++it) {
        if (!mayRun(s, *it))
            continue;
        auto t = s.turn.find(it->asker);
        const std::pair<bool, uint64_t> rank = {!it->ranged, t != s.turn.end() ? t->second : 0};
        if (best == s.asked.end() || rank < bestRank) {
            best = it;
            bestRank = rank;
        }
    }
    return best;
}

// Records the look-up as started: its number.
uint64_t start(Shared& s, const Job& job) {
    const uint64_t n = ++s.started;
    s.atWork[n] = {job.key, job.ranged};
    if (!job.ranged)
        s.others++;
    if (!job.asker.empty())
        s.running[job.asker]++;
    s.turn[job.asker] = n;
    // The turns of askers with nothing asked or running any more go, so
    // that the record stays within the look-ups in progress.
    if (s.turn.size() > 2 * (s.asked.size() + s.running.size()) + dok::kLookupThreadsAlive) {
        std::map<std::string, uint64_t> kept;
        for (const Job& j : s.asked)
            if (auto t = s.turn.find(j.asker); t != s.turn.end())
                kept.insert(*t);
        for (const auto& [asker, count] : s.running)
            if (auto t = s.turn.find(asker); t != s.turn.end())
                kept.insert(*t);
        s.turn.swap(kept);
    }
    return n;
}

// Records the look-up as ended: false when its deadline passed meanwhile and
// its thread, whose place went to another, finds none free again.
bool end(Shared& s, int kind, const Job& job, uint64_t n) {
    if (!job.asker.empty() && --s.running[job.asker] <= 0)
        s.running.erase(job.asker);
    if (s.atWork.erase(n) > 0) {
        if (!job.ranged)
            s.others--;
        return true;
    }
    if (s.places >= kPlaces[kind])
        return false;
    s.places++;
    return true;
}

// Takes the look-ups that may start, in turn (nextJob), while there are
// any; a look-up of an asker at its share waits for that asker's running
// one, whose thread looks here again when it ends.
void lookUpWhileAsked(std::shared_ptr<Shared> s, int kind) {
    std::unique_lock<std::mutex> held(s->lock);
    for (auto next = nextJob(*s); next != s->asked.end(); next = nextJob(*s)) {
        const Job job = std::move(*next);
        s->asked.erase(next);
        const uint64_t n = start(*s, job);
        held.unlock();
        Found f;
        f.key = job.key;
        lookUp(job, &f);
        held.lock();
        s->found.push_back(std::move(f));
        if (!end(*s, kind, job, n)) {
            s->threads--;
            return;
        }
    }
    s->places--;
    s->threads--;
}

// Starts a thread for each look-up that may start now and finds no thread
// free, while the kind has a place free and fewer than kLookupThreadsAlive
// threads. The threads start with every signal blocked: the main loop takes
// them. Called with the lock held.
void startThreads(const std::shared_ptr<Shared>& s, Kind kind) {
    int waiting = 0;
    for (const Job& job : s->asked)
        waiting += mayRun(*s, job) ? 1 : 0;
    // A thread holding a place with no look-up is about to take one.
    waiting -= s->places - (int)s->atWork.size();
    if (waiting <= 0)
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (; waiting > 0 && s->places < kPlaces[kind] && s->threads < dok::kLookupThreadsAlive; waiting--) {
        try {
            std::thread(lookUpWhileAsked, s, (int)kind).detach();
        } catch (const std::system_error&) {
            // No thread now: the queued look-ups wait for a running one, or
            // for their deadline.
            break;
        }
        s->places++;
        s->threads++;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Queues the look-up, its deadline from now, and starts a thread for it
// when one is free to.
void ask(Kind kind, Job job) {
    std::shared_ptr<Shared>& pool = shared[kind];
    if (pool == nullptr)
        pool = std::make_shared<Shared>();
    std::lock_guard<std::mutex> held(pool->lock);
    job.until = Clock::now() + std::chrono::milliseconds(dok::nameLookupDeadlineMs());
    pool->asked.push_back(std::move(job));
    startThreads(pool, kind);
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
// kind's look-ups or the asker's share of them all in progress; a sender of
// the floating-client range has kRangeLookupsPending more) nothing is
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
    job.ranged = kind == kAddress && dokModelHooks.inFloatClientRange != nullptr &&
                 dokModelHooks.inFloatClientRange(&job.addr);
    if (pending[kind] >= kPendingCap[kind] + (job.ranged ? dok::kRangeLookupsPending : 0))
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

// The look-ups of the keys passed their deadline: the queued ones are not
// asked any more, so that a name server that never answers leaves no queue
// growing behind the threads it holds; a thread still in the resolver with
// one gives its place to a new thread for the look-ups waiting.
void giveUp(const std::shared_ptr<Shared>& s, Kind kind, const std::vector<std::string>& keys) {
    const std::set<std::string> late(keys.begin(), keys.end());
    std::lock_guard<std::mutex> held(s->lock);
    std::erase_if(s->asked, [&](const Job& job) { return late.count(job.key) > 0; });
    for (auto it = s->atWork.begin(); it != s->atWork.end();) {
        if (late.count(it->second.key) == 0) {
            ++it;
            continue;
        }
        if (!it->second.ranged)
            s->others--;
        s->places--;
        it = s->atWork.erase(it);
    }
    startThreads(s, kind);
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
        it->second.late = f.late;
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
    for (int kind = 0; kind < kKinds; kind++)
        if (!late[kind].empty() && shared[kind] != nullptr)
            giveUp(shared[kind], (Kind)kind, late[kind]);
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
