// End to end through the real loading path: wmc_probe loads the stand-in
// library with dlopen, logs on to a world file and runs one wrapper per run;
// each run is a new process, so what an action did must outlive it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "provision/tests/zur_fixture.h"
#include "tests/support/run_program.h"

namespace dok::test {
namespace {

// Drives the "wmc_probe zur" commands one process at a time against the world file that ZurWorld
// sets up for each test. The probe helper runs a command; line, valueOf and actionId pick records,
// fields and action ids out of its output. An action starts in state 1 and is followed with
// repeated check commands until it reads 3, completed, or 4, failed. Its effect is then looked up
// with a fresh listing, and the call log shows what reached the library.
struct ProbeResult {
    int status;
    std::string out;
    std::string err;
};

class WmcProbe : public ::testing::Test {
protected:
    ProbeResult probe(const std::vector<std::string>& command, const std::string& connect = "") {
        // The command follows the library directory and the connect string; an empty connect
        // argument selects the fixture's own world file.
        std::vector<std::string> args = {"zur", world_.libDir(), connect.empty() ? world_.connect() : connect};
        args.insert(args.end(), command.begin(), command.end());
        std::vector<std::string> env = {"ZUR_CALL_LOG=" + world_.callLogPath()};
        // Added to every run until the test clears it, so an injected failure can cover just some
        // of the runs.
        for (const std::string& e : extraEnv_)
            env.push_back(e);
        ProgramRun run(std::string(DOK_BUILD_DIR) + "/provision/wmc_probe", args, env);
        int status = run.waitExit();
        return {status, run.out(), run.err()};
    }
    // The line of a record, e.g. line("hypervisor hyp-2").
    static std::string line(const std::string& out, const std::string& start) {
        std::istringstream in(out);
        std::string l;
        // The added space ends the id, so "vm vm1" does not match a record of vm10. Without a
        // match the result is empty, and a later search in it finds nothing.
        while (std::getline(in, l))
            if (l.rfind(start + " ", 0) == 0)
                return l;
        return "";
    }
    // The word after "<key>=" in text ("" when absent).
    static std::string valueOf(const std::string& text, const std::string& key) {
        // The leading space keeps a key from matching the end of a longer one: "mem" must not find
        // "maxmem=65536", which comes first in a hypervisor line. A key at the very start of the
        // text is therefore not found.
        size_t at = text.find(" " + key + "=");
        if (at == std::string::npos)
            return "";
        // Skips the space, the key and the equals sign: for "mem" that is 3 + 2 = 5 characters.
        at += key.size() + 2;
        // When the value ends the text, find_first_of gives npos and the oversized length is cut
        // by substr to what is left.
        return text.substr(at, text.find_first_of(" \n", at) - at);
    }
    static std::string actionId(const std::string& out) {
        if (out.rfind("action ", 0) != 0)
            return "";
        // "action " has 7 characters, so the id runs from there to the next space. Output that
        // starts otherwise, such as a failure message, gives an empty id.
        return out.substr(7, out.find(' ', 7) - 7);
    }
    // Checks the action until it completes; the states seen, in order.
    std::vector<int> checkUntilDone(const std::string& id) {
        std::vector<int> states;
        // Ten checks bound the loop, so an action that never ends fails the caller's comparison
        // instead of hanging the test.
        for (int i = 0; i < 10; i++) {
            ProbeResult r = probe({"check", id});
            // EXPECT and not ASSERT, because ASSERT returns without a value and this function has
            // to return one.
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            std::string state = valueOf(r.out, "state");
            // Output without a state ends the loop early, so the vector can be empty; callers that
            // take back() count on at least one state.
            if (state.empty())
                break;
            states.push_back(std::stoi(state));
            // Both ends stop the loop, 3 for completed and 4 for failed, so the caller has to look
            // at the last state to tell them apart.
            if (states.back() >= 3)
                break;
        }
        return states;
    }

    ZurWorld world_;
    std::vector<std::string> extraEnv_;
};

TEST_F(WmcProbe, HypervisorsFollowTheWorldFileAcrossProcesses) {
    ProbeResult r = probe({"hypervisors"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(line(r.out, "hypervisor hyp-1"),
              "hypervisor hyp-1 name=hv1 host=hv1 state=1 group=rg1 template=- maxmem=65536 ncpus=16 mem=32768 "
              "hvtype=kvm");
    EXPECT_NE(line(r.out, "hypervisor hyp-2").find("state=1 "), std::string::npos);
    // One line per hypervisor and nothing else; a new hypervisor in the fixture's world changes
    // this count.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

    // The file is edited between two runs, so the next listing shows the change only if the
    // library reads the file again.
    world_.rewrite("hypervisor hyp-2 name=hv2 host=hv2 state=on", "hypervisor hyp-2 name=hv2 host=hv2 state=off");
    r = probe({"hypervisors"});
    // State numbers depend on the kind of machine: a hypervisor that is off reads 3, while a VM
    // that is off reads 2.
    EXPECT_NE(line(r.out, "hypervisor hyp-2").find("state=3 "), std::string::npos) << r.out;

    r = probe({"pms"});
    EXPECT_NE(line(r.out, "pm pm-1").find("flag=1"), std::string::npos) << r.out;
    r = probe({"vms"});
    EXPECT_NE(line(r.out, "vm vm3").find("state=4 "), std::string::npos) << r.out;
    EXPECT_NE(line(r.out, "vm vm3").find("hypervisor=hv2"), std::string::npos) << r.out;
    r = probe({"templates"});
    EXPECT_NE(line(r.out, "template t-hv").find("type=2 kind=2 hypertype=1 hosts=pm1,hv2"), std::string::npos)
        << r.out;
    EXPECT_NE(line(r.out, "template t-small").find("group=rg1"), std::string::npos) << r.out;
}

TEST_F(WmcProbe, PowerOnMovesThroughItsStatesAndTurnsTheVmOn) {
    ProbeResult r = probe({"poweron", "vm1", "hv1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string id = actionId(r.out);
    ASSERT_FALSE(id.empty()) << r.out;
    // The call only starts the action: it answers with state 1, and the VM listed next is still
    // off, state 2.
    EXPECT_NE(r.out.find("state=1 "), std::string::npos) << r.out;
    EXPECT_NE(line(probe({"vms"}).out, "vm vm1").find("state=2 "), std::string::npos);

    // The first check finds 2 and the second 3, after which the VM must be listed as on.
    EXPECT_EQ(checkUntilDone(id), (std::vector<int>{2, 3}));
    std::string vm1 = line(probe({"vms"}).out, "vm vm1");
    EXPECT_NE(vm1.find("state=1 "), std::string::npos) << vm1;
    EXPECT_NE(vm1.find("hypervisor=hv1"), std::string::npos) << vm1;
    // The command gave no memory or CPU count, and both reach the library as 0.
    EXPECT_NE(world_.callLog().find("zur_PowerOnVMOnAHost vm1 hv1 mem=0 vcpus=0\n"), std::string::npos)
        << world_.callLog();
    // The call log never holds the part of the connect string after "::".
    EXPECT_NE(world_.callLog().find("zur_Logon test::...\n"), std::string::npos);
    // The part after "::" is the path of the world file, so the path must not turn up anywhere in
    // the log.
    EXPECT_EQ(world_.callLog().find(world_.world()), std::string::npos);
}

// Each action's effect once it completes; host arguments as library ids or
// host names.
TEST_F(WmcProbe, ActionsChangeTheWorldWhenComplete) {
    struct Case {
        std::vector<std::string> command;
        std::string list;    // listing that shows the effect
        std::string record;  // the record's line start
        std::string expect;  // a part of it after the action
    };
    // The cases share one world and their order matters. The move takes vm2 to hv2, so the
    // migration back to hv1 is a visible change; vm3 starts suspended, so it is restored before
    // save can bring it back to state 4.
    const Case cases[] = {
        {{"move", "vm2", "hyp-2"}, "vms", "vm vm2", "hypervisor=hv2"},
        {{"migrate", "vm2", "hv1", "5", "60"}, "vms", "vm vm2", "hypervisor=hv1"},
        {{"shutdown", "vm2"}, "vms", "vm vm2", "state=2 "},
        {{"restore", "vm3", "hv1"}, "vms", "vm vm3", "state=1 "},
        {{"save", "vm3"}, "vms", "vm vm3", "state=4 "},
        {{"poweronpm", "pm-1"}, "pms", "pm pm-1", "state=1 "},
        {{"switch", "pm1", "hvt", "/bin/false", "--now"}, "pms", "pm pm-1", "template=hvt"},
    };
    for (const Case& c : cases) {
        // Adds the command's name to each failure message inside the loop.
        SCOPED_TRACE(c.command[0]);
        ProbeResult r = probe(c.command);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The effect is listed only after the action has reached 3, since starting it changes
        // nothing yet.
        EXPECT_EQ(checkUntilDone(actionId(r.out)).back(), 3);
        EXPECT_NE(line(probe({c.list}).out, c.record).find(c.expect), std::string::npos)
            << probe({c.list}).out;
    }
    // The switch's script was recorded, never run.
    EXPECT_NE(world_.callLog().find("zur_SwitchPM pm1 hvt script=/bin/false args=--now"), std::string::npos);
}

TEST_F(WmcProbe, InstallAndUninstall) {
    ProbeResult r = probe({"install", "small", "newvm", "hv2", "/opt/post.sh", "a b"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string newId = valueOf(r.out, "newid");
    // A dash is printed when there is no new id and the empty string means the field is absent;
    // the id is known before the install completes.
    ASSERT_NE(newId, "-");
    ASSERT_NE(newId, "");
    EXPECT_EQ(checkUntilDone(actionId(r.out)).back(), 3);
    std::string vm = line(probe({"vms"}).out, "vm " + newId);
    EXPECT_NE(vm.find("name=newvm"), std::string::npos) << vm;
    // An installed VM is left off, state 2, until something powers it on.
    EXPECT_NE(vm.find("state=2 "), std::string::npos) << vm;
    EXPECT_NE(vm.find("template=small maxmem=2048 ncpus=2 mem=1024 hypervisor=hv2"), std::string::npos) << vm;
    EXPECT_NE(world_.callLog().find("script=/opt/post.sh args=a b"), std::string::npos);

    // Installing under a name in use fails.
    r = probe({"install", "small", "newvm", "hv2"});
    // The refusal comes from the install call itself, with status 1, so there is no action to
    // check.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("wmc_probe: install failed: VM exists: newvm"), std::string::npos) << r.out;

    // The VM is named by its library id here, not by the name it was installed under.
    r = probe({"uninstall", newId});
    ASSERT_EQ(r.status, 0) << r.out;
    // The states are not compared; the checks carry the action to its end, and the empty listing
    // below proves the removal.
    checkUntilDone(actionId(r.out));
    EXPECT_EQ(line(probe({"vms"}).out, "vm " + newId), "");
}

TEST_F(WmcProbe, InjectedFailures) {
    // This form makes the call itself fail, with the given error number and text, so the probe
    // ends with 1.
    world_.append("fail zur_PowerOnVMOnAHost 28 no room on host");
    ProbeResult r = probe({"poweron", "vm1", "hv1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("wmc_probe: poweron failed: no room on host (errno 28)"), std::string::npos) << r.out;

    // Here the failure comes through the environment and lasts only while extraEnv_ holds it; the
    // world file is not touched.
    extraEnv_ = {"ZUR_FAIL=zur_GetVMs=5"};
    r = probe({"vms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("injected failure of zur_GetVMs (errno 5)"), std::string::npos) << r.out;
    extraEnv_.clear();

    // A failure inside the library's action: the action ends failed.
    world_.append("fail zur_SaveVM action 7 disk full");
    r = probe({"save", "vm2"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string id = actionId(r.out);
    EXPECT_EQ(checkUntilDone(id).back(), 4);
    // An action that has ended can be checked again and still reports its error code and text.
    r = probe({"check", id});
    EXPECT_NE(r.out.find("state=4 newid=- errcode=7 errmsg=disk full"), std::string::npos) << r.out;
}

TEST_F(WmcProbe, RetentionForgetsOldActions) {
    // With retain=2 the shutdown and the save are both kept, so the first id is still found. The
    // move is the third action and pushes the oldest one out.
    world_.rewrite("retain=1000", "retain=2");
    std::string first = actionId(probe({"shutdown", "vm2"}).out);
    probe({"save", "vm3"});
    ASSERT_EQ(probe({"check", first}).status, 0);
    probe({"move", "vm1", "hv2"});
    ProbeResult r = probe({"check", first});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no such action " + first), std::string::npos) << r.out;
}

TEST_F(WmcProbe, BadInput) {
    // A bad line is skipped with a message; the rest loads.
    world_.append("hypervisor hyp-3 state=sideways");
    // One appended line has a known record type with an unknown state, the other an unknown record
    // type; both must be skipped.
    world_.append("frobnicate everything");
    ProbeResult r = probe({"hypervisors"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    // Appended lines land at 13 and 14 because the fixture's world file has twelve lines; adding a
    // line there shifts both numbers.
    EXPECT_NE(r.err.find("world file line 13 does not parse, skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("world file line 14 does not parse, skipped"), std::string::npos) << r.err;

    // A missing world file fails the logon with the library's message and
    // shows nothing of the connect string after "::".
    r = probe({"hypervisors"}, "admin::" + world_.dir().path() + "/secret-none");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("wmc_probe: logon as admin::... failed: no world file for user admin"), std::string::npos)
        << r.out;
    // Both streams are searched, since either could carry the path from the connect string.
    EXPECT_EQ((r.out + r.err).find("secret-none"), std::string::npos);

    // Unknown machines are refused by the library.
    r = probe({"poweron", "vm9", "hv1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no such VM vm9"), std::string::npos) << r.out;
    r = probe({"nonsense"});
    EXPECT_NE(r.out.find("wmc_probe: unknown command nonsense"), std::string::npos);
}

TEST_F(WmcProbe, LoadingFailures) {
    std::string emptyDir = world_.dir() / "empty";
    // The directory exists but is empty, so the failure is about the library file and not about
    // the directory.
    std::filesystem::create_directories(emptyDir);
    // Started directly because the probe helper always passes the directory that holds the
    // library.
    ProgramRun run(std::string(DOK_BUILD_DIR) + "/provision/wmc_probe",
                   {"zur", emptyDir, world_.connect(), "hypervisors"}, {});
    EXPECT_EQ(run.waitExit(), 1);
    EXPECT_NE(run.err().find("rv_init_zur: " + emptyDir + "/libzur.so does not exist"), std::string::npos)
        << run.err();
    // Two messages are expected: the module's reason on the error stream and the probe's own
    // summary on standard output.
    EXPECT_NE(run.out().find("wmc_probe: cannot load the library"), std::string::npos);
}

}  // namespace
}  // namespace dok::test
