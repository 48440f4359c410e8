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
#include <strings.h>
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
#include "daemon/runtime/udp_listener.h"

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
// Questions about datagrams' senders and about connections' senders have
// room of their own: anybody can send datagrams from made-up addresses,
// and those never take the questions a change over a connection needs.
constexpr int kDatagramLane = 0;
constexpr int kConnectionLane = 1;
constexpr int kLanes = 2;
// The turns of this many look-ups started last are remembered whether or
// not their askers have anything asked or running (beside those that have):
// an address asked about a moment ago ranks behind one that was not, however
// many addresses have been asked about since.
constexpr uint64_t kTurnsKept = 256;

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
    // A question about a sender the master vouched for before (dok::knownSender):
    // the cluster's own hosts go ahead of strangers.
    bool known = false;
    Clock::time_point until;  // the look-up's deadline, a question's too
};

// A question's lane.
int laneOf(const Job& job) {
    return job.ahead ? kConnectionLane : kDatagramLane;
}

// What a look-up found: the name and addresses of the sender, or nothing;
// for a question, the answer's code (0: none, and why).
struct Found {
    std::string key;
    bool named = false;
    bool late = false;  // no answer by the deadline: the name server's silence is no answer to keep
    std::string name;     // the answer's canonical name (the name asked when it gives none)
    std::string reverse;  // a sender's: its reverse name, whose look-up the answer is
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
    int knownAsked = 0;   // of asked, the questions about senders vouched for before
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
    // The questions of each lane the threads started in the second the main
    // loop last gave (newSecond): a question queued beyond them waits for the
    // next second, the threads taking the questions of each second in turn.
    time_t second = 0;
    int startedThisSecond[kLanes] = {0, 0};
};

// Whether the queued job is a question that its lane's questions of the
// second hold back. Called with the lock held.
bool heldBack(const Shared& s, const Job& job) {
    return !job.question.empty() && s.startedThisSecond[laneOf(job)] >= dok::kSenderQuestionsPerSecond;
}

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
    // A sender's answer whose canonical name waits for that name's own
    // look-up (the key of its entry): its name is settled when that ends.
    std::string awaiting;
    std::unique_ptr<Found> answer;
};

std::shared_ptr<Shared> shared[kKinds];
std::map<std::string, Entry> entries;
// The look-ups in progress by the second their deadline passes (their
// entry's since and deadlineSeconds), so that a turn of the main loop looks
// only at those due, however many senders wait.
std::set<std::pair<time_t, std::string>> dueOrder;
// The senders whose answers wait for a name's own look-up, by the key of
// that look-up's entry (Entry::awaiting).
std::map<std::string, std::vector<std::string>> awaitingName;
// The answers by the second they were given, the oldest first, so that
// room for a new sender is made without a walk of every entry. A record
// whose entry has gone, or been asked or answered anew since, is passed
// over (answeredAt).
std::deque<std::pair<time_t, std::string>> answerOrder;
int pending[kKinds] = {0, 0, 0};
// Answers taken and look-ups ended by their deadline (senderAnswersSettled).
unsigned settledCount = 0;
std::map<std::string, int> pendingBy[kKinds];  // look-ups in progress, by asker
// The questions of each lane asked and not yet answered, queued or on a
// thread.
int questionsPending[kLanes] = {0, 0};
// The datagrams of senders whose question gave its place to another's
// (makeRoomForQuestion), served at the next serveNamedSenders.
std::vector<std::pair<std::vector<char>, struct sockaddr_storage>> heldOfDisplaced;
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
    f->reverse = host;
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
// its asker is within its share of the threads, a sender outside the
// floating-client range, or a question about a datagram's sender, leaves
// the place of the others free, and a question is within its lane's
// questions of the second.
bool mayRun(const Shared& s, const Job& job, int others) {
    if (!job.ranged && !job.ahead && others >= dok::kLookupThreads)
        return false;
    if (heldBack(s, job))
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

// A queued look-up's place in the order of those to start: a question about
// a connection's sender first, then a sender's of the floating-client range,
// then a question about a sender the master vouched for before; then the
// asker whose last look-up started longest ago (0: never, or not within the
// last kTurnsKept). Lower goes first.
using Rank = std::tuple<bool, bool, bool, uint64_t>;
Rank rankOf(const Shared& s, const Job& job) {
    auto t = s.turn.find(job.asker);
    return {!job.ahead, !job.ranged, !job.known, t != s.turn.end() ? t->second : 0};
}

// The look-up to start next of those that may (rankOf): a question about a
// connection's sender first, then a sender's of the floating-client range,
// then a question about a sender vouched for before; then the one of the
// asker whose last look-up started longest ago (one
// that never asked, or not within the last kTurnsKept, before any), so that
// an asker with one name takes its turn before those with many names
// waiting, and an address asked about once in a while before addresses
// asked about all the time: the questions of a second go to those first;
// then the oldest. The walk ends
// at the first that nothing can come before (an asker that never asked,
// with no look-up of a first kind behind it), so that a queue of new
// senders costs a look at its head.
std::deque<Job>::iterator nextJob(Shared& s) {
    const int others = othersAtWork(s);
    if (s.rangedAsked == 0 && s.aheadAsked == 0 && onlyRangedMayRun(others))
        return s.asked.end();
    auto best = s.asked.end();
    Rank bestRank;
    for (auto it = s.asked.begin(); it != s.asked.end(); ++it) {
        if (!mayRun(s, *it, others))
            continue;
        const Rank rank = rankOf(s, *it);
        if (best == s.asked.end() || rank < bestRank) {
            best = it;
            bestRank = rank;
        }
        const auto& [notAhead, notRanged, notKnown, turn] = bestRank;
        if (turn == 0 && (!notAhead || s.aheadAsked == 0) && (!notRanged || s.rangedAsked == 0) &&
            (!notKnown || s.knownAsked == 0))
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
    s.knownAsked -= job.known ? 1 : 0;
    return job;
}

// Records the look-up as started: its number.
uint64_t start(Shared& s, const Job& job) {
    const uint64_t n = ++s.started;
    s.atWork[n] = {job.key, job.ranged || job.ahead};
    if (!job.asker.empty())
        s.running[job.asker]++;
    s.turn[job.asker] = n;
    if (!job.question.empty())
        s.startedThisSecond[laneOf(job)]++;
    // The turns of askers with nothing asked or running any more go, but
    // for the last kTurnsKept started, so that the record stays within the
    // look-ups in progress and those.
    if (s.turn.size() > 2 * (s.asked.size() + s.running.size() + kTurnsKept)) {
        std::map<std::string, uint64_t> kept;
        for (const auto& t : s.turn)
            if (t.second + kTurnsKept > n)
                kept.insert(t);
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
    pool->knownAsked += job.known ? 1 : 0;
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

// The look-up of the entry is no longer in progress: its room goes back to
// its kind, its lane and its asker, and its held datagram joins the ones to
// serve.
void release(Entry& e, std::vector<std::pair<std::vector<char>, struct sockaddr_storage>>* toServe) {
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
    release(e, toServe);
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

// Whether the kind (for a question, its lane) has room for one more look-up
// in progress: a sender of the floating-client range has
// kRangeLookupsPending more.
bool roomInKind(Kind kind, bool ranged, int lane) {
    return kind == kQuestion ? questionsPending[lane] < kPendingCap[kind]
                             : pending[kind] < kPendingCap[kind] + (ranged ? dok::kRangeLookupsPending : 0);
}

// Whether the asker is within its share of the kind's look-ups in progress.
bool withinAskersShare(Kind kind, const std::string& asker) {
    if (asker.empty())
        return true;
    auto by = pendingBy[kind].find(asker);
    return by == pendingBy[kind].end() || by->second < kAskerCap[kind];
}

// Whether a look-up of the kind for the asker may be asked now: room among
// the kind's look-ups in progress and the asker's share of them. A question
// beyond its lane's questions of the second is asked all the same: it waits
// for a later second (mayRun), its request waiting with it.
bool mayStart(Kind kind, const std::string& asker, bool ranged, int lane = kDatagramLane) {
    return roomInKind(kind, ranged, lane) && withinAskersShare(kind, asker);
}

// A new second for the questions' threads: each lane's questions of the
// second start again from none, and the threads take those queued. Main
// loop only: the threads never read the clock, which a test may set. make:
// the pool is made if there is none, its second this one.
void newSecond(time_t now, bool make = false) {
    std::shared_ptr<Shared>& pool = shared[kQuestion];
    if (pool == nullptr && make)
        pool = std::make_shared<Shared>();
    if (pool == nullptr)
        return;
    std::lock_guard<std::mutex> held(pool->lock);
    if (pool->second == now)
        return;
    pool->second = now;
    std::fill(std::begin(pool->startedThisSecond), std::end(pool->startedThisSecond), 0);
    startThreads(pool, kQuestion);
}

// Starts the job's look-up under the key: Pending. With no room to ask (see
// mayStart) nothing is started, and the answer is Pending too: the request
// is to come again.
SenderName startLookUp(const std::string& key, Kind kind, Job job, time_t now) {
    const int lane = laneOf(job);
    if (!mayStart(kind, job.asker, job.ranged, lane) || !roomForOne(now))
        return SenderName::Pending;
    if (kind == kQuestion) {
        questionsPending[lane]++;
        newSecond(now, true);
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

// The line of a question that passed its deadline queued, never asked:
// its lane's questions of each second went to senders asked about less
// recently. Once a minute per daemon to ask.
void logNotAsked(const Entry& e, const std::string& key) {
    if (!dok::refusalLogged(e.to, "question about a sender not asked", kQuestionFn))
        return;
    const std::string about = key.substr(key.find('?', 1) + 1);
    kx_syslog(LOG_WARNING,
              "%s: the question about %s was not asked of %s within %d ms: at most %d questions about senders of %s "
              "are asked a second, about the hosts vouched for before and those asked about least recently first",
              kQuestionFn, about.c_str(), dok::peerText(&e.to).c_str(), dok::kSenderQuestionDeadlineMs,
              dok::kSenderQuestionsPerSecond, e.lane == kConnectionLane ? "connections" : "datagrams");
}

// The look-ups of the keys passed their deadline: the queued ones are not
// asked any more, so that a name server that never answers leaves no queue
// growing behind the threads it holds; a thread still in the resolver with
// one gives its place to a new thread for the look-ups waiting. The keys of
// those that were still queued.
std::set<std::string> giveUp(const std::shared_ptr<Shared>& s, Kind kind, const std::vector<std::string>& keys) {
    const std::set<std::string> late(keys.begin(), keys.end());
    std::set<std::string> queued;
    std::lock_guard<std::mutex> held(s->lock);
    inProgress -= (int)std::erase_if(s->asked, [&](const Job& job) {
        const bool gone = late.count(job.key) > 0;
        s->rangedAsked -= gone && job.ranged ? 1 : 0;
        s->aheadAsked -= gone && job.ahead ? 1 : 0;
        s->knownAsked -= gone && job.known ? 1 : 0;
        if (gone)
            queued.insert(job.key);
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
    return queued;
}

// At its lane's bound of questions in progress, a question that would go
// before a queued one takes that one's place: of the lane's queued
// questions, the one the threads would take last (rankOf: about a stranger
// rather than a sender vouched for before, then the one whose asker's last
// question started last; of those tied, the last queued) gives way to the
// question about a sender vouched for before, or about an address whose
// last started before it, or that was never asked about (within the last
// kTurnsKept). The question that gives way is taken back unasked, and its
// sender's requests are served anew: they find no question, and are told to
// try again, as when no room was left. False when nothing gave way.
bool makeRoomForQuestion(const Job& newcomer) {
    const std::shared_ptr<Shared>& pool = shared[kQuestion];
    if (pool == nullptr)
        return false;
    const int lane = laneOf(newcomer);
    std::string key;
    {
        std::lock_guard<std::mutex> held(pool->lock);
        auto last = pool->asked.end();
        Rank lastRank;
        for (auto it = pool->asked.begin(); it != pool->asked.end(); ++it) {
            if (it->question.empty() || laneOf(*it) != lane)
                continue;
            const Rank rank = rankOf(*pool, *it);
            if (last == pool->asked.end() || rank >= lastRank) {
                last = it;
                lastRank = rank;
            }
        }
        if (last == pool->asked.end() || !(rankOf(*pool, newcomer) < lastRank))
            return false;
        key = takeJob(*pool, last).key;
        inProgress--;
    }
    auto it = entries.find(key);
    if (it == entries.end() || it->second.state != SenderName::Pending)
        return false;
    Entry& e = it->second;
    dueOrder.erase({e.since + deadlineSeconds(kQuestion), key});
    const std::string about = key.substr(key.find('?', 1) + 1);
    if (dok::refusalLogged(e.to, "question about a sender gave its place", kQuestionFn))
        kx_syslog(LOG_WARNING,
                  "%s: %d questions about senders of %s are in progress; the one about %s, which would have been "
                  "asked last, gave its place to one about %s",
                  kQuestionFn, dok::kSenderQuestionsPending, lane == kConnectionLane ? "connections" : "datagrams",
                  about.c_str(), newcomer.asker.c_str());
    release(e, &heldOfDisplaced);
    entries.erase(it);
    if (!heldOfDisplaced.empty())
        wakeMainLoop();
    return true;
}

// The queued questions their lanes' questions of the second hold back: no
// thread takes them before the main loop's next second.
int questionsHeldBack() {
    const std::shared_ptr<Shared>& pool = shared[kQuestion];
    if (pool == nullptr)
        return 0;
    std::lock_guard<std::mutex> held(pool->lock);
    return (int)std::count_if(pool->asked.begin(), pool->asked.end(),
                              [&pool](const Job& job) { return heldBack(*pool, job); });
}

// The key of a name's entry: no address text holds '='.
std::string nameKey(const std::string& spelling) {
    return "=" + spelling;
}

// Whether the canonical name of the answer for the sender's reverse name
// names the sender: Named when it is the reverse name itself (in the
// caches' spelling, so the qualified name the reverse look-up gave, which
// the configured suffix cuts to a host's name, is that host's), or when it,
// as this process resolves it itself (dok::nameLists), lists the sender's
// address; Unnamed when it does not; Pending while that look-up is under
// way or could not be started yet. The canonical name is what the zone
// that answered says, and that zone may be the sender's own: "x.evil.example
// CNAME hostb" with "hostb A <the sender's address>" in one answer makes
// the sender hostb only when hostb's own name lists the address.
SenderName canonicalNamesSender(const std::string& reverse, const char* canonical,
                                const struct sockaddr_storage* from) {
    if (canonical == nullptr || reverse.empty() || strcasecmp(reverse.c_str(), canonical) == 0 ||
        dok::nsOfficialSpelling(reverse.c_str()) == dok::nsOfficialSpelling(canonical))
        return SenderName::Named;
    return dok::nameLists(canonical, from, from);
}

// The sender's answer names it by its reverse name unless its canonical name
// names it (canonicalNamesSender); a verdict that could not be had in time
// (the canonical name's look-up pending or late) is kept only briefly.
void nameByReverseUnless(SenderName canonical, bool late, Found* f) {
    if (canonical == SenderName::Named)
        return;
    f->name = f->reverse;
    f->late = f->late || late || canonical == SenderName::Pending;
}

// Whether the look-up of the name's own addresses is under way.
bool nameAwaited(const char* name) {
    auto it = entries.find(nameKey(dok::nsOfficialSpelling(name)));
    return it != entries.end() && it->second.state == SenderName::Pending;
}

// The name the sender's answer names it by (canonicalNamesSender): the
// answer's canonical name, or else its reverse name, whose own look-up the
// answer is (a late one when the canonical name's own look-up could not be
// started: asked anew shortly). False while the canonical name's own
// look-up is under way: the sender's entry then waits for it (Entry::awaiting,
// settled by settleAwaiting).
bool nameTheSender(Entry& e, const std::string& key, Found& f) {
    if (e.kind != kAddress || !f.named)
        return true;
    const SenderName canonical = canonicalNamesSender(f.reverse, f.name.c_str(), &e.to);
    if (canonical == SenderName::Pending && nameAwaited(f.name.c_str())) {
        e.awaiting = nameKey(dok::nsOfficialSpelling(f.name.c_str()));
        e.answer = std::make_unique<Found>(f);
        awaitingName[e.awaiting].push_back(key);
        return false;
    }
    nameByReverseUnless(canonical, false, &f);
    return true;
}

// The look-up of a name (the key of its entry) has ended: the senders whose
// names waited for it are named (nameTheSender) and their held datagrams
// join the ones to serve.
void settleAwaiting(const std::string& key, time_t now,
                    std::vector<std::pair<std::vector<char>, struct sockaddr_storage>>* toServe) {
    auto w = awaitingName.find(key);
    if (w == awaitingName.end())
        return;
    const std::vector<std::string> senders = std::move(w->second);
    awaitingName.erase(w);
    // A name without an answer in time is no verdict to keep either.
    auto named = entries.find(key);
    const bool late = named != entries.end() && named->second.late;
    for (const std::string& sender : senders) {
        auto it = entries.find(sender);
        if (it == entries.end() || it->second.state != SenderName::Pending || it->second.awaiting != key ||
            it->second.answer == nullptr)
            continue;
        Entry& e = it->second;
        Found f = std::move(*e.answer);
        e.answer.reset();
        e.awaiting.clear();
        nameByReverseUnless(canonicalNamesSender(f.reverse, f.name.c_str(), &e.to), late, &f);
        settle(e, &f, now, toServe);
        noteAnswered(sender, now);
    }
}

}  // namespace

SenderName dok::nameSender(const struct sockaddr_storage* from, UniqueAddrinfo* list) {
    std::string reverse;
    list->reset(nsAddrinfoBySockaddrNamed(from, NS_OPT_KNOWN, &reverse));
    if (*list != nullptr) {
        // The caches keep what a name's answer said, and that answer may be
        // a zone's the sender owns: its canonical name counts as the
        // background look-up's does.
        const SenderName canonical = canonicalNamesSender(reverse, (*list)->ai_canonname, from);
        if (canonical == SenderName::Named)
            return SenderName::Named;
        if (canonical == SenderName::Unnamed) {
            char* own = strdup(reverse.c_str());
            if (own != nullptr) {
                free((*list)->ai_canonname);
                (*list)->ai_canonname = own;
                return SenderName::Named;
            }
        }
        // Named in the background, once the canonical name's own look-up
        // has ended.
        list->reset();
    }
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

SenderName dok::nameLists(const char* name, const struct sockaddr_storage* address,
                          const struct sockaddr_storage* asker) {
    UniqueAddrinfo own;
    const SenderName answer = nameAddresses(name, &own, false, asker);
    if (answer != SenderName::Named)
        return answer;
    return address != nullptr && addressAmong(address, own.get()) ? SenderName::Named : SenderName::Unnamed;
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
    Job job;
    job.ahead = connection;
    job.known = dok::knownSender(from);
    job.asker = address;
    if (!withinAskersShare(kQuestion, address) ||
        (!roomInKind(kQuestion, false, laneOf(job)) && !makeRoomForQuestion(job)))
        return SenderName::Pending;
    SenderQuestion q;
    if (!make(&q) || q.request.empty())
        return SenderName::Unnamed;
    job.addr = q.to;
    job.question = std::move(q.request);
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
    // The datagrams of senders whose question gave its place to another's
    // are served anew (and told to try again).
    std::vector<std::pair<std::vector<char>, struct sockaddr_storage>> toServe;
    toServe.swap(heldOfDisplaced);
    if (pendingInAll() == 0) {
        for (auto& [bytes, from] : toServe)
            serve(bytes.data(), (int)bytes.size(), &from);
        return;
    }
    const time_t now = kx_time();
    newSecond(now);
    std::vector<Found> found;
    for (const std::shared_ptr<Shared>& pool : shared) {
        if (pool == nullptr)
            continue;
        std::lock_guard<std::mutex> held(pool->lock);
        for (Found& f : pool->found)
            found.push_back(std::move(f));
        pool->found.clear();
    }
    for (Found& f : found) {
        auto it = entries.find(f.key);
        if (it == entries.end() || it->second.state != SenderName::Pending || !it->second.awaiting.empty())
            continue;
        dueOrder.erase({it->second.since + deadlineSeconds(it->second.kind), f.key});
        if (!nameTheSender(it->second, f.key, f))
            continue;
        settle(it->second, &f, now, &toServe);
        noteAnswered(f.key, now);
        if (it->second.kind == kQuestion && it->second.code <= 0)
            logUnanswered(it->second, f.key, &f);
        if (it->second.kind == kName && it->second.state == SenderName::Named) {
            // The name service answers the name from now on as it would
            // after a look-up of its own: the request that asked takes it
            // from there, without a name server. Under the name asked only:
            // the answer's canonical name is what the zone asked says, and
            // a name anybody may give can be of a zone of theirs that calls
            // itself a host of the cluster.
            UniqueAddrinfo records(recordsOf(it->second));
            ns_setHostEntryByName_(f.key.substr(1).c_str(), records.get());
        }
        if (it->second.kind == kName)
            settleAwaiting(f.key, now, &toServe);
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
        if (e.kind == kName)
            settleAwaiting(key, now, &toServe);
    }
    for (int kind = 0; kind < kKinds; kind++) {
        if (late[kind].empty() || shared[kind] == nullptr)
            continue;
        const std::set<std::string> queued = giveUp(shared[kind], (Kind)kind, late[kind]);
        if (kind != kQuestion)
            continue;
        for (const std::string& key : late[kind]) {
            auto it = entries.find(key);
            if (it == entries.end())
                continue;
            if (queued.count(key) > 0)
                logNotAsked(it->second, key);
            else
                logUnanswered(it->second, key, nullptr);
        }
    }
    for (auto& [bytes, from] : toServe)
        serve(bytes.data(), (int)bytes.size(), &from);
}

unsigned dok::senderAnswersSettled(void) {
    return settledCount;
}

bool dok::senderQuestionsWaitForNextSecond(void) {
    return questionsHeldBack() > 0;
}

bool dok::senderLookupsBusy(void) {
    for (const std::shared_ptr<Shared>& pool : shared) {
        if (pool == nullptr)
            continue;
        std::lock_guard<std::mutex> held(pool->lock);
        if (pool->threads > pool->idle)
            return true;
        for (const Job& job : pool->asked)
            if (!heldBack(*pool, job))
                return true;
    }
    return false;
}

bool dok::senderLookupsInProgress(void) {
    return inProgress.load() > questionsHeldBack();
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
    awaitingName.clear();
    dueOrder.clear();
    answerOrder.clear();
    pending[kAddress] = pending[kName] = pending[kQuestion] = 0;
    std::fill(std::begin(questionsPending), std::end(questionsPending), 0);
    heldOfDisplaced.clear();
    for (std::map<std::string, int>& by : pendingBy)
        by.clear();
    // What ended before is nobody's either: the loop's next wait starts
    // unwoken, as in a new process.
    if (const int fd = answersFd.load(); fd >= 0) {
        uint64_t ended = 0;
        (void)!read(fd, &ended, sizeof ended);
    }
}
