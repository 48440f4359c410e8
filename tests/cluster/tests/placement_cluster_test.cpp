// Placement on a cluster of real daemons that each see a fixed load of their
// own (their own process table, a fixed /proc/loadavg), so that neither the
// choice nor the values checked follow the load of the machine the tests run
// on: a placement names a host, the master raises the chosen host's run
// queues at once, and on the master itself as the destination its own load
// reports carry the extra load, shrinking exchange by exchange, until it falls
// away after the adjustment duration.
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

// What every daemon reads as the kernel's load averages.
const char kLoadavg[] = "0.50 0.40 0.30 1/50 1000\n";
constexpr double kR1m = 0.5;
constexpr double kR15m = 0.3;


class PlacementCluster : public DokCluster {
protected:
    // A placement's extra load counts for 20 exchanges of a second.
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.9.");
        l.port = 36470;
        l.clusterFile = dok::test::dokClusterFile({{"hosta", "bigmem"}, {"hostb", ""}, {"hostc", ""}},
                                                  "ADJUST_DURATION = 20\n");
        l.conf = dok::test::kDokDebugLog;
        return l;
    }

    // Whether a value dokq printed is the expected one, as closely as a
    // load report carries it.
    static bool near(const std::string& printed, double expected) {
        return !printed.empty() && std::abs(std::stod(printed) - expected) < 0.01;
    }

    // A value of a host in a load reply; -1 when the host or the index is
    // missing.
    static double loadValue(const daemontest::Load& load, const std::string& host, const std::string& index) {
        const daemontest::LoadHost* h = load.host(host);
        for (size_t i = 0; h != nullptr && i < load.indices.size() && i < h->values.size(); i++)
            if (load.indices[i] == index)
                return h->values[i];
        return -1.0;
    }
    // A load reply's hosts and values, for a failure's message.
    static std::string loadText(const daemontest::Load& load) {
        std::string text;
        for (const daemontest::LoadHost& h : load.hosts) {
            text += h.name;
            for (size_t i = 0; i < load.indices.size() && i < h.values.size(); i++)
                text += " " + load.indices[i] + "=" + std::to_string(h.values[i]);
            text += "\n";
        }
        return text;
    }

    // What "dokq load" prints on the host, for a failure's message.
    std::string loadTextOf(const std::string& host) {
        std::string out;
        dokq(host, {"load"}, &out);
        return out;
    }
};

TEST_F(PlacementCluster, APlacedTaskRaisesTheChosenHostsRunQueuesUntilTheAdjustmentRunsOut) {
    ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates, dok::test::DokStart::fixedLoad(kLoadavg)));
    // The placements must find their hosts however late they come.
    ASSERT_NO_FATAL_FAILURE(standInForRemoteExecution(dok::test::kDokCandidates));
    std::string out;
    // Every host reports the fixed averages (as closely as a load report
    // carries a value) and a run queue of its own threads.
    ASSERT_TRUE(dok::test::waitFor([&] {
        auto rows = loadTable("hostb", &out);
        for (const std::string& host : dok::test::kDokCandidates)
            if (rows[host].empty() || !near(rows[host]["r1m"], kR1m) || !near(rows[host]["r15m"], kR15m) ||
                std::stod(rows[host]["r15s"]) > 0.2)
                return false;
        return true;
    })) << out;

    // The requirement leaves hosta alone, the master: its own reports show
    // what a destination does with the extra load. Those reports also shrink
    // the raise, so the load is read right around the placement.
    daemontest::Request place;
    place.names = {"hostb"};
    place.resReq = "select[bigmem]";
    std::string why;
    auto got = placeBetweenLoads("hostb", "hosta", place, &why);
    ASSERT_TRUE(got.has_value()) << why << "\n" << logOf("hosta");
    EXPECT_EQ(got->placed, (daemontest::Placed{{"hosta", 1}}));
    EXPECT_TRUE(dok::test::waitFor([&] { return logOf("hosta").find("loadAdj: tell master(hosta) of job xfer") !=
                                                std::string::npos; }))
        << logOf("hosta");

    // The master raises its own entry when the job-transfer notice it sends
    // itself after the reply comes back in, and a load question asked at once
    // can overtake that notice: the load is asked again, on one socket, until
    // the raise shows (the raise lasts twenty exchanges, shrinking).
    auto sender = senderIn("hostb");
    ASSERT_TRUE(sender != nullptr && sender->ok());
    auto loadOfMaster = [&]() -> std::optional<daemontest::Load> {
        daemontest::Request load;
        load.names = {"hostb"};
        load.numHosts = 99999;
        // A datagram lost on the way is asked again at the next poll.
        auto reply = request(*sender, "hosta", DOK_LOAD_REQ, load.encode(), std::chrono::seconds(5));
        return reply ? daemontest::decodeLoad(reply->body, reply->hdr) : std::nullopt;
    };
    daemontest::Load raisedLoad = got->after;
    EXPECT_TRUE(dok::test::waitFor([&] {
        if (loadValue(raisedLoad, "hosta", "r1m") > kR1m + 0.01)
            return true;
        if (auto again = loadOfMaster())
            raisedLoad = *again;
        return loadValue(raisedLoad, "hosta", "r1m") > kR1m + 0.01;
    })) << loadText(raisedLoad);

    // Raised at once: the reserved run queue of one task (1.0) capped at the
    // index's step (0.4), on r15s and r1m; r15m is never adjusted.
    const std::string after = loadText(raisedLoad);
    const double r1m = loadValue(raisedLoad, "hosta", "r1m");
    EXPECT_GT(r1m, kR1m + 0.2) << after;
    EXPECT_LE(r1m, kR1m + 0.4 + 1e-4) << after;
    EXPECT_GT(loadValue(raisedLoad, "hosta", "r15s"), 0.2) << after;
    EXPECT_NEAR(loadValue(raisedLoad, "hosta", "r15m"), kR15m, 0.01) << after;
    for (const char* host : {"hostb", "hostc"})
        EXPECT_NEAR(loadValue(raisedLoad, host, "r1m"), kR1m, 0.01) << host << "\n" << after;

    // The master's own reports carry a shrinking share of it (a value below
    // the first raise and above the fixed one), then nothing.
    // Asked on one socket, quick enough to catch the value of each exchange
    // where a dokq started per question misses some on a loaded machine.
    std::set<std::string> seen;
    const bool fellAway = dok::test::waitFor([&] {
        auto decoded = loadOfMaster();
        if (!decoded)
            return false;
        out = loadText(*decoded);
        double v = loadValue(*decoded, "hosta", "r1m");
        if (v > kR1m + 0.01 && v < kR1m + 0.38)
            seen.insert(std::to_string(v));
        return v >= 0.0 && std::abs(v - kR1m) < 0.01;
    });
    EXPECT_TRUE(fellAway) << out << "\n" << logTail("hosta") << logTail("hostb");
    EXPECT_GE(seen.size(), 2u) << "the extra load shrank over the exchanges";

    // Without a requirement any host may be chosen; the placement names one.
    ASSERT_EQ(dokq("hostc", {"place", "1"}, &out), 0) << out << "\n" << loadTextOf("hostc");
    auto chosen = dok::test::dokqTable(out);
    ASSERT_EQ(chosen.size(), 1u) << out;
    const std::string host = chosen.begin()->first;
    EXPECT_TRUE(host == "hosta" || host == "hostb" || host == "hostc") << out;
    EXPECT_EQ(chosen[host]["TASKS"], "1") << out;
}

// A master's own load comes with its first sample, a sample interval after
// its start (five seconds here, the longest allowed, so that the questions
// below land inside that time); until then it holds itself unavailable as it
// holds the hosts it has not heard from, and places nothing on itself.
class FreshMasterCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.9.");
        l.port = 36472;
        std::string file = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}, {"hostc", ""}});
        const std::string quick = "EDOK_POLL_INTERVAL = 0.5\n";
        file.replace(file.find(quick), quick.size(), "EDOK_POLL_INTERVAL = 5\n");
        l.clusterFile = file;
        return l;
    }
};

TEST_F(FreshMasterCluster, ARestartedMasterIsUnavailableAndNotPlacedOnUntilItsFirstSample) {
    ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates));
    // The restarted first candidate is the master again at once: the second
    // takes over only after tens of seconds of silence.
    stop("hosta");
    ASSERT_NE(start("hosta"), nullptr);

    auto sender = senderIn("hostb");
    ASSERT_TRUE(sender != nullptr && sender->ok());
    daemontest::Request load;
    load.names = {"hostb"};
    load.numHosts = 99999;
    daemontest::Request place;
    place.names = {"hostb"};
    place.options = DEC_DAEMONS_IGNORED;
    // How a load reply shows the master: not in it (not the master yet), with
    // no load and unavailable, with no load yet available (the fault), or
    // with its load.
    enum class Shown { Absent, Unavailable, AvailableWithoutLoad, Loaded };
    auto shown = [](const std::optional<daemontest::Load>& l) {
        const daemontest::LoadHost* h = l ? l->host("hosta") : nullptr;
        if (h == nullptr || h->status.empty() || h->values.empty())
            return Shown::Absent;
        if ((unsigned)h->status[0] & kUnavailable)
            return Shown::Unavailable;
        return h->values[0] >= 1e9f ? Shown::AvailableWithoutLoad : Shown::Loaded;
    };
    auto ask = [&](daemontest::Request& r, int code) {
        return request(*sender, "hosta", code, r.encode(), std::chrono::seconds(5));
    };
    auto loadNow = [&]() -> std::optional<daemontest::Load> {
        auto reply = ask(load, DOK_LOAD_REQ);
        return reply ? daemontest::decodeLoad(reply->body, reply->hdr) : std::nullopt;
    };

    // Load, placement, load, over and over until the master shows its load:
    // a master that shows no load before a placement has none at it either.
    int unavailable = 0;
    int availableWithoutLoad = 0;
    int placedWithoutLoad = 0;
    const bool loaded = dok::test::waitFor([&] {
        const Shown before = shown(loadNow());
        auto placedReply = ask(place, DOK_PLACEMENT);
        const Shown after = shown(loadNow());
        for (Shown s : {before, after}) {
            unavailable += s == Shown::Unavailable;
            availableWithoutLoad += s == Shown::AvailableWithoutLoad;
        }
        auto placed = placedReply ? daemontest::decodePlace(placedReply->body, placedReply->hdr) : std::nullopt;
        const bool onMaster = placed && !placed->empty() && placed->front().first == "hosta";
        placedWithoutLoad += onMaster && (after == Shown::Unavailable || after == Shown::AvailableWithoutLoad);
        return after == Shown::Loaded;
    });
    ASSERT_TRUE(loaded) << logTail("hosta");
    if (unavailable == 0 && availableWithoutLoad == 0)
        GTEST_SKIP() << "no question reached the master within the five seconds before its first sample";
    EXPECT_EQ(availableWithoutLoad, 0) << "answers that showed hosta available with no load";
    EXPECT_EQ(placedWithoutLoad, 0) << "tasks placed on hosta before its first sample";
    // The master knows the others again and places as before.
    ASSERT_TRUE(waitForAvailable("hostb", dok::test::kDokCandidates));
}

}  // namespace
