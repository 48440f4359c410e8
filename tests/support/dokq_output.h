// Reading what dokq prints in the cluster tests: its tables (a line of column
// names, then a line per record), and whether the daemon of the source tree
// serves the questions dokq asks over a channel.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace dok::test {

// The rows of a dokq table by their first word, each row's words by column
// name; empty when a row does not have a word per column.
inline std::map<std::string, std::map<std::string, std::string>> dokqTable(const std::string& out) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> columns;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (columns.empty()) {
            columns = w;
            continue;
        }
        if (w.size() != columns.size() || w.empty())
            return {};
        for (size_t i = 0; i < w.size(); i++)
            rows[w[0]][columns[i]] = w[i];
    }
    return rows;
}

}  // namespace dok::test
