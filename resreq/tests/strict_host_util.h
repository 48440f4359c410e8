// Test helpers of the strict lexer, parser and host-value tests: a name table
// built into the strict symbols, a compiler over it, and host records whose
// storage the test owns.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "resreq/strict/interp.h"
#include "resreq/strict/select_lexer.h"
#include "resreq/strict/select_parser.h"
#include "resreq/strict/symbols.h"

namespace stricttest {

using namespace dok;

enum ResKind { BOOL_RES, NUM_RES, STR_RES };

struct Res {
    const char* name;
    ResKind kind;
};

// A tclKxInfo the test owns (names borrowed from the test's texts).
struct KxInfo {
    std::vector<const char*> indexNames;
    std::vector<const char*> resNames;
    std::vector<int> stringBits, numericBits;
    tclKxInfo info{};

    KxInfo(std::vector<const char*> indices, const std::vector<Res>& resources) : indexNames(std::move(indices)) {
        size_t words = resources.size() / 32 + 1;
        stringBits.assign(words, 0);
        numericBits.assign(words, 0);
        for (size_t i = 0; i < resources.size(); i++) {
            resNames.push_back(resources[i].name);
            if (resources[i].kind == NUM_RES)
                numericBits[i / 32] |= (int)(1u << (i % 32));
            else if (resources[i].kind == STR_RES)
                stringBits[i / 32] |= (int)(1u << (i % 32));
        }
        info.numIndx = (int)indexNames.size();
        info.indexNames = const_cast<char**>(indexNames.data());
        info.nRes = (int)resNames.size();
        info.resName = const_cast<char**>(resNames.data());
        info.stringResBitMaps = stringBits.data();
        info.numericResBitMaps = numericBits.data();
    }
    KxInfo(const KxInfo&) = delete;
    KxInfo& operator=(const KxInfo&) = delete;
};

inline std::vector<const char*> builtinIndices() {
    return {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem"};
}

// Resources 0 to 6; B = 11 + 7 = 18.
inline std::vector<Res> testResources() {
    return {{"bigmem", BOOL_RES}, {"fs", BOOL_RES}, {"licA", NUM_RES}, {"arch", STR_RES},
            {"", BOOL_RES},       {"os", STR_RES},  {"gpus", NUM_RES}};
}

// One host's record and the storage behind it: every load value 0, type
// "linux", model "x86" (the requester's too), CPU factor 1, a server, a
// candidate (strictValues 1), an empty Boolean-resource bitmap.
struct TestHost {
    tclHostData h{};
    std::string name = "hostA", type = "linux", model = "x86", fromType = "linux", fromModel = "x86";
    std::vector<float> load;
    int status[2] = {0, 0};
    bool hasStatus = true;
    std::vector<int> bits = std::vector<int>(4, 0);
    bool hasBitmap = true;
    std::vector<std::string> pairNames, pairValues;
    std::vector<resPair> pairs;

    explicit TestHost(int numIndx = 11) : load((size_t)numIndx, 0.0f) {
        h.cpuFactor = 1.0f;
        h.strictValues = 1;
        h.maxCpus = 4;
        h.maxMem = 1024;
        h.nProcs = 1;
        h.nCores = 2;
        h.nThreads = 4;
        h.maxSlots = 10;
        h.usedSlots = 4;
        h.nDisks = 1;
        h.slot = -1;
    }
    void value(const char* res, const char* text) {
        pairNames.push_back(res);
        pairValues.push_back(text);
    }
    void give(int r) { bits[(size_t)r / 32] |= (int)(1u << (r % 32)); }

    tclHostData* get() {
        h.hostName = name.data();
        h.hostType = type.data();
        h.hostModel = model.data();
        h.fromHostType = fromType.data();
        h.fromHostModel = fromModel.data();
        h.loadIndex = load.data();
        h.status = hasStatus ? status : nullptr;
        h.resBitMaps = hasBitmap ? bits.data() : nullptr;
        pairs.clear();
        for (size_t i = 0; i < pairNames.size(); i++)
            pairs.push_back(resPair{pairNames[i].data(), pairValues[i].data()});
        h.numResPairs = (int)pairs.size();
        h.resPairs = pairs.data();
        return &h;
    }
};

// The strict symbols built from a name table, and a compiler over them.
class StrictTest : public testing::Test {
protected:
    void SetUp() override { build(KxInfo(builtinIndices(), testResources())); }
    void TearDown() override {
        killInterp(in_);
        killParser(p_);
        freeSymbolTable();
    }

    void build(const KxInfo& kx) {
        tclKxInfo info = kx.info;
        ASSERT_EQ(buildSymbolTable(&info), 0);
        if (p_ == nullptr) {
            p_ = makeParser();
            p_->lookup = symlookup;
        }
    }

    // Compiles text as the evaluator's entry does: a new lexer, its first
    // token, the select.
    parserNode* compile(const char* text) {
        clearError(&p_->err);
        killLexer(p_->lexer);
        p_->lexer = makeLexer(text);
        p_->token = p_->lexer->scan(p_->lexer);
        return parseSelect(p_);
    }

    // Compiles and evaluates text for a host; -100 when it does not compile.
    int eval(const char* text, TestHost& host) {
        parserNode* root = compile(text);
        if (root == nullptr)
            return -100;
        if (in_ == nullptr)
            in_ = makeInterp();
        ctx_ = interpContext{host.get(), 0, 0, 0};
        setInterpContext(in_, &ctx_);
        return runEval(in_, root);
    }

    // The text of the lexer's current token.
    std::string tokenText() const { return std::string(p_->lexer->text + p_->lexer->pos, (size_t)p_->lexer->len); }

    parser* p_ = nullptr;
    interp* in_ = nullptr;
    interpContext ctx_{};
};

}  // namespace stricttest
