// The XML configuration and the records end to end: wmc_probe reads a
// fixture directory with the fixture resource table and prints what the
// module took, or builds control blocks from the stand-in library's world;
// output and messages are compared with golden files.
#include <gtest/gtest.h>

#include <string>

#include "provision/tests/zur_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct ConfRun {
    int status;
    std::string out;
    std::string err;
};

ConfRun probeConf(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"conf", dir, "c1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProgramRun run(std::string(DOK_BUILD_DIR) + "/provision/wmc_probe", args, {"DISABLE_HNAME_SERVER=1"});
    int status = run.waitExit();
    return {status, run.out(), run.err()};
}

TEST(WmcConfProbe, GoldenConfigurations) {
    const std::string data = DOK_TEST_DATA;
    for (const char* name : {"conf_full", "conf_errors"}) {
        SCOPED_TRACE(name);
        std::string dir = data + "/" + name;
        ConfRun r = probeConf(dir, {data + "/vy.shared"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, readFile(dir + "/expected.out"));
        EXPECT_EQ(replaceAll(r.err, dir + "/vy_conf.c1.xml", "@FILE@"), readFile(dir + "/expected.log"));
    }
}

TEST(WmcConfProbe, WithoutAResourceTableNoResourceIsProvisionable) {
    std::string dir = std::string(DOK_TEST_DATA) + "/conf_full";
    ConfRun r = probeConf(dir);
    EXPECT_NE(r.out.find("template rhel_vm vanto=small script=setup.sh args=-v --fast description=RHEL guest "
                         "resources=-\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(",  bigmem is not a valid resource name; ignored."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nwarning 1\n"), std::string::npos);
}

// Templates joined with their VY templates and machines with their states,
// types and links, from the shared world file; names resolve through a hosts
// file of the test's own.
TEST(WmcRecordsProbe, GoldenRecords) {
    ZurWorld world;
    TempDir hosts;
    writeFile(hosts / "hosts", "10.0.0.1 hv1.example hv1\n10.0.0.2 hv2.example hv2\n10.0.0.3 pm1.example pm1\n"
                               "10.0.0.11 vm1.example vm1\n10.0.0.12 vm2.example vm2\n");
    std::string data = DOK_TEST_DATA;
    ProgramRun run(std::string(DOK_BUILD_DIR) + "/provision/wmc_probe",
                   {"records", world.libDir(), world.connect(), data + "/records", "c1"},
                   {"DISABLE_HNAME_SERVER=1", "QAL_CONFDIR=" + hosts.path(), "ZUR_CALL_LOG=" + world.callLogPath()});
    EXPECT_EQ(run.waitExit(), 0) << run.err();
    EXPECT_EQ(run.out(), readFile(data + "/records/expected.out"));
}

}  // namespace
}  // namespace dok::test
