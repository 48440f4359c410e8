// The rate limit of refusal lines: the first line of a sender and reason,
// then one summary with the count per interval, and a bounded memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A full table forgets the key whose line is oldest, never all of them: a
// key answered within the interval stays limited while others come and go.
TEST(RefusalLog, AFullTableForgetsTheKeyWithTheOldestLine) {
    struct Step {
        const char* key;
        time_t at;
        long want;
    };
    struct Case {
        const char* what;
        size_t maxKeys;
        time_t interval;
        std::vector<Step> steps;
    } cases[] = {
        {"a third key in a table of two",
         2,
         60,
         {{"a", 1, 1}, {"b", 2, 1}, {"c", 3, 1}, {"b", 4, 0}, {"c", 4, 0}, {"a", 5, 1}, {"c", 6, 0}}},
        // a was noted first but its second line is newer than b's first.
        {"the oldest line, not the first key",
         3,
         10,
         {{"a", 0, 1}, {"b", 1, 1}, {"c", 9, 1}, {"a", 10, 1}, {"d", 11, 1}, {"a", 12, 0}, {"c", 12, 0}, {"b", 13, 1}}},
        // Refusals of a key do not renew its place: only its lines do.
        {"refused again, still the oldest",
         2,
         60,
         {{"a", 1, 1}, {"b", 2, 1}, {"a", 3, 0}, {"c", 4, 1}, {"b", 5, 0}, {"a", 5, 1}}},
    };
    for (const Case& c : cases) {
        dok::RefusalLog log(c.interval, c.maxKeys);
        for (const Step& s : c.steps)
            EXPECT_EQ(log.note(s.key, s.at), s.want) << c.what << ": " << s.key << " at " << s.at;
    }
}

// A stream of new keys, as forged senders bring: the table keeps the latest
// ones it holds, each still limited, and forgets those before.
TEST(RefusalLog, ManyNewKeysLeaveTheLatestLimited) {
    dok::RefusalLog log(60, 64);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(log.note("k" + std::to_string(i), 1000), 1) << i;
    int limited = 0;
    for (int i = 136; i < 200; i++)
        limited += log.note("k" + std::to_string(i), 1001) == 0;
    EXPECT_EQ(limited, 64) << "of the latest 64 keys, still limited";
    EXPECT_EQ(log.note("k135", 1001), 1) << "the 65th latest is forgotten";
}

}  // namespace
