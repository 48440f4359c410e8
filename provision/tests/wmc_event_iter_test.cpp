// Event iterators: records handed back in load order, held back by request,
// workinfo, final state and request time, the decision taken when a record is
// handed back so that a later record can hold back earlier ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "provision/tests/wmc_event_samples.h"
#include "provision/tests/wmc_test_log.h"
#include "provision/wmc_event_iter.h"

namespace {

using dok::test::WmcLogLines;

wmc_eventrec_t newReq(const char* id, const char* workinfo, int64_t t) {
    wmc_eventrec_t r = {};
    r.type = WMC_EVENT_PROVREQ_NEW;
    r.time = t;
    strcpy(r.provreqNew.reqID, id);
    strcpy(r.provreqNew.workinfo, workinfo);
    return r;
}
wmc_eventrec_t action(const char* id) {
    wmc_eventrec_t r = {};
    r.type = WMC_EVENT_ACTION_NEW;
    strcpy(r.actionNew.reqID, id);
    return r;
}
wmc_eventrec_t fini(const char* id, int failed) {
    wmc_eventrec_t r = {};
    r.type = WMC_EVENT_PROVREQ_FINI;
    strcpy(r.provreqFini.reqID, id);
    r.provreqFini.failed = failed;
    return r;
}
wmc_eventrec_t other(int type) {
    wmc_eventrec_t r = {};
    r.type = type;
    return r;
}

// The records of a small history: request 1 (workinfo 1234 + 5 * 2^20, at
// 100) failed, request 2 (workinfo 1235, at 200) done, a switch and a host
// record in between.
std::vector<wmc_eventrec_t> history() {
    return {newReq("1", "5244114", 100), action("1"), other(WMC_EVENT_SWITCH_LOG), newReq("2", "1235", 200),
            action("2"),                 fini("2", 0), other(WMC_EVENT_HOSTCTRL),    fini("1", 1)};
}

// "<type>:<reqID>" of every record handed back.
std::vector<std::string> walk(wmc_event_iter_filter_t* filter) {
    wmc_event_iter_t* it = wmc_event_iter_init("test", filter);
    EXPECT_NE(it, nullptr);
    // Under a request filter a record that names no request is refused
    // (-1) and simply not stored.
    for (const wmc_eventrec_t& r : history())
        wmc_event_iter_load(it, &r);
    std::vector<std::string> out;
    while (wmc_eventrec_t* r = wmc_event_iter_next(it)) {
        const char* id = wmc_event_retrieve_req_id(r);
        out.push_back(std::to_string(r->type) + ":" + (id != nullptr ? id : "-"));
    }
    wmc_event_iter_destructor(it);
    return out;
}

TEST(EventIter, FiltersDecideWhenRecordsAreHandedBack) {
    using V = std::vector<std::string>;
    EXPECT_EQ(walk(nullptr), (V{"1:1", "7:1", "10:-", "1:2", "7:2", "2:2", "13:-", "2:1"}));

    wmc_event_iter_filter_t failed = {};
    failed.stateMask = WMC_EVFILTER_FAILED;
    EXPECT_EQ(walk(&failed), (V{"1:2", "7:2", "2:2"})) << "the failed request's earlier records too";
    wmc_event_iter_filter_descturctor(&failed);

    wmc_event_iter_filter_t window = {};
    window.fromTime = 150;
    window.toTime = 250;
    EXPECT_EQ(walk(&window), (V{"1:2", "7:2", "2:2"}));
    wmc_event_iter_filter_descturctor(&window);

    struct Case {
        const char* workinfo;
        V wanted;
    } cases[] = {{"1234", {"1:1", "7:1", "2:1"}}, {"1235", {"1:2", "7:2", "2:2"}}, {"99", {}}};
    for (const Case& c : cases) {
        wmc_event_iter_filter_t byJob = {};
        h_initTab_(&byJob.workinfos, 10);
        h_addEnt_(&byJob.workinfos, c.workinfo, nullptr);
        EXPECT_EQ(walk(&byJob), c.wanted) << c.workinfo;
        wmc_event_iter_filter_descturctor(&byJob);
    }
}

TEST(EventIter, LoadingAfterReadingStartsOverAndBadArgumentsAreRefused) {
    wmc_event_iter_t* it = wmc_event_iter_init("again", nullptr);
    ASSERT_NE(it, nullptr);
    wmc_eventrec_t a = newReq("1", "j", 1), b = newReq("2", "j", 2);
    ASSERT_EQ(wmc_event_iter_load(it, &a), 0);
    ASSERT_NE(wmc_event_iter_next(it), nullptr);
    EXPECT_EQ(wmc_event_iter_next(it), nullptr);
    ASSERT_EQ(wmc_event_iter_load(it, &b), 0);
    wmc_eventrec_t* first = wmc_event_iter_next(it);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->provreqNew.reqID, "1");
    EXPECT_EQ(wmc_event_iter_load(it, nullptr), -1);
    wmc_event_iter_destructor(it);

    WmcLogLines log;
    EXPECT_EQ(wmc_event_iter_init("", nullptr), nullptr);
    EXPECT_EQ(wmc_event_iter_init(nullptr, nullptr), nullptr);
    EXPECT_EQ(WmcLogLines::count("wmc_event_iter_init: Invalid input argument: name <null>"), 1) << WmcLogLines::text();
    EXPECT_EQ(wmc_event_iter_next(nullptr), nullptr);
}

// The line the codec writes for a record, reading every field of its body.
std::string recordLine(wmc_eventrec_t* r) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(_wmc_puteventrec(out, r), 0) << r->type;
    fclose(out);
    std::string line(text, size);
    free(text);
    return line;
}

// The copies an iterator keeps are only as large as their type's body
// (the sanitizer build catches a read past one), and every field of that
// body comes back.
TEST(EventIter, CopiesKeepTheWholeBodyOfEveryType) {
    wmc_event_iter_t* it = wmc_event_iter_init("types", nullptr);
    ASSERT_NE(it, nullptr);
    std::vector<dok::test::EventPtr> originals;
    for (int type = 1; type <= kWmcEventTypeCount; type++) {
        originals.push_back(dok::test::sampleRecord(type));
        ASSERT_EQ(wmc_event_iter_load(it, originals.back().get()), 0) << type;
    }
    for (dok::test::EventPtr& original : originals) {
        wmc_eventrec_t* copy = wmc_event_iter_next(it);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(recordLine(copy), recordLine(original.get()));
    }
    EXPECT_EQ(wmc_event_iter_next(it), nullptr);
    wmc_event_iter_destructor(it);
}

}  // namespace
