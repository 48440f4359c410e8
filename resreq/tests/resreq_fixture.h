// A small resource table for the requirement tests, the fuzz target and the
// benchmark: the eleven built-in load indices, the static built-ins,
// type/model/status/hname, a Boolean, a shared index and a free-text string
// resource; host types LINUX86 and linux. (No test framework needed.)
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/wire/query_msg.h"
#include "resreq/name_tables.h"
#include "resreq/res_val.h"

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

// An allocator for resreqCallocHook that fails the failAt-th allocation of
// the library (counting from 1) and counts them all: tests step failAt up
// until a run no longer reaches it.
struct FailingAlloc {
    static inline int failAt = 0;
    static inline int allocations = 0;
    static void* calloc(size_t count, size_t size) {
        if (++allocations == failAt)
            return nullptr;
        return ::calloc(count, size);
    }
};

// A resVal that is initialised and freed with the scope.
struct ScopedResVal {
    resVal val{};
    ScopedResVal() { initResVal(&val); }
    ~ScopedResVal() { freeResVal(&val); }
    resVal* operator->() { return &val; }
    resVal* get() { return &val; }
};

}  // namespace dok::test
