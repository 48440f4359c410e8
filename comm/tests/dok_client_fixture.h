// A fixture for the client-library tests: a network namespace of the test's
// own, the environment read, the test's resolver behind the name service with
// the local host "hosta" at 127.0.0.1, the daemon port, reply limits that
// only bound a failure (short ones for tests that count on a silent daemon),
// and every piece of client state reset before and after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/params.h"
#include "base/seams.h"
#include "comm/client/call_dok.h"
#include "comm/channel/channel.h"
#include "comm/channel/conn_table.h"
#include "comm/client/query_api.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_dok.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "comm/tests/net_test_util.h"
#include "comm/tests/ns_test_util.h"
#include "conf/env_file.h"
#include "conf/ports.h"

// The daemon port of the tests (each test has a network namespace of its own).
constexpr int kDokPort = 36100;
// Reply and connection limits, in seconds, while every daemon a test asks
// answers: only a bound on failure, long enough for a fake daemon's thread
// that a loaded machine starves.
constexpr const char* kAnsweringLimit = "10";

class DokClientTest : public nstest::NsTest {
protected:
    void SetUp() override {
        dok::test::useTestEnvDir();
        // The environment is read before any row is set, as in a program.
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        NsTest::SetUp();
        if (!dok::test::isolateNetwork())
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
        init();
        // An earlier test of the same process may have freed the channel table.
        ASSERT_EQ(chanInit_(), 0);
        resetClient();
        char system[1025] = "";
        gethostname(system, sizeof system);
        nstest::dns().add(system, {"127.0.0.1"}, "hosta");
        addHost("hosta", "127.0.0.1");
        setRow(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
        setRow(GP_QAL_API_RECVTIMEOUT, kAnsweringLimit);
        setRow(GP_QAL_API_CONNTIMEOUT, kAnsweringLimit);
    }
    void TearDown() override {
        // The daemons stop before anything their handlers use goes.
        for (auto& d : daemons_)
            d->stop();
        daemons_.clear();
        resetClient();
        rows_.restore();
        // The client copies a key to its twin, so both go.
        for (int row : {GP_QAL_DOK_PORT, GP_NUV_DOK_PORT, GP_QAL_DOK_DEBUG, GP_NUV_DOK_DEBUG, GP_QAL_MASTER_LIST,
                        GP_NUV_MASTER_LIST, GP_QAL_DUALSTACK_PREFER_IPV6, GP_NUV_DUALSTACK_PREFER_IPV6})
            dok::test::setParam(row, nullptr);
        NsTest::TearDown();
    }

    static void resetClient() {
        dok::callDokResetState();
        dok::queryApiResetState();
        dok::connTableResetState();
        dok::resetPortPolicy();
    }

    // A host the test's resolver knows.
    static void addHost(const std::string& name, const std::string& addr) {
        nstest::dns().add(name, {addr});
    }

    // Sets a parameter row for this test only.
    void setRow(int row, const char* value) { rows_.set(row, value); }

    // The short limits of a test that counts on a daemon staying silent: one
    // second for a reply, two for a connection (each silence costs that).
    // Only for calls that all meet silence: an answer on a busy machine can
    // take longer, so a call that needs one keeps the long limits.
    void quietLimits() { limits(1, 2); }
    // The limits while every daemon asked answers (the fixture's own).
    void answeringLimits() {
        int limit = std::stoi(kAnsweringLimit);
        limits(limit, limit);
    }
    void limits(int recvSeconds, int connSeconds) {
        setRow(GP_QAL_API_RECVTIMEOUT, std::to_string(recvSeconds).c_str());
        setRow(GP_QAL_API_CONNTIMEOUT, std::to_string(connSeconds).c_str());
        dokRecvTimeout = recvSeconds;  // in case the client has read the limits already
        dokConnTimeout = connSeconds;
    }

    // A fake daemon at the address on the daemon port, kept for the test. It
    // stops only in TearDown, after the test body's locals have gone: its
    // handler may use the fixture, never a local of the body.
    dok::test::FakeDok& daemon(const std::string& addr) {
        daemons_.push_back(std::make_unique<dok::test::FakeDok>(addr, kDokPort));
        return *daemons_.back();
    }

    dok::test::ParamRows rows_;
    std::vector<std::unique_ptr<dok::test::FakeDok>> daemons_;
};
