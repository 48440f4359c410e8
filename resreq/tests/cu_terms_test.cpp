// The compute-unit section, the compound and alternative term scanners, and
// the requirement container with its tree, iterator and printers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resreq/cu_section.h"
#include "resreq/parse_res_req.h"
#include "resreq/res_terms.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/support/log_capture.h"

using namespace dok::test;

namespace {

// An empty section still makes an entry, told apart by type 1, whereas an entry with any keyword
// has type 0. The options are 0x3 with both balance and excl, and 0x4 when neither is given. A
// pref of config is stored as 0, the same as no pref at all.
TEST(CuSection, Entries) {
    ResTable t;
    struct Case {
        const char* text;
        const char* typeStr;
        int type, pref, maxcus, options, usable;
    } cases[] = {
        {"cu[]", nullptr, 1, 0, 0, 0x4, 0},
        {"cu[ ]", nullptr, 1, 0, 0, 0x4, 0},
        {"select[mem>1] cu [ ] order[r1m]", nullptr, 1, 0, 0, 0x4, 0},
        {"cu[type=enclosure:pref=maxavail:maxcus=2:balance:excl]", "enclosure", 0, 1, 2, 0x3, 0},
        {"cu[pref=minavail]", nullptr, 0, 2, 0, 0x4, 0},
        {"cu[maxcus=4]", nullptr, 0, 0, 4, 0x4, 0},
        {"cu[pref=config:usablecuslots=8]", nullptr, 0, 0, 0, 0x4, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        ASSERT_EQ(parseResReq(c.text, v.get(), t.info(), 0x8000), 0) << getResreqSynErrMsg();
        // Fatal because cu[0] is read next, which is valid just when there is an entry.
        ASSERT_EQ(v->numCu, 1);
        const cuResReq& e = v->cu[0];
        if (c.typeStr == nullptr)
            EXPECT_EQ(e.typeStr, nullptr);
        else
            EXPECT_STREQ(e.typeStr, c.typeStr);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.pref, c.pref);
        EXPECT_EQ(e.maxcus, c.maxcus);
        EXPECT_EQ(e.options, c.options);
        EXPECT_EQ(e.usablecuslots, c.usable);
        // The requirement records the presence of the section with the same bit that asked for it,
        // so later code can test it without looking at numCu.
        EXPECT_EQ(v->options & 0x8000, 0x8000);
    }
    ScopedResVal none;
    // A word that merely ends in "cu" does not open a section: the parse succeeds, there is no
    // entry and the bit stays clear.
    ASSERT_EQ(parseResReq("select[mem>1] accu", none.get(), t.info(), 0x8000), 0);
    EXPECT_EQ(none->numCu, 0);
    EXPECT_EQ(none->options & 0x8000, 0);
}

// A keyword without its value ("type") is reported differently from a value standing alone
// ("minavail"), which counts as an invalid keyword.
TEST(CuSection, Refusals) {
    ResTable t;
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"cu[type=a,type=b]", "unchanged"},
        {"cu[balance:balance]", "Error in cu section: Duplicate keyword"},
        {"cu[pref=best]", "Error in cu section: Error near \"best\" : incorrect value"},
        {"cu[maxcus=0]", "Error in cu section: Error near \"0\" : incorrect value for \"maxcus\""},
        {"cu[minavail]", "Error in cu section: Error near \"minavail\", keyword not valid"},
        {"cu[type]", "Error in cu section: Error near \"type\" : missing value"},
        {"cu[foo=1]", "Error in cu section: Error near \"foo\", keyword not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The message store keeps its content between calls. Planting a known text shows which
        // refusals write a message and which leave the old one.
        setResreqSynErrMsg("%s", "unchanged");
        ScopedResVal v;
        EXPECT_EQ(parseResReq(c.text, v.get(), t.info(), 0x8000), -1);
        EXPECT_STREQ(getResreqSynErrMsg(), c.message);
        // Count and pointer are checked together, because a count left above zero beside a null
        // array would mislead code that walks it.
        EXPECT_EQ(v->numCu, 0);
        EXPECT_EQ(v->cu, nullptr);
    }
}

// The copy is deep: the array and each typeStr are new memory that the receiver frees, the strings
// first and then the array.
TEST(CuSection, Copy) {
    char type[] = "rack";
    cuResReq src[2] = {{type, 0, 1, 2, 0x1, 0}, {nullptr, 1, 0, 0, 0x4, 0}};
    int count = -1;
    cuResReq* dst = nullptr;
    ASSERT_EQ(copyCUResReq(&count, &dst, 2, src), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(dst[0].typeStr, "rack");
    // The content was compared above; this compares addresses, since a shared string would be
    // freed twice or change along with the source.
    EXPECT_NE(dst[0].typeStr, type);
    EXPECT_EQ(dst[1].typeStr, nullptr);
    EXPECT_EQ(dst[0].maxcus, 2);
    free(dst[0].typeStr);
    free(dst);
    // A count of 0 succeeds and sets the pointer to null. The old array has to be freed before
    // this call, because its address is overwritten.
    EXPECT_EQ(copyCUResReq(&count, &dst, 0, src), 0);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(copyCUResReq(nullptr, &dst, 1, src), -1);
}

// The outcome of one scan, held in strings of its own so that it stays valid whatever later scans
// do. In the results below, slots or delay of -1 means that the text gave none.
struct Scanned {
    int rc;
    int slots = 0, delay = 0;
    std::string term, rest;
};

// Takes the text by non-const reference because the scanner edits it in place; callers look at the
// changed text afterwards.
Scanned compound(std::string& text) {
    Scanned s;
    char *term = nullptr, *rest = nullptr;
    s.rc = getNextResTerm(text.data(), &s.slots, &term, &rest);
    // After a refusal the pointers may still be null, and building a std::string from null is
    // undefined.
    if (s.rc == 0) {
        s.term = term;
        s.rest = rest;
    }
    return s;
}

// As compound, with the delay after "@" as a further output.
Scanned alternative(std::string& text) {
    Scanned s;
    char *term = nullptr, *rest = nullptr;
    s.rc = getNextAlternativeResTerm(text.data(), &s.slots, &s.delay, &term, &rest);
    if (s.rc == 0) {
        s.term = term;
        s.rest = rest;
    }
    return s;
}

// For "2*{ select[a] } + {select[b]}" the scan yields 2 slots, the trimmed "select[a]" and a rest
// that starts right behind the brace, at " + ". That rest is not a term itself: the caller must
// step over the "+" before scanning again, or gets -1.
TEST(ResTerms, CompoundScanner) {
    std::string text = "2*{ select[a] } + {select[b]}";
    Scanned s = compound(text);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.slots, 2);
    EXPECT_EQ(s.term, "select[a]");
    EXPECT_EQ(s.rest, " + {select[b]}");
    std::string next = "{select[b]}";
    s = compound(next);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.slots, -1);
    EXPECT_EQ(s.term, "select[b]");
    std::string plus = " + {select[b]}";
    EXPECT_EQ(compound(plus).rc, -1);

    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"0*{a}", "Error with <%s>: Bad slot number"},
        {"-1*{a}", "Error with <%s>: Bad slot number"},
        {"2.5*{a}", "Error with <%s>: Bad slot number"},
        {"99999999999*{a}", "Error with <%s>: Bad slot number"},
        {"2 && {a}", "Error with <%s>: A '*' may be missing in the resource requirement"},
        {"2**{a}", "Error with <%s>: possibly duplicated '*'"},
        {"{}", "Error near \"%s\" : empty section"},
        {"2*{a{b}}", "Error with <%s>: Missing or misuse of curly brackets within resource requirement string"},
        {"2*{a", "Error with <%s>: Missing or misuse of curly brackets within resource requirement string"},
    };
    for (Case& c : cases) {
        std::string original = c.text;
        EXPECT_EQ(compound(c.text).rc, -1) << original;
        std::string expected = c.message;
        // Uses the text as the scan left it, not the original, so it has to run after the scan:
        // for "2 && {a}" the message quotes "2 & {a}". c_str() also stops at the first zero byte.
        expected.replace(expected.find("%s"), 2, c.text.c_str());
        EXPECT_EQ(getResreqSynErrMsg(), expected) << original;
    }
    std::string amp = "2 && {a}";
    compound(amp);
    // Dropping one "&" moves the remaining characters one place left inside the buffer. The string
    // object still has its 8 characters, now 7 of text and a zero byte, which the expected value
    // has to include.
    EXPECT_EQ(amp, std::string("2 & {a}") + '\0');
    char* term = nullptr;
    int slots;
    EXPECT_EQ(getNextResTerm(nullptr, &slots, &term, &term), -1);
    EXPECT_STREQ(getResreqSynErrMsg(), "Empty resource requirement string");
}

// A single counted term inside the braces is unwrapped: "{3*{select[a]}}" gives 3 slots and
// "select[a]". With several inner terms the content stays whole and slots is -1, as in "{3*{a} +
// 2*{b}}@2", where just the delay 2 is taken off. An "@" with no number returns -5, the other
// refusals -1.
TEST(ResTerms, AlternativeScanner) {
    struct Case {
        std::string text;
        int rc, slots, delay;
        std::string term, rest;
    } cases[] = {
        {"{select[a]}@15 || {b}", 0, -1, 15, "select[a]", " || {b}"},
        {"{ select[a] } || {b}", 0, -1, -1, "select[a]", " || {b}"},
        {"{3*{select[a]}}", 0, 3, -1, "select[a]", ""},
        {"{3*{a} + 2*{b}}@2", 0, -1, 2, "3*{a} + 2*{b}", ""},
        {"{3*{a} + {b}}", 0, -1, -1, "3*{a} + {b}", ""},
        {"{select[a]}@", -5, 0, 0, "", ""},
        {"{}", -1, 0, 0, "", ""},
        {"{2*{a} + 3.5*{b}}", -1, 0, 0, "", ""},
        {"{3*{a} + }", -1, 0, 0, "", ""},
        {"{3*{a} x}", -1, 0, 0, "", ""},
        {"{2**{a}}", -1, 0, 0, "", ""},
        {"{a}@99999999999", -1, 0, 0, "", ""},
        {"a}", -1, 0, 0, "", ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        Scanned s = alternative(c.text);
        ASSERT_EQ(s.rc, c.rc);
        // The remaining columns of a refused row are fillers and are not compared.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(s.slots, c.slots);
        EXPECT_EQ(s.delay, c.delay);
        EXPECT_EQ(s.term, c.term);
        EXPECT_EQ(s.rest, c.rest);
    }
    std::string dotted = "{2*{a} + 3.5*{b}}";
    alternative(dotted);
    EXPECT_EQ(std::string(getResreqSynErrMsg()), "Error with <" + dotted + ">: Slot number is not valid");
    std::string trailing = "{3*{a} + }";
    alternative(trailing);
    EXPECT_EQ(std::string(getResreqSynErrMsg()), "Error near \"" + trailing + "\" : empty section");
    std::string delay = "{a}@";
    alternative(delay);
    EXPECT_EQ(std::string(getResreqSynErrMsg()),
              "Error with <{a}@>: Delay value may be missing from an alternative resource requirement term");
    // Releases the buffers the term scanners keep between calls. The results above are copies, so
    // none of them refers to that memory.
    dok::freeResTermBuffers();
}

// A tree {alternative: rsrc(a), compound: [rsrc(b), rsrc(c)]} and a simple
// container with siblings.
TEST(RequirementContainer, IteratorPrintersAndFreeing) {
    ResTable t;
    // Allocated with calloc, since the records are handed to a container and released through it
    // and not by the test.
    auto parsed = [&](const char* text) {
        auto* v = static_cast<resVal*>(calloc(1, sizeof(resVal)));
        initResVal(v);
        EXPECT_EQ(parseResReq(text, v, t.info(), 0x5), 0);
        return v;
    };
    resVal* a = parsed("select[mem>1]");
    resVal* b = parsed("select[swp>1]");
    resVal* c = parsed("select[r1m<1]");
    rtreeNode* root = rtree_newnode(RTREE_ALTERNATIVE, nullptr);
    rtreeNode* na = rtree_newnode(RTREE_RSRC, a);
    rtreeNode* plus = rtree_newnode(RTREE_COMPOUND, nullptr);
    rtreeNode* nb = rtree_newnode(RTREE_RSRC, b);
    rtreeNode* nc = rtree_newnode(RTREE_RSRC, c);
    // A node type outside the known ones yields no node.
    EXPECT_EQ(rtree_newnode(4, nullptr), nullptr);
    treeInsertNodeBack(&root->node, &na->node);
    treeInsertNodeBack(&root->node, &plus->node);
    treeInsertNodeBack(&plus->node, &nb->node);
    treeInsertNodeBack(&plus->node, &nc->node);
    kxResVal* tree = newKxResVal();
    // The flags are left as newKxResVal set them, and the container is then treated as a tree. The
    // simple container further down has to set 0x1 first.
    tree->content = root;

    resValIterator* it = newResValIterator(tree);
    std::vector<resVal*> seen;
    // Visits the leaves from left to right and skips the alternative and compound nodes, which
    // carry no requirement. It returns the records themselves, so the addresses can be compared.
    while (resVal* v = nextIteratedResVal(it))
        seen.push_back(v);
    // An exhausted iterator keeps answering null and does not start again.
    EXPECT_EQ(nextIteratedResVal(it), nullptr);
    freeResValIterator(&it);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(seen, (std::vector<resVal*>{a, b, c}));

    {
        LogCapture log(0);
        printNewResVal(LOG_DEBUG, tree, t.info(), 0x1);
        rtree_printnode(plus, "label");
        printNewResVal(LOG_DEBUG, nullptr, t.info(), 0x1);
        std::string text = log.text();
        EXPECT_NE(text.find("printNewResVal: Advanced ResReq (tree node in pre-order):"), std::string::npos);
        EXPECT_NE(text.find("printRTreeNode_resval: Node type: (||) Children#: 2"), std::string::npos);
        EXPECT_NE(text.find("printRTreeNode_resval: empty tndata"), std::string::npos);
        // The printed selection is the rewritten form: "swp>1" was stored as a Tcl expression that
        // calls swp().
        EXPECT_NE(text.find("printResVal: selectStr <expr swp()>1>"), std::string::npos);
        EXPECT_NE(text.find("rtree_printnode: label type + nchilds 2"), std::string::npos);
        EXPECT_NE(text.find("Empty ResReq."), std::string::npos);
    }
    // From here on a, b, c and the nodes must not be used, as they belonged to the tree. The call
    // nulls the caller's pointer, which makes the repeated call harmless, and a null address is
    // accepted as well.
    freeNewResReq(&tree);
    EXPECT_EQ(tree, nullptr);
    freeNewResReq(&tree);
    freeNewResReq(nullptr);

    kxResVal* simple = newKxResVal();
    // Says that content is one requirement and not a tree root, so it must agree with what is
    // stored there.
    simple->flags = 0x1;
    simple->content = parsed("rusage[mem=1||swp=2||tmp=3]");
    it = newResValIterator(simple);
    int n = 0;
    // Each "||" alternative of the rusage section is a requirement of its own in the chain, and
    // the iterator walks that chain: mem, swp and tmp make 3.
    while (nextIteratedResVal(it) != nullptr)
        n++;
    freeResValIterator(&it);
    EXPECT_EQ(n, 3);
    {
        LogCapture log(0);
        printNewResVal(LOG_DEBUG, simple, t.info(), 0x2);
        EXPECT_NE(log.text().find("printNewResVal: Simple ResReq:"), std::string::npos);
        EXPECT_NE(log.text().find("printResValRusage: sibling rusage 2:"), std::string::npos);
    }
    freeNewResReq(&simple);
    EXPECT_EQ(newResValIterator(nullptr), nullptr);
    EXPECT_STREQ(rtree_type2str(2), "rsrc");
    EXPECT_STREQ(rtree_type2str(3), "simple");
    // An unknown number still gives a printable name, never null, unlike rtree_newnode, which
    // refuses it.
    EXPECT_STREQ(rtree_type2str(7), "unknown");
}

}  // namespace
