// The host-type report of "dok -t" and "dok -T", run for real: what this host
// was detected as and, on a master candidate, what the configuration matched,
// with the DEFAULT explanation of the mode's shared file.
#include <gtest/gtest.h>

#include <string>

#include "base/topology.h"
#include "daemon/load/host_model.h"
#include "daemon/load/topology_tree.h"
#include "daemon/tests/dok_run.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using daemontest::DokSetup;

// The lines every report starts with.
void expectDetectedPart(const std::string& out) {
    // The architecture is this host's own, read from the processor description.
    std::string detected =
        std::string("Host Type             : X86_64\nHost Architecture     : ") + getHostModel() + " \n";
    EXPECT_EQ(out.rfind(detected, 0), 0u) << out;
    // The totals are this machine's, as its topology tree counts them.
    xtree* tree = nullptr;
    ASSERT_EQ(initTop(&tree), 0);
    const struct {
        const char* label;
        int kind;
    } totals[] = {{"Total NUMA Nodes      : ", XTREE_NUMA},
                  {"Total Processors      : ", XTREE_SOCKET},
                  {"Total Cores           : ", XTREE_CORE},
                  {"Total Threads         : ", XTREE_PU}};
    for (const auto& t : totals) {
        std::string line = t.label + std::to_string(xtree_getNodeAmt(tree, t.kind)) + " \n";
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    destroyTop(tree);
}

TEST(HostTypeReport, AMasterCandidateShowsWhatTheConfigurationMatched) {
    DokSetup setup;
    auto r = setup.run({"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectDetectedPart(r.out);
    // The platform's type is in the shared file; no model's architecture
    // starts like this host's, so the model is the DEFAULT one.
    EXPECT_NE(r.out.find("Matched Type          : X86_64\nMatched Architecture  : DEFAULT\n"
                         "Matched Model         : DEFAULT\nCPU Factor            : 1.0\n"),
              std::string::npos)
        << r.out;
    // The DEFAULT entry is explained for the plain mode's shared file.
    EXPECT_NE(r.out.find("When automatic detection of host type or model fails, the type or\n"), std::string::npos);
    EXPECT_NE(r.out.find("binary incompatibility"), std::string::npos);
    EXPECT_NE(r.out.find("HostType in qal.shared.\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Hardware Topology"), std::string::npos);
    EXPECT_EQ(r.out.find("slave-only"), std::string::npos);
}

TEST(HostTypeReport, TheModelOfThisHostsArchitectureAndAMissingType) {
    const std::string arch = getHostModel();
    if (arch.empty())
        GTEST_SKIP() << "this host's processor description gives no architecture";
    std::string shared = daemontest::kGoodShared;
    shared.replace(shared.find("X86_64"), 6, "LINUX64");
    shared.insert(shared.find("End HostModel"), "mine       12.5       " + arch + "\n");
    DokSetup setup;
    setup.set("QAL_LOG_MASK", "LOG_INFO");
    setup.setShared(shared);
    auto r = setup.run({"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Matched Type          : DEFAULT\nMatched Architecture  : " + arch +
                         "\nMatched Model         : mine\nCPU Factor            : 12.5\n"),
              std::string::npos)
        << r.out;
    // A DEFAULT type is explained too.
    EXPECT_NE(r.out.find("When automatic detection of host type or model fails"), std::string::npos) << r.out;
    EXPECT_NE(setup.logText().find("initTypeModel: Unknown host type <X86_64>, using <DEFAULT>"), std::string::npos)
        << setup.logText();
}

TEST(HostTypeReport, PlatformModeExplainsItsOwnSharedFile) {
    DokSetup setup(true);
    auto r = setup.run({"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HostType in nuv.shared.\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("binary incompatibility"), std::string::npos) << r.out;
}

TEST(HostTypeReport, WithTheTopology) {
    DokSetup setup;
    auto r = setup.run({"-t", "-T"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t topology = r.out.find("Hardware Topology     :\n");
    ASSERT_NE(topology, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NUMA", topology), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("CPU Factor"), topology);
    // -T alone prints the tree only.
    r = setup.run({"-T"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Host Type"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NUMA"), std::string::npos) << r.out;
}

// Without its environment file there is no report: status 255, and standard
// error names the file looked for (not only the platform's nuv.conf, the
// last one tried).
TEST(HostTypeReport, WithoutTheEnvironmentFileItEndsWith255NamingTheFile) {
    dok::test::TempDir empty;
    dok::test::ProgramRun p(daemontest::dokPath(), {"-t"}, {"PATH=/usr/bin:/bin", "QAL_ENVDIR=" + empty.path()});
    EXPECT_EQ(p.waitExit(), 255) << p.err();
    EXPECT_EQ(p.out(), "");
    const std::string looked = empty.path() + "/qal.conf";
    EXPECT_NE(p.err().find("main: initenv_:fopen(" + looked + ") failed, No such file or directory."),
              std::string::npos)
        << p.err();
    EXPECT_NE(p.err().find("main: initenv_(" + empty.path() + ") failed. Unable to open file qal.conf (" + looked +
                           ")"),
              std::string::npos)
        << p.err();
}

TEST(HostTypeReport, AHostOutsideTheMasterList) {
    DokSetup setup;
    setup.set("QAL_MASTER_LIST", "otherhost");
    auto r = setup.run({"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectDetectedPart(r.out);
    EXPECT_EQ(r.out.find("Matched"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Current host is a slave-only DOK host\n"), std::string::npos) << r.out;
    // -T alone prints the topology only.
    r = setup.run({"-T"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Host Type"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NUMA"), std::string::npos) << r.out;
}

}  // namespace
