// Test helpers of the strict compiler and interpreter tests: a small symbol
// table with callbacks that read the test's own values and count their calls,
// and builders that make names and operators as the select parser does.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "resreq/strict/compiler.h"
#include "resreq/strict/interp.h"

namespace stricttest {

using namespace dok;

// What the callbacks read and what they saw.
struct World {
    std::map<std::string, float> num;            // numeric names; absent: no value
    std::map<std::string, const char*> str;      // string names (null: no text)
    std::map<std::string, int> calls;            // callback calls per name
    std::vector<parserNode*> lastVector;         // the last comparison's or alternation's vector
};

inline World& world() {
    static World w;
    return w;
}

inline const char* nameOf(parserNode* n) {
    return n != nullptr ? n->value.text : nullptr;
}

inline int numCallback(interp* in, int, parserNode** v) {
    const char* name = nameOf(v[0]);
    world().calls[name]++;
    auto it = world().num.find(name);
    if (it == world().num.end()) {
        getvalErr(in);
        return -1;
    }
    return setNumValue(in, v[1], it->second);
}

inline int strCallback(interp* in, int, parserNode** v) {
    const char* name = nameOf(v[0]);
    world().calls[name]++;
    auto it = world().str.find(name);
    return setStrValue(in, v[1], it != world().str.end() ? it->second : nullptr);
}

// A bare name the world knows stands for its text, any other for its spelling.
inline int operandText(interp* in, parserNode* n, const char** text) {
    if (n->op == OP_CONST && n->type == TP_VARS) {
        auto it = world().str.find(n->value.text);
        if (it != world().str.end()) {
            *text = it->second;
            return 0;
        }
    }
    return getStrValue(in, n, text);
}

inline int strCmpCallback(interp* in, int count, parserNode** v) {
    world().lastVector.assign(v, v + count);
    world().calls["strcmp"]++;
    const char *a, *b;
    if (operandText(in, v[2], &a) < 0 || operandText(in, v[3], &b) < 0)
        return -1;
    int c = a != nullptr && b != nullptr ? strcmp(a, b) : 1;
    bool eq = strcmp(nameOf(v[0]), "=") == 0;
    return setBoolValue(in, v[1], eq ? c == 0 : c != 0);
}

inline int xorCallback(interp* in, int count, parserNode** v) {
    world().lastVector.assign(v, v + count);
    int a, b;
    if (getBoolValue(in, v[2], &a) < 0 || getBoolValue(in, v[3], &b) < 0)
        return -1;
    return setBoolValue(in, v[1], a || b);
}

// Numeric names: r1m, ut, mem, x, y; string names: type, model; reserved any
// and local; the two lowering functions. Every other name is unknown.
inline std::map<std::string, parserSymbol>& symbols() {
    static std::map<std::string, parserSymbol> table = [] {
        std::map<std::string, parserSymbol> t;
        unsigned n = 0;
        auto add = [&](const char* name, unsigned kind, const char* fn, valueFunc f) {
            t[name] = parserSymbol{kind, fn, f, n++, 0};
        };
        add(STR_CMP_SYMBOL, TP_BOOLEAN, "stringCompare", strCmpCallback);
        add(XOR_SYMBOL, TP_BOOLEAN, "doXor", xorCallback);
        add("any", TP_RESERVED, "rsvValue", nullptr);
        add("local", TP_RESERVED, "rsvValue", nullptr);
        for (const char* name : {"r1m", "ut", "mem", "x", "y"})
            add(name, TP_NUMERIC, "numValue", numCallback);
        for (const char* name : {"type", "model"})
            add(name, TP_STRING, "stringValue", strCallback);
        return t;
    }();
    return table;
}

inline parserSymbol* lookup(const char* name) {
    auto it = symbols().find(name);
    return it != symbols().end() ? &it->second : unknownSymbol();
}

// A name operand as the select parser builds it: a reserved constant, or a
// call of the symbol's kind whose argument list is the name's vars constant.
inline parserNode* name(parser* p, const char* text) {
    parserSymbol* sym = lookup(text);
    if (sym->kind == TP_RESERVED)
        return makeTextConst(p, TP_RESERVED, text);
    parserNode* vars = makeTextConst(p, TP_VARS, text, (int)sym->number);
    parserNode* fn = makeFuncConst(p, sym);
    return makeOpNode(p, (int)sym->kind, OP_CALL, fn, vars);
}

inline parserNode* num(parser* p, float v) {
    return makeNumConst(p, v);
}

inline parserNode* str(parser* p, const char* text) {
    return makeTextConst(p, TP_STRING, text);
}

// An operator node of the type its operator yields.
inline parserNode* op(parser* p, int code, parserNode* l, parserNode* r = nullptr) {
    bool numeric = code >= OP_ADD && code <= OP_NEG;
    return makeOpNode(p, numeric ? TP_NUMERIC : TP_BOOLEAN, code, l, r);
}

// The end of a select: a cast to boolean, folded from level 1.
inline parserNode* finish(parser* p, parserNode* root) {
    return foldConstants(p, castToBool(p, root));
}

inline int nodeCount(parser* p) {
    int n = 0;
    for (parserNode* head : p->chains)
        for (parserNode* x = head; x != nullptr; x = x->next)
            n++;
    return n;
}

// A fresh world and a parser with the test symbols, freed at the end.
struct Compiler {
    parser* p;
    explicit Compiler(int level = 0) : p(makeParser()) {
        world() = World();
        p->lookup = lookup;
        setOptLevel(p, level);
    }
    ~Compiler() { killParser(p); }
    Compiler(const Compiler&) = delete;
    Compiler& operator=(const Compiler&) = delete;
};

// An interpreter freed at the end; contexts are distinct dummy addresses.
struct Interp {
    interp* in = makeInterp();
    int contexts[8] = {};
    ~Interp() { killInterp(in); }
    Interp() = default;
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;
    // Sets the i-th dummy context (which forgets every register).
    void context(int i) { setInterpContext(in, reinterpret_cast<interpContext*>(&contexts[i % 8])); }
};

}  // namespace stricttest
