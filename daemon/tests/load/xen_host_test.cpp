// The samplers in a Xen management domain: the flavour from "uname -r", the
// commands run through the shell with their time limit, the readers' exact
// command texts and what they make of the tools' output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "daemon/runtime/startup_values.h"
#include "daemon/load/cpu_detect.h"
#include "base/signals.h"
#include "daemon/load/xen_host.h"
#include "daemon/tests/load_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::LogCapture;
using dok::test::ScopedHook;

// Runs the Xen samplers against shell scripts that stand in for the system's tools. The release
// printed by the fake "uname" selects the flavour, the flavour selects the commands, and the
// samplers turn the commands' output into megabytes and processor counts. Tests change the release
// or a tool between calls and the readers follow without a separate detection call. The later
// tests cover the command runner itself: its time limit, its pid line and its child, and finally
// the exact texts it is handed.
class XenHost : public daemontest::LoadSamplerTest {
protected:
    XenHost() {
        proc.write("/proc/xen/capabilities", "control_d\n");
        std::filesystem::create_directories(bin.path());
        script(bin.path() + "/hostname", "echo xenhost\n");
        uname("2.6.18-53.1.13.el5xen");
        // The scripts' directory comes first so that the fake "uname" and "hostname" are found
        // before the real ones; the rest of the path still supplies awk, grep and the like.
        env.set("PATH", bin.path() + ":" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/bin:/usr/bin"));
        // The readers pick words by position. On the "Mem:" line the second is the total, the
        // sixth the free memory and the ninth the processor count; on the "Domain-0" line the
        // fifth is the domain's memory. Memory is in kilobytes.
        tool("/usr/sbin/xentop",
             "echo 'xentop - 10:00:00   Xen 3.1.0'\n"
             "echo 'Mem: 8388608 total 0 used 2097152 free CPUs: 8 @ 2000MHz'\n"
             "echo '      NAME  STATE   CPU(sec) CPU(%)     MEM(k) MEM(%)'\n"
             "echo '  Domain-0 -----r       100    1.0    1048576   12.5'\n");
        proc.write("/etc/xen/xend-config.sxp", "(xend-relocation-server no)\n(dom0-min-mem 256)\n");
    }
    static void script(const std::string& path, const std::string& body) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The stream is a temporary, so the script is written out and closed at the end of this
        // statement, before anything can run it.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    void uname(const std::string& release) { script(bin.path() + "/uname", "echo " + release + "\n"); }
    // Tools called by absolute path go below the fake root, while "uname" is found through PATH.
    void tool(const std::string& absPath, const std::string& body) { script(proc.path(absPath), body); }

    ScopedHook<int> vmMode{dok_isVMMode, 1};
    // Tools that answer are given a bound a busy machine cannot reach.
    ScopedHook<int> generousWait{dok::xenCommandWaitMs, 120000};
    dok::test::TempDir bin{0755, "dok-xen-bin"};
    dok::test::EnvGuard env;
};

TEST_F(XenHost, FlavourFromTheKernelRelease) {
    const struct {
        const char* release;
        // Whether "xm" exists matters for release xs3.2.0: with it the flavour is "xe3.2", without
        // it "xe4.0".
        bool xm;
        const char* flavour;
    } cases[] = {
        {"2.6.18-53.1.13.el5xen", false, "xerhel5"}, {"2.6.18-xs4.1.0", false, "xe4.0"},
        {"2.6.16-xs3.2.0", true, "xe3.2"},           {"2.6.16-xs3.2.0", false, "xe4.0"},
        {"2.6.16-xs3.1.0", true, ""},                {"2.6.32-generic", false, ""},
    };
    for (const auto& c : cases) {
        uname(c.release);
        if (c.xm)
            tool("/usr/sbin/xm", "exit 0\n");
        else
            proc.remove("/usr/sbin/xm");
        getXendOsVersion();
        EXPECT_STREQ(dok::xenFlavour(), c.flavour) << c.release;
    }
    // Relies on the last case having left a release with no Xen flavour.
    LogCapture log;
    getXendOsVersion();
    EXPECT_TRUE(log.contains("getXendOsVersion: can't get XenEnterprise version!"));

    uname("2.6.16-xs3.1.0");
    EXPECT_EQ(getXenPhyMem(), 0);
    EXPECT_EQ(getXenFreeMem(), 0);
    EXPECT_EQ(getXenNodeCPU(), 0);
}

TEST_F(XenHost, ReadersOfXentopAndTheDomainConfiguration) {
    EXPECT_EQ(isXenHost(), 1);
    EXPECT_EQ(getXenPhyMem(), 8192);
    EXPECT_EQ(getXenNodeCPU(), 8);
    // In megabytes: 1048576 / 1024 = 1024 for the domain, 2097152 / 1024 = 2048 free, and 256
    // taken as it stands from the configuration file.
    EXPECT_EQ(getXenFreeMem(), 1024 + 2048 - 256) << "domain memory + free memory - its minimum";
    EXPECT_EQ(realMem(0.0f), 2816) << "nothing deducted, no floor";
    int procs = 0;
    ASSERT_EQ(dok::hypervisorHostPcts(&procs), 0);
    EXPECT_EQ(procs, 8);

    // Version 4: the xe tool by the host's identifier.
    uname("2.6.18-xs4.1.0");
    // The first call yields the identifier that the others must carry; other arguments print
    // nothing. Memory is in bytes here, so 17179869184 / 1048576 = 16384. Processors are counted
    // by their "number" lines, two of them, not by the highest number, 1.
    tool("/opt/xensource/bin/xe",
         "case \"$*\" in\n"
         "'host-list hostname=xenhost --minimal') echo 0a1b-c2d3 ;;\n"
         "'host-list uuid=0a1b-c2d3 params=memory-total') echo 'memory-total ( RO): 17179869184' ;;\n"
         "'host-list uuid=0a1b-c2d3 params=memory-free') echo 'memory-free ( RO): 4294967296' ;;\n"
         "'host-cpu-list host-uuid=0a1b-c2d3 params=number') printf 'number ( RO): 0\\n\\nnumber ( RO): 1\\n' ;;\n"
         "esac\n");
    EXPECT_EQ(getXenPhyMem(), 16384);
    EXPECT_EQ(getXenFreeMem(), 4096);
    EXPECT_EQ(getXenNodeCPU(), 2);
}

TEST_F(XenHost, HangingToolIsKilledAfterTheWait) {
    ScopedHook<int> wait{dok::xenCommandWaitMs, 200};
    std::string pidFile = bin.path() + "/xentop.pid";
    // "exec" makes the sleeper keep the pid just written. The tool runs in a pipeline below the
    // shell, so ending the shell alone would leave it running.
    tool("/usr/sbin/xentop", "echo $$ > " + pidFile + "\nexec sleep 600\n");
    LogCapture log;
    EXPECT_EQ(getXenPhyMem(), 0);
    EXPECT_TRUE(log.contains("runXEcmds: XE command timeout, please check your XE host!: ")) << log.text();
    EXPECT_TRUE(log.contains("getXE32PhyMem: run cmd FAIL: "));
    std::string pid;
    std::ifstream(pidFile) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(dok::test::waitFor([&] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string p, comm, state;
        // An unreadable entry means the process is gone; "Z" means it has ended but has not been
        // collected yet.
        return !(stat >> p >> comm >> state) || state == "Z";
    })) << "the hanging tool " << pid << " was killed";
}

TEST(XenCommands, NullOrEmptyCommandsRunNothing) {
    char out[8193];
    EXPECT_EQ(runXEcmds(nullptr, out), 0);
    EXPECT_EQ(runXEcmds("", out), 0);
    // Commands start with "echo $$" because the runner takes the first output line as the shell's
    // pid; the caller gets only what follows, here "hi" without its newline.
    EXPECT_EQ(runXEcmds("echo $$; echo hi", nullptr), 0);
    ASSERT_EQ(runXEcmds("echo $$; echo hi", out), 1);
    EXPECT_STREQ(out, "hi");
}

// The daemon's reaper collects any child that ends; the shell a command runs
// in is the command's own to wait for, and the reaper never sees it.
pid_t reaped[16];
volatile sig_atomic_t reapedCount = 0;
// Loops because several children ending together may raise a single signal. The pid is stored
// before the count grows, so a reader of the count finds its entries filled; past 16, children are
// still collected but not recorded.
void reapEveryChild(int) {
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        const int n = reapedCount;
        if (n < 16) {
            reaped[n] = pid;
            reapedCount = n + 1;
        }
    }
}

TEST(XenCommands, TheShellIsCollectedByTheCommandNotByTheReaper) {
    // A forked child keeps the signal handler and the recorded pids out of the other tests.
    dok::test::inForkedChild([] {
        Signal_(SIGCHLD, reapEveryChild);
        for (int i = 0; i < 5; i++) {
            char out[8193] = "";
            // The runner consumes the first pid line, so the second is there to tell the test
            // which shell ran.
            ASSERT_EQ(runXEcmds("echo $$; echo $$", out), 1);
            const pid_t shell = (pid_t)atoi(out);
            ASSERT_GT(shell, 0) << out;
            for (int r = 0; r < reapedCount; r++)
                EXPECT_NE(reaped[r], shell) << "the reaper took the shell of run " << i;
        }
    });
}

// The texts the readers run, as production runs them (no kernel-file root),
// with the tools' answers given.
class XenCommandTexts : public XenHost {
protected:
    // The runner hook takes a plain function pointer, which can't carry an object, so the record
    // is static and the constructor empties it for each test.
    static std::vector<std::string>& ran() {
        static std::vector<std::string> r;
        return r;
    }
    static std::map<std::string, std::string>& answers() {
        static std::map<std::string, std::string> a;
        return a;
    }
    static int record(const char* command, char* output) {
        ran().push_back(command);
        // The key may match anywhere in the command, and the first match in key order wins. With
        // no match the command counts as failed and the output is left untouched.
        for (const auto& [prefix, answer] : answers()) {
            if (std::string(command).find(prefix) != std::string::npos) {
                snprintf(output, 8193, "%s", answer.c_str());
                return 1;
            }
        }
        return 0;
    }
    XenCommandTexts() {
        ran().clear();
        answers().clear();
    }
    ScopedHook<int (*)(const char*, char*)> runner{dok::xenCommandRunner, record};
};

TEST_F(XenCommandTexts, EachReaderRunsItsExactText) {
    const std::string id = "echo $$; /opt/xensource/bin/xe host-list hostname=`hostname` --minimal";
    const struct {
        const char* release;
        // getXenNodeCPU returns another type, so a lambda converts its result to fit this pointer.
        long long (*reader)();
        std::vector<std::string> texts;
    } cases[] = {
        {"2.6.18-53.1.13.el5xen", getXenPhyMem,
         {"echo $$; /usr/sbin/xentop -b -d 0 -i 1| awk 'BEGIN {totalmem = 0;} $1 == \"Mem:\" {totalmem = $2;} END "
          "{printf \"%d\", totalmem;}'"}},
        {"2.6.18-53.1.13.el5xen", getXenFreeMem,
         {"echo $$; /usr/sbin/xentop -b -d 0 -i 1 | grep \"Domain-0\" | awk '{if($1==\"Domain-0\") {print $5}}'",
          "echo $$; grep \"(dom0-min-mem\" /etc/xen/xend-config.sxp | awk -F ' |)' '{print $2}'",
          "echo $$; /usr/sbin/xentop -b -d 0 -i 1 | awk 'BEGIN {freemem = 0;} $1 == \"Mem:\" {freemem = $6;} END "
          "{printf \"%d\", freemem;}'"}},
        {"2.6.18-53.1.13.el5xen", [] { return static_cast<long long>(getXenNodeCPU()); },
         {"echo $$; /usr/sbin/xentop -b -d 0 -i 1 | awk 'BEGIN {cpu = 0;} $1 == \"Mem:\" {cpu = $9;} END {printf "
          "\"%d\", cpu;}'"}},
        {"2.6.18-xs4.1.0", getXenPhyMem,
         {id, "echo $$; /opt/xensource/bin/xe host-list uuid=ab-12  params=memory-total | awk -F \":\" '{print $2}'"}},
        {"2.6.18-xs4.1.0", getXenFreeMem,
         {id, "echo $$; /opt/xensource/bin/xe host-list uuid=ab-12  params=memory-free | awk -F \":\" '{print $2}'"}},
        {"2.6.18-xs4.1.0", [] { return static_cast<long long>(getXenNodeCPU()); },
         {id, "echo $$; /opt/xensource/bin/xe host-cpu-list host-uuid=ab-12 params=number | awk "
              "'BEGIN{cpunum=0;} $1 == \"number\" {cpunum++;} END {printf \"%d\", cpunum;}'"}},
    };
    answers()["--minimal"] = "ab-12";
    // With "/" as the root the tool paths carry no fake-tree prefix and can be compared word for
    // word.
    ScopedHook<const char*> productionPaths{kxKernelFileRoot_, "/"};
    for (const auto& c : cases) {
        uname(c.release);
        ran().clear();
        c.reader();
        EXPECT_EQ(ran(), c.texts) << c.release;
    }
}

TEST_F(XenCommandTexts, AnIdentifierThatIsNotPlainStopsTheReading) {
    uname("2.6.18-xs4.1.0");
    answers()["--minimal"] = "ab; rm -rf /tmp/x";
    // Had the second command run, this answer would have given 1048576 / 1048576 = 1 megabyte, so
    // the 0 below shows that reading stopped at the identifier, before it became part of a shell
    // command.
    answers()["params="] = "1048576";
    LogCapture log;
    EXPECT_EQ(getXenPhyMem(), 0);
    EXPECT_EQ(ran().size(), 1u) << "the second command is never run";
    EXPECT_TRUE(log.contains("getXE40PhyMem: xe host-list1 run cmd FAIL: "));

    // Now the identifier command itself gets no answer, which has a warning of its own.
    answers().clear();
    ran().clear();
    EXPECT_EQ(getXenNodeCPU(), 0);
    EXPECT_TRUE(log.contains("getXE40NodeCPU: xe host-list1, popen FAIL: "));
}

}  // namespace
