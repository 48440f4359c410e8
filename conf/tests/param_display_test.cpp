// Parameters collected for display: the list made from a table and the
// library's, its index by key, the platform-mode filter, sorting and
// printing, and the list's release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "base/seams.h"
#include "conf/param_display.h"
#include "tests/support/scoped_hook.h"

using dok::test::ScopedHook;

namespace {

// Follows parameters from a daemon's table and from genParams_ into one list, then into a table
// indexed by key, and on through filtering, sorting and printing. The fixture empties genParams_
// apart from two rows, so that counts and output are exact, and puts the saved values back
// afterwards. Ownership differs between the tests: a collected list borrows its strings from the
// tables, while a decoded one owns them and is released by free_PKVPs.
char confDir[] = "/daemon/conf";
char debug[] = "LC_TRACE";

void setGen(int row, const char* value) {
    free(genParams_[row].value);
    genParams_[row].value = value != nullptr ? strdup(value) : nullptr;
}

void fixedNow(struct timeval* now) {
    // 365 days after the epoch; a fixed time makes the list's name, which is the ctime text of the
    // clock, predictable.
    now->tv_sec = 86400 * 365;
    now->tv_usec = 0;
}

class ParamDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies are taken before the rows are freed, and nullopt keeps an unset row apart from
        // one holding an empty string.
        for (confParam* row = genParams_; row->name != nullptr; row++)
            saved.push_back(row->value != nullptr ? std::optional<std::string>(row->value) : std::nullopt);
        for (confParam* row = genParams_; row->name != nullptr; row++) {
            free(row->value);
            row->value = nullptr;
        }
        setGen(GP_QAL_CONFDIR, "/library/conf");
        setGen(GP_QAL_ENABLE_NUV, "n");
    }
    void TearDown() override {
        size_t i = 0;
        // Walks the rows in the same order as SetUp, so index i finds the value saved for this
        // row.
        for (confParam* row = genParams_; row->name != nullptr; row++, i++)
            setGen((int)i, saved[i] ? saved[i]->c_str() : nullptr);
    }
    std::vector<std::optional<std::string>> saved;
    // The daemon's table: two rows with values, one without.
    confParam daemonTable[4] = {{"QAL_CONFDIR", confDir}, {"QAL_DOK_DEBUG", debug}, {"QAL_UNSET", nullptr},
                                {nullptr, nullptr}};
};

}  // namespace

TEST_F(ParamDisplay, CollectIndexAndFilter) {
    ScopedHook clock(kxClockHook, fixedNow);
    PKVPs list{};
    ASSERT_EQ(collect_conf_params(&list, daemonTable), 0);
    // The daemon's two rows, then the library's two; the row without a value is not sent.
    ASSERT_EQ(list.count, 4);
    EXPECT_STREQ(list.params[0].key, "QAL_CONFDIR");
    // Compares pointers, not text: the list holds the table's own string, so the table must
    // outlive the list.
    EXPECT_EQ(list.params[0].value, confDir);
    EXPECT_STREQ(list.params[1].key, "QAL_DOK_DEBUG");
    EXPECT_STREQ(list.params[2].key, "QAL_CONFDIR");
    EXPECT_STREQ(list.params[2].value, "/library/conf");
    time_t t = 86400 * 365;
    char expected[64];
    EXPECT_STREQ(list.name, ctime_r(&t, expected));
    EXPECT_EQ(list.name[strlen(list.name) - 1], '\n');

    hTab tab{};
    ASSERT_EQ(simplify_confparams_to_hTab(&list, &tab), 0);
    // Four entries give three keys because QAL_CONFDIR occurs twice. The first one, the daemon's,
    // is kept, so the lookup below finds /daemon/conf and not /library/conf.
    EXPECT_EQ(tab.numEnts, 3);
    hEnt* ent = h_getEnt_(&tab, "QAL_CONFDIR");
    ASSERT_NE(ent, nullptr);
    EXPECT_STREQ(static_cast<param_entry*>(ent->hData)->value, "/daemon/conf");

    // Platform mode with QAL_ENABLE_NUV "n": nothing is removed.
    EXPECT_EQ(filter_confparams_from_hTab(filter_params, &tab, 1), 0);
    EXPECT_NE(h_getEnt_(&tab, "QAL_DOK_DEBUG"), nullptr);
    // With 0 as the last argument the same table loses QAL_DOK_DEBUG but keeps QAL_CONFDIR.
    EXPECT_EQ(filter_confparams_from_hTab(filter_params, &tab, 0), 0);
    EXPECT_EQ(h_getEnt_(&tab, "QAL_DOK_DEBUG"), nullptr);
    EXPECT_NE(h_getEnt_(&tab, "QAL_CONFDIR"), nullptr);
    EXPECT_EQ(filter_confparams_from_hTab(nullptr, &tab, 0), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);

    testing::internal::CaptureStdout();
    // Output follows the order of this array, which ends at the null; a name that is not in the
    // table, such as QAL_ABSENT, is skipped without an error.
    const char* const names[] = {"QAL_ENABLE_NUV", "QAL_ABSENT", "QAL_CONFDIR", nullptr};
    EXPECT_EQ(display_confparams_in_hTab(&tab, names), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tQAL_ENABLE_NUV = n\n\tQAL_CONFDIR = /daemon/conf\n");
    h_freeRefTab_(&tab);
    // The keys and values are the tables': only the array and the name go.
    free(list.params);
    free(list.name);
}

TEST_F(ParamDisplay, TheSudoersTableIsNeverCollected) {
    PKVPs list{};
    EXPECT_EQ(collect_conf_params(&list, sudoParams_), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    EXPECT_EQ(collect_conf_params(nullptr, daemonTable), -1);
    // Both refusals leave the list untouched, so there is nothing to free.
    EXPECT_EQ(list.params, nullptr);
}

TEST_F(ParamDisplay, SortAndPrint) {
    std::vector<std::string> keys;
    for (int i = 0; i < 125; i++) {
        // 7 and 125 share no factor, so i * 7 % 125 takes each value from 0 to 124 once, out of
        // order: 0, 7, 14, and at i = 18, 126 % 125 = 1. The 250 keys are therefore distinct but
        // unsorted.
        keys.push_back("key" + std::to_string(1000 + i * 7 % 125));
        keys.push_back("KEY" + std::to_string(1000 + i));
    }
    std::vector<param_entry> entries(keys.size());
    PKVPs list{(int)keys.size(), nullptr, entries.data()};
    // The entries point into the strings of keys, so keys must not grow after this; that could
    // move the characters.
    for (size_t i = 0; i < keys.size(); i++)
        entries[i] = param_entry{0, keys[i].data(), keys[i].data(), nullptr};
    hTab tab{};
    ASSERT_EQ(simplify_confparams_to_hTab(&list, &tab), 0);
    int count = 0;
    param_entry** sorted = sort_confparams_from_hTab(&tab, &count);
    ASSERT_NE(sorted, nullptr);
    ASSERT_EQ(count, 250);
    for (int i = 1; i < count; i++)
        EXPECT_LT(strcmp(sorted[i - 1]->key, sorted[i]->key), 0) << i;
    // Upper case sorts before lower case.
    EXPECT_STREQ(sorted[0]->key, "KEY1000");
    EXPECT_STREQ(sorted[249]->key, "key1124");
    testing::internal::CaptureStdout();
    display_params_array(sorted, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tKEY1000 = KEY1000\n\tKEY1001 = KEY1001\n");
    // The caller frees the sorted array alone; the entries it points to belong to the vector.
    free(sorted);
    h_freeRefTab_(&tab);
    EXPECT_EQ(sort_confparams_from_hTab(nullptr, &count), nullptr);
}

TEST_F(ParamDisplay, FreeingADecodedList) {
    // All strings and the array are on the heap because free_PKVPs releases them too. A collected
    // list must not be passed to it, since its strings belong to the tables.
    PKVPs list{2, strdup("name"), static_cast<param_entry*>(calloc(2, sizeof(param_entry)))};
    list.params[0] = param_entry{3, strdup("k"), strdup("v"), strdup("v2")};
    // The missing second value checks that the release copes with null in an entry.
    list.params[1] = param_entry{1, strdup("k2"), strdup("v"), nullptr};
    free_PKVPs(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.params, nullptr);
    EXPECT_EQ(list.name, nullptr);
}
