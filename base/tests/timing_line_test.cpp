// The timing line of a measured step: written at LOG_INFO with its level and
// label only while the timing level is above the step's level.
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/time/timing_line.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace {

// Captures the log around a TimingLine and looks for its text. The first test varies the global
// timinglevel against the step's own level, where equal levels write nothing; the second shows
// that finish() leaves nothing for the destructor to write.
TEST(TimingLine, WrittenOnlyAboveTheStepsLevel) {
    struct {
        int timing;
        int level;
        bool written;
    } cases[] = {{0, 0, false}, {1, 0, true}, {1, 1, false}, {3, 2, true}};
    for (const auto& c : cases) {
        dok::test::ScopedHook<int> timing(timinglevel, c.timing);
        // The TimingLine dies at the end of the lambda, while the log is still being captured, so
        // the text its destructor writes is included.
        std::string text = dok::test::captureLog([&] {
            dok::TimingLine line("readCluster", c.level);
        });
        std::string head = "L" + std::to_string(c.level) + " readCluster rtime ";
        EXPECT_EQ(text.find(head) != std::string::npos, c.written) << c.timing << " " << c.level << "\n" << text;
        if (c.written) {
            EXPECT_NE(text.find(" ms, utime "), std::string::npos) << text;
        }
    }
}

TEST(TimingLine, FinishWritesOnce) {
    dok::test::ScopedHook<int> timing(timinglevel, 1);
    std::string text = dok::test::captureLog([] {
        dok::TimingLine line("initAndConfig");
        line.finish();
        // Logged after finish() and before the destructor, which would add a second line if it
        // wrote again. The search from first + 1 would find it.
        kx_syslog(LOG_INFO, "between");
    });
    size_t first = text.find("L0 initAndConfig rtime");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("L0 initAndConfig rtime", first + 1), std::string::npos) << text;
}

}  // namespace
