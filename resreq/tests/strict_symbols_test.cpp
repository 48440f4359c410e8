// Tests of the strict symbol table: registration order and values, the
// private copy of the names, addSym's first registration, values read through
// the array at call time, the resource reference table, rebuilds and a full
// symbol array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resreq/tests/strict_host_util.h"
#include "tests/support/log_capture.h"

namespace {

using namespace stricttest;

// The fixture adds nothing to StrictTest: the tests start from the table it has ready. A test that
// needs other resources hands its own KxInfo to build(), after freeSymbolTable() when the old
// symbols must be gone first.
class StrictSymbolTable : public StrictTest {};

// Looks names up and checks their symbols field by field. The number is the position in
// registration order, the value is the code the callback works with, and the two run apart: maxtmp
// and server are neighbours at 16 and 17, but their values are B + 6 and B + 8.
TEST_F(StrictSymbolTable, TheTableFollowsTheRegistrationOrder) {
    // The first code after the 11 load indices and the 7 resources. It moves with the number of
    // resources: the rebuild test has three of them and expects 14 for cpuf.
    const int B = 11 + 7;
    const struct {
        const char* name;
        unsigned kind;
        const char* func;
        int number;
        // For a resource the value depends on the kind. A Boolean has its resource number (fs is
        // 1), a numeric one adds the 11 indices (licA is 2, so 13), and a string adds 5, past the
        // codes 1 to 4 of type, model, status and hname (arch is 3, so 8).
        int value;
    } rows[] = {
        {STR_CMP_SYMBOL, TP_BOOLEAN, "stringCompare", 0, -1},
        {XOR_SYMBOL, TP_BOOLEAN, "doXor", 1, -1},
        {"defined", TP_BOOLEAN, "defined", 2, -1},
        {"defined2", TP_BOOLEAN, "defined2", 3, -1},
        {"any", TP_RESERVED, "rsvValue", 4, -1},
        {"local", TP_RESERVED, "rsvValue", 5, -1},
        {"cpu", TP_NUMERIC, "numValue", 6, 1},
        {"login", TP_NUMERIC, "numValue", 7, 6},
        {"idle", TP_NUMERIC, "numValue", 8, 7},
        {"swap", TP_NUMERIC, "numValue", 9, 9},
        {"cpuf", TP_NUMERIC, "numValue", 10, B},
        {"ndisks", TP_NUMERIC, "numValue", 11, B + 1},
        {"rexpri", TP_NUMERIC, "numValue", 12, B + 2},
        {"ncpus", TP_NUMERIC, "numValue", 13, B + 3},
        {"maxtmp", TP_NUMERIC, "numValue", 16, B + 6},
        {"server", TP_NUMERIC, "numValue", 17, B + 8},
        {"nthreads", TP_NUMERIC, "numValue", 20, B + 11},
        {"type", TP_STRING, "stringValue", 21, 1},
        {"model", TP_STRING, "stringValue", 22, 2},
        {"status", TP_STRING, "stringValue", 23, 3},
        {"hname", TP_STRING, "stringValue", 24, 4},
        {"r15s", TP_NUMERIC, "numValue", 25, 0},
        {"mem", TP_NUMERIC, "numValue", 35, 10},
        {"bigmem", TP_BOOLEAN, "boolValue", 36, 0},
        {"fs", TP_BOOLEAN, "boolValue", 37, 1},
        {"licA", TP_NUMERIC, "numValue", 38, 11 + 2},
        {"arch", TP_STRING, "stringValue", 39, 3 + 5},
        {"", TP_BOOLEAN, "boolValue", 40, 4},
        {"os", TP_STRING, "stringValue", 41, 5 + 5},
        {"gpus", TP_NUMERIC, "numValue", 42, 11 + 6},
        {"slots", TP_NUMERIC, "numValue", 43, B + 12},
        {"maxslots", TP_NUMERIC, "numValue", 44, B + 13},
    };
    for (const auto& r : rows) {
        parserSymbol* sym = symlookup(r.name);
        EXPECT_EQ(sym->kind, r.kind) << r.name;
        EXPECT_STREQ(sym->funcName, r.func) << r.name;
        EXPECT_EQ((int)sym->number, r.number) << r.name;
        EXPECT_EQ(sym->value, r.value) << r.name;
        // The lookups by name and by number must give the same object, not two equal ones.
        EXPECT_EQ(symbolByNumber(r.number), sym) << r.name;
    }
    // Numbers start at 0, so the last one, 44 for maxslots, makes 45 symbols. The rows leave out
    // some numbers, such as 26 to 34.
    EXPECT_EQ(strictSymbols().count, 45);
    // A reserved word has a callback name but no callback.
    EXPECT_EQ(symlookup("any")->func, nullptr);
    EXPECT_EQ(symlookup(STR_CMP_SYMBOL)->func, stringCompare);
    // Every other name gets the unknown-name symbol.
    parserSymbol* unknown = symlookup("nosuch");
    EXPECT_EQ(unknown, unknownSymbol());
    EXPECT_EQ(unknown->kind, (unsigned)TP_STRING);
    EXPECT_STREQ(unknown->funcName, "undef");
    EXPECT_EQ(unknown->func, nullptr);
    EXPECT_EQ((int)unknown->number, -1);
    EXPECT_EQ(unknown->value, -1);
    EXPECT_EQ(symlookup(nullptr), unknownSymbol());
}

TEST_F(StrictSymbolTable, TheNamesAreAPrivateCopy) {
    freeSymbolTable();
    {
        std::string indexName = "r15s", resName = "bigmem";
        std::vector<const char*> indices = builtinIndices();
        indices[0] = indexName.c_str();
        KxInfo kx(indices, {{resName.c_str(), BOOL_RES}});
        build(kx);
        // The new texts are as long as the old ones and overwrite them in place, so a table that
        // had kept the pointers would now show zzzz and yyyyyy. The end of the block then destroys
        // the strings altogether.
        indexName = "zzzz";
        resName = "yyyyyy";
    }
    EXPECT_STREQ(strictSymbols().copy->indexNames[0], "r15s");
    EXPECT_STREQ(strictSymbols().copy->resName[0], "bigmem");
    EXPECT_EQ(checkDefined("bigmem"), 0);
    EXPECT_EQ(symlookup("bigmem")->kind, (unsigned)TP_BOOLEAN);
}

TEST_F(StrictSymbolTable, AddSymKeepsTheFirstKindAndCallback) {
    parserSymbol* type = symlookup("type");
    // Adding a known name succeeds but changes just the value: kind, callback and number stay as
    // first registered.
    EXPECT_EQ(addSym("type", TP_NUMERIC, "numValue", numValue, 99), 0);
    EXPECT_EQ(symlookup("type"), type);
    EXPECT_EQ(type->kind, (unsigned)TP_STRING);
    EXPECT_STREQ(type->funcName, "stringValue");
    EXPECT_EQ(type->func, stringValue);
    EXPECT_EQ(type->value, 99);
    EXPECT_EQ((int)type->number, 21);
    EXPECT_EQ(addSym(nullptr, TP_NUMERIC, "numValue", numValue, 1), -1);
}

TEST_F(StrictSymbolTable, AResourceNamedLikeABuiltInNameKeepsTheBuiltIn) {
    freeSymbolTable();
    // The resources get the numbers 0, 1 and 2. The built-in server and type keep their kind and
    // callback, but their values become those of the resources: 1 for the Boolean server, 11 + 2 =
    // 13 for the numeric type.
    KxInfo kx(builtinIndices(), {{"bigmem", BOOL_RES}, {"server", BOOL_RES}, {"type", NUM_RES}});
    build(kx);
    parserSymbol* server = symlookup("server");
    EXPECT_EQ(server->kind, (unsigned)TP_NUMERIC);
    EXPECT_EQ(server->func, numValue);
    EXPECT_EQ(server->value, 1);  // the resource's number
    parserSymbol* type = symlookup("type");
    EXPECT_EQ(type->kind, (unsigned)TP_STRING);
    EXPECT_EQ(type->func, stringValue);
    EXPECT_EQ(type->value, 11 + 2);
    // checkDefined() goes by the reference table, which holds the resource although its symbol
    // kept the built-in callback.
    EXPECT_EQ(checkDefined("server"), 0);
}

TEST_F(StrictSymbolTable, ValuesAreReadThroughTheArrayAtCallTime) {
    // The tree is compiled once and used for both runs. gpus first reads 2, so 2 > 3 fails; once
    // addSym() has given gpus the code of licA, the same tree reads 5 and holds.
    parserNode* root = compile("gpus > 3");
    ASSERT_NE(root, nullptr);
    TestHost host;
    host.value("gpus", "2");
    host.value("licA", "5");
    interp* in = makeInterp();
    interpContext ctx{host.get(), 0, 0, 0};
    setInterpContext(in, &ctx);
    EXPECT_EQ(runEval(in, root), 0);
    // The compiled select now reads what the symbol's new value names.
    addSym("gpus", TP_NUMERIC, "numValue", numValue, symlookup("licA")->value);
    setInterpContext(in, &ctx);
    EXPECT_EQ(runEval(in, root), 1);
    killInterp(in);
}

TEST_F(StrictSymbolTable, TheReferenceTableHoldsTheNamedResources) {
    const struct {
        const char* name;
        int result;
    } cases[] = {
        {"bigmem", 0}, {"licA", 0}, {"arch", 0}, {"gpus", 0},
        {"", -1}, {"r1m", -1}, {"type", -1}, {"nosuch", -1}, {nullptr, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkDefined(c.name), c.result) << (c.name != nullptr ? c.name : "(null)");
    // Seven resources are registered, but the one with the empty name gets no entry, which leaves
    // six. That is why "" gives -1 above although symlookup() finds a symbol for it.
    EXPECT_EQ(strictSymbols().resRefTab->numEnts, 6);
    // Of two resources of one name the first is the one referred to.
    freeSymbolTable();
    EXPECT_EQ(checkDefined("bigmem"), -1);
    KxInfo kx(builtinIndices(), {{"twice", BOOL_RES}, {"twice", NUM_RES}});
    build(kx);
    // hData carries the resource number itself as a pointer, so number 0 reads as null. The second
    // resource of this name would have left a 1 there.
    hEnt* e = h_getEnt_(strictSymbols().resRefTab, "twice");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hData, nullptr);  // resource 0
}

TEST_F(StrictSymbolTable, ARebuildReplacesTheNamesAndUpdatesTheValues) {
    int before = strictSymbols().count;
    tclKxInfo* firstCopy = strictSymbols().copy;
    KxInfo kx(builtinIndices(), {{"newres", NUM_RES}, {"licA", NUM_RES}, {"bigmem", BOOL_RES}});
    // This build runs without freeSymbolTable(), so the old symbols stay and those whose names
    // come again are updated in place. Just newres adds to the count.
    build(kx);
    EXPECT_NE(strictSymbols().copy, firstCopy);
    EXPECT_EQ(strictSymbols().nRes, 3);
    EXPECT_EQ(strictSymbols().count, before + 1);
    // The values follow the new resource order: newres is 11 + 0, licA is 11 + 1, the Boolean
    // bigmem is 2, and cpuf comes after three resources at 11 + 3 = 14.
    EXPECT_EQ(symlookup("newres")->value, 11);
    EXPECT_EQ(symlookup("licA")->value, 12);
    EXPECT_EQ(symlookup("bigmem")->value, 2);
    EXPECT_EQ(symlookup("cpuf")->value, 14);
    // A name that went keeps its last symbol, but is no resource any more.
    EXPECT_EQ(symlookup("arch")->kind, (unsigned)TP_STRING);
    EXPECT_EQ(checkDefined("arch"), -1);
    EXPECT_EQ(checkDefined("newres"), 0);
    EXPECT_EQ(symlookup("arch")->value, -1);
    // A name that went reads no value, not whatever its old number means now
    // (gpus was 17, which is now ncpus).
    TestHost host;
    host.value("arch", "x86_64");
    host.value("gpus", "8");
    // The host reports both values, yet neither is used: the string comparison fails and the
    // number reads as 0.
    EXPECT_EQ(eval("arch == \"x86_64\"", host), 0);
    EXPECT_EQ(eval("gpus == 0", host), 1);
}

TEST_F(StrictSymbolTable, AFullSymbolArrayRefusesTheRestOnce) {
    freeSymbolTable();
    std::vector<std::string> names;
    for (int i = 0; i < MAX_PARSER_SYMBOLS; i++)
        names.push_back("res" + std::to_string(i));
    // The pointers are taken in a second loop, when names has stopped growing. A push_back that
    // moves the strings could leave earlier c_str() pointers dangling.
    std::vector<Res> resources;
    for (const std::string& n : names)
        resources.push_back({n.c_str(), NUM_RES});
    KxInfo kx(builtinIndices(), resources);
    dok::test::LogCapture log;
    build(kx);
    EXPECT_EQ(strictSymbols().count, MAX_PARSER_SYMBOLS);
    // 36 symbols come first, so the last 36 resources and slots, maxslots
    // find no room; one line says so.
    const int firstRefused = MAX_PARSER_SYMBOLS - 36;
    // Of the 8192 places 8156 are left for resources, so res8155 is the last to fit, with the
    // value 11 + 8155 = 8166.
    EXPECT_EQ(symlookup(names[firstRefused - 1].c_str())->value, 11 + firstRefused - 1);
    EXPECT_EQ(symlookup(names[firstRefused].c_str()), unknownSymbol());
    EXPECT_EQ(symlookup("maxslots"), unknownSymbol());
    std::string text = log.text();
    std::string line = "addSym: the symbol table is full (8192 symbols); \"" + names[firstRefused] + "\"";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The first and the last match are at the same place, so the line was written once and not for
    // each refused name.
    EXPECT_EQ(text.find("symbol table is full"), text.rfind("symbol table is full"));
    // res8191 has no symbol, so an expression that uses it does not compile.
    EXPECT_EQ(compile(("res" + std::to_string(MAX_PARSER_SYMBOLS - 1) + " > 1").c_str()), nullptr);
    EXPECT_EQ(getErrInfo(p_)->code, (unsigned)EC_UNKNOWN_NAME);
    // Known names still work, the resources of the reference table too.
    EXPECT_EQ(checkDefined(names.back().c_str()), 0);
    EXPECT_NE(compile("res0 > 1"), nullptr);
}

}  // namespace
