// The symbol table of strict selects: symbols by name and by number, the
// private copy of the index and resource names, the resource reference table
// and the registration of every name.
#include "resreq/strict/symbols.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"
#include "base/str_util.h"

namespace {

using namespace dok;

// Starts at 1 and skips 0 when it wraps, so symbolGeneration does not hand out 0.
unsigned generation = 1;

void symbolsChanged() {
    generation = generation == UINT_MAX ? 1 : generation + 1;
}

// "%m" prints the text of errno, so callers log before they free anything that might change it.
void logFailed(const char* fname, const char* call) {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, call);
}

// The table is made on first use. A null slotPtr is the sign of a failed start, and tableReady
// then stays false, so the next addSym tries again.
bool ensureTable(StrictSymbols& s) {
    if (!s.tableReady) {
        h_initTab_(&s.table, 1024);
        s.tableReady = s.table.slotPtr != nullptr;
    }
    return s.tableReady;
}

// The strict evaluator's own copy of info, made as the Tcl evaluator makes
// its own; null after logging.
tclKxInfo* copyKxInfo(const tclKxInfo* info) {
    static const char fname[] = "copyTclKxInfo";
    auto* c = static_cast<tclKxInfo*>(calloc(1, sizeof(tclKxInfo)));
    if (c == nullptr) {
        logFailed(fname, "calloc");
        return nullptr;
    }
    // Negative counts become 0, which keeps the loops below from running and the sizes from
    // wrapping around.
    c->numIndx = std::max(0, info->numIndx);
    c->nRes = std::max(0, info->nRes);
    // At least one word, and enough for bit nRes - 1: 0 resources give 1 word, 31 give 1 and 40
    // give 2. The maps of info, where present, are read over the same number of words.
    size_t words = (size_t)c->nRes / 32 + 1;
    // The extra slot keeps the request above zero bytes when there are no resources, and leaves a
    // null behind the last name.
    c->resName = static_cast<char**>(calloc((size_t)c->nRes + 1, sizeof(char*)));
    c->stringResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    c->indexNames = static_cast<char**>(calloc((size_t)c->numIndx + 1, sizeof(char*)));
    c->numericResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    if (c->resName == nullptr || c->stringResBitMaps == nullptr || c->indexNames == nullptr ||
        c->numericResBitMaps == nullptr) {
        logFailed(fname, "malloc");
        // calloc has set the members not filled yet to null or zero, so a half-made copy can go to
        // the same release function as a full one.
        freeTclKxInfo(c, 1);
        return nullptr;
    }
    for (int i = 0; i < c->nRes; i++) {
        if ((c->resName[i] = putstr_(info->resName != nullptr ? info->resName[i] : nullptr)) == nullptr) {
            logFailed(fname, "putstr_");
            freeTclKxInfo(c, 1);
            return nullptr;
        }
    }
    for (int i = 0; i < c->numIndx; i++) {
        if ((c->indexNames[i] = putstr_(info->indexNames != nullptr ? info->indexNames[i] : nullptr)) == nullptr) {
            logFailed(fname, "putstr_");
            freeTclKxInfo(c, 1);
            return nullptr;
        }
    }
    for (size_t w = 0; w < words; w++) {
        // A missing map counts as all zeros; with both maps missing, registerSymbols makes every
        // newly added resource name boolean.
        c->stringResBitMaps[w] = info->stringResBitMaps != nullptr ? info->stringResBitMaps[w] : 0;
        c->numericResBitMaps[w] = info->numericResBitMaps != nullptr ? info->numericResBitMaps[w] : 0;
    }
    return c;
}

void freeResRefTab(StrictSymbols& s) {
    if (s.resRefTab != nullptr) {
        h_freeRefTab_(s.resRefTab);
        free(s.resRefTab);
        // Clearing the pointer lets this function run twice in a row, and makes checkDefined
        // answer -1 until a new table is in place.
        s.resRefTab = nullptr;
    }
}

// The order matters, since addSym changes only the value of a name it knows. An index called "cpu"
// thus keeps the kind and function given first and takes its index position as value instead of 1.
void registerSymbols(const StrictSymbols& s) {
    // Numeric values are laid out as index positions, then resources from numIndx on, then further
    // codes from B on. With 11 indices and 40 resources B is 51, resource 0 has value 11 and
    // "ndisks" has 52.
    const int B = s.numIndx + s.nRes;
    addSym(STR_CMP_SYMBOL, TP_BOOLEAN, "stringCompare", stringCompare, -1);
    addSym(XOR_SYMBOL, TP_BOOLEAN, "doXor", doXor, -1);
    addSym("defined", TP_BOOLEAN, "defined", defined, -1);
    addSym("defined2", TP_BOOLEAN, "defined2", defined2, -1);
    addSym("any", TP_RESERVED, "rsvValue", nullptr, -1);
    addSym("local", TP_RESERVED, "rsvValue", nullptr, -1);
    const struct {
        const char* name;
        int value;
    } numeric[] = {
        {"cpu", 1},         {"login", 6},       {"idle", 7},        {"swap", 9},        {"cpuf", B},
        {"ndisks", B + 1},  {"rexpri", B + 2},  {"ncpus", B + 3},   {"maxmem", B + 4},  {"maxswp", B + 5},
        {"maxtmp", B + 6},  {"server", B + 8},  {"nprocs", B + 9},  {"ncores", B + 10}, {"nthreads", B + 11},
    };
    for (const auto& n : numeric)
        addSym(n.name, TP_NUMERIC, "numValue", numValue, n.value);
    const char* const attributes[] = {"type", "model", "status", "hname"};
    // String values 1 to 4 belong to these attributes, which is why string resources start at 5
    // below.
    for (int i = 0; i < 4; i++)
        addSym(attributes[i], TP_STRING, "stringValue", stringValue, i + 1);
    for (int i = 0; i < s.numIndx; i++)
        addSym(s.copy->indexNames[i], TP_NUMERIC, "numValue", numValue, i);
    for (int i = 0; i < s.nRes; i++) {
        const char* name = s.copy->resName[i];
        // The numeric map is asked first, so a resource with both bits set is numeric. The value
        // is counted differently for each kind: resource 2 of 11 indices is 13 as a number, 7 as a
        // string and 2 as a boolean.
        if (resourceBit(s.copy->numericResBitMaps, i))
            addSym(name, TP_NUMERIC, "numValue", numValue, s.numIndx + i);
        else if (resourceBit(s.copy->stringResBitMaps, i))
            addSym(name, TP_STRING, "stringValue", stringValue, i + 5);
        else
            addSym(name, TP_BOOLEAN, "boolValue", boolValue, i);
    }
    addSym("slots", TP_NUMERIC, "numValue", numValue, B + 12);
    addSym("maxslots", TP_NUMERIC, "numValue", numValue, B + 13);
}

}  // namespace

namespace dok {

StrictSymbols& strictSymbols() {
    static StrictSymbols state;
    return state;
}

unsigned symbolGeneration() {
    return generation;
}

parserSymbol* symbolByNumber(int number) {
    StrictSymbols& s = strictSymbols();
    return number >= 0 && number < s.count ? s.array[number] : nullptr;
}

void freeSymbolTable() {
    StrictSymbols& s = strictSymbols();
    symbolsChanged();
    // The array reaches each symbol exactly once; the table's entries point to the same symbols,
    // so they are freed here and not through the table.
    for (int i = 0; i < s.count; i++)
        free(s.array[i]);
    if (s.tableReady)
        h_freeRefTab_(&s.table);
    freeResRefTab(s);
    freeTclKxInfo(s.copy, 1);
    // Resetting tableReady makes the next addSym build a new table. The generation lives outside
    // this state and keeps counting, so results derived before the reset still show as stale.
    s = StrictSymbols();
}

}  // namespace dok

// The funcName pointer is stored as it is, so it must outlive the symbol; registerSymbols passes
// string literals.
int addSym(const char* name, unsigned int kind, const char* funcName, valueFunc func, int value) {
    static const char fname[] = "addSym";
    StrictSymbols& s = strictSymbols();
    if (name == nullptr)
        return -1;
    if (!ensureTable(s)) {
        logFailed(fname, "malloc");
        return -1;
    }
    symbolsChanged();
    // The symbol object and its number stay the same, so a pointer or number taken earlier still
    // leads to this name. This comes before the check for a full array, so known names can be
    // updated even then.
    if (hEnt* known = h_getEnt_(&s.table, name)) {
        static_cast<parserSymbol*>(known->hData)->value = value;
        return 0;
    }
    // The refusal is logged once; buildSymbolTable clears fullLogged, so a later build can report
    // it again.
    if (s.count >= MAX_PARSER_SYMBOLS) {
        if (!s.fullLogged)
            kx_syslog(LOG_ERR, "%s: the symbol table is full (%d symbols); \"%s\" and the names after it are unknown",
                      fname, MAX_PARSER_SYMBOLS, name);
        s.fullLogged = true;
        return -1;
    }
    auto* sym = static_cast<parserSymbol*>(malloc(sizeof(parserSymbol)));
    // The entry starts with null data and gets its symbol only when both allocations have
    // succeeded. If the entry fails, the symbol is freed again; free accepts the null of a failed
    // malloc.
    hEnt* ent = sym != nullptr ? h_addEnt_(&s.table, name, nullptr) : nullptr;
    if (ent == nullptr) {
        logFailed(fname, "malloc");
        free(sym);
        return -1;
    }
    *sym = parserSymbol{kind, funcName, func, (unsigned)s.count, value};
    ent->hData = sym;
    // The symbol's number is its position in the array, which symbolByNumber relies on.
    s.array[s.count++] = sym;
    return 0;
}

parserSymbol* symlookup(const char* name) {
    StrictSymbols& s = strictSymbols();
    hEnt* ent = s.tableReady && name != nullptr ? h_getEnt_(&s.table, name) : nullptr;
    return ent != nullptr ? static_cast<parserSymbol*>(ent->hData) : unknownSymbol();
}

int createResRefTab(void) {
    static const char fname[] = "createResRefTab";
    StrictSymbols& s = strictSymbols();
    // The old table goes first, so after a failure there is no table at all rather than one with
    // outdated resource numbers.
    freeResRefTab(s);
    auto* tab = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    if (tab == nullptr) {
        logFailed(fname, "calloc");
        return -1;
    }
    h_initTab_(tab, s.nRes + 1);
    bool ok = tab->slotPtr != nullptr;
    for (int i = 0; ok && s.copy != nullptr && i < s.nRes; i++) {
        const char* name = s.copy->resName[i];
        if (name == nullptr || name[0] == '\0')
            continue;
        int isNew = 0;
        hEnt* ent = h_addEnt_(tab, name, &isNew);
        if (ent == nullptr)
            ok = false;
        else if (isNew)
            ent->hData = reinterpret_cast<void*>((intptr_t)i);
    }
    if (!ok) {
        logFailed(fname, "malloc");
        h_freeRefTab_(tab);
        free(tab);
        return -1;
    }
    s.resRefTab = tab;
    return 0;
}

int checkDefined(const char* name) {
    StrictSymbols& s = strictSymbols();
    if (s.resRefTab == nullptr || name == nullptr)
        return -1;
    return h_getEnt_(s.resRefTab, name) != nullptr ? 0 : -1;
}

int buildSymbolTable(tclKxInfo* info) {
    StrictSymbols& s = strictSymbols();
    if (info == nullptr)
        return -1;
    symbolsChanged();
    // The previous copy is released before info is read, so info must not be that copy.
    freeTclKxInfo(s.copy, 1);
    s.copy = nullptr;
    freeResRefTab(s);
    // The counts go to 0 before copying, so a failed copy leaves them in step with the null copy.
    s.numIndx = 0;
    s.nRes = 0;
    s.fullLogged = false;
    if ((s.copy = copyKxInfo(info)) == nullptr)
        return -1;
    s.numIndx = s.copy->numIndx;
    s.nRes = s.copy->nRes;
    if (createResRefTab() < 0)
        return -1;
    // A name that is gone keeps its symbol but no value: its old index or code
    // may now belong to another value.
    for (int i = 0; i < s.count; i++)
        s.array[i]->value = -1;
    // A memory failure or a full array leaves a name unknown; the rest goes on.
    registerSymbols(s);
    // 0 means that the copy and the reference table exist; the results of the single addSym calls
    // are not passed on.
    return 0;
}
