// Shared by the tests of the cluster file's Parameters, RemoteClusters and
// Host sections: the host model with a Numeric and a String resource, the
// section settings of a new process, and one section read from a file of its
// own with the file positioned after its Begin line, as the cluster-file walk
// leaves it.
#pragma once

#include <cstdio>
#include <string>

#include "conf/section.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_section.h"
#include "daemon/model/remote_clusters.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_instance.h"
#include "daemon/tests/host_fixture.h"

namespace daemontest {

class ClusterSections : public HostModel {
protected:
    void SetUp() override {
        resetSections();
        HostModel::SetUp();
        // What building the model logged is no concern of the sections.
        dok_CheckError = 0;
    }
    void TearDown() override {
        HostModel::TearDown();
        resetSections();
    }
    static void resetSections() {
        dok::resetClusterParams();
        setDynamicHostAddrRange(nullptr);
        fendrelMode = 0;
        nuvEnabled = 1;
    }
    std::string moreSections() const override {
        return section("Resource", "RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                   "mem2 Numeric - Y (numeric per host)\n"
                                   "str1 String - - (text per host)\n"
                                   "bool1 Boolean - - (a flag)\n");
    }

    // Writes the section (from its Begin line through its End line) to a
    // file of its own, reads up to the Begin line and hands the file to the
    // reader; the file's path is in lastPath_, the last line read in
    // lastLine_.
    template <class Reader>
    int readSection(const std::string& text, Reader reader) {
        lastPath_ = dir_ / ("cluster." + std::to_string(++files_));
        writeFile(lastPath_, text);
        FILE* fp = fopen(lastPath_.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        if (fp == nullptr)
            return -100;
        int lineNum = 0;
        int rc = -100;
        bool atBegin = getBeginLine(fp, &lineNum) != nullptr;
        EXPECT_TRUE(atBegin) << text;
        if (atBegin)
            rc = reader(fp, lastPath_.c_str(), &lineNum);
        lastLine_ = lineNum;
        fclose(fp);
        return rc;
    }

    int readParams(const std::string& body) {
        return readSection("Begin Parameters\n" + body + "End Parameters\n", doclparams);
    }
    int readRemote(const std::string& body) {
        return readSection("Begin RemoteClusters\n" + body + "End RemoteClusters\n", doclusters);
    }
    int readHosts(const std::string& body) {
        return readSection("Begin Host\n" + body + "End Host\n", [this](FILE* fp, const char* path, int* line) {
            return dohosts(fp, local_, path, line);
        });
    }

    // "<fname>: <path>(<line>): " of the last file.
    std::string at(const char* fname, int line) const {
        return std::string(fname) + ": " + lastPath_ + "(" + std::to_string(line) + "): ";
    }
};

}  // namespace daemontest
