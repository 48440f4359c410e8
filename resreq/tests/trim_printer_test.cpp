// The trim printer of compiled strict selects: the rule of every operator and
// value call in both trim modes, the result of each term, and the bounded
// output area of pTree and printTree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resreq/strict/trim_printer.h"
#include "resreq/tests/strict_host_util.h"
#include "resreq/trim.h"

namespace {

using namespace dok;

class TrimPrinter : public stricttest::StrictTest {
protected:
    void TearDown() override {
        clearAllResReqTrimCriterion();
        setResReqTrimMode(0);
        StrictTest::TearDown();
    }
    static void criteria(std::initializer_list<const char*> names) {
        clearAllResReqTrimCriterion();
        for (const char* n : names)
            ASSERT_EQ(addResReqTrimCriterion(n), 0);
    }
    // The printed text of a select, "<no select>" when it does not compile.
    std::string print(const char* text, int* result = nullptr) {
        parserNode* root = compile(text);
        if (root == nullptr)
            return "<no select>";
        std::string out;
        int r = printTrimTerm(root, out);
        if (result != nullptr)
            *result = r;
        return out;
    }

    struct Case {
        int mode;
        std::initializer_list<const char*> criteria;
        const char* select;
        const char* printed;
        int result;
    };
    void expectAll(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            setResReqTrimMode(c.mode);
            criteria(c.criteria);
            int r = 0;
            EXPECT_EQ(print(c.select, &r), c.printed) << c.select << " in mode " << c.mode;
            EXPECT_EQ(r, c.result) << c.select << " in mode " << c.mode;
        }
    }
};

TEST_F(TrimPrinter, LogicalOperatorsKeepTheirKeptSides) {
    expectAll({
        {1, {"mem"}, "mem > 10 && ut < 0.5", "(mem> 10.0)", TRIM_KEPT},
        {1, {"mem"}, "ut < 0.5 && mem > 10", "mem> 10.0", TRIM_KEPT},
        {1, {"mem", "ut"}, "mem > 10 && ut < 0.5", "(mem> 10.0&&ut<  0.5)", TRIM_KEPT},
        {1, {"mem"}, "ut < 0.5 && r1m < 1", "", TRIM_DROPPED},
        {1, {"mem"}, "mem > 1 || ut < 1", "", TRIM_DROPPED},
        {1, {"mem"}, "ut < 1 || mem > 1", "", TRIM_DROPPED},
        {1, {"mem", "ut"}, "mem > 1 || ut < 1", "(mem>  1.0||ut<  1.0)", TRIM_KEPT},
        // A side that cannot be printed: on the left it spoils the whole, on
        // the right of "&&" it is left out.
        {0, {}, "ut < 1 && mem > 1", "", TRIM_UNPRINTABLE},
        {0, {}, "mem > 1 && ut < 1", "(mem>  1.0)", TRIM_KEPT},
        {0, {}, "ut < 1 || mem > 1", "", TRIM_UNPRINTABLE},
        {0, {}, "mem > 1 || ut < 1", "", TRIM_UNPRINTABLE},
        {0, {}, "licA > 1 || mem > 1", "(defined2(licA)||mem>  1.0)", TRIM_KEPT},
        {0, {}, "!(bigmem && mem > 1)", "!(((bigmem)&&mem>  1.0))", TRIM_KEPT},
        {0, {}, "mem > 1, licA > 2", "mem>  1.0,defined2(licA)", TRIM_KEPT},
        {0, {}, "mem > 1, mem < 2", "", TRIM_DROPPED},
    });
}

// mem, swp and swap bound from below stay, from above go; another numeric
// resource becomes a test that the host has it; a value that is neither goes.
TEST_F(TrimPrinter, ComparisonsByTheirSides) {
    expectAll({
        {0, {}, "mem < 100", "", TRIM_DROPPED},
        {0, {}, "mem <= 100", "", TRIM_DROPPED},
        {0, {}, "mem > 100", "mem>100.0", TRIM_KEPT},
        {0, {}, "swp >= 100", "swp>=100.0", TRIM_KEPT},
        {0, {}, "mem == 100", "", TRIM_DROPPED},
        {0, {}, "swap != 1", "", TRIM_DROPPED},
        {0, {}, "100 < mem", "100.0<mem", TRIM_KEPT},
        {0, {}, "100 > mem", "", TRIM_DROPPED},
        {0, {}, "100 == swp", "", TRIM_DROPPED},
        {0, {}, "licA > 2", "defined2(licA)", TRIM_REPLACED},
        {0, {}, "2 >= gpus", "defined2(gpus)", TRIM_REPLACED},
        {0, {}, "licA == gpus", "defined2(licA)", TRIM_REPLACED},
        {0, {}, "ut < 1", "", TRIM_UNPRINTABLE},
        {0, {}, "ut > 1", "", TRIM_DROPPED},
        {0, {}, "1 < ut", "", TRIM_UNPRINTABLE},
        {0, {"ut"}, "ut < 1", "ut<  1.0", TRIM_KEPT},
        {0, {"mem"}, "mem < 100", "mem<100.0", TRIM_KEPT},
        {1, {}, "licA > 2", "", TRIM_DROPPED},
        {1, {"licA"}, "licA > 2", "licA>  2.0", TRIM_KEPT},
        {1, {}, "mem > 2", "", TRIM_DROPPED},
    });
}

TEST_F(TrimPrinter, ArithmeticAndPrefixes) {
    expectAll({
        {0, {}, "mem + 2 > 10", "(mem+  2.0)> 10.0", TRIM_KEPT},
        {0, {}, "mem * 2 < 10", "", TRIM_DROPPED},
        {0, {}, "10 < 2 * swp", " 10.0<(  2.0*swp)", TRIM_KEPT},
        {0, {}, "licA + 1 > 2", "defined2(licA)", TRIM_REPLACED},
        {0, {}, "1 + gpus > 2", "defined2(gpus)", TRIM_REPLACED},
        {0, {}, "ut + 1 > 2", "", TRIM_DROPPED},
        {0, {}, "-licA < 2", "defined2(licA)", TRIM_REPLACED},
        {0, {}, "-mem < 2", "", TRIM_DROPPED},
        {0, {}, "-mem > 2", "-(mem)>  2.0", TRIM_KEPT},
        {0, {}, "!bigmem", "!((bigmem))", TRIM_KEPT},
        {0, {"ncpus"}, "(ncpus - 1) / 2 >= 1", "((ncpus-  1.0)/  2.0)>=  1.0", TRIM_KEPT},
    });
}

TEST_F(TrimPrinter, ValueCalls) {
    expectAll({
        {0, {}, "bigmem", "(bigmem)", TRIM_KEPT},
        {1, {}, "bigmem", "(bigmem)", TRIM_KEPT},
        {0, {}, "defined(bigmem)", "defined(bigmem)", TRIM_KEPT},
        {1, {}, "defined(bigmem)", "", TRIM_DROPPED},
        {1, {"bigmem"}, "defined(bigmem)", "defined(bigmem)", TRIM_KEPT},
        {0, {}, "defined2(fs)", "", TRIM_UNPRINTABLE},
        {0, {}, "1", "  1.0", TRIM_KEPT},
        // Text comparisons: only one whose left side is a criterion stays,
        // a string constant in double quotes.
        {0, {}, "os == \"x\"", "", TRIM_DROPPED},
        {1, {}, "arch != 'y'", "", TRIM_DROPPED},
        {0, {"os"}, "os == \"x\"", "os=\"x\"", TRIM_KEPT},
        {1, {"type"}, "type == local", "type=local", TRIM_KEPT},
        {0, {"arch"}, "arch >= os", "arch>=os", TRIM_KEPT},
        {0, {"x"}, "'x' < 'y'", "\"x\"<\"y\"", TRIM_KEPT},
        {0, {"os"}, "os == \"x\" && mem > 1", "(os=\"x\"&&mem>  1.0)", TRIM_KEPT},
    });
}

// The result of a term below the root, for each kind of result.
TEST_F(TrimPrinter, ResultsOfInnerTerms) {
    parserNode* root = compile("mem + 1 > 2 && ut < 1");
    ASSERT_NE(root, nullptr);
    const parserNode* memSum = root->left->left;
    std::string out;
    EXPECT_EQ(printTrimTerm(memSum, out), TRIM_MEMORY);
    EXPECT_EQ(out, "(mem+  1.0)");
    out.clear();
    EXPECT_EQ(printTrimTerm(memSum->left, out), TRIM_MEMORY);
    EXPECT_EQ(out, "mem");
    out = "kept ";
    EXPECT_EQ(printTrimTerm(root->right, out), TRIM_UNPRINTABLE);
    EXPECT_EQ(out, "kept ");
    EXPECT_EQ(printTrimTerm(nullptr, out), TRIM_UNPRINTABLE);
}

// The tallest select the compiler accepts prints whole.
TEST_F(TrimPrinter, TallestSelect) {
    std::string text = "mem";
    for (int i = 0; i < MAX_NODE_HEIGHT - 4; i++)
        text += " + 1";
    text += " > 0";
    parserNode* root = compile(text.c_str());
    ASSERT_NE(root, nullptr);
    std::string out;
    EXPECT_EQ(printTrimTerm(root, out), TRIM_KEPT);
    // "mem", then "(" ... "+  1.0)" per sum, then ">  0.0".
    EXPECT_EQ(out.size(), 3 + 8 * (size_t)(MAX_NODE_HEIGHT - 4) + 6);
}

// The text goes at the position, which moves past it; a text that does not
// fit leaves the area empty and nothing is written past its size.
TEST_F(TrimPrinter, OutputAreaIsBounded) {
    setResReqTrimMode(1);
    criteria({"mem"});
    parserNode* root = compile("mem > 10 && ut < 0.5");
    ASSERT_NE(root, nullptr);
    const std::string text = "(mem> 10.0)";

    char area[64];
    memset(area, '#', sizeof area);
    memcpy(area, "select: ", 8);
    char* pos = area + 8;
    ASSERT_EQ(pTree(root, &pos, text.size() + 1), 0);
    EXPECT_STREQ(area, ("select: " + text).c_str());
    EXPECT_EQ(pos, area + 8 + text.size());

    memset(area, '#', sizeof area);
    pos = area;
    EXPECT_EQ(pTree(root, &pos, text.size()), -1);
    EXPECT_EQ(area[0], '\0');
    EXPECT_EQ(pos, area);
    for (size_t i = 1; i < sizeof area; i++)
        ASSERT_EQ(area[i], '#') << i;

    selectProg* prog = saveTree(p_, root);
    ASSERT_NE(prog, nullptr);
    pos = area;
    ASSERT_EQ(printTree(prog, &pos, sizeof area), 0);
    EXPECT_STREQ(area, text.c_str());

    // A select of which nothing is left prints the empty text.
    setResReqTrimMode(0);
    criteria({});
    parserNode* dropped = compile("mem < 1");
    pos = area;
    ASSERT_EQ(pTree(dropped, &pos, sizeof area), 0);
    EXPECT_STREQ(area, "");

    EXPECT_EQ(pTree(nullptr, &pos, sizeof area), -1);
    EXPECT_EQ(pTree(root, nullptr, sizeof area), -1);
    EXPECT_EQ(pTree(root, &pos, 0), -1);
    char* none = nullptr;
    EXPECT_EQ(pTree(root, &none, sizeof area), -1);
    EXPECT_EQ(printTree(nullptr, &pos, sizeof area), -1);
    EXPECT_EQ(printTree(prog, nullptr, sizeof area), -1);
}

}  // namespace
