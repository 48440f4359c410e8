// Index expressions: ranges, steps, the limit and their errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/expr_scan.h"
#include "base/index_expr.h"

namespace {

// Runs idxparse on index expressions and checks the ranges, the limit and the errors it reports.
// parse() points yybuff at the text and, on success, turns the returned list into Range values,
// which gtest compares and prints through the two operators. Refused texts are judged by the
// return code, idxerrno, the message in yyerr and an empty idxAllocHead.
struct Range {
    int start, end, step;
    bool operator==(const Range& o) const { return start == o.start && end == o.end && step == o.step; }
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << r.start << "-" << r.end << ":" << r.step;
}

int parse(const char* text, std::vector<Range>* ranges, int* limit) {
    yybuff = text;
    // A non-null start value shows that idxparse sets the list itself on success. After a failure
    // the pointer is not looked at. The nodes belong to the caller, so each is freed once its next
    // link has been read.
    idxRange_t* list = reinterpret_cast<idxRange_t*>(1);
    int rc = idxparse(&list, limit);
    if (rc == 0) {
        while (list) {
            ranges->push_back({list->start, list->end, list->step});
            idxRange_t* next = list->next;
            free(list);
            list = next;
        }
    }
    return rc;
}

// A missing start means 1, so "[-3]" is the range 1 to 3 and not a negative index. A missing end
// means the largest int, and a missing step means 1.
TEST(IndexExpr, ParsesRangesStepsAndLimit) {
    const int open = 2147483647;
    struct Case {
        const char* text;
        std::vector<Range> ranges;
        int limit;  // -1: left untouched
    } cases[] = {
        {"[5]", {{5, 5, 1}}, -1},
        {"[-3]", {{1, 3, 1}}, -1},
        {"[7-]", {{7, open, 1}}, -1},
        {"[1-10:3,20]%4", {{1, 10, 3}, {20, 20, 1}}, 4},
        {"[ 1 - 5 ]", {{1, 5, 1}}, -1},
        {"[1-100:2,200,300-]%10", {{1, 100, 2}, {200, 200, 1}, {300, open, 1}}, 10},
        {"[3-99999999999]", {{3, open, 1}}, -1},  // numbers saturate
    };
    for (const Case& c : cases) {
        std::vector<Range> ranges;
        int limit = -1;
        ASSERT_EQ(parse(c.text, &ranges, &limit), 0) << c.text << ": " << yyerr;
        EXPECT_EQ(ranges, c.ranges) << c.text;
        EXPECT_EQ(limit, c.limit) << c.text;
    }
}

// A boundary error sets idxerrno to 1, a syntax error leaves it 0. Each row expects "[error 1]",
// so the count starts afresh with each parse.
TEST(IndexExpr, RefusesBoundsAndSyntax) {
    struct Case {
        const char* text;
        int idxerrno;
        const char* err;
    } cases[] = {
        {"[0]", 1, "[error 1]  line 1  near \"]\":  boundary error"},
        {"[5-3]", 1, "[error 1]  line 1  near \"]\":  boundary error"},
        {"[1-10:0]", 1, "[error 1]  line 1  near \"]\":  boundary error"},
        {"[2,0-4]", 1, "[error 1]  line 1  near \"]\":  boundary error"},
        {"1-5", 0, "[error 1]  line 1  near \"1-5\":  syntax error"},
        {"[1-5", 0, "[error 1]  line 0:  syntax error"},
        {"[1-5]x", 0, "[error 1]  line 1  near \"x\":  syntax error"},
        {"[1,,2]", 0, "[error 1]  line 1  near \",2]\":  syntax error"},
        {"[]", 0, "[error 1]  line 1  near \"]\":  syntax error"},
    };
    for (const Case& c : cases) {
        idxerrno = 0;
        std::vector<Range> ranges;
        int limit = -1;
        EXPECT_EQ(parse(c.text, &ranges, &limit), 1) << c.text;
        EXPECT_EQ(idxerrno, c.idxerrno) << c.text;
        EXPECT_STREQ(yyerr, c.err) << c.text;
        EXPECT_EQ(idxAllocHead, nullptr) << c.text;  // the earlier ranges are freed
        EXPECT_EQ(limit, -1);
    }
}

}  // namespace
