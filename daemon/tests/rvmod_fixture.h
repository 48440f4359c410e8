// The provisioning module started for real in a daemon test: the stand-in
// library the build made, a world file and the module's XML configuration of
// the local cluster in a directory of the test's own, and the daemon's
// parameters that point at them. Queries are synchronous, so one refresh
// reads the world file in the calling thread.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/master/rvmod.h"
#include "daemon/model/cluster.h"
#include "daemon/runtime/dok_params.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace dok::test {

class RvmodWorld {
public:
    // interval: VY_INVENTORY_UPDATE_INTERVAL; the world file's lines.
    explicit RvmodWorld(const std::string& world, int interval = 15) {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.path() + "/lib");
        fs::create_directories(dir_.path() + "/share");
        std::error_code ec;
        fs::copy_file(std::string(DOK_BUILD_DIR) + "/platform/zur/libzur.so", dir_.path() + "/lib/libzur.so", ec);
        EXPECT_FALSE(ec) << ec.message();
        writeFile(worldPath(), world);
        interval_ = interval;
        env_.unset("ZUR_FAIL");
        env_.unset("ZUR_CALL_LOG");
        for (int row : {DP_QAL_LIBDIR, DP_QAL_CONFDIR, DP_KXB_SHAREDIR})
            saved_[slot(row)] = dokParams[row].value;
    }
    ~RvmodWorld() {
        dok::rvmodReset();
        for (int row : {DP_QAL_LIBDIR, DP_QAL_CONFDIR, DP_KXB_SHAREDIR}) {
            if (dokParams[row].value != saved_[slot(row)])
                free(dokParams[row].value);
            dokParams[row].value = saved_[slot(row)];
        }
    }
    RvmodWorld(const RvmodWorld&) = delete;
    RvmodWorld& operator=(const RvmodWorld&) = delete;

    std::string worldPath() const { return dir_.path() + "/world.txt"; }
    EnvGuard& env() { return env_; }

    // Writes the configuration of the local cluster (with the extra
    // parameter lines) and the daemon's parameters; rvmod_init's result.
    int start(const std::string& extraParameters = "") {
        set(DP_QAL_LIBDIR, dir_.path() + "/lib");
        set(DP_QAL_CONFDIR, dir_.path());
        set(DP_KXB_SHAREDIR, dir_.path() + "/share");
        if (myClusterPtr != nullptr && myClusterPtr->name != nullptr)
            writeFile(dir_.path() + "/vy_conf." + myClusterPtr->name + ".xml", xml(extraParameters));
        return rvmod_init();
    }
    // Replaces the world file whole, as the library's other users would.
    void rewrite(const std::string& world) {
        writeFile(worldPath() + ".new", world);
        ASSERT_EQ(rename((worldPath() + ".new").c_str(), worldPath().c_str()), 0);
    }

private:
    static int slot(int row) { return row == DP_QAL_LIBDIR ? 0 : row == DP_QAL_CONFDIR ? 1 : 2; }
    static std::string param(const std::string& name, const std::string& value) {
        return "<Parameter name=\"" + name + "\"><Value>" + value + "</Value></Parameter>\n";
    }
    std::string xml(const std::string& extra) const {
        return "<?xml version=\"1.0\"?>\n<vy_conf>\n<ParametersConf>\n" +
               param("VY_CONNECT_STRING", "test::" + worldPath()) +
               param("VY_INVENTORY_UPDATE_INTERVAL", std::to_string(interval_)) +
               param("VY_DISABLE_ASYNCHRONOUS_QUERY", "Y") + extra + "</ParametersConf>\n</vy_conf>\n";
    }
    void set(int row, const std::string& value) {
        if (dokParams[row].value != saved_[slot(row)])
            free(dokParams[row].value);
        dokParams[row].value = strdup(value.c_str());
    }

    TempDir dir_{0755, "dok-rvmod"};
    EnvGuard env_;
    int interval_ = 15;
    char* saved_[3] = {};
};

}  // namespace dok::test
