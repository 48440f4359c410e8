// A small resource table for the requirement tests, the fuzz target and the
// benchmark: the eleven built-in load indices, the static built-ins,
// type/model/status/hname, a Boolean, a shared index and a free-text string
// resource; host types LINUX86 and linux; and the evaluators' name table
// built from it. (No test framework needed.)
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/seams.h"
#include "comm/wire/query_msg.h"
#include "resreq/name_tables.h"
#include "resreq/res_val.h"
#include "resreq/tcl_host_data.h"
#include "tests/support/scoped_hook.h"

namespace dok::test {

struct ResRow {
    const char* name;
    int valueType;  // 0 Boolean, 1 numeric, 2 string
    int orderType;  // 0 increasing, 1 decreasing, 2 none
    int flags;      // 2 dynamic, 8 shared, 0x100 static
};

// Row numbers of the table below.
enum { R_R15S, R_R1M, R_R15M, R_UT, R_PG, R_IO, R_LS, R_IT, R_TMP, R_SWP, R_MEM, R_NCPUS };

inline const std::vector<ResRow>& standardRows() {
    static const std::vector<ResRow> rows = {
        {"r15s", 1, 0, 0x43},  {"r1m", 1, 0, 0x43},     {"r15m", 1, 0, 0x43},   {"ut", 1, 0, 3},
        {"pg", 1, 0, 3},       {"io", 1, 0, 3},         {"ls", 1, 0, 3},        {"it", 1, 1, 3},
        {"tmp", 1, 1, 3},      {"swp", 1, 1, 3},        {"mem", 1, 1, 3},       {"ncpus", 1, 1, 0x101},
        {"ndisks", 1, 1, 0x101}, {"maxmem", 1, 1, 0x101}, {"maxswp", 1, 1, 0x101}, {"maxtmp", 1, 1, 0x101},
        {"cpuf", 1, 1, 0x101}, {"rexpri", 1, 1, 0x101}, {"server", 0, 2, 0x101}, {"type", 2, 2, 0x101},
        {"model", 2, 2, 0x101}, {"status", 2, 2, 1},     {"hname", 2, 2, 0x101}, {"bigmem", 0, 2, 0},
        {"lic", 1, 1, 0xA},    {"os", 2, 2, 0},         {"scratch", 1, 1, 2},
    };
    return rows;
}

// Owns a kxInfo built from rows, and runs initParse over it.
class ResTable {
public:
    explicit ResTable(std::vector<ResRow> rows = standardRows(),
                      std::vector<std::string> types = {"LINUX86", "linux"},
                      std::vector<std::string> models = {"PC200", "Opteron"}) {
        info_ = new kxInfo{};
        info_->nRes = (int)rows.size();
        info_->resItems = new resItem[rows.size()]{};
        for (size_t i = 0; i < rows.size(); i++) {
            snprintf(info_->resItems[i].name, sizeof info_->resItems[i].name, "%s", rows[i].name);
            info_->resItems[i].valueType = rows[i].valueType;
            info_->resItems[i].orderType = rows[i].orderType;
            info_->resItems[i].flags = rows[i].flags;
        }
        info_->nTypes = (int)types.size();
        for (size_t i = 0; i < types.size(); i++)
            snprintf(info_->hostTypes[i], sizeof info_->hostTypes[i], "%s", types[i].c_str());
        info_->nModels = (int)models.size();
        for (size_t i = 0; i < models.size(); i++) {
            snprintf(info_->hostModels[i], sizeof info_->hostModels[i], "%s", models[i].c_str());
            info_->cpuFactor[i] = 1.0f + (float)i;
        }
        info_->numIndx = 11;
        initParsed_ = initParse(info_) == 0;
    }
    ~ResTable() {
        delete[] info_->resItems;
        delete info_;
    }
    ResTable(const ResTable&) = delete;
    ResTable& operator=(const ResTable&) = delete;
    kxInfo* info() const { return info_; }
    bool initParsed() const { return initParsed_; }
    int row(const char* name) const {
        for (int i = 0; i < info_->nRes; i++)
            if (strcmp(info_->resItems[i].name, name) == 0)
                return i;
        return -1;
    }

private:
    kxInfo* info_;
    bool initParsed_ = false;
};

// The names the evaluators are built from, as the daemon hands them over:
// every load index, and the resources that are not built in (the built-in
// static values come through the evaluators' fixed names). Borrows the
// table's names.
struct EvaluatorNames {
    std::vector<char*> indexNames, resNames;
    std::vector<int> strings, numerics;
    tclKxInfo names{};

    explicit EvaluatorNames(const ResTable& table) {
        kxInfo* info = table.info();
        strings.assign((size_t)(info->nRes / 32 + 1), 0);
        numerics.assign((size_t)(info->nRes / 32 + 1), 0);
        for (int i = 0; i < info->nRes; i++) {
            resItem& item = info->resItems[i];
            if (i < info->numIndx) {
                indexNames.push_back(item.name);
                continue;
            }
            if (item.flags & 0x1)
                continue;
            int r = (int)resNames.size();
            resNames.push_back(item.name);
            if (item.valueType == 2)
                strings[(size_t)r / 32] |= 1 << (r % 32);
            if (item.valueType == 1)
                numerics[(size_t)r / 32] |= 1 << (r % 32);
        }
        names = {info->numIndx, indexNames.data(), (int)resNames.size(), resNames.data(), strings.data(),
                 numerics.data()};
    }
    EvaluatorNames(const EvaluatorNames&) = delete;
    EvaluatorNames& operator=(const EvaluatorNames&) = delete;
    tclKxInfo* info() { return &names; }
};

// A resVal that is initialised and freed with the scope.
struct ScopedResVal {
    resVal val{};
    ScopedResVal() { initResVal(&val); }
    ~ScopedResVal() { freeResVal(&val); }
    resVal* operator->() { return &val; }
    resVal* get() { return &val; }
};

// Counts the requirement library's allocations while it lives and fails
// the one numbered failAt (from 1; none for 0 or less).
class CallocFailure {
public:
    explicit CallocFailure(int failAt) : hook_(resreqCallocHook, &CallocFailure::alloc) {
        state() = State{failAt, 0};
    }
    // Allocations asked for so far, the failed one included.
    int allocations() const { return state().count; }

private:
    struct State {
        int failAt;
        int count;
    };
    static State& state() {
        static State s{0, 0};
        return s;
    }
    static void* alloc(size_t count, size_t size) {
        if (++state().count == state().failAt)
            return nullptr;
        return calloc(count, size);
    }
    ScopedHook<void* (*)(size_t, size_t)> hook_;
};

}  // namespace dok::test
