// The rate limit of refusal lines: the first line of a sender and reason,
// then one summary with the count per interval, and a bounded memory.
#include <gtest/gtest.h>

#include "base/refusal_log.h"

namespace {

TEST(RefusalLog, FirstLineThenOneSummaryPerInterval) {
    dok::RefusalLog log(60, 3);
    EXPECT_EQ(log.note("a x", 1000), 1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(log.note("a x", 1000 + i), 0);
    EXPECT_EQ(log.note("b x", 1001), 1) << "another sender has its own line";
    EXPECT_EQ(log.note("a y", 1001), 1) << "and so has another reason";
    EXPECT_EQ(log.note("a x", 1059), 0);
    EXPECT_EQ(log.note("a x", 1060), 7) << "the six left out and this one";
    EXPECT_EQ(log.note("a x", 1061), 0);
    // After a quiet interval a single refusal is a line of its own again.
    EXPECT_EQ(log.note("b x", 2000), 1);
}

TEST(RefusalLog, AFullTableStartsAgainRatherThanGrow) {
    dok::RefusalLog log(60, 2);
    EXPECT_EQ(log.note("a", 1), 1);
    EXPECT_EQ(log.note("b", 1), 1);
    EXPECT_EQ(log.note("c", 1), 1);
    EXPECT_EQ(log.note("a", 2), 1) << "forgotten with the full table";
}

}  // namespace
