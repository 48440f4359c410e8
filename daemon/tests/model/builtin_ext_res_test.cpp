// Tests of the built-in external resources: enabling them from
// NUV_PREDEFINED_RESOURCES, adding them to the resource table, and the word
// splitter the parameter is read with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/tests/model_fixture.h"

namespace {

using daemontest::FreshModel;
using daemontest::LevelLog;

// Checks how the built-in external resources get into the resource table and who may define their
// names. markPredefinedResources() enables the names found in NUV_PREDEFINED_RESOURCES, and
// addBuiltInExtRes() then adds rows to allInfo, where tlu and llu become load indices in li as
// well. The parameter therefore has to be set and marked before the rows are added, though reading
// a Resource section does the marking by itself. What is enabled stays so until resetBuiltInMap().
// The last test covers splitWords() alone and needs no model.
class BuiltInExtRes : public FreshModel {};

// The model starts with 23 rows, so the three added ones are rows 23 to 25 and the total is 26.
// The number of load indices stays at 11, because none of the three becomes an index.
TEST_F(BuiltInExtRes, WithoutTheParameterTheThreeProcessorCountsAreAdded) {
    ASSERT_EQ(addBuiltInExtRes(), 1);
    EXPECT_EQ(allInfo.nRes, 26);
    EXPECT_EQ(allInfo.numIndx, 11);
    const char* descriptions[] = {"Number of physical processors", "Number of cores per physical processor",
                                  "Number of threads per processor core"};
    const char* names[] = {"nprocs", "ncores", "nthreads"};
    for (int i = 0; i < 3; i++) {
        const resItem& r = allInfo.resItems[23 + i];
        EXPECT_STREQ(r.name, names[i]);
        EXPECT_STREQ(r.description, descriptions[i]);
        EXPECT_EQ(r.valueType, 1);
        EXPECT_EQ(r.orderType, 1);
        EXPECT_EQ(r.flags, 0x105);
        EXPECT_EQ(r.interval, 0);
    }
    for (const char* absent : {"tlu", "llu", "setnprocs", "setncores"})
        EXPECT_EQ(resNameDefined(absent), -1) << absent;
    // A second pass adds nothing twice.
    ASSERT_EQ(addBuiltInExtRes(), 1);
    EXPECT_EQ(allInfo.nRes, 26);
}

// Six rows join the 23: the three processor counts, which need no naming, and the three named
// here. Only tlu and llu take index slots, li[11] and li[12], which raises numIndx from 11 to 13.
// The parameter is matched without regard to case, so TLU enables tlu.
TEST_F(BuiltInExtRes, NamedUpdateTimesBecomeDynamicUserIndices) {
    setParam(DP_NUV_PREDEFINED_RESOURCES, "TLU llu setNprocs");
    markPredefinedResources();
    ASSERT_EQ(addBuiltInExtRes(), 1);
    EXPECT_EQ(allInfo.nRes, 23 + 6);
    struct Want {
        const char* name;
        int flags;
        int interval;
    } want[] = {{"tlu", 0x106, 15}, {"llu", 0x106, 15}, {"nprocs", 0x105, 0}, {"setnprocs", 0x305, 0}};
    for (auto& w : want) {
        ASSERT_NE(row(w.name), nullptr) << w.name;
        EXPECT_EQ(row(w.name)->flags, w.flags) << w.name;
        EXPECT_EQ(row(w.name)->interval, w.interval) << w.name;
        EXPECT_EQ(row(w.name)->valueType, 1) << w.name;
    }
    EXPECT_EQ(row("tlu")->orderType, 0);
    EXPECT_EQ(resNameDefined("setncores"), -1);
    EXPECT_EQ(allInfo.numUsrIndx, 2);
    EXPECT_EQ(allInfo.numIndx, 13);
    EXPECT_STREQ(li[11].name, "tlu");
    EXPECT_STREQ(li[12].name, "llu");
    EXPECT_EQ(li[11].increasing, 1);
    EXPECT_EQ(li[12].increasing, 1);

    // Enabled names answer with their row, compared with case.
    const dok::BuiltInRes* found = nullptr;
    EXPECT_EQ(isBuiltInExtRes("llu", &found), 1);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->description, "Last date and time of DOK update (Seconds)");
    // Starts at a known row, so the last check shows that a failed lookup leaves the caller's
    // pointer as it was.
    const dok::BuiltInRes* untouched = &builtInExtRes[0];
    EXPECT_EQ(isBuiltInExtRes("LLU", &untouched), 0);
    EXPECT_EQ(isBuiltInExtRes("setncores", &untouched), 0);
    EXPECT_EQ(untouched, &builtInExtRes[0]);
}

TEST_F(BuiltInExtRes, TheResourceSectionRefusesEnabledNamesAndTheSitesOwnRowsStay) {
    // Before the parameter names it, the site may define "tlu" itself.
    EXPECT_EQ(readSection("RESOURCENAME TYPE DESCRIPTION\ntlu String (site's own)\nEnd Resource\n"), 1);
    setParam(DP_NUV_PREDEFINED_RESOURCES, "tlu");
    LevelLog log;
    // The section enables what the parameter names before it reads a line.
    EXPECT_EQ(readSection("RESOURCENAME TYPE DESCRIPTION\nncores String (again)\nEnd Resource\n"), 1);
    // The refused line does not fail the section, which still returns 1. ncores is protected
    // although the parameter names only tlu.
    EXPECT_TRUE(log.has("Predefined external resource <ncores> cannot be overridden")) << log.all();
    EXPECT_EQ(isBuiltInExtRes("tlu", nullptr), 1);
    ASSERT_EQ(addBuiltInExtRes(), 1);
    ASSERT_NE(row("tlu"), nullptr);
    EXPECT_STREQ(row("tlu")->description, "site's own");
    EXPECT_EQ(row("tlu")->valueType, 2);
    // The 23 starting rows and the site's tlu make 24, and the processor counts make 27. The
    // enabled tlu finds its name taken and is not added, so no user index appears either.
    EXPECT_EQ(allInfo.nRes, 24 + 3);
    EXPECT_EQ(allInfo.numUsrIndx, 0);
}

TEST_F(BuiltInExtRes, AParameterNamingNothingOnlyLeavesATraceLine) {
    struct Case {
        const char* value;
        // nthreads is a valid name even though it is added without being named, so it alone leaves
        // no trace line.
        bool traced;
    } cases[] = {{"cpuload nothing", true}, {"", true}, {"  ", true}, {"nthreads", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Names enabled by one case would otherwise still be enabled in the next.
        dok::resetBuiltInMap();
        setParam(DP_NUV_PREDEFINED_RESOURCES, c.value);
        LevelLog log;
        logclass = LC_TRACE;
        markPredefinedResources();
        EXPECT_EQ(log.levelOf("There is no valid predefined resource in NUV_PREDEFINED_RESOURCES") == LOG_DEBUG,
                  c.traced)
            << log.all();
        for (const char* name : {"tlu", "llu", "setnprocs", "setncores"})
            EXPECT_EQ(isBuiltInExtRes(name, nullptr), 0) << name;
    }
}

// The check holds for any limit from 1022 to 1025 characters: 1022 just keeps "tlu" whole, while
// "llu" would need 1026.
TEST_F(BuiltInExtRes, ALongParameterIsCutToTheWorkBuffer) {
    std::string value = std::string(1018, 'x') + " tlu llu";
    setParam(DP_NUV_PREDEFINED_RESOURCES, value.c_str());
    markPredefinedResources();
    // Characters 1019 to 1022 hold " tlu"; "llu" lies beyond the cut.
    EXPECT_EQ(isBuiltInExtRes("tlu", nullptr), 1);
    EXPECT_EQ(isBuiltInExtRes("llu", nullptr), 0);
}

// An empty text gives one empty word, yet blanks alone give none. Words past the maximum are
// dropped: "a b c d" with 2 leaves a and b.
TEST(SplitWords, WordsUpToTheMaximum) {
    struct Case {
        std::string text;
        int max;
        std::vector<std::string> words;
    } cases[] = {
        {"", 5, {""}},
        {"   ", 5, {}},
        {"one", 5, {"one"}},
        {"  a \t b\nc  ", 5, {"a", "b", "c"}},
        {"a b c d", 2, {"a", "b"}},
        {"a b", 2, {"a", "b"}},
        {"a", 0, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        std::string text = c.text;
        char* words[8] = {};
        // No case expects -1, so a count that was not written fails even where no words are due.
        int count = -1;
        splitWords(text.data(), &count, words, c.max);
        ASSERT_EQ(count, (int)c.words.size());
        for (int i = 0; i < count; i++)
            EXPECT_EQ(words[i], c.words[i]);
    }
}

}  // namespace
