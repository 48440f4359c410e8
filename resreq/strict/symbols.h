// The symbols of strict selects and the host values they read: the symbol
// table built from the index and resource names, the resource reference
// table, the context of one evaluation and the value callbacks.
#pragma once

#include "base/containers/hash_table.h"
#include "resreq/strict/compiler.h"
#include "resreq/strict/interp.h"
#include "resreq/tcl_host_data.h"

// The context of one evaluation.
struct interpContext {
    tclHostData* host;  // the host being evaluated, not owned
    int attrUsed;       // the select read a host attribute other than its type and numbers
    int loadUsed;       // the select read a value that an unavailable host fails on
    int remote;
};

#define MAX_PARSER_SYMBOLS 8192

// Adds a symbol, or replaces only the value of a name already there (its
// kind, function and number stay). 0, or -1 when memory is exhausted or the
// symbol array is full (logged at LOG_ERR); the name then stays unknown.
int addSym(const char* name, unsigned int kind, const char* funcName, valueFunc func, int value);
// The name's symbol, or the unknown-name symbol; the compiler's lookup.
parserSymbol* symlookup(const char* name);
// Makes the private copy of info and the resource reference table (replacing
// the previous ones), then registers every symbol; 0, or -1 after logging
// when a copy or the table cannot be made.
int buildSymbolTable(tclKxInfo* info);
// The resource reference table of the current copy; 0, or -1 after logging.
int createResRefTab(void);
// 0 when name is a resource of the reference table, else -1.
int checkDefined(const char* name);

// The value callbacks (see the call protocol of the interpreter).
int numValue(interp* in, int count, parserNode** vector);
int boolValue(interp* in, int count, parserNode** vector);
int stringValue(interp* in, int count, parserNode** vector);
int stringCompare(interp* in, int count, parserNode** vector);
int doXor(interp* in, int count, parserNode** vector);
int defined(interp* in, int count, parserNode** vector);
int defined2(interp* in, int count, parserNode** vector);

namespace dok {

// The strict evaluator's symbols and names.
struct StrictSymbols {
    bool tableReady = false;
    hTab table = {};                     // name -> parserSymbol
    parserSymbol* array[MAX_PARSER_SYMBOLS] = {};
    int count = 0;
    bool fullLogged = false;             // the refusal of a full array was logged
    tclKxInfo* copy = nullptr;           // the names the symbols were built from
    hTab* resRefTab = nullptr;           // resource name -> resource number
    int numIndx = 0;
    int nRes = 0;
};

StrictSymbols& strictSymbols();
// Bit i of a resource bitmap (bit i % 32 of word i / 32); false for a null
// map or a negative i. The caller keeps i below the map's resources.
inline bool resourceBit(const int* map, int i) {
    return map != nullptr && i >= 0 && (((unsigned)map[i / 32] >> (i % 32)) & 1u) != 0;
}

// The symbol of a number, or null.
parserSymbol* symbolByNumber(int number);
// A number that changes whenever a symbol's value or the names behind the
// symbols may have changed: what was derived from them is then stale.
unsigned symbolGeneration();
// Frees every symbol, the copy and the reference table, and empties the
// table (the end of the strict evaluator).
void freeSymbolTable();

}  // namespace dok
