// Shared by the tests of the shared file and its sections: the model of a new
// process with no clusters, types or models, a resolver that knows the test's
// server names, and sections and shared files written to temporary files.
#pragma once

#include "comm/names/name_service.h"
#include "comm/net/resolver_hook.h"
#include "comm/tests/ns_test_util.h"
#include "daemon/model/cluster.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/host_types.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/shared_file.h"
#include "daemon/model/shared_sections.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/tests/model_fixture.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/wait.h"

namespace daemontest {

// Lets the look-ups a test held go on (a failed test may leave them held)
// and waits until none is queued or on a thread: none of them calls the
// resolver of a later test.
inline void endLookUps() {
    dok::test::reverseHeld() = false;
    dok::test::forwardHeld() = false;
    EXPECT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsInProgress(); })) << "a look-up never ended";
}

class SharedModel : public FreshModel {
protected:
    void SetUp() override {
        FreshModel::SetUp();
        resetShared();
        dok::ns_resetState();
        nstest::dns() = nstest::FakeDns();
        oldResolver_ = nsResolverHook;
        nsResolverHook = &nstest::fakeResolver;
        oldSleep_ = confOpenSleepHook;
        confOpenSleepHook = recordSleep;
        sleeps().clear();
    }
    void TearDown() override {
        endLookUps();
        resetShared();
        dok::ns_resetState();
        nsResolverHook = oldResolver_;
        confOpenSleepHook = oldSleep_;
        FreshModel::TearDown();
    }
    static void resetShared() {
        dok::freeClusters();
        dok::resetResourceMaps();
        hiddenLog = 0;
        dok::resetHostTypesAndModels();
        dok::resetSharedSectionFlags();
        qalSharedCkSum = 0;
    }

    // Sleeps confOpen asked for, in milliseconds.
    static std::vector<int>& sleeps() {
        static std::vector<int> kept;
        return kept;
    }
    static int recordSleep(int ms) {
        sleeps().push_back(ms);
        return 0;
    }

    // Writes the text as "nuv.shared" in a configuration directory of its own
    // named by NUV_CONFDIR, and reads it.
    int readSharedText(const std::string& text) {
        std::string conf = dir_ / ("conf." + std::to_string(++files_));
        writeFile(conf + "/nuv.shared", text);
        setParam(DP_NUV_CONFDIR, conf.c_str());
        lastPath_ = conf + "/nuv.shared";
        return readShared();
    }

    static std::string section(const std::string& name, const std::string& body) {
        return "Begin " + name + "\n" + body + "End " + name + "\n";
    }

    // The three sections besides the one a test is about that a shared file
    // needs to be valid.
    static std::string clusterSection() { return section("Cluster", "CLUSTERNAME\nc1\n"); }
    static std::string typeSection() { return section("HostType", "TYPENAME\nLINUX64\n"); }
    static std::string modelSection() { return section("HostModel", "MODELNAME CPUFACTOR ARCHITECTURE\nm1 10.0 a1\n"); }
    static std::string resourceSection() {
        return section("Resource", "RESOURCENAME TYPE DESCRIPTION\nbigmem Boolean (big memory)\n");
    }
    static std::string validSections() {
        return clusterSection() + typeSection() + modelSection() + resourceSection();
    }

    const nsResolver* oldResolver_ = nullptr;
    int (*oldSleep_)(int) = nullptr;
};

}  // namespace daemontest
