// Fuzz target: strict select texts compiled over a fixed symbol table at the
// level the first byte picks (bit 0x01), each select that compiles evaluated
// for a candidate host and on the pre-check and printed by the trim printer,
// with compactions as the daemon runs them; a select with a flat form must
// get from it what the interpreter gives. The first byte also picks the
// printing: 0x02 the strict trim mode, 0x04 mem a criterion besides ncpus and
// os, 0x08 a small output area.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "resreq/strict/flat_program.h"
#include "resreq/strict/interp.h"
#include "resreq/strict/select_lexer.h"
#include "resreq/strict/select_parser.h"
#include "resreq/strict/symbols.h"
#include "resreq/strict/trim_printer.h"
#include "resreq/trim.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/support/fake_resolver.h"

namespace {

struct Setup {
    parser* p = nullptr;
    interp* in = nullptr;
    tclHostData host = {};
    float load[12] = {0.5f, 1.0f, 2147483648.0f, 0.3f, 0, 0, 2, 0, 100, 200, 300, 7};
    int status[2] = {0x40000, 0};
    int bits[1] = {0x1};
    resPair pairs[3] = {{const_cast<char*>("licA"), const_cast<char*>("5")},
                        {const_cast<char*>("arch"), const_cast<char*>("x86_64")},
                        {const_cast<char*>("fs"), const_cast<char*>("-")}};

    Setup() {
        // Host names compared with "hname" never leave the process: the
        // resolver knows "hostA" only, as "hostA.example.org".
        nsResolverHook = &dok::test::fakeResolver;
        dok::test::dns().add("hostA", {"198.18.0.7"}, "hostA.example.org");
        const char* indices[] = {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem", "site"};
        const char* resources[] = {"bigmem", "fs", "licA", "arch", "server", "os"};
        int stringBits[1] = {(1 << 3) | (1 << 5)};
        int numericBits[1] = {1 << 2};
        tclKxInfo info = {12, const_cast<char**>(indices), 6, const_cast<char**>(resources), stringBits,
                          numericBits};
        if (buildSymbolTable(&info) != 0 || (p = makeParser()) == nullptr || (in = makeInterp()) == nullptr) {
            fprintf(stderr, "fuzz: no strict compiler\n");
            abort();
        }
        p->lookup = symlookup;
        host.hostName = const_cast<char*>("hostA");
        host.hostType = const_cast<char*>("linux");
        host.hostModel = const_cast<char*>("x86");
        host.fromHostType = const_cast<char*>("linux");
        host.fromHostModel = const_cast<char*>("ppc");
        host.loadIndex = load;
        host.status = status;
        host.cpuFactor = 1.5f;
        host.resBitMaps = bits;
        host.numResPairs = 3;
        host.resPairs = pairs;
        host.maxSlots = 8;
        host.usedSlots = 3;
        host.maxCpus = 4;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Prints the program into an area followed by guard bytes: the text must fit
// and be terminated, a refused one leave the area empty, the guard untouched.
void print(selectProg* prog, int selector) {
    setResReqTrimMode(selector & 0x02 ? 1 : 0);
    clearAllResReqTrimCriterion();
    addResReqTrimCriterion("ncpus");
    addResReqTrimCriterion("os");
    if (selector & 0x04)
        addResReqTrimCriterion("mem");
    static char area[4096 + 64];
    const size_t size = selector & 0x08 ? 24 : 4096;
    memset(area, '#', sizeof area);
    char* pos = area;
    int rc = printTree(prog, &pos, size);
    bool sound = rc == 0 ? memchr(area, '\0', size) == pos : rc == -1 && area[0] == '\0' && pos == area;
    for (size_t i = size; i < sizeof area; i++)
        sound = sound && area[i] == '#';
    if (!sound)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    fuzz::Input input{data, size};
    int selector = input.byte();
    int level = selector & 1;
    std::string text = input.text();
    setOptLevel(s.p, level);
    clearError(&s.p->err);
    killLexer(s.p->lexer);
    s.p->lexer = makeLexer(text.c_str());
    if (s.p->lexer == nullptr)
        return 0;
    s.p->token = s.p->lexer->scan(s.p->lexer);
    parserNode* root = parseSelect(s.p);
    selectProg* prog = root != nullptr ? saveTree(s.p, root) : nullptr;
    if (prog != nullptr) {
        flatProg* flat = dok::makeFlatProg(prog->root);
        for (int strict : {1, 0}) {
            s.host.strictValues = strict;
            interpContext ctx = {&s.host, 0, 0, 0};
            setInterpContext(s.in, &ctx);
            int r = runEval(s.in, prog->root);
            if (r < -1 || r > 1)
                abort();
            if (flat != nullptr) {
                interpContext flatCtx = {&s.host, 0, 0, 0};
                int f = dok::runFlatProg(flat, &flatCtx);
                if (f != r || (r >= 0 && (flatCtx.attrUsed != ctx.attrUsed || flatCtx.loadUsed != ctx.loadUsed)))
                    abort();
            }
        }
        dok::freeFlatProg(flat);
        setInterpContext(s.in, nullptr);
        print(prog, selector);
        killProg(s.p, prog);
    }
    // The daemon's rule: compact once the boolean registers pass 8127 at level
    // 0, or after 509 killed programs from level 1.
    if (s.p->nextBoolReg > 8127 || s.p->killedProgs > 509)
        compressParserRegs(s.p);
    return 0;
}
