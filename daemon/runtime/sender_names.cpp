// Names of unknown senders and names that requests give, and questions about
// senders to other daemons, off the main loop (see sender_names.h).
#include "daemon/runtime/sender_names.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <sys/eventfd.h>
#include <system_error>
#include <tuple>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/seams.h"
#include "base/time/clock.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "daemon/runtime/conn_notices.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"

namespace {

using dok::SenderName;
using dok::UniqueAddrinfo;
using Clock = std::chrono::steady_clock;

const char kQuestionFn[] = "askAboutSender";

// Addresses (anybody's), names (of proven senders and administrators) and
// questions about senders have threads and room of their own, so that a
// flood of unknown senders does not hold up the names of the cluster's
// joins, nor a daemon that does not answer the questions either.
enum Kind { kAddress = 0, kName = 1, kQuestion = 2, kKinds = 3 };
constexpr int kPendingCap[kKinds] = {dok::kSenderLookupsPending, dok::kNameLookupsPending,
                                     dok::kSenderQuestionsPending};
// Threads of a kind at work at once: senders' look-ups have one more, which
// only a sender of the floating-client range takes, and questions one more,
// which only a question about a connection's sender takes.
constexpr int kPlaces[kKinds] = {dok::kLookupThreads + 1, dok::kLookupThreads, dok::kLookupThreads + 1};
// One asker's part of a kind's look-ups in progress and of its threads, so
// that whatever one address asks, and however slowly its names are
// answered, the others find room and a thread. A sender is asked about once
// at a time, whatever the question.
constexpr int kAskerCap[kKinds] = {dok::kSenderLookupsPending / dok::kLookupShare,
                                   dok::kNameLookupsPending / dok::kLookupShare, 1};
constexpr int kAskerThreads = dok::kLookupThreads / dok::kLookupShare > 0 ? dok::kLookupThreads / dok::kLookupShare : 1;

// What a look-up thread is asked: the address of a sender, or a name, or a
// question (the request's bytes for the daemon at addr); who asked (empty:
// the daemon itself, which has no share); and by when.
struct Job {
    std::string key;
    struct sockaddr_storage addr = {};
    std::string name;
    std::string asker;
    std::string question;
    bool ranged = false;  // a sender of the floating-client range
    bool ahead = false;   // a question about a connection's sender (kConnectionLane)
    Clock::time_point until;  // the look-up's deadline, a question's too
};

// What a look-up found: the name and addresses of the sender, or nothing;
// for a question, the answer's code (0: none, and why).
struct Found {
    std::string key;
    bool named = false;
    bool late = false;  // no answer by the deadline: the name server's silence is no answer to keep
    std::string name;
    std::vector<struct sockaddr_storage> addrs;
    int code = 0;
    std::string failure;
};

// A look-up on a thread, before its deadline; ranged: one of those with a
// place of their own (a sender's of the floating-client range, a question
// about a connection's sender).
struct AtWork {
    std::string key;
    bool ranged = false;
};

// Seconds a look-up thread with nothing to do waits for work before it
// ends: under a stream of unknown senders the same few threads take one
// look-up after another, none started per sender.
constexpr int kIdleThreadSeconds = 30;

// What the main loop hands the look-up threads and takes back. A reset
// closes it: its idle threads end, and those still running end after their
// look-up, whose answer nobody takes.
struct Shared {
    std::mutex lock;
    std::condition_variable work;  // an idle thread is given a place
    std::deque<Job> asked;
    int rangedAsked = 0;  // of asked, the senders' of the floating-client range
    int aheadAsked = 0;   // of asked, the questions about connections' senders
    std::vector<Found> found;
    int threads = 0;  // alive, those still asking past their deadline and the idle among them
    int places = 0;   // threads at work before their deadline, or looking for work
    int idle = 0;     // threads waiting for work, without a place
    int wakeups = 0;  // places given to idle threads not yet taken up
    bool closed = false;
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
    bool late = false;  // ended by its deadline, or no verdict: its answer lives kLateAnswerLife seconds
    time_t since = 0;  // asked, then answered
    int code = 0;  // a question's answer
    struct sockaddr_storage to = {};  // where a question went
    std::string name;
    std::vector<struct sockaddr_storage> addrs;
    std::vector<char> held;  // the sender's latest datagram while Pending
    struct sockaddr_storage heldFrom = {};
    unsigned cluster = 0;  // the cluster as the look-up started (verdictsForgotten then)
    int lane = 0;  // a question's: kDatagramLane or kConnectionLane
};

std::shared_ptr<Shared> shared[kKinds];
std::map<std::string, Entry> entries;
// The look-ups in progress by the second their deadline passes (their
// entry's since and deadlineSeconds), so that a turn of the main loop looks
// only at those due, however many senders wait.
std::set<std::pair<time_t, std::string>> dueOrder;
// The answers by the second they were given, the oldest first, so that
// room for a new sender is made without a walk of every entry. A record
// whose entry has gone, or been asked or answered anew since, is passed
// over (answeredAt).
std::deque<std::pair<time_t, std::string>> answerOrder;
int pending[kKinds] = {0, 0, 0};
// Answers taken and look-ups ended by their deadline (senderAnswersSettled).
unsigned settledCount = 0;
std::map<std::string, int> pendingBy[kKinds];  // look-ups in progress, by asker
// Questions about datagrams' senders and about connections' senders have
// room of their own: anybody can send datagrams from made-up addresses,
// and those never take the questions a change over a connection needs.
constexpr int kDatagramLane = 0;
constexpr int kConnectionLane = 1;
constexpr int kLanes = 2;
int questionsPending[kLanes] = {0, 0};
// The questions of each lane started in the second of questionSecond.
time_t questionSecond = 0;
int questionsThisSecond[kLanes] = {0, 0};
// Counts the changes of the cluster's membership or master
// (dok::forgetSenderVerdicts, any thread): a question's answer judges the
// cluster as it was when it was asked.
std::atomic<unsigned> verdictsForgotten{0};

// Look-ups and questions queued or on a thread, whatever pool they came
// from: a reset leaves the ones on a thread going on.
std::atomic<int> inProgress{0};

// Readable once a look-up has ended, so that the main loop's wait ends and
// its request is served at once; made once, kept through resets.
std::atomic<int> answersFd{-1};

void wakeMainLoop() {
    const int fd = answersFd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
}

int pendingInAll() {
    return pending[kAddress] + pending[kName] + pending[kQuestion];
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
// only while the deadline has not passed, and given what is left of it. A
// sender's reverse name (sender not null) names it only when those addresses
// hold the sender's: otherwise the sender has no name.
void lookUpName(const char* host, Clock::time_point until, Found* f,
                const struct sockaddr_storage* sender = nullptr) {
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
    if (sender != nullptr && !dok::addressAmong(sender, list)) {
        dok::my_freeaddrinfo_(list);
        return;
    }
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
// addresses, when they hold the address; for a name, its addresses. A resolver that gave up (its
// time-out is the deadline's) has no answer, as a look-up past its deadline.
// What a daemon answers a question, by the deadline too: the connection's
// own time-outs keep to it, the resolver's limit is not needed.
void lookUp(const Job& job, Found* f) {
    if (!job.question.empty()) {
        f->code = dok::askForReplyCode(job.addr, job.question, job.until, &f->failure);
        f->named = f->code > 0;
        return;
    }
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
    lookUpName(host, job.until, f, &job.addr);
}

// The look-ups at work without a place of their own (outside the
// floating-client range, or about datagrams' senders), from the record of
// those at work (a few: one per place).
int othersAtWork(const Shared& s) {
    int others = 0;
    for (const auto& [n, w] : s.atWork)
        others += !w.ranged;
    return others;
}

// Whether the look-up may start now, others (othersAtWork) being at work:
// its asker is within its share of the threads, and a sender outside the
// floating-client range, or a question about a datagram's sender, leaves
// the place of the others free.
bool mayRun(const Shared& s, const Job& job, int others) {
    if (!job.ranged && !job.ahead && others >= dok::kLookupThreads)
        return false;
    if (job.asker.empty())
        return true;
    auto it = s.running.find(job.asker);
    return it == s.running.end() || it->second < kAskerThreads;
}

// Whether no look-up but the range's may start, whatever is asked: the
// walks of the queue then stop at once.
bool onlyRangedMayRun(int others) {
    return others >= dok::kLookupThreads;
}

// The look-up to start next of those that may: a question about a
// connection's sender first, then a sender's of the floating-client range;
// then the one of the asker whose last look-up started longest ago (one
// that never asked before any), so that an asker with one name takes its
// turn before those with many names waiting; then the oldest. The walk ends
// at the first that nothing can come before (an asker that never asked,
// with no look-up of a first kind behind it), so that a queue of new
// senders costs a look at its head.
std::deque<Job>::iterator nextJob(Shared& s) {
    const int others = othersAtWork(s);
    if (s.rangedAsked == 0 && s.aheadAsked == 0 && onlyRangedMayRun(others))
        return s.asked.end();
    auto best = s.asked.end();
    std::tuple<bool, bool, uint64_t> bestRank;
    for (auto it = s.asked.begin(); it != s.asked.end(); ++it) {
        if (!mayRun(s, *it, others))
            continue;
        auto t = s.turn.find(it->asker);
        const std::tuple<bool, bool, uint64_t> rank = {!it->ahead, !it->ranged, t != s.turn.end() ? t->second : 0};
        if (best == s.asked.end() || rank < bestRank) {
            best = it;
            bestRank = rank;
        }
        const auto& [notAhead, notRanged, turn] = bestRank;
        if (turn == 0 && (!notAhead || s.aheadAsked == 0) && (!notRanged || s.rangedAsked == 0))
            break;
    }
    return best;
}

// Takes the job out of the queue.
Job takeJob(Shared& s, std::deque<Job>::iterator it) {
    Job job = std::move(*it);
    s.asked.erase(it);
    s.rangedAsked -= job.ranged ? 1 : 0;
    s.aheadAsked -= job.ahead ? 1 : 0;
    return job;
}

// Records the look-up as started: its number.
uint64_t start(Shared& s, const Job& job) {
    const uint64_t n = ++s.started;
    s.atWork[n] = {job.key, job.ranged || job.ahead};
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
    if (s.atWork.erase(n) > 0)
        return true;
    if (s.places >= kPlaces[kind])
        return false;
    s.places++;
    return true;
}

// Waits, without a place, until startThreads gives the thread one: true;
// false when none came within kIdleThreadSeconds or the pool was closed
// (the thread is then no longer counted).
bool waitForPlace(Shared& s, std::unique_lock<std::mutex>& held) {
    s.idle++;
    const bool given = s.work.wait_for(held, std::chrono::seconds(kIdleThreadSeconds),
                                       [&] { return s.closed || s.wakeups > 0; });
    if (s.closed) {
        // Nobody reads a closed pool's counts any more.
        s.threads--;
        return false;
    }
    if (given) {
        // startThreads counted the place and the thread out of the idle.
        s.wakeups--;
        return true;
    }
    s.idle--;
    s.threads--;
    return false;
}

// Takes the look-ups that may start, in turn (nextJob), while there are
// any; a look-up of an asker at its share waits for that asker's running
// one, whose thread looks here again when it ends. With nothing to take,
// the thread gives up its place and waits a while for another
// (waitForPlace); one whose deadline passed, its place given to another,
// waits so too.
void lookUpWhileAsked(std::shared_ptr<Shared> s, int kind) {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
        auto next = s->closed ? s->asked.end() : nextJob(*s);
        if (next == s->asked.end()) {
            s->places--;
            if (!waitForPlace(*s, held))
                return;
            continue;
        }
        const Job job = takeJob(*s, next);
        const uint64_t n = start(*s, job);
        held.unlock();
        Found f;
        f.key = job.key;
        lookUp(job, &f);
        held.lock();
        s->found.push_back(std::move(f));
        inProgress--;
        // A dropped pool's answer is nobody's: it wakes no loop.
        if (!s->closed)
            wakeMainLoop();
        if (!end(*s, kind, job, n) && !waitForPlace(*s, held))
            return;
    }
}

// Gives a place to a thread for each look-up that may start now and finds
// no thread looking for work, while the kind has a place free: to an idle
// thread first, else to a new one while the kind has fewer than
// kLookupThreadsAlive threads. The threads start with every signal
// blocked: the main loop takes them. Called with the lock held.
void startThreads(const std::shared_ptr<Shared>& s, Kind kind) {
    // No more look-ups need counting than places could take them.
    const int enough = kPlaces[kind] - (int)s->atWork.size();
    const int others = othersAtWork(*s);
    int waiting = 0;
    if (s->rangedAsked > 0 || s->aheadAsked > 0 || !onlyRangedMayRun(others))
        for (auto it = s->asked.begin(); it != s->asked.end() && waiting < enough; ++it)
            waiting += mayRun(*s, *it, others) ? 1 : 0;
    // A thread holding a place with no look-up is about to take one.
    waiting -= s->places - (int)s->atWork.size();
    for (; waiting > 0 && s->places < kPlaces[kind] && s->idle > 0; waiting--) {
        s->idle--;
        s->wakeups++;
        s->places++;
        s->work.notify_one();
    }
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

// The deadline of a look-up of the kind from its asking, in milliseconds.
int deadlineMs(Kind kind) {
    return kind == kQuestion ? dok::kSenderQuestionDeadlineMs : dok::nameLookupDeadlineMs();
}

int deadlineSeconds(Kind kind) {
    return (deadlineMs(kind) + 999) / 1000;
}

// Queues the look-up, its deadline from now, and starts a thread for it
// when one is free to.
void ask(Kind kind, Job job) {
    std::shared_ptr<Shared>& pool = shared[kind];
    if (pool == nullptr)
        pool = std::make_shared<Shared>();
    std::lock_guard<std::mutex> held(pool->lock);
    job.until = Clock::now() + std::chrono::milliseconds(deadlineMs(kind));
    pool->rangedAsked += job.ranged ? 1 : 0;
    pool->aheadAsked += job.ahead ? 1 : 0;
    pool->asked.push_back(std::move(job));
    inProgress++;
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

// The entry of an answer's record while the record still stands for it:
// answered at that second and not asked anew since; else entries.end().
std::map<std::string, Entry>::iterator answeredAt(const std::pair<time_t, std::string>& record) {
    auto it = entries.find(record.second);
    if (it == entries.end() || it->second.state == SenderName::Pending || it->second.since != record.first)
        return entries.end();
    return it;
}

// Records the answer of the key given now; the records that stand for no
// answer any more go once they outnumber the answers kept twice over.
void noteAnswered(const std::string& key, time_t now) {
    answerOrder.emplace_back(now, key);
    if (answerOrder.size() <= 2 * (size_t)dok::kSenderAnswersKept)
        return;
    std::erase_if(answerOrder, [](const auto& record) { return answeredAt(record) == entries.end(); });
}

// Makes room for one more entry: the oldest answer goes (one past its life,
// if any is). False when every entry is a look-up in progress.
bool roomForOne(time_t) {
    if ((int)entries.size() < dok::kSenderAnswersKept)
        return true;
    while (!answerOrder.empty()) {
        auto it = answeredAt(answerOrder.front());
        answerOrder.pop_front();
        if (it != entries.end()) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

// Ends a look-up with its answer (none, its deadline having passed:
// Unnamed, and late); its held datagram joins the ones to serve.
void settle(Entry& e, const Found* f, time_t now,
            std::vector<std::pair<std::vector<char>, struct sockaddr_storage>>* toServe) {
    e.state = f != nullptr && f->named ? SenderName::Named : SenderName::Unnamed;
    e.late = f == nullptr || f->late;
    if (e.kind == kQuestion) {
        e.code = f != nullptr ? f->code : 0;
        // Only a yes is a verdict to keep for long. A no would keep out a
        // host that joins meanwhile: it lives as briefly as a late answer,
        // and the bound on questions a second keeps asking again cheap. Any
        // other answer (the daemon asked is looking the name up itself, or
        // no longer the one to ask) judges the requests that waited for it,
        // as a late one.
        e.late = e.code != DOKE_OK;
    }
    if (f != nullptr && f->named && e.kind != kQuestion) {
        e.name = dok::nsOfficialSpelling(f->name.c_str());
        e.addrs = f->addrs;
        if (e.name.empty())
            e.state = SenderName::Unnamed;
    }
    e.since = now;
    settledCount++;
    pending[e.kind]--;
    if (e.kind == kQuestion)
        questionsPending[e.lane]--;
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

// The entry of the key while it holds: a look-up in progress, or an answer
// within the life given (one past it goes); else null.
Entry* entryOf(const std::string& key, int life, time_t now) {
    auto it = entries.find(key);
    if (it == entries.end())
        return nullptr;
    // A look-up that ran out of time (queued behind others, or unanswered by
    // a name server) is no answer to keep: it judges the requests that
    // waited for it, and a request after them asks anew.
    if (it->second.late)
        life = std::min(life, dok::kLateAnswerLife);
    if (it->second.state != SenderName::Pending && now - it->second.since >= life) {
        entries.erase(it);
        return nullptr;
    }
    return &it->second;
}

// Whether a look-up of the kind for the asker may start now: room among the
// kind's look-ups in progress (a sender of the floating-client range has
// kRangeLookupsPending more; a question, its lane's) and the asker's share
// of them, and for a question, within its lane's questions of the second.
bool mayStart(Kind kind, const std::string& asker, bool ranged, time_t now, int lane = kDatagramLane) {
    if (kind == kQuestion ? questionsPending[lane] >= kPendingCap[kind]
                          : pending[kind] >= kPendingCap[kind] + (ranged ? dok::kRangeLookupsPending : 0))
        return false;
    if (!asker.empty()) {
        auto by = pendingBy[kind].find(asker);
        if (by != pendingBy[kind].end() && by->second >= kAskerCap[kind])
            return false;
    }
    if (kind == kQuestion && now == questionSecond && questionsThisSecond[lane] >= dok::kSenderQuestionsPerSecond)
        return false;
    return true;
}

// Starts the job's look-up under the key: Pending. With no room to ask (see
// mayStart) nothing is started, and the answer is Pending too: the request
// is to come again.
SenderName startLookUp(const std::string& key, Kind kind, Job job, time_t now) {
    const int lane = job.ahead ? kConnectionLane : kDatagramLane;
    if (!mayStart(kind, job.asker, job.ranged, now, lane) || !roomForOne(now))
        return SenderName::Pending;
    if (kind == kQuestion) {
        if (now != questionSecond) {
            questionSecond = now;
            std::fill(std::begin(questionsThisSecond), std::end(questionsThisSecond), 0);
        }
        questionsThisSecond[lane]++;
        questionsPending[lane]++;
    }
    Entry& e = entries[key];
    e.kind = kind;
    e.lane = lane;
    e.asker = job.asker;
    e.since = now;
    e.cluster = verdictsForgotten.load();
    dueOrder.emplace(now + deadlineSeconds(kind), key);
    pending[kind]++;
    if (!job.asker.empty())
        pendingBy[kind][job.asker]++;
    e.to = job.addr;
    job.key = key;
    ask(kind, std::move(job));
    return SenderName::Pending;
}

// The entry of the key when it still holds, else a look-up of the job
// started (see startLookUp): Pending.
SenderName answerOrAsk(const std::string& key, Kind kind, Job job, UniqueAddrinfo* list,
                       int life = dok::kSenderAnswerLife) {
    const time_t now = kx_time();
    if (const Entry* e = entryOf(key, life, now)) {
        if (e->state == SenderName::Named)
            list->reset(recordsOf(*e));
        return e->state == SenderName::Named && *list == nullptr ? SenderName::Unnamed : e->state;
    }
    job.ranged = kind == kAddress && dokModelHooks.inFloatClientRange != nullptr &&
                 dokModelHooks.inFloatClientRange(&job.addr);
    return startLookUp(key, kind, std::move(job), now);
}

// The key of a question's entry: no address text holds '?'.
std::string questionKey(int tag, const std::string& address) {
    return "?" + std::to_string(tag) + "?" + address;
}

// The entry of a look-up of the sender's name or a question about it in
// progress, or null.
Entry* awaitedEntryOf(const struct sockaddr_storage* from) {
    const std::string address = keyOf(from);
    if (address.empty())
        return nullptr;
    auto it = entries.find(address);
    if (it != entries.end() && it->second.state == SenderName::Pending)
        return &it->second;
    for (int tag = 0; tag < dok::kSenderQuestionTags; tag++) {
        it = entries.find(questionKey(tag, address));
        if (it != entries.end() && it->second.state == SenderName::Pending)
            return &it->second;
    }
    return nullptr;
}

// The line of a question that had no answer: once a minute per daemon asked.
void logUnanswered(const Entry& e, const std::string& key, const Found* f) {
    if (!dok::refusalLogged(e.to, "question about a sender unanswered", kQuestionFn))
        return;
    const std::string about = key.substr(key.find('?', 1) + 1);
    const std::string why = f != nullptr ? f->failure
                                         : "no answer within " + std::to_string(dok::kSenderQuestionDeadlineMs) + " ms";
    kx_syslog(LOG_WARNING, "%s: %s gave no answer about %s: %s", kQuestionFn, dok::peerText(&e.to).c_str(),
              about.c_str(), why.c_str());
}

// The look-ups of the keys passed their deadline: the queued ones are not
// asked any more, so that a name server that never answers leaves no queue
// growing behind the threads it holds; a thread still in the resolver with
// one gives its place to a new thread for the look-ups waiting.
void giveUp(const std::shared_ptr<Shared>& s, Kind kind, const std::vector<std::string>& keys) {
    const std::set<std::string> late(keys.begin(), keys.end());
    std::lock_guard<std::mutex> held(s->lock);
    inProgress -= (int)std::erase_if(s->asked, [&](const Job& job) {
        const bool gone = late.count(job.key) > 0;
        s->rangedAsked -= gone && job.ranged ? 1 : 0;
        s->aheadAsked -= gone && job.ahead ? 1 : 0;
        return gone;
    });
    for (auto it = s->atWork.begin(); it != s->atWork.end();) {
        if (late.count(it->second.key) == 0) {
            ++it;
            continue;
        }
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

SenderName dok::askAboutSender(const struct sockaddr_storage* from, int tag, int* code,
                              const std::function<bool(SenderQuestion*)>& make, bool connection) {
    *code = 0;
    const std::string address = from != nullptr ? keyOf(from) : "";
    if (address.empty() || tag < 0 || tag >= kSenderQuestionTags)
        return SenderName::Unnamed;
    const std::string key = questionKey(tag, address);
    const time_t now = kx_time();
    if (const Entry* e = entryOf(key, kSenderYesLife, now)) {
        // A question under way keeps its place whatever changed meanwhile
        // (one per sender); an answer that judged the cluster as it was
        // before a change is forgotten, and the question asked anew.
        if (e->state == SenderName::Pending || e->cluster == verdictsForgotten.load()) {
            *code = e->code;
            return e->state;
        }
        entries.erase(key);
    }
    // The question is made only when it can be asked now.
    if (!mayStart(kQuestion, address, false, now, connection ? kConnectionLane : kDatagramLane))
        return SenderName::Pending;
    SenderQuestion q;
    if (!make(&q) || q.request.empty())
        return SenderName::Unnamed;
    Job job;
    job.ahead = connection;
    job.addr = q.to;
    job.question = std::move(q.request);
    job.asker = address;
    return startLookUp(key, kQuestion, std::move(job), now);
}

void dok::forgetSenderVerdicts(void) {
    verdictsForgotten++;
}

bool dok::senderAwaited(const struct sockaddr_storage* from) {
    return from != nullptr && awaitedEntryOf(from) != nullptr;
}

int dok::senderAnswersFd(void) {
    if (answersFd.load() < 0)
        answersFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return answersFd.load();
}

bool dok::holdSenderDatagram(const struct sockaddr_storage* from, const char* buf, int len) {
    Entry* e = from != nullptr ? awaitedEntryOf(from) : nullptr;
    if (e == nullptr || buf == nullptr || len <= 0)
        return false;
    // The older datagram is never served.
    dok::countUdpNotServedDatagram(e->held.data(), (int)e->held.size());
    e->held.assign(buf, buf + len);
    e->heldFrom = *from;
    return true;
}

void dok::serveNamedSenders(void (*serve)(char* buf, int len, struct sockaddr_storage* from)) {
    if (const int fd = answersFd.load(); fd >= 0) {
        uint64_t ended = 0;
        (void)!read(fd, &ended, sizeof ended);
    }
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
        dueOrder.erase({it->second.since + deadlineSeconds(it->second.kind), f.key});
        settle(it->second, &f, now, &toServe);
        noteAnswered(f.key, now);
        if (it->second.kind == kQuestion && it->second.code <= 0)
            logUnanswered(it->second, f.key, &f);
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
    std::vector<std::string> late[kKinds];
    while (!dueOrder.empty() && dueOrder.begin()->first <= now) {
        const std::string key = dueOrder.begin()->second;
        dueOrder.erase(dueOrder.begin());
        auto it = entries.find(key);
        if (it == entries.end() || it->second.state != SenderName::Pending)
            continue;
        Entry& e = it->second;
        settle(e, nullptr, now, &toServe);
        noteAnswered(key, now);
        late[e.kind].push_back(key);
        if (e.kind == kQuestion)
            logUnanswered(e, key, nullptr);
    }
    for (int kind = 0; kind < kKinds; kind++)
        if (!late[kind].empty() && shared[kind] != nullptr)
            giveUp(shared[kind], (Kind)kind, late[kind]);
    for (auto& [bytes, from] : toServe)
        serve(bytes.data(), (int)bytes.size(), &from);
}

unsigned dok::senderAnswersSettled(void) {
    return settledCount;
}

bool dok::senderLookupsBusy(void) {
    for (const std::shared_ptr<Shared>& pool : shared) {
        if (pool == nullptr)
            continue;
        std::lock_guard<std::mutex> held(pool->lock);
        if (!pool->asked.empty() || pool->threads > pool->idle)
            return true;
    }
    return false;
}

bool dok::senderLookupsInProgress(void) {
    return inProgress.load() > 0;
}

void dok::resetSenderNames(void) {
    // The threads of the pools dropped take nothing more (nobody would take
    // their answers), and the idle ones end.
    for (std::shared_ptr<Shared>& pool : shared) {
        if (pool != nullptr) {
            std::lock_guard<std::mutex> held(pool->lock);
            inProgress -= (int)pool->asked.size();
            pool->asked.clear();
            pool->closed = true;
            pool->work.notify_all();
        }
        pool.reset();
    }
    entries.clear();
    dueOrder.clear();
    answerOrder.clear();
    pending[kAddress] = pending[kName] = pending[kQuestion] = 0;
    std::fill(std::begin(questionsPending), std::end(questionsPending), 0);
    questionSecond = 0;
    std::fill(std::begin(questionsThisSecond), std::end(questionsThisSecond), 0);
    for (std::map<std::string, int>& by : pendingBy)
        by.clear();
    // What ended before is nobody's either: the loop's next wait starts
    // unwoken, as in a new process.
    if (const int fd = answersFd.load(); fd >= 0) {
        uint64_t ended = 0;
        (void)!read(fd, &ended, sizeof ended);
    }
}
