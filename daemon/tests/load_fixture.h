// Shared by the load-sampler tests: a fake kernel-file tree, the samplers'
// kept state started afresh, the exchange interval and memory unit of a test,
// and a settable clock.
#pragma once

#include <gtest/gtest.h>


#include "base/mem_units.h"
#include "daemon/load/idle_time.h"
#include "daemon/load/kernel_stats.h"
#include "daemon/load/load_common.h"
#include "daemon/model/cluster_params.h"
#include "tests/support/daemon_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_proc.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {

class LoadSamplerTest : public ::testing::Test {
protected:
    static constexpr time_t kNow = 1700000000;

    LoadSamplerTest() { dok::test::freshDaemonState(); }
    ~LoadSamplerTest() override { dok::test::freshDaemonState(); }

    dok::test::FakeProc proc;
    dok::test::FakeClock clock{kNow};
    dok::test::ScopedHook<float> exchange{exchIntvl, 15.0f};
    dok::test::ScopedHook<int> unit{unifiedUnit, 0};
    dok::test::ScopedHook<time_t> lastActive{lastActiveTime, kNow};
};

}  // namespace daemontest
