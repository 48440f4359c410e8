// The inventory pass end to end: wmc_probe runs passes of the resource
// manager against the stand-in library over the shared world file (with a
// physical-machine record of hv2's host and a fourth VM added), the world
// rewritten between passes; and the request text read and written back.
#include <gtest/gtest.h>

#include <string>

#include "provision/tests/zur_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

std::string probe() {
    return std::string(DOK_BUILD_DIR) + "/provision/wmc_probe";
}

std::string edited(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(WmcInventoryProbe, TwoPassesOverTheWorldFile) {
    const std::string data = std::string(DOK_TEST_DATA) + "/inventory";
    ZurWorld world;
    world.append(readFile(data + "/world.add"));
    // Before the second pass: vm2 gone, hv2 off, a VM with a dynamic name.
    std::string second = edited(readFile(world.world()), "vm vm2 host=vm2 state=on hypervisor=hv1 group=rg1 "
                                                          "template=small maxmem=2048 mem=2048 ncpus=2\n", "");
    second = edited(second, "hypervisor hyp-2 name=hv2 host=hv2 state=on", "hypervisor hyp-2 name=hv2 host=hv2 state=off");
    second += "vm _vm_qal_dyn__7 state=on hypervisor=hv1 group=rg1 template=small maxmem=1024 mem=1024 ncpus=1\n";
    writeFile(world.world() + ".2", second);
    TempDir hosts;
    writeFile(hosts / "hosts", "10.0.0.1 hv1.example hv1\n10.0.0.2 hv2.example hv2\n10.0.0.3 pm1.example pm1\n"
                               "10.0.0.11 vm1.example vm1\n10.0.0.12 vm2.example vm2\n10.0.0.14 vm4.example vm4\n");
    ProgramRun run(probe(), {"inventory", world.libDir(), world.connect(), data, "c1", "--passes", "2"},
                   {"DISABLE_HNAME_SERVER=1", "QAL_CONFDIR=" + hosts.path(), "ZUR_CALL_LOG=" + world.callLogPath()});
    EXPECT_EQ(run.waitExit(), 0) << run.err();
    EXPECT_EQ(run.out(), readFile(data + "/expected.out"));
    // The suspended VM without workinfo was shut down by both library passes.
    std::string calls = world.callLog();
    size_t first = calls.find("zur_ForceShutdownVM vm3");
    ASSERT_NE(first, std::string::npos) << calls;
    EXPECT_NE(calls.find("zur_ForceShutdownVM vm3", first + 1), std::string::npos) << calls;
}

TEST(WmcInventoryProbe, RequestTextReadAndWrittenBack) {
    const std::string text =
        "[opcode=0:mtype=4:num=1:template=t1:host=:memory=1024:vcpus=2:machid=:flags=0:sourcehv=:chkpntfilename=:;,]";
    ProgramRun run(probe(), {"reqtext", text}, {});
    EXPECT_EQ(run.waitExit(), 0) << run.err();
    EXPECT_EQ(run.out(), text + "\n");

    ProgramRun bad(probe(), {"reqtext", "[opcode=1:;,"}, {});
    EXPECT_EQ(bad.waitExit(), 1);
    EXPECT_EQ(bad.out(), "wmc_probe: cannot read the request text\n");
}

}  // namespace
}  // namespace dok::test
