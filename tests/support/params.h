// Rows of the library's parameter table set for a test as the configuration
// reader would set them (a heap copy the table owns), singly or for a scope.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/params.h"

namespace dok::test {

// Sets a row of a parameter table (the general one by default); null unsets
// it.
inline void setParam(int row, const char* value, confParam* table = genParams_) {
    free(table[row].value);
    table[row].value = value != nullptr ? strdup(value) : nullptr;
}

// Rows set through it get their earlier values back when it goes, last set
// first.
class ParamRows {
public:
    explicit ParamRows(confParam* table = genParams_) : table_(table) {}
    ~ParamRows() { restore(); }
    ParamRows(const ParamRows&) = delete;
    ParamRows& operator=(const ParamRows&) = delete;

    void set(int row, const char* value) {
        const char* old = table_[row].value;
        saved_.emplace_back(row, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setParam(row, value, table_);
    }
    // Puts every row back now.
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            setParam(it->first, it->second ? it->second->c_str() : nullptr, table_);
        saved_.clear();
    }

private:
    confParam* table_;
    std::vector<std::pair<int, std::optional<std::string>>> saved_;
};

// One row of a table set for a scope.
class ParamRow {
public:
    ParamRow(confParam* table, int row, const char* value) : rows_(table) { rows_.set(row, value); }

private:
    ParamRows rows_;
};

}  // namespace dok::test
