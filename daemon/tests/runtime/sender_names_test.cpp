// Names that requests give, looked up off the caller's thread: asked once
// however often the request comes, answered from what the process knows
// without asking, kept for a time, given up at the deadline, and bounded in
// number apart from the look-ups of unknown senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <resolv.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/startup_values.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace {

using dok::SenderName;
namespace nstest = dok::test;

class NameLookUps : public ::testing::Test {
protected:
    void SetUp() override { dok::ns_resetState(); }
    void TearDown() override {
        nstest::forwardHeld() = false;
        nstest::reverseHeld() = false;
        EXPECT_TRUE(nstest::waitFor([] { return !dok::senderLookupsInProgress(); }));
        dok::resetSenderNames();
        dok::ns_resetState();
    }

    // Lets the held look-ups go and takes every answer, as the main loop's
    // next turn does.
    static void answer() {
        nstest::forwardHeld() = false;
        nstest::reverseHeld() = false;
        ASSERT_TRUE(nstest::waitFor([] { return !dok::senderLookupsBusy(); })) << "a look-up never ended";
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
    }
    static SenderName lookUp(const std::string& name, std::string* address = nullptr, bool fresh = false,
                             const struct sockaddr_storage* asker = nullptr) {
        dok::UniqueAddrinfo list;
        const SenderName s = dok::nameAddresses(name.c_str(), &list, fresh, asker);
        if (address != nullptr && list != nullptr && list->ai_addr != nullptr) {
            char text[INET6_ADDRSTRLEN] = "";
            sockaddr_ntop_address(reinterpret_cast<const struct sockaddr_storage*>(list->ai_addr), text, sizeof text, 0);
            *address = text;
        }
        return s;
    }

    nstest::ScopedResolver dns_;
    nstest::FakeClock clock_{1711800000};
};

TEST_F(NameLookUps, ANameIsAskedOnceOffTheCallersThreadAndItsAnswerKept) {
    dns_->add("newhost", {"198.18.0.7"});
    nstest::forwardHeld() = true;
    EXPECT_EQ(lookUp("newhost"), SenderName::Pending);
    ASSERT_TRUE(nstest::waitFor([] { return nstest::forwardWaiting() > 0; }));
    // The caller goes on while the name server is silent; the request that
    // comes again starts no second look-up.
    EXPECT_EQ(lookUp("NewHost"), SenderName::Pending);
    EXPECT_EQ(lookUp("nobody"), SenderName::Pending);
    answer();
    std::string address;
    EXPECT_EQ(lookUp("newhost", &address), SenderName::Named);
    EXPECT_EQ(address, "198.18.0.7");
    EXPECT_EQ(dns_->forwardCalls["newhost"], 1);
    // The name service answers the name from now on without a name server.
    dok::UniqueAddrinfo known(ns_getAddrinfoByNameEx_("newhost", NS_OPT_KNOWN));
    EXPECT_NE(known, nullptr);

    // A name that does not resolve stays so for the answer's life, then is
    // asked again.
    EXPECT_EQ(lookUp("nobody"), SenderName::Unnamed);
    nstest::FakeClock::advance(dok::kSenderAnswerLife - 1);
    EXPECT_EQ(lookUp("nobody"), SenderName::Unnamed);
    EXPECT_EQ(dns_->forwardCalls["nobody"], 1);
    nstest::FakeClock::advance(1);
    EXPECT_EQ(lookUp("nobody"), SenderName::Pending);
    answer();
    EXPECT_EQ(dns_->forwardCalls["nobody"], 2);

    // A fresh answer is the name server's of the last seconds, not the
    // caches': past its short life the name is asked anew.
    nstest::FakeClock::advance(dok::kFreshNameLife);
    EXPECT_EQ(lookUp("newhost"), SenderName::Named) << "a kept answer serves";
    EXPECT_EQ(lookUp("newhost", nullptr, true), SenderName::Pending);
    answer();
    EXPECT_EQ(lookUp("newhost", nullptr, true), SenderName::Named);
    EXPECT_EQ(dns_->forwardCalls["newhost"], 2);
    nstest::FakeClock::advance(dok::kSenderAnswerLife);
    EXPECT_EQ(lookUp("newhost"), SenderName::Named) << "the name service's cache answers";
    EXPECT_EQ(dns_->forwardCalls["newhost"], 2);
}

// A look-up that ran out of time is no answer kept: the request that waited
// for it (a sender's held datagram, or a request that comes again at once)
// is judged by it, and a later request for the name or the sender starts a
// look-up again, which a name server that answers at last answers.
TEST_F(NameLookUps, ALookUpPastItsDeadlineIsNotKept) {
    dns_->add("slowhost", {"198.18.0.8"});
    dns_->reverse["198.18.9.8"] = "slowsender";
    dns_->add("slowsender", {"198.18.9.8"});
    dns_->neverHeld = {"slowsender"};
    static const struct sockaddr_storage sender = nstest::addrOf("198.18.9.8", 5000);
    static SenderName judged;
    const auto nameOf = [](const char* what) {
        if (what[0] != '\0')
            return lookUp(what);
        dok::UniqueAddrinfo list;
        return dok::nameSender(&sender, &list);
    };
    struct Case {
        const char* what;
        const char* name;  // "": the sender's address
        std::atomic<int>& waiting;
    } cases[] = {
        {"a name", "slowhost", nstest::forwardWaiting()},
        {"a sender", "", nstest::reverseWaiting()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nstest::forwardHeld() = nstest::reverseHeld() = true;
        EXPECT_EQ(nameOf(c.name), SenderName::Pending);
        const std::string datagram = "held";
        const bool held = dok::holdSenderDatagram(&sender, datagram.data(), (int)datagram.size());
        EXPECT_EQ(held, c.name[0] == '\0');
        ASSERT_TRUE(nstest::waitFor([&] { return c.waiting > 0; }));
        nstest::FakeClock::advance(dok::nameLookupDeadlineMs() / 1000 - 1);
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
        EXPECT_EQ(nameOf(c.name), SenderName::Pending);
        nstest::FakeClock::advance(1);
        judged = SenderName::Named;
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage* from) {
            dok::UniqueAddrinfo list;
            judged = dok::nameSender(from, &list);
        });
        EXPECT_EQ(held ? judged : nameOf(c.name), SenderName::Unnamed) << "the request that waited";
        nstest::FakeClock::advance(dok::kLateAnswerLife);
        EXPECT_EQ(nameOf(c.name), SenderName::Pending) << "a failure by the deadline was kept";
        answer();
        EXPECT_EQ(nameOf(c.name), SenderName::Named);
    }
}

// A resolver that gave up (as at its time-out, which the look-up's deadline
// bounds) said nothing to keep: the request that waited for it is judged by
// it, and one after that asks again.
TEST_F(NameLookUps, ALookUpTheResolverGaveUpOnIsNotKept) {
    dns_->tryAgain = {"slowhost", "198.18.9.8"};
    static const struct sockaddr_storage sender = nstest::addrOf("198.18.9.8", 5000);
    const auto nameOf = [](const char* what) {
        if (what[0] != '\0')
            return lookUp(what);
        dok::UniqueAddrinfo list;
        return dok::nameSender(&sender, &list);
    };
    for (const char* what : {"slowhost", ""}) {
        SCOPED_TRACE(what[0] != '\0' ? "a name" : "a sender");
        EXPECT_EQ(nameOf(what), SenderName::Pending);
        answer();
        EXPECT_EQ(nameOf(what), SenderName::Unnamed) << "the request that waited";
        nstest::FakeClock::advance(dok::kLateAnswerLife);
        EXPECT_EQ(nameOf(what), SenderName::Pending) << "the resolver's giving up was kept";
        answer();
    }
    EXPECT_EQ(dns_->forwardCalls["slowhost"], 2);
    EXPECT_EQ(dns_->reverseCalls["198.18.9.8"], 2);
}

// The resolver's own wait, as a look-up thread's call finds it set (or would
// set it at its first look-up, from its file and RES_OPTIONS): seconds per
// attempt and name server, attempts, name servers, and the questions the
// call may ask in turn (a name as given and with a search domain).
struct ResolverWait {
    int retrans = 0;
    int retry = 0;
    int servers = 0;
    int questions = 0;
    int seconds() const { return retrans * retry * servers * questions; }
};
std::mutex resolverWaitsLock;
std::vector<ResolverWait> resolverWaits;
void noteResolverWait(int questions) {
    if ((_res.options & RES_INIT) == 0)
        res_init();
    std::lock_guard<std::mutex> held(resolverWaitsLock);
    resolverWaits.push_back({_res.retrans, _res.retry, std::max(1, _res.nscount), questions});
}
int waitNotingGetaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result) {
    noteResolverWait(2);
    return nstest::fakeGetaddrinfo(host, service, hints, result);
}
int waitNotingGetnameinfo(const struct sockaddr* addr, socklen_t len, char* host, socklen_t hostLen, char* serv,
                          socklen_t servLen, int flags) {
    noteResolverWait(1);
    return nstest::fakeGetnameinfo(addr, len, host, hostLen, serv, servLen, flags);
}
const nsResolver waitNotingResolver = {waitNotingGetaddrinfo, nstest::fakeFree, waitNotingGetnameinfo};

// A name server that never answers keeps a look-up thread no longer than the
// look-up's deadline: each resolver call a look-up makes finds the
// resolver's wait cut to it, however long the resolver's own settings would
// wait.
TEST_F(NameLookUps, EachResolverCallWaitsNoLongerThanTheLookUpsDeadline) {
    constexpr int kDeadlineMs = 12000;
    nstest::EnvGuard env;
    env.set("RES_OPTIONS", "timeout:30 attempts:5");
    dok::test::ScopedHook deadline(nslookupTimeout, kDeadlineMs);
    dok::test::ScopedHook resolver(nsResolverHook, &waitNotingResolver);
    resolverWaits.clear();
    dns_->reverse["198.18.9.8"] = "slowsender";
    dns_->add("slowsender", {"198.18.9.8"});
    dns_->add("slowhost", {"198.18.0.8"});
    const struct sockaddr_storage sender = nstest::addrOf("198.18.9.8", 5000);
    dok::UniqueAddrinfo list;
    EXPECT_EQ(dok::nameSender(&sender, &list), SenderName::Pending);
    EXPECT_EQ(lookUp("slowhost"), SenderName::Pending);
    answer();
    EXPECT_EQ(dok::nameSender(&sender, &list), SenderName::Named);
    std::lock_guard<std::mutex> held(resolverWaitsLock);
    ASSERT_EQ(resolverWaits.size(), 3u) << "the sender's address and name, and the name";
    for (const ResolverWait& w : resolverWaits) {
        EXPECT_LE(w.seconds(), kDeadlineMs / 1000)
            << w.questions << " question(s), " << w.servers << " name server(s), " << w.retry << " attempt(s) of "
            << w.retrans << " s";
    }
}

// Names and senders' addresses have room and threads of their own: a name
// server silent for one kind holds up none of the other, and past its room
// a name is asked only once a place is free.
TEST_F(NameLookUps, NamesAndSendersAreBoundedApart) {
    dns_->reverse["198.18.9.9"] = "sender";
    dns_->add("sender", {"198.18.9.9"});
    dns_->neverHeld = {"sender"};
    nstest::forwardHeld() = true;
    for (int i = 0; i < dok::kNameLookupsPending; i++)
        EXPECT_EQ(lookUp("name" + std::to_string(i)), SenderName::Pending) << i;
    EXPECT_EQ(lookUp("onemore"), SenderName::Pending);
    // An unknown sender is still looked up, and answered, meanwhile.
    struct sockaddr_storage from = nstest::addrOf("198.18.9.9", 5000);
    dok::UniqueAddrinfo list;
    EXPECT_EQ(dok::nameSender(&from, &list), SenderName::Pending);
    ASSERT_TRUE(nstest::waitFor([&] {
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
        return dok::nameSender(&from, &list) == SenderName::Named;
    })) << "an unknown sender waited for the names' look-ups";
    answer();
    EXPECT_EQ(dns_->forwardCalls.count("onemore"), 0u) << "asked beyond the room for names";
    EXPECT_EQ(lookUp("onemore"), SenderName::Pending);
    answer();
    EXPECT_EQ(lookUp("onemore"), SenderName::Unnamed);

    // Senders that fill their room leave a name its own.
    dns_->add("joiner", {"198.18.0.9"});
    nstest::reverseHeld() = true;
    for (int i = 0; i < dok::kSenderLookupsPending; i++) {
        struct sockaddr_storage a = nstest::addrOf("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
        EXPECT_EQ(dok::nameSender(&a, &list), SenderName::Pending) << i;
    }
    EXPECT_EQ(lookUp("joiner"), SenderName::Pending);
    ASSERT_TRUE(nstest::waitFor([] {
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
        return lookUp("joiner") == SenderName::Named;
    })) << "a name waited for the senders' look-ups";
}

// One address's look-ups of names take at most its share of the room and of
// the threads, however long its name server keeps them: another address's
// name is asked and answered meanwhile, and the first address's names past
// its share are "ask again", asked once it has room.
TEST_F(NameLookUps, OneAskerLeavesRoomAndThreadsToOthers) {
    dns_->add("joiner", {"198.18.0.9"});
    dns_->neverHeld = {"joiner"};
    const struct sockaddr_storage flooder = nstest::addrOf("198.18.0.4", 1023);
    const struct sockaddr_storage other = nstest::addrOf("198.18.0.5", 1023);
    nstest::forwardHeld() = true;
    for (int i = 0; i < dok::kNameLookupsPending; i++)
        EXPECT_EQ(lookUp("name" + std::to_string(i), nullptr, false, &flooder), SenderName::Pending) << i;
    ASSERT_TRUE(nstest::waitFor([] { return nstest::forwardWaiting() > 0; }));
    ASSERT_TRUE(nstest::waitFor([&] {
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
        return lookUp("joiner", nullptr, false, &other) == SenderName::Named;
    })) << "another address's name waited for the first one's";
    answer();
    const auto asked = [this] {
        int n = 0;
        for (int i = 0; i < dok::kNameLookupsPending; i++)
            n += dns_->forwardCalls.count("name" + std::to_string(i)) > 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(asked(), dok::kNameLookupsPending / dok::kLookupShare);
    const std::string last = "name" + std::to_string(dok::kNameLookupsPending - 1);
    EXPECT_EQ(lookUp(last, nullptr, false, &flooder), SenderName::Pending);
    answer();
    EXPECT_EQ(lookUp(last, nullptr, false, &flooder), SenderName::Unnamed);
    EXPECT_EQ(asked(), dok::kNameLookupsPending / dok::kLookupShare + 1);
}

// A look-up whose name server keeps it past its deadline gives its thread's
// place to a new thread: a later name is answered while the resolver still
// holds the first ones; and the threads so held are bounded in number,
// however many askers come: past kLookupThreadsAlive no more are started,
// and the names asked meanwhile wait for one of them to let go.
TEST_F(NameLookUps, AThreadHeldPastItsDeadlineGivesUpItsPlaceToABound) {
    const int batches = dok::kLookupThreadsAlive / dok::kLookupThreads;
    const auto nameOf = [](int batch, int i) { return "held" + std::to_string(batch) + "-" + std::to_string(i); };
    dns_->add("joiner", {"198.18.0.9"});
    dns_->neverHeld = {"joiner"};
    // The names of the batch past the bound are answered once asked.
    for (int i = 0; i < dok::kLookupThreads; i++)
        dns_->neverHeld.insert(nameOf(batches, i));
    nstest::forwardHeld() = true;
    const int deadline = dok::nameLookupDeadlineMs() / 1000;
    const auto askBatch = [&](int batch) {
        for (int i = 0; i < dok::kLookupThreads; i++) {
            const struct sockaddr_storage asker = nstest::addrOf("198.18.1." + std::to_string(batch * 10 + i), 1023);
            EXPECT_EQ(lookUp(nameOf(batch, i), nullptr, false, &asker), SenderName::Pending);
        }
    };
    askBatch(0);
    ASSERT_TRUE(nstest::waitFor([] { return nstest::forwardWaiting() == dok::kLookupThreads; }));
    nstest::FakeClock::advance(deadline);
    dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
    const struct sockaddr_storage other = nstest::addrOf("198.18.2.1", 1023);
    ASSERT_TRUE(nstest::waitFor([&] {
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
        return lookUp("joiner", nullptr, false, &other) == SenderName::Named;
    }));
    EXPECT_EQ(nstest::forwardWaiting(), dok::kLookupThreads)
        << "the name waited for threads held past their deadline";

    for (int batch = 1; batch < batches; batch++) {
        askBatch(batch);
        ASSERT_TRUE(nstest::waitFor([&] { return nstest::forwardWaiting() == (batch + 1) * dok::kLookupThreads; }))
            << "batch " << batch << ": " << nstest::forwardWaiting() << " held";
        nstest::FakeClock::advance(deadline);
        dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
    }
    // kLookupThreadsAlive threads held past their deadline: the next batch
    // waits until one of them lets go, and that one asks its names.
    askBatch(batches);
    nstest::forwardPasses() = 1;
    ASSERT_TRUE(nstest::waitFor([&] {
        std::lock_guard<std::mutex> held(nstest::callsLock());
        for (int i = 0; i < dok::kLookupThreads; i++)
            if (dns_->forwardCalls.count(nameOf(batches, i)) == 0)
                return false;
        return true;
    })) << "the names past the bound were never asked";
    answer();
    std::set<std::thread::id> threads;
    for (const auto& [name, thread] : dns_->askedOn)
        if (name.rfind("held", 0) == 0)
            threads.insert(thread);
    EXPECT_EQ((int)threads.size(), dok::kLookupThreadsAlive) << "threads that asked the held names";
}

// The threads take the askers in turn: once a thread is free, an asker
// with one name is asked before the further names of the askers that were
// asked just before.
TEST_F(NameLookUps, AnAskerWithOneNameTakesItsTurnBeforeOthersNamesWaiting) {
    dns_->add("joiner", {"198.18.0.9"});
    dns_->neverHeld = {"joiner"};
    nstest::forwardHeld() = true;
    // Each thread held by an asker's first name, each asker's next names
    // waiting.
    for (int n = 0; n < 3; n++) {
        for (int i = 0; i < dok::kLookupThreads; i++) {
            const struct sockaddr_storage asker = nstest::addrOf("198.18.1." + std::to_string(i), 1023);
            EXPECT_EQ(lookUp("name" + std::to_string(i) + "-" + std::to_string(n), nullptr, false, &asker),
                      SenderName::Pending);
        }
    }
    ASSERT_TRUE(nstest::waitFor([] { return nstest::forwardWaiting() == dok::kLookupThreads; }));
    const struct sockaddr_storage other = nstest::addrOf("198.18.2.1", 1023);
    EXPECT_EQ(lookUp("joiner", nullptr, false, &other), SenderName::Pending);
    // One held name is answered; its thread goes on until a name holds it
    // again.
    nstest::forwardPasses() = 1;
    ASSERT_TRUE(nstest::waitFor([] {
        return nstest::forwardAnswered() > 0 && nstest::forwardWaiting() == dok::kLookupThreads;
    }));
    dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
    EXPECT_EQ(lookUp("joiner", nullptr, false, &other), SenderName::Named)
        << "the free thread took another name of an asker before it";
}

// A sender that finds every place taken is told to ask again, not that it
// has no name: nothing is kept for it, and once a place is free its name is
// looked up.
TEST_F(NameLookUps, ASenderFindingNoRoomIsToAskAgain) {
    dns_->reverse["198.18.9.9"] = "floater";
    dns_->add("floater", {"198.18.9.9"});
    nstest::reverseHeld() = true;
    dok::UniqueAddrinfo list;
    for (int i = 0; i < dok::kSenderLookupsPending; i++) {
        struct sockaddr_storage a = nstest::addrOf("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
        EXPECT_EQ(dok::nameSender(&a, &list), SenderName::Pending) << i;
    }
    const struct sockaddr_storage floater = nstest::addrOf("198.18.9.9", 5000);
    EXPECT_EQ(dok::nameSender(&floater, &list), SenderName::Pending) << "refused for want of room";
    const std::string datagram = "request";
    EXPECT_FALSE(dok::holdSenderDatagram(&floater, datagram.data(), (int)datagram.size()))
        << "held with no look-up to end its wait";
    answer();
    EXPECT_EQ(dns_->reverseCalls.count("198.18.9.9"), 0u);
    EXPECT_EQ(dok::nameSender(&floater, &list), SenderName::Pending);
    answer();
    EXPECT_EQ(dok::nameSender(&floater, &list), SenderName::Named);
}

// A sender's reverse name whose answer calls it an alias of another name
// ("x.evil.example CNAME hostq") is named by that name only once the name's
// own look-up lists the sender's address. When that look-up ran out of time,
// or could not be started (every place for names taken), the sender is named
// by its reverse name for a second or two only, then asked anew, and is hostq
// once hostq's own name answers.
TEST_F(NameLookUps, ASenderWhoseAliasTargetWasNotLookedUpInTimeIsAskedAnewWithinSeconds) {
    struct Case {
        const char* what;
        std::string sender, reverse, target;
        bool namesFull;  // every place for names taken by look-ups a silent name server holds
    } cases[] = {
        {"the target's look-up ran out of time", "198.18.9.21", "x.evil.example", "hostq", false},
        {"the target's look-up could not be started", "198.18.9.22", "y.evil.example", "hostr", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dns_->reverse[c.sender] = c.reverse;
        dns_->add(c.reverse, {c.sender}, c.target);
        dns_->add(c.target, {c.sender});
        dns_->neverHeld = {c.reverse};
        nstest::forwardHeld() = true;
        if (c.namesFull) {
            for (int i = 0; i < 64; i++)
                ASSERT_EQ(lookUp(c.target + "-" + std::to_string(i)), SenderName::Pending) << i;
        }
        const struct sockaddr_storage from = nstest::addrOf(c.sender, 5000);
        auto name = [&from] {
            char buf[256] = "";
            return dok::senderOfficialName(&from, buf, sizeof buf) ? std::string(buf) : std::string();
        };
        auto serve = [] { dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {}); };
        EXPECT_EQ(name(), "") << "named before its look-up";
        if (c.namesFull) {
            ASSERT_TRUE(nstest::waitFor([&] {
                serve();
                return !name().empty();
            })) << "the sender's answer waited for a look-up never started";
        } else {
            ASSERT_TRUE(nstest::waitFor([&] {
                serve();
                return nstest::forwardWaiting() > 0;
            })) << "the target was never looked up";
            EXPECT_EQ(name(), "") << "named while its target's own look-up was under way";
            // The look-ups' deadline, 5 s.
            nstest::FakeClock::advance(5);
            serve();
        }
        EXPECT_EQ(name(), c.reverse);
        nstest::FakeClock::advance(1);
        EXPECT_EQ(name(), c.reverse) << "the requests that came within a second were not judged by the answer";
        // The name server answers from now on.
        answer();
        nstest::FakeClock::advance(1);
        EXPECT_EQ(name(), "") << "the answer, had without its target's, was kept 2 s";
        EXPECT_TRUE(nstest::waitFor([&] {
            serve();
            return name() == c.target;
        })) << name();
    }
}

}  // namespace
