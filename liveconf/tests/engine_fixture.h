// A live-configuration engine for one test: a temporary live directory, the
// operations of one caller registered, a file fed from text, and the model
// written back as text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "liveconf/engine_state.h"
#include "liveconf/liveconf.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_dir.h"

namespace dok::test {

inline std::string gReadPath;
inline const char* readPathHook(const char* name) {
    return name != nullptr ? gReadPath.c_str() : nullptr;
}

class LiveEngine : public ::testing::Test {
protected:
    // The mode-2 caller's four objects, all in file 1, or the daemon's two in file 6.
    void start(int mode, int thread = 0, bool withDir = true) {
        workDir_ = tmp_.path() + "/live";
        fileId_ = mode == 1 ? 6 : 1;
        LiC_registerwhichFileReadingFunc(readPathHook);
        LiC_confMappingInit(withDir ? workDir_.c_str() : "", thread, mode == 1 ? "dok" : "qoz");
        lines_ = listCreate("lineList");
        LiC_registerLineList(fileId_, lines_);
        if (mode == 1) {
            addOp(LiC_OBJECT_HOST, "Host");
            addOp(LiC_OBJECT_RESOURCEMAP, "ResourceMap");
        } else {
            addOp(LiC_OBJECT_USERGROUP, "UserGroup");
            addOp(LiC_OBJECT_HOSTGROUP, "HostGroup");
            addOp(LiC_OBJECT_QUEUE, "Queue");
            addOp(LiC_OBJECT_LIMIT, "Limit");
        }
    }
    void addOp(int type, const char* section) {
        auto* op = static_cast<LiC_operation*>(calloc(1, sizeof(LiC_operation)));
        op->objectType = type;
        op->sectionName = strdup(section);
        op->fileId = fileId_;
        op->fileName = strdup(fileName_.c_str());
        LiC_registerOperation(op);
    }
    // Feeds text as the file read from the ordinary directory (written there too).
    void feed(const std::string& text, int flag = 1) {
        gReadPath = tmp_.path() + "/" + fileName_;
        std::ofstream(gReadPath, std::ios::binary) << text;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            LiC_lineListenerFunc(fileId_, line.c_str(), flag);
        LiC_flushLineListener(fileId_);
    }
    std::string text() {
        std::string out;
        dok::lic::serialise(lines_, out);
        return out;
    }
    std::vector<int> kinds(list_t* l) {
        std::vector<int> k;
        for (auto* e = reinterpret_cast<lineEntry*>(l->forw); e != reinterpret_cast<lineEntry*>(l); e = e->forw)
            k.push_back(e->kind);
        return k;
    }
    sectionEntry* section(int index) {
        int i = 0;
        for (auto* e = reinterpret_cast<lineEntry*>(lines_->forw); e != reinterpret_cast<lineEntry*>(lines_);
             e = e->forw)
            if (e->kind == LIC_LINE_SECTION && i++ == index)
                return static_cast<sectionEntry*>(e->data);
        return nullptr;
    }
    // Applies an update inline; its result.
    int update(int type, const char* name, std::vector<std::pair<std::string, std::string>> pairs) {
        std::vector<keyList> keys;
        for (auto& [k, v] : pairs)
            keys.push_back({k.c_str(), const_cast<char*>(v.c_str()), -1});
        keys.push_back({nullptr, nullptr, -1});
        liveConfReq req{Lic_ACTION_UPDATE, type, const_cast<char*>(name), nullptr, nullptr, 0};
        return LiC_Update(keys.data(), &req);
    }
    // The model and its update thread go before the work directory; the rest
    // of the engine's state is put back before the next case.
    void TearDown() override { LiC_confMappingFree(); }

    ScopedResolver resolver_;  // no test waits for DNS
    TempDir tmp_;
    std::string workDir_;
    std::string fileName_ = "conf.file";
    int fileId_ = 1;
    list_t* lines_ = nullptr;
};

}  // namespace dok::test
