// wmc_probe run --full: requests handed in through wmc_provision of a module
// in full mode over the shared world file, the library thread's calls, the
// results handed back through prov_callback and the event file's records,
// each run a new process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "provision/tests/zur_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

class ProbeFull : public testing::Test {
protected:
    void SetUp() override {
        std::string conf = readFile(std::string(DOK_TEST_DATA) + "/inventory/vy_conf.c1.xml");
        replace(conf, "test::unused", world_.connect());
        replace(conf, "  </ParametersConf>",
                "    <Parameter name=\"VY_CLEAN_PERIOD\"><Value>30</Value></Parameter>\n  </ParametersConf>");
        writeFile(dir_ / "vy_conf.c1.xml", conf);
        // The library knows the hosts by the names the module resolves.
        writeFile(dir_ / "hosts", "10.0.0.1 hv1\n10.0.0.2 hv2\n10.0.0.3 pm1\n10.0.0.11 vm1\n10.0.0.12 vm2\n");
        writeFile(dir_ / "callbacks", "prov_callback 0\nget_exec_hosts hv1\n");
        std::filesystem::create_directories(dir_.path() + "/share/c1");
        // No suspended VM without a job: house keeping would power it off
        // with a request of its own, taking request ids the tests count.
        world_.rewrite("vm vm3 host=vm3 state=suspended", "vm vm3 host=vm3 state=on");
    }
    static void replace(std::string& text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    struct Run {
        int status;
        std::string out, err;
    };
    Run run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"run", world_.libDir(), dir_.path(), "c1", "--full", "--passes", "12",
                                         "--advance", "16", "--callbacks", dir_ / "callbacks"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProgramRun p(std::string(DOK_BUILD_DIR) + "/provision/wmc_probe", args,
                     {"DISABLE_HNAME_SERVER=1", "QAL_CONFDIR=" + dir_.path(), "ZUR_CALL_LOG=" + world_.callLogPath(),
                      "WMC_PROBE_SHARED_DIR=" + dir_.path() + "/share"});
        int status = p.waitExit();
        return {status, p.out(), p.err()};
    }
    std::string events() const { return readFile(dir_.path() + "/share/c1/vy/vy.events"); }
    void hv1WithThreeVms(bool switchable);
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    // The lines of the output that hold the part, in order.
    static std::vector<std::string> lines(const std::string& text, const std::string& part) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }

    ZurWorld world_;
    TempDir dir_;
};

TEST_F(ProbeFull, NewVmIsInstalledPoweredOnHandedBackAndCleaned) {
    // No VM left to power on: the request installs one.
    world_.rewrite("vm vm1 host=vm1 state=off", "vm vm1 host=vm1 state=on");
    Run r = run({"--workinfo", "1234", "--submit", "[opcode=0:mtype=4:num=1:template=small_plain:host=hv1]"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> seen = lines(r.out, "submit");
    ASSERT_EQ(seen.size(), 1u) << r.out;
    EXPECT_EQ(seen[0], "submit 1 0 9 -");
    std::vector<std::string> calls = lines(r.out, "call zur_InstallVM");
    ASSERT_EQ(calls.size(), 1u) << r.out;
    EXPECT_EQ(calls[0].rfind("call zur_InstallVM t-small _vm_qal_dyn__1 hv1", 0), 0u) << calls[0];
    // The power-on names the library id of the VM the install made.
    size_t install = r.out.find("call zur_InstallVM");
    size_t powerOn = r.out.find("call zur_PowerOnVMOnAHost zvm1 hyp-1");
    ASSERT_NE(powerOn, std::string::npos) << r.out;
    EXPECT_LT(install, powerOn);
    EXPECT_EQ(lines(r.out, "callback prov_callback"),
              std::vector<std::string>{"callback prov_callback 1 1 9 0#zvm1 hosts=_vm_qal_dyn__1"})
        << r.out;
    EXPECT_EQ(lines(r.out, "callback get_exec_hosts"), std::vector<std::string>{"callback get_exec_hosts 1234"});
    std::string log = events();
    EXPECT_EQ(count(log, "\"PROVREQ_NEW\""), 1) << log;
    EXPECT_EQ(count(log, "\"ACTION_NEW\""), 2) << log;
    EXPECT_EQ(count(log, "\"PROVREQ_FINI\" \"1.0\""), 1) << log;
    EXPECT_EQ(count(log, "\"PROVREQ_CLEAN\""), 1) << log;
    EXPECT_NE(r.out.find("no requests"), std::string::npos) << r.out;
}

const char kSwitchHv1[] = "[opcode=3:mtype=2:num=1:template=hv_host:machid=hv1:flags=1]";

// hv1 carries three VMs: vm1 and vm4 off, vm2 on. With switchable, hv1 has
// what an inventory holds for a hypervisor that may become a physical
// machine: the physical-machine record of the same host, with the library
// template of its group, and it is a member allowed to switch.
void ProbeFull::hv1WithThreeVms(bool switchable) {
    world_.append("vm vm4 host=vm4 state=off hypervisor=hv1 group=rg1 template=small maxmem=2048 mem=2048 ncpus=2");
    writeFile(dir_ / "hosts", readFile(dir_ / "hosts") + "10.0.0.14 vm4\n");
    if (!switchable)
        return;
    world_.append("pm pm-hv1 name=hv1pm host=hv1 state=on group=rg1 template=hvt flag=1 maxmem=65536 mem=32768 ncpus=16");
    world_.append("template t-hvpm name=hvt type=group group=rg1 kind=2 hypertype=1");
    std::string conf = readFile(dir_ / "vy_conf.c1.xml");
    replace(conf, "<MembersAreAlsoPhysicalHosts>y</MembersAreAlsoPhysicalHosts>",
            "<MembersAreAlsoPhysicalHosts>y</MembersAreAlsoPhysicalHosts>\n"
            "        <MembersAllowedToSwitch><Host>hv1</Host></MembersAllowedToSwitch>");
    writeFile(dir_ / "vy_conf.c1.xml", conf);
}

TEST_F(ProbeFull, SwitchingAHypervisorMovesItsVmsFirstAndThenSwitchesIt) {
    hv1WithThreeVms(true);
    Run r = run({"--workinfo", "1234", "--submit", kSwitchHv1});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The VM that is on is powered off first; then all three move to the
    // group's other hypervisor, in one step of their own; then hv1's
    // physical machine is switched with the group's template.
    size_t off = r.out.find("call zur_ForceShutdownVM vm2");
    ASSERT_NE(off, std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "call zur_MoveVM"), 3) << r.out;
    size_t lastMove = 0;
    for (const char* vm : {"vm1", "vm2", "vm4"}) {
        size_t move = r.out.find(std::string("call zur_MoveVM ") + vm + " hv2");
        ASSERT_NE(move, std::string::npos) << vm << "\n" << r.out;
        EXPECT_LT(off, move) << vm;
        lastMove = std::max(lastMove, move);
    }
    size_t switched = r.out.find("call zur_SwitchPM pm-hv1 t-hvpm");
    ASSERT_NE(switched, std::string::npos) << r.out;
    EXPECT_LT(lastMove, switched);
    // Done, handed back with hv1 as its host, and the library's world says so.
    EXPECT_EQ(lines(r.out, "callback prov_callback"),
              std::vector<std::string>{"callback prov_callback 1 1 10 0#hv1 hosts=hv1"})
        << r.out << r.err;
    const std::string world = readFile(world_.world());
    for (const char* vm : {"vm1", "vm2", "vm4"})
        EXPECT_NE(world.find(std::string("vm ") + vm + " host=" + vm + " state=2 hypervisor=hv2"), std::string::npos)
            << vm << "\n" << world;
    EXPECT_NE(world.find("pm pm-hv1 name=hv1pm host=hv1 state=1 group=rg1 template=hvt"), std::string::npos) << world;
    EXPECT_NE(world.find("op=zur_SwitchPM machine=pm-hv1 template=t-hvpm state=3"), std::string::npos) << world;
}

// Without the physical-machine record the switch cannot be made once the
// VMs have moved: the request fails and says why.
TEST_F(ProbeFull, ASwitchThatCannotBeMadeFailsWithItsReason) {
    hv1WithThreeVms(false);
    Run r = run({"--workinfo", "1234", "--submit", kSwitchHv1});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "call zur_MoveVM"), 3) << r.out;
    EXPECT_EQ(count(r.out, "call zur_SwitchPM"), 0) << r.out;
    EXPECT_EQ(lines(r.out, "callback prov_callback"),
              std::vector<std::string>{"callback prov_callback 1 2 10 - errMessage=\"machine <hv1> not a PM\""})
        << r.out << r.err;
    EXPECT_NE(events().find("\"PROVREQ_FINI\" \"1.0\" "), std::string::npos);
    EXPECT_NE(events().find(" \"1\" 1 \"machine <hv1> not a PM\"\n"), std::string::npos) << events();
}

TEST_F(ProbeFull, SwitchingWithoutAnotherHypervisorFails) {
    world_.rewrite("hypervisor hyp-2 name=hv2 host=hv2 state=on", "hypervisor hyp-2 name=hv2 host=hv2 state=off");
    Run r = run({"--workinfo", "1234", "--submit", kSwitchHv1});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out, "submit"),
              std::vector<std::string>{"submit 1 2 10 - errMessage=\"Cannot switch the hypervisor to a physical "
                                       "machine; No other hyperviosors are currently available.\""})
        << r.out;
    EXPECT_EQ(count(r.out, "call zur_MoveVM"), 0) << r.out;
    EXPECT_EQ(count(r.out, "call zur_ForceShutdownVM"), 0) << r.out;
}

TEST_F(ProbeFull, MachinesHeldElsewhereAndBadRequestsAreRefused) {
    const std::string vm2 = "[opcode=2:mtype=4:num=1:machid=vm2:flags=1]";
    Run r = run({"--workinfo", "1234", "--submit", vm2 + vm2,  // one machine in two sub-requests
                 "--workinfo", "77", "--submit", vm2,          // accepted
                 "--workinfo", "88", "--submit", vm2,          // held by the request before
                 "--submit", "[opcode=99:mtype=4:num=1:machid=vm1]", "--submit", "[opcode=2:mtype=4"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> seen = lines(r.out, "submit");
    ASSERT_EQ(seen.size(), 5u) << r.out;
    EXPECT_EQ(seen[0], "submit failed");
    EXPECT_EQ(seen[1], "submit 1 0 5 -");
    EXPECT_EQ(seen[2], "submit failed");
    EXPECT_EQ(seen[3], "submit failed");
    EXPECT_EQ(seen[4], "submit failed: the request text does not read");
    EXPECT_EQ(count(r.err, "overlapped among sub-requests"), 1) << r.err;
    EXPECT_EQ(count(r.out, "call zur_ShutdownVM"), 1) << r.out;
    EXPECT_EQ(count(r.out, "call zur_ShutdownVM vm2"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "callback prov_callback"), std::vector<std::string>{"callback prov_callback 1 1 5 0#vm2 hosts=vm2"})
        << r.out;
}

TEST_F(ProbeFull, RequestsInProgressComeBackAfterARestart) {
    Run r = run({"--passes", "2", "--finish-and-restart", "--workinfo", "11", "--submit",
                 "[opcode=2:mtype=4:num=1:machid=vm2:flags=1]", "--workinfo", "22", "--submit",
                 "[opcode=7:mtype=4:num=1:machid=vm1:host=hv1]"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t restart = r.out.find("restart\n");
    ASSERT_NE(restart, std::string::npos) << r.out;
    std::string after = r.out.substr(restart);
    EXPECT_EQ(lines(after, "request "),
              (std::vector<std::string>{"request 1 state 1 step 1", "request 2 state 1 step 1"}))
        << r.out << r.err;
    // They go on to their end after the restart, without a second call.
    EXPECT_EQ(count(r.out, "call zur_ShutdownVM vm2"), 1) << r.out;
    EXPECT_EQ(count(r.out, "call zur_PowerOnVMOnAHost vm1"), 1) << r.out;
    std::vector<std::string> handed = lines(after, "callback prov_callback");
    ASSERT_EQ(handed.size(), 2u) << r.out << r.err;
    EXPECT_EQ(handed[0], "callback prov_callback 1 1 5 0#vm2 hosts=vm2");
    EXPECT_EQ(handed[1], "callback prov_callback 2 1 9 0#vm1 hosts=vm1");

    // Handed back and deleted: a third start hands nothing back and cleans
    // them after the clean period.
    r = run({"--passes", "8"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "callback prov_callback"), 0) << r.out;
    EXPECT_NE(r.out.find("no requests"), std::string::npos) << r.out;
}

// Three runs, each cleaning one request and so making a switch: the history
// keeps the newest files only, the live file carries the host a failure made
// ineligible, and the history file holds the cleaned request's lines.
TEST_F(ProbeFull, SwitchesKeepTheIneligibleHostAndTheNewestHistory) {
    std::string conf = readFile(dir_ / "vy_conf.c1.xml");
    replace(conf, "  </ParametersConf>",
            "    <Parameter name=\"VY_PROVISION_REQUEST_MAX_FINISHED\"><Value>1</Value></Parameter>\n"
            "    <Parameter name=\"VY_EVENT_FILES_MAX_NUM\"><Value>2</Value></Parameter>\n"
            "    <Parameter name=\"VY_EVENT_FILES_MIN_SWITCH_PERIOD\"><Value>30</Value></Parameter>\n"
            "    <Parameter name=\"VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS\"><Value>1</Value></Parameter>\n"
            "  </ParametersConf>");
    writeFile(dir_ / "vy_conf.c1.xml", conf);
    // The first power-off fails, and its failure makes vm3's hypervisor
    // ineligible; the others succeed.
    world_.append("fail zur_ShutdownVM");
    const char* runs[][2] = {{"11", "[opcode=2:mtype=4:num=1:machid=vm3:flags=1]"},
                             {"22", "[opcode=2:mtype=4:num=1:machid=vm2:flags=1]"},
                             {"33", "[opcode=7:mtype=4:num=1:machid=vm2:host=hv1]"}};
    std::string shown;
    for (int k = 0; k < 3; k++) {
        if (k == 1)
            world_.rewrite("fail zur_ShutdownVM\n", "");
        Run r = run({"--workinfo", runs[k][0], "--submit", runs[k][1]});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(count(r.out, "callback prov_callback " + std::to_string(k + 1) + " "), 1) << r.out << r.err;
        EXPECT_NE(r.out.find("no requests"), std::string::npos) << r.out;
        if (k == 2)
            for (const std::string& l : lines(r.out, "file "))
                shown += l + "\n";
    }
    const std::string vy = dir_.path() + "/share/c1/vy/";
    for (const char* file : {"vy.events", "vy.events.1"}) {
        ProgramRun p(std::string(DOK_BUILD_DIR) + "/provision/wmc_probe", {"events", vy + file}, {});
        ASSERT_EQ(p.waitExit(), 0) << p.err();
        shown += std::string("events ") + file + "\n" + p.out();
    }
    // Times differ from run to run.
    shown = std::regex_replace(shown, std::regex(" time=[0-9]+"), " time=T");
    EXPECT_EQ(shown, readFile(std::string(DOK_TEST_DATA) + "/switch.golden"));
}

}  // namespace
}  // namespace dok::test
