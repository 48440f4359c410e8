// Shared by the cluster-model tests: a model built fresh for every test (the
// load-index and resource tables, the predefined-resource flags, the daemon's
// parameters), the log lines with their levels, and Resource sections read
// from temporary files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/str_util.h"
#include "conf/tests/conf_test_util.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/builtin_ext_res.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_section.h"
#include "daemon/model/resource_table.h"
#include "tests/support/daemon_state.h"

namespace daemontest {

using conftest::TempDir;
using conftest::writeFile;

// The log lines written while it lives, each with its level (debug levels
// arrive as LOG_DEBUG). Equal lines in a row are passed on once, so a test
// keeps its texts distinct (a file path per case does).
class LevelLog : public conftest::LogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };
    LevelLog() {
        lines().clear();
        kxSyslogSink = [](int level, const char* text) { lines().push_back({level, text}); };
    }
    // The level of the first line holding the text, or -1.
    int levelOf(const std::string& text) const {
        for (const Line& l : lines())
            if (l.text.find(text) != std::string::npos)
                return l.level;
        return -1;
    }
    bool has(const std::string& text) const { return levelOf(text) >= 0; }
    std::string all() const {
        std::string out;
        for (const Line& l : lines())
            out += std::to_string(l.level) + " " + l.text + "\n";
        return out;
    }

private:
    static std::vector<Line>& lines() {
        static std::vector<Line> kept;
        return kept;
    }
};

// Every test starts from the daemon state of a new process with the built-in
// load-index table and resource table: no parameter values, no check error.
class FreshModel : public testing::Test {
protected:
    // In the constructor, so that what a derived fixture's members set for
    // the test stays.
    FreshModel() { dok::test::freshDaemonState(); }
    void SetUp() override {
        dok::resetBuiltInMap();
        logclass = 0;
        initLiStruct();
        initResTable();
    }
    void TearDown() override {
        dok::test::freshDaemonState();
        dok::resetBuiltInMap();
        logclass = 0;
    }

    static void setParam(int row, const char* value) {
        free(dokParams[row].value);
        dokParams[row].value = value != nullptr ? putstr_(value) : nullptr;
    }

    // Reads one Resource section (the lines after its Begin) from a file of
    // its own; the file's path is in lastPath_.
    int readSection(const std::string& body, int inIncluded = 0) { return readWith(doresources, body, inIncluded); }

    // Reads one section with the reader from a file of its own, whose path is
    // in lastPath_ and whose last line read in lastLine_.
    int readWith(int (*reader)(FILE*, int*, const char*, int), const std::string& body, int inIncluded = 0) {
        lastPath_ = dir_ / ("shared." + std::to_string(++files_));
        writeFile(lastPath_, body);
        FILE* fp = fopen(lastPath_.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        if (fp == nullptr)
            return -1;
        int lineNum = 0;
        int rc = reader(fp, &lineNum, lastPath_.c_str(), inIncluded);
        lastLine_ = lineNum;
        fclose(fp);
        return rc;
    }

    // The row named name, or null.
    static const resItem* row(const char* name) {
        int i = resNameDefined(name);
        return i >= 0 ? &allInfo.resItems[i] : nullptr;
    }

    TempDir dir_;
    std::string lastPath_;
    int lastLine_ = 0;
    int files_ = 0;
};

}  // namespace daemontest
