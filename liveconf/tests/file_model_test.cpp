// The file model: line kinds, sections, items, tokens and item keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/seams.h"
#include "conf/cond_conf.h"
#include "liveconf/engine_state.h"
#include "liveconf/tests/engine_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace dok::test {
namespace {

using Model = LiveEngine;

itemInfoEntry* tokenTitled(itemEntry* item, const char* title) {
    list_t* l = dok::lic::itemTokens(item);
    for (auto* t = reinterpret_cast<itemInfoEntry*>(l->forw); t != reinterpret_cast<itemInfoEntry*>(l); t = t->forw)
        if (t->title != nullptr && strcmp(t->title, title) == 0)
            return t;
    return nullptr;
}

TEST_F(Model, HostBlockGivesTableSectionWithOfficialKeys) {
    ScopedResolver resolver;
    // The name service looks names up in lower case.
    dns().add("hosta", {"198.18.0.1"}, "hosta.example");
    dns().add("hostb", {"198.18.0.2"}, "hostb.example");
    start(1);
    feed("# head\n\nBegin Host\nHOSTNAME model type server RESOURCES\nhostA ! ! 1 (fs)\nhostB ! ! 1 ()\nEnd Host\n"
         "Begin Parameters\nPRODUCTS = base\nEnd Parameters\n");
    EXPECT_EQ(kinds(lines_), (std::vector<int>{0, 1, 2, 2}));
    sectionEntry* s = section(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format, 'V');
    EXPECT_EQ(s->numTitles, 5);
    EXPECT_EQ(s->numItems, 2);
    EXPECT_EQ(kinds(s->lineList), (std::vector<int>{3, 4, 5, 5, 6}));
    hEnt* a = h_getEnt_(dok::lic::items(), "hosta.example@Host");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(h_getEnt_(dok::lic::items(), "hostb.example@Host"), nullptr);
    // A section of no registered object: the name gets "_".
    EXPECT_EQ(section(1)->format, 'H');
    EXPECT_NE(h_getEnt_(dok::lic::items(), "_@Parameters"), nullptr);
    // A bracket column: one value token whose sub-list is "(", the word, ")".
    itemInfoEntry* res = tokenTitled(static_cast<itemEntry*>(a->hData), "RESOURCES");
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->kind, LIC_TOK_VALUE);
    ASSERT_EQ(res->isMulti, 1);
    auto* sub = static_cast<list_t*>(res->value);
    std::vector<std::pair<int, std::string>> got;
    for (auto* t = reinterpret_cast<itemInfoEntry*>(sub->forw); t != reinterpret_cast<itemInfoEntry*>(sub); t = t->forw)
        got.push_back({t->kind, static_cast<char*>(t->value)});
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{5, "("}, {9, "fs"}, {5, ")"}}));
}

TEST_F(Model, RepeatedNamesKeepTheirOwnKeys) {
    start(2);
    feed("Begin Host\nHOSTNAME model\nh1 a\nh1 b\nEnd Host\n"
         "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng1 (a)\ng1 (b)\nEnd UserGroup\n");
    // Hosts: the later row holds the plain key; other objects: the earlier one.
    auto* host = static_cast<itemEntry*>(h_getEnt_(dok::lic::items(), "h1_@Host")->hData);
    char* h = LiC_getStringFromItemInfoList(dok::lic::itemTokens(host));
    EXPECT_STREQ(h, "h1 a\n");
    free(h);
    auto* group = static_cast<itemEntry*>(h_getEnt_(dok::lic::items(), "g1@UserGroup")->hData);
    char* t = LiC_getStringFromItemInfoList(dok::lic::itemTokens(group));
    EXPECT_STREQ(t, "g1 (a)\n");
    free(t);
    EXPECT_EQ(dok::lic::items()->numEnts, 4);
}

// A row read from a file keeps one copy of its key, the item table's. The
// rows of a repeated name are told apart after the earlier one is keyed again;
// requests and the write-back then act on the row they name.
TEST_F(Model, RepeatedRowsAreUpdatedDeletedAndWrittenByTheirKeys) {
    start(1);
    const std::string head = "Begin Host\nHOSTNAME model type server RESOURCES\n";
    feed(head + "h1 ! ! 1 (a)\nh2 ! ! 1 ()\nh1 ! ! 1 (b)\nh3 ! ! 1 \\\n   ()\nEnd Host\n");
    ASSERT_EQ(update(LiC_OBJECT_HOST, "h1", {{"model", "PC1"}}), 0);
    liveConfReq drop{Lic_ACTION_DELETE, LiC_OBJECT_HOST, const_cast<char*>("h2"), nullptr, nullptr, 0};
    ASSERT_EQ(LiC_Delete(nullptr, &drop), 0);
    ASSERT_EQ(update(LiC_OBJECT_HOST, "h3", {{"type", "X86"}}), 0);
    EXPECT_EQ(text(), head + "h1 ! ! 1 (a)\nh1 PC1 ! 1 (b)\nh3 ! X86 1 \\\n   ()\nEnd Host\n");
    EXPECT_EQ(h_getEnt_(dok::lic::items(), "h2@Host"), nullptr);
    EXPECT_EQ(dok::lic::items()->numEnts, 3);
}

// Whichever allocation fails while a table with repeated rows is read, the
// engine keeps the whole file or marks itself failed, and frees what it built
// once (the sanitizer build reports a wrong or a missing free: a key the
// table owns freed by its line, a row text freed apart from its item).
TEST_F(Model, ReadingATableFailsCleanlyAtEveryAllocation) {
    const std::string file = "# head\nBegin Host\nHOSTNAME model type server RESOURCES\nh1 ! ! 1 (a)\n"
                             "h2 ! ! 1 ()\nh1 ! ! 1 (b)\nbad row\nh3 ! ! 1 \\\n   ()\nEnd Host\n";
    static int left;
    static int calls;
    auto countingCalloc = +[](size_t n, size_t s) -> void* {
        calls++;
        return --left < 0 ? nullptr : calloc(n, s);
    };
    left = 1 << 30;
    calls = 0;
    start(1);
    {
        ScopedHook counting(licCallocHook, countingCalloc);
        feed(file);
    }
    const int total = calls;
    ASSERT_EQ(text(), file);
    ASSERT_GT(total, 0);
    TearDown();
    for (int failAt = 0; failAt < total; failAt++) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total) + " fails");
        left = failAt;
        start(1);
        {
            ScopedHook failing(licCallocHook, countingCalloc);
            feed(file);
        }
        if (LiC_checkPersistFail() != 1) {
            EXPECT_EQ(text(), file);
        }
        TearDown();
    }
}

TEST_F(Model, KeyValueSectionIsOneItemUpToEnd) {
    start(2);
    feed("Begin Queue\n# before\nPRIORITY = 1\nQUEUE_NAME = normal\n# inside\n\nUSERS = a \\\n  b\nEnd Queue\n");
    sectionEntry* s = section(0);
    EXPECT_EQ(kinds(s->lineList), (std::vector<int>{3, 0, 5, 6}));
    itemEntry* item = LiC_findItem(LiC_OBJECT_QUEUE, "normal");
    ASSERT_NE(item, nullptr);
    char* t = LiC_getStringFromItemInfoList(dok::lic::itemTokens(item));
    EXPECT_STREQ(t, "PRIORITY = 1\nQUEUE_NAME = normal\n# inside\n\nUSERS = a \\\n  b\n");
    free(t);
}

TEST_F(Model, ContinuationRule) {
    struct Case {
        const char* line;
        bool continued;
    };
    const Case cases[] = {
        {"a \\", true}, {"a \\ \t", true}, {"a \\ x", false}, {"# c \\", false}, {"a b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        start(2);
        feed(std::string("Begin Queue\nQUEUE_NAME = q\nX = ") + c.line + "\nY = 1\nEnd Queue\n");
        itemEntry* item = LiC_findItem(LiC_OBJECT_QUEUE, "q");
        ASSERT_NE(item, nullptr);
        itemInfoEntry *b, *e;
        bool yIsKey = LiC_findEntryFromItem(item, "Y", &b, &e) == 0;
        EXPECT_EQ(yIsKey, !c.continued);
        TearDown();
    }
}

TEST_F(Model, NameAndKeyLimitsFailTheEngine) {
    start(2);
    std::string longName(4353, 'n');
    feed("Begin Queue\nQUEUE_NAME = " + longName + "\nEnd Queue\n");
    EXPECT_EQ(LiC_checkPersistFail(), 1);
    // The text is still all there.
    EXPECT_EQ(text(), "Begin Queue\nQUEUE_NAME = " + longName + "\nEnd Queue\n");
    TearDown();
    start(2);
    std::string atKeyLimit(4352 - 5 - 72 + 1, 'n');
    feed("Begin Queue\nQUEUE_NAME = " + atKeyLimit + "\nEnd Queue\n");
    EXPECT_EQ(LiC_checkPersistFail(), 1);
}

TEST_F(Model, BadRowsStayPlainLines) {
    start(1);
    const std::string file =
        "Begin Host\nHOSTNAME model\nhA (x\nhB m extra\nhC m\nEnd Host\n"
        "Begin Parameters\nA = (open\nEnd Parameters\n";
    feed(file);
    EXPECT_EQ(kinds(section(0)->lineList), (std::vector<int>{3, 4, 0, 0, 5, 6}));
    EXPECT_EQ(text(), file);
}

TEST_F(Model, LongLinesAndOutOfMemory) {
    start(2);
    std::string value(200000, 'v');
    feed("Begin Queue\nQUEUE_NAME = q\nX = " + value + "\nEnd Queue\n");
    EXPECT_EQ(text(), "Begin Queue\nQUEUE_NAME = q\nX = " + value + "\nEnd Queue\n");
    TearDown();

    start(2);
    static int left;
    left = 3;
    {
        ScopedHook failing(licCallocHook, +[](size_t n, size_t s) -> void* {
            return --left < 0 ? nullptr : calloc(n, s);
        });
        feed("Begin Queue\nQUEUE_NAME = q\nX = 1\nEnd Queue\n");
    }
    EXPECT_EQ(LiC_checkPersistFail(), 1);
    // An incomplete model is never written.
    liveConfReq req{Lic_ACTION_UPDATE, LiC_OBJECT_QUEUE, const_cast<char*>("q"), nullptr, nullptr, 0};
    keyList keys[] = {{"X", const_cast<char*>("2"), -1}, {nullptr, nullptr, -1}};
    EXPECT_EQ(LiC_confMappingReq(keys, 1, &req, 0, 1), -1);
    EXPECT_FALSE(std::filesystem::exists(workDir_ + "/" + fileName_));
}

TEST_F(Model, TableRowsKeepTheirTextUntilARequestNeedsTheirTokens) {
    start(1);
    const std::string head = "Begin Host\nHOSTNAME model type server RESOURCES\n";
    const std::string rows[] = {"h1\t!  ! 1 (fs cs)  # first\n", "h2 ! ! 1 \\\n   ()\n", "h3 ! ! 1 ()\n"};
    const std::string file = head + rows[0] + rows[1] + rows[2] + "End Host\n";
    feed(file);
    itemEntry* items[3];
    for (int i = 0; i < 3; i++) {
        items[i] = LiC_findItem(LiC_OBJECT_HOST, ("h" + std::to_string(i + 1)).c_str());
        ASSERT_NE(items[i], nullptr);
        EXPECT_EQ(items[i]->itemInfoList, nullptr);
        ASSERT_NE(items[i]->rowText, nullptr);
        EXPECT_EQ(items[i]->rowText, rows[i]);
    }
    EXPECT_EQ(text(), file);
    // Nor do the raw lines of the section stay reserved once it is read.
    EXPECT_EQ(dok::lic::g.rawLines.capacity(), 0u);

    // One update builds its row only, and keeps the rest of it as written.
    ASSERT_EQ(update(LiC_OBJECT_HOST, "h2", {{"model", "PC1"}}), 0);
    EXPECT_NE(items[1]->itemInfoList, nullptr);
    EXPECT_EQ(items[1]->rowText, nullptr);
    EXPECT_EQ(items[0]->itemInfoList, nullptr);
    EXPECT_EQ(items[2]->itemInfoList, nullptr);
    const std::string updated = head + rows[0] + "h2 PC1 ! 1 \\\n   ()\n" + rows[2] + "End Host\n";
    EXPECT_EQ(text(), updated);

    // A row that cannot be built for want of memory fails the request and
    // keeps its text; the file is written as before.
    {
        ScopedHook failing(licCallocHook, +[](size_t, size_t) -> void* { return nullptr; });
        EXPECT_NE(update(LiC_OBJECT_HOST, "h3", {{"model", "PC2"}}), 0);
    }
    EXPECT_EQ(items[2]->itemInfoList, nullptr);
    EXPECT_EQ(items[2]->rowText, rows[2]);
    EXPECT_EQ(text(), updated);

    // A new column splits every row by the new titles: all are built first.
    ASSERT_EQ(update(LiC_OBJECT_HOST, "h1", {{"r1m", "3.5"}}), 0);
    for (itemEntry* item : items)
        EXPECT_NE(item->itemInfoList, nullptr);
    const std::string widened = text();
    EXPECT_EQ(std::count(widened.begin(), widened.end(), '\n'), std::count(updated.begin(), updated.end(), '\n'));
    EXPECT_NE(widened.find("\tr1m\n"), std::string::npos);
}

// Token texts are shared (common ones), kept in the token's block or on the
// heap; whatever the kind, a text survives its token's moves and frees, and
// each is freed once (the sanitizer build reports a wrong or a missing free).
TEST_F(Model, TokenTextsSurviveMovesAndReplacement) {
    const std::string texts[] = {"",  " ", "   ", std::string(32, ' '), std::string(33, ' '), "\t\t", " \t",
                                 "!", "\n", "host00001", std::string(300, 'v')};
    for (const std::string& text : texts) {
        SCOPED_TRACE("<" + text + ">");
        itemInfoEntry* from = dok::lic::newToken(LIC_TOK_WORD, text.c_str());
        itemInfoEntry* to = dok::lic::newToken(LIC_TOK_VALUE, "an old value");
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        EXPECT_EQ(static_cast<char*>(from->value), text);
        ASSERT_EQ(dok::lic::moveTokenValue(to, from), 0);
        EXPECT_EQ(from->value, nullptr);
        LiC_freeItemInfoEntry(from);
        EXPECT_EQ(static_cast<char*>(to->value), text);
        ASSERT_EQ(dok::lic::setTokenText(to, "a b"), 0);
        EXPECT_STREQ(static_cast<char*>(to->value), "a b");
        ASSERT_EQ(dok::lic::setTokenText(to, text.c_str()), 0);
        EXPECT_EQ(static_cast<char*>(to->value), text);
        LiC_freeItemInfoEntry(to);
    }
}

TEST_F(Model, ColumnDefaults) {
    start(1);
    feed("Begin Host\nHOSTNAME model\nh m\nEnd Host\n");
    sectionEntry* host = section(0);
    struct Case {
        const char* section;
        const char* column;
        const char* text;
    };
    const Case cases[] = {
        {"Host", "model", "!"}, {"Host", "type", "!"},         {"Host", "server", "1"},  {"Host", "r1m", "()"},
        {"Host", "anything", "()"}, {"Queue", "mxj", "()"},    {"Queue", "MODEL", "!"},  {"Queue", "SERVER", "1"},
        {"Queue", "USERS", "-"},    {"Queue", "GROUP_ADMIN", "()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.column);
        sectionEntry s = *host;
        s.name = const_cast<char*>(c.section);
        itemInfoEntry tok{};
        tok.value = strdup("old");
        ASSERT_EQ(LiC_set2DefaultValue(&s, &tok, c.column), 0);
        char* t = tok.isMulti ? LiC_getStringFromItemInfoList(static_cast<list_t*>(tok.value))
                              : strdup(static_cast<char*>(tok.value));
        EXPECT_STREQ(t, c.text);
        free(t);
        EXPECT_EQ(LiC_isDefaultValue(&tok), strcmp(c.text, "1") == 0 ? -1 : 0);
        dok::lic::clearTokenValue(&tok);  // a common default is no heap copy
    }
}

}  // namespace
}  // namespace dok::test

namespace dok::test {
namespace {

TEST_F(Model, ConditionalFileMarksLinesOutOfForce) {
    start(2);
    std::string path = tmp_.path() + "/cond.conf";
    std::ofstream(path) << "# head\n#if A # comment\nBegin Queue\nQUEUE_NAME = a\nEnd Queue\n#else\n"
                           "Begin Queue\nQUEUE_NAME = b\nEnd Queue\n#endif\n";
    condConf* conf = kx_getconf(path.c_str());
    ASSERT_NE(conf, nullptr);
    LiC_trimCommentsInConds(conf);
    for (int i = 0; i < conf->numConds; i++)
        conf->values[i] = strcmp(conf->conds[i], "A") == 0;
    EXPECT_EQ(LiC_readFileByConf(fileId_, conf, conf->state->root, 1), 0);
    LiC_flushLineListener(fileId_);
    kx_freeconf(conf);
    EXPECT_EQ(LiC_getTimebaseFlag(fileId_), 1);
    EXPECT_NE(LiC_findItem(LiC_OBJECT_QUEUE, "a"), nullptr);
    // The branch out of force stays text: its lines are no items.
    EXPECT_EQ(LiC_findItem(LiC_OBJECT_QUEUE, "b"), nullptr);
    EXPECT_NE(text().find("QUEUE_NAME = b\n"), std::string::npos);
}

// The debug dump: entry by entry with its kind and text, a section with its
// name, titles and lines, an item with its tokens (kind, column title, text),
// then the item table; a row no request has split stays unsplit.
TEST_F(Model, DebugDumpWalksTheEntriesThenTheItemTable) {
    start(1);
    feed("# head\n\nBegin Host\nHOSTNAME RESOURCES\nh1 (fs)\nEnd Host\n");
    const std::vector<std::string> row = {
        "Item name:11", "Item title name:HOSTNAME", "Item data:h1", "Item name:1", "Item data: ",
        "Item name:11", "Item title name:RESOURCES", "Item name:5", "Item data:(", "Item name:9",
        "Item data:fs", "Item name:5", "Item data:)", "Item name:6", "Item data:\n"};
    std::vector<std::string> walk = {
        "Comments Entry:", "name:0", "data:# head\n", "EmptyLine Entry:", "name:1\n", "data:\n", "Section Entry:",
        "name:2", "Section Name:Host", "Section TitleList:", "Item name:9", "Item data:HOSTNAME", "Item name:1",
        "Item data: ", "Item name:9", "Item data:RESOURCES", "Item name:6", "Item data:\n", "Section LineList:",
        "Common Entry:", "name:3", "data:Begin Host\n", "Common Entry:", "name:4", "data:HOSTNAME RESOURCES\n",
        "item name:5", "item data:h1@Host"};
    walk.insert(walk.end(), row.begin(), row.end());
    walk.insert(walk.end(), {"Common Entry:", "name:6", "data:End Host\n"});
    std::vector<std::string> display = walk;
    display.insert(display.end(), {"Item Table:", "Item Entry:", "key:h1@Host"});
    display.insert(display.end(), row.begin(), row.end());
    auto texts = [](const LogCapture& log) {
        std::vector<std::string> out;
        for (const LogCapture::Line& l : log.lines())
            out.push_back(l.text);
        return out;
    };
    {
        LogCapture log(0);
        ScopedHook<char> debug(logclassArray[LC2_LIVECONF], '1');
        EXPECT_EQ(LiC_writeLineList(nullptr, lines_), 0);
        EXPECT_EQ(texts(log), walk);
        log.clear();
        LiC_displayFileLineList(fileId_);
        EXPECT_EQ(texts(log), display);
    }
    auto* item = static_cast<itemEntry*>(h_getEnt_(dok::lic::items(), "h1@Host")->hData);
    EXPECT_EQ(item->itemInfoList, nullptr);
    EXPECT_NE(item->rowText, nullptr);
    // Without the debug class: nothing logged, nothing written.
    LogCapture quiet(0);
    EXPECT_EQ(LiC_writeLineList(nullptr, lines_), 0);
    LiC_displayFileLineList(fileId_);
    EXPECT_EQ(quiet.text(), "");
}

}  // namespace
}  // namespace dok::test
