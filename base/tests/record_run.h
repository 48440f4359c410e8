// Reading the runs that the test program record_run appended to its file.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_files.h"

// One run: its fields by name ("argv", "ids", "fds", "ownpgrp", "ignored",
// "stdin", "env NAME").
using RecordedRun = std::map<std::string, std::string>;

inline std::string recordRunPath() {
    return basetest::reachableProgram(std::string(DOK_BUILD_DIR) + "/base/record_run");
}

inline std::vector<RecordedRun> recordedRuns(const std::string& file) {
    std::vector<RecordedRun> runs;
    std::ifstream in(file);
    RecordedRun cur;
    for (std::string line; std::getline(in, line);) {
        if (line == "run") {
            cur.clear();
        } else if (line == "end") {
            runs.push_back(cur);
        } else {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                cur[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return runs;
}

// Waits (generously) until the file holds at least n complete runs.
inline std::vector<RecordedRun> awaitRuns(const std::string& file, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<RecordedRun> runs = recordedRuns(file);
    while (runs.size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        runs = recordedRuns(file);
    }
    return runs;
}
