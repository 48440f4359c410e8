// The provisioning module's string, list and lookup helpers and its opcode
// names.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

#include "comm/names/name_service.h"
#include "provision/wmc_params.h"
#include "provision/wmc_util.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// Checks the small helpers on their own, with no resource manager set up: list building and
// look-up, string trimming and joining, number conversion, opcode names, type matching and
// official host names. listOf() copies a list from front to back into a vector so that a test can
// compare order as well as content. Only the host name test touches shared state, and it resets
// the name service before and after.
std::vector<std::string> listOf(link_t* l) {
    std::vector<std::string> out;
    linkiter_t it;
    traverseInit(l, &it);
    while (void* e = traverseLink(&it))
        out.push_back(static_cast<const char*>(e));
    return out;
}

TEST(WmcUtil, StringItemsAndNameLists) {
    link_t* l = _wmc_convert_stringitems("a b\nc  ");
    ASSERT_NE(l, nullptr);
    // Items go in at the front, so the list comes out reversed. Blanks and newlines both separate,
    // and trailing ones add no empty item.
    EXPECT_EQ(listOf(l), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(_wmc_is_in_stringitems(l, "b"), 1);
    EXPECT_EQ(_wmc_is_in_stringitems(l, "bb"), 0);
    EXPECT_EQ(_wmc_is_in_stringitems(l, nullptr), 0);
    // A name already present is refused with -2 and the list stays at three. A missing list gives
    // -1.
    EXPECT_EQ(add_a_name_into_a_link(l, "b"), -2);
    EXPECT_EQ(listOf(l).size(), 3u);
    EXPECT_EQ(add_a_name_into_a_link(l, "d"), 0);
    EXPECT_EQ(listOf(l).front(), "d");
    EXPECT_EQ(add_a_name_into_a_link(nullptr, "d"), -1);
    wmc_freeup_link_t(l);

    EXPECT_EQ(_wmc_convert_stringitems(" \n "), nullptr);
    EXPECT_EQ(_wmc_convert_stringitems(nullptr), nullptr);
    // A missing or empty list sets no limit, so any name counts as being in it. Callers must not
    // read the 1 as a real match.
    EXPECT_EQ(_wmc_is_in_stringitems(nullptr, "any"), 1);
    link_t* empty = initLink();
    EXPECT_EQ(_wmc_is_in_stringitems(empty, "any"), 1);

    // Reference lists never free their elements.
    char x[] = "x";
    // x is an array on the stack, so a helper that freed its elements would corrupt the heap here.
    pushLink(empty, x);
    wmc_empty_ref_link_t(empty);
    EXPECT_EQ(empty->count, 0);
    pushLink(empty, x);
    wmc_freeup_ref_link_t(empty);
}

TEST(WmcUtil, Strings) {
    EXPECT_EQ(_wmc_strdup(nullptr), nullptr);
    char* s = _wmc_appendstring(nullptr, "ab");
    // The result replaces the old pointer each time, since appending may move the string.
    // Appending null leaves the text as it was.
    s = _wmc_appendstring(s, "cd");
    s = _wmc_appendstring(s, nullptr);
    EXPECT_STREQ(s, "abcd");
    free(s);
    EXPECT_EQ(_cmp_string(nullptr, "a"), -1);
    EXPECT_EQ(_cmp_string("a", "a"), 0);

    char text[] = "  \t word here \n";
    // Trimming moves the caller's pointer past the leading blanks, which needs a pointer variable,
    // as an array cannot be moved.
    char* p = text;
    EXPECT_EQ(trimWhiteSpaces(&p), 0);
    EXPECT_STREQ(p, "word here");
    EXPECT_EQ(trimWhiteSpaces(nullptr), -1);

    // Runs of blanks and tabs shrink to one blank and those at the ends go, but text inside single
    // or double quotes keeps its spacing.
    const struct {
        const char* in;
        const char* out;
    } folds[] = {
        {"  a   b  ", "a b"},
        {"a \t\tb", "a b"},
        {"x='a   b'  y", "x='a   b' y"},
        {"x=\"a   b\" y", "x=\"a   b\" y"},
        {"", ""},
    };
    for (const auto& c : folds) {
        char* out = nullptr;
        ASSERT_EQ(rmWhiteSpaces(c.in, &out), 0);
        EXPECT_STREQ(out, c.out) << c.in;
        free(out);
    }
}

TEST(WmcUtil, NumericStringsAndIds) {
    EXPECT_STREQ(wmc_get_numeric_string("  1234 rest"), "1234");
    EXPECT_EQ(wmc_get_numeric_string(nullptr), nullptr);
    // 511 digits are the most that is accepted. One more gives null rather than a shortened
    // number.
    std::string longest(511, '9');
    EXPECT_EQ(std::string(wmc_get_numeric_string(longest.c_str())), longest);
    EXPECT_EQ(wmc_get_numeric_string((longest + "9").c_str()), nullptr);
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
    // even with a minus in front.
    EXPECT_STREQ(conv_id_to_string(-9223372036854775807LL - 1), "-9223372036854775808");
}

TEST(WmcUtil, OpcodeNamesAndMachineTypes) {
    const char* names[] = {
        "PROV_REQ_NEWVM",   "PROV_REQ_IDLEVM",   "PROV_REQ_POWEROFF",        "PROV_REQ_SWITCHPM",
        "PROV_REQ_SAVEVM",  "PROV_REQ_RESTOREVM", "PROV_REQ_POWEROFF_FORCEFULLY", "PROV_REQ_POWERON",
        "PROV_REQ_USEPM",   "PROV_REQ_INSTALL_VM", "PROV_REQ_UNINSTALL_VM",   "PROV_REQ_SWITCHHV",
        "PROV_REQ_MOVEVM",  "PROV_REQ_LIVEMIGRATEVM", "PROV_REQ_CHECKPOINTVM", "PROV_REQ_RESTARTVM",
        "PROV_REQ_DELETE_CHECKPOINT",
    };
    // The position in the array is the opcode, 0 to 16, so the order of the names matters. Values
    // just outside give null.
    for (int i = 0; i < 17; i++)
        EXPECT_STREQ(wmc_opcode_to_str(i), names[i]) << i;
    EXPECT_EQ(wmc_opcode_to_str(17), nullptr);
    EXPECT_EQ(wmc_opcode_to_str(-1), nullptr);

    // The match is not a plain bit test: 0x2 and 0x1 both accept 0x8, yet 0x8 does not accept
    // itself, and the combined 0x6 does not accept 0x2.
    const struct {
        int wanted, mtype, compat;
    } types[] = {
        {0x4, 0x4, 1}, {0x4, 0x8, 0}, {0x2, 0x2, 1}, {0x2, 0x8, 1}, {0x2, 0x1, 0},
        {0x1, 0x8, 1}, {0x1, 0x2, 0}, {0x8, 0x8, 0}, {0x6, 0x2, 0},
    };
    for (const auto& c : types)
        EXPECT_EQ(is_mtype_compat(c.wanted, c.mtype), c.compat) << c.wanted << " " << c.mtype;
}

// Official names through the name service, whole however long; a name that
// does not resolve gives none.
TEST(WmcUtil, OfficialHostNames) {
    ScopedResolver resolver;
    TempDir dir;
    // Drops what earlier tests left in the name service, so that the answers come from this
    // resolver and this empty hosts directory.
    dok::ns_resetState();
    nsInitParams p = {};
    p.hostsDir = dir.path().c_str();
    ns_init_(&p);
    // 90 + 12 = 102 characters, to show that a long official name is not cut.
    std::string longName = std::string(90, 'h') + ".example.org";
    resolver->add("hv1", {"198.18.0.1"}, "hv1.example.org");
    resolver->add("far", {"198.18.0.2"}, longName);
    char* name = _wmc_get_hname("hv1");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "hv1.example.org");
    free(name);
    name = _wmc_get_hname("far");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), longName);
    free(name);
    EXPECT_EQ(_wmc_get_hname("nowhere"), nullptr);
    EXPECT_EQ(_wmc_get_hname(""), nullptr);
    // The resolver and the directory go away with this test, so the name service must not keep
    // state that came from them.
    dok::ns_resetState();
}

}  // namespace
}  // namespace dok::test
