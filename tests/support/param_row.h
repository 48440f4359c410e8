// One row of a parameter table (genParams_, dokParams, ...) set for a scope as
// the configuration reader would (a heap copy the table owns; null unsets
// it), and put back when the scope ends.
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/params.h"

namespace dok::test {

class ParamRow {
public:
    ParamRow(confParam* table, int row, const char* value) : slot_(table[row].value), saved_(slot_) {
        slot_ = value != nullptr ? strdup(value) : nullptr;
    }
    ~ParamRow() {
        free(slot_);
        slot_ = saved_;
    }
    ParamRow(const ParamRow&) = delete;
    ParamRow& operator=(const ParamRow&) = delete;

private:
    char*& slot_;
    char* saved_;
};

}  // namespace dok::test
