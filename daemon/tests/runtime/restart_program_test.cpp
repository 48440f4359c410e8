// The check of the program a restart runs: the program's own run with "-V",
// given nothing of the daemon's (descriptors, handed sockets, lock state,
// standard input), and why it failed: the exec's error, the exit status,
// the signal or the time limit, with the first line the program wrote.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/child_proc.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/restart_program.h"
#include "tests/support/env_guard.h"
#include "tests/support/record_run.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(RestartProgram, TheProgramsOwnRunWithVersionDecides) {
    dok::test::TempDir tmp{0755};
    const std::string runs = tmp / "runs";
    const std::string recorder = dok::test::recordRunPath();
    dok::test::writeFile(tmp / "empty", "", 0755);
    dok::test::writeFile(tmp / "no-interpreter", "#!/nonexistent/interpreter\n", 0755);
    // Asleep, it waits for no processor: its own time runs as the clock's,
    // and the limit comes after 5 seconds.
    dok::test::writeFile(tmp / "sleeps", "#!/bin/sh\necho started\nsleep 1000\nexit 0\n", 0755);
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::pair<std::string, std::string>> env;  // how the recorder behaves
        std::string why;
    } cases[] = {
        {"ends with 0", recorder, {}, ""},
        {"no program named", "", {}, "no directory the daemon may run programs from holds it"},
        {"exits 3",
         recorder,
         {{"RECORD_TEXT", "\nfirst words\nsecond\n"}, {"RECORD_EXIT", "3"}},
         "its check run (-V) exited with status 3: first words"},
        {"crashes", recorder, {{"RECORD_SIGNAL", "11"}}, "its check run (-V) was ended by signal 11 (Segmentation fault)"},
        // Run by execvp, the shell would take it and end with 0.
        {"an empty file", tmp / "empty", {}, "it cannot be executed: Exec format error"},
        {"a script whose interpreter is missing",
         tmp / "no-interpreter",
         {},
         "it cannot be executed: No such file or directory (the interpreter or loader it names is missing)"},
        {"sleeps past its limit", tmp / "sleeps", {}, "its check run (-V) did not end within 5 seconds and was killed: started"},
    };
    // What the daemon holds that the run must not get: a socket without
    // close-on-exec, named as handed over, and a lock state.
    dok::test::InheritableState held;
    dok::test::EnvGuard env;
    env.set(dok::kHandedSocketsVariable, std::to_string(held.socket()) + " " + std::to_string(held.socket()));
    env.set("QAL_DOK_LOCK", "1 0");
    env.set("RECORD_FILE", runs);
    env.set("RECORD_ENV", std::string(dok::kHandedSocketsVariable) + ",QAL_DOK_LOCK");
    env.set("RECORD_STDIN", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::test::EnvGuard behaviour;
        for (const auto& [name, value] : c.env)
            behaviour.set(name, value);
        EXPECT_EQ(dok::whyRestartCannotRun(c.program), c.why);
    }
    // The recorder ran three times, as "<program> -V", with nothing of the
    // daemon's.
    std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
    ASSERT_EQ(got.size(), 3u);
    for (const dok::test::RecordedRun& r : got) {
        EXPECT_EQ(r.at("argv"), recorder + "|-V");
        EXPECT_EQ(r.at("fds"), "0,1,2");
        EXPECT_EQ(r.at("stdin"), "");
        EXPECT_EQ(r.at("ownpgrp"), "1");
        EXPECT_EQ(r.at("env QAL_DOK_SOCKETS"), "(unset)");
        EXPECT_EQ(r.at("env QAL_DOK_LOCK"), "(unset)");
    }
}

// The restart executes the very file its check opened: a program put in
// its place afterwards (an upgrade, or someone's swap) is not what runs,
// and the new image keeps no descriptor of it. A script, which its
// interpreter opens by name, runs only while its path still names the file
// checked.
TEST(RestartProgram, TheRestartRunsTheFileItChecked) {
    dok::test::TempDir tmp{0755};
    const std::string runs = tmp / "runs";
    const std::string program = tmp / "dok";
    dok::test::EnvGuard env;
    env.set("RECORD_FILE", runs);
    struct Case {
        const char* what;
        std::function<void()> make;     // the program checked
        std::function<void()> replace;  // what takes its place after the check
        std::string ran;                // "" when nothing may run
    } cases[] = {
        {"a program replaced after its check",
         [&] { std::filesystem::copy_file(dok::test::recordRunPath(), program); },
         [&] { dok::test::writeScript(program + ".new", "echo theirs >> " + runs + "\n"); }, "recorded"},
        {"a script replaced after its check",
         [&] { dok::test::writeScript(program, "echo checked >> " + runs + "\n"); },
         [&] { dok::test::writeScript(program + ".new", "echo theirs >> " + runs + "\n"); }, ""},
        {"a script left as it was", [&] { dok::test::writeScript(program, "echo checked >> " + runs + "\n"); },
         [] {}, "checked\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(program);
        std::filesystem::remove(runs);
        c.make();
        dok::RestartCheck check = dok::openRestartProgram(program);
        ASSERT_TRUE(check.runs()) << check.why;
        c.replace();
        if (std::filesystem::exists(program + ".new"))
            std::filesystem::rename(program + ".new", program);
        std::string argv0 = program;
        char* argv[] = {argv0.data(), nullptr};
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // As the restart does: nothing kept but the program's descriptor.
            dok::closeDescriptorsFrom(0, check.file.get());
            dok::execRestartProgram(check, argv);
            _exit(errno == ESTALE ? 7 : 8);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (c.ran.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 7) << "the script no longer checked was run, or failed otherwise";
            EXPECT_EQ(dok::test::readFile(runs), "");
        } else if (c.ran == "recorded") {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
            ASSERT_EQ(got.size(), 1u) << dok::test::readFile(runs);
            EXPECT_EQ(got[0].at("argv"), program);
            // Not even the checked file's descriptor.
            EXPECT_EQ(got[0].at("fds"), "");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(dok::test::readFile(runs), c.ran);
        }
    }
}

// A daemon that has changed its effective user once (to write a file as the
// cluster's administrator, say) is no longer dumpable, and where root lacks
// CAP_SYS_PTRACE (a container's root, a service confined so) nobody else may
// look into its descriptors: its check run, another process, still starts
// the program checked, a binary or a script. Run in a child that is made
// so.
TEST(RestartProgram, TheCheckRunStartsTheFileCheckedWhereNobodyMayLookIntoTheDaemon) {
    dok::test::TempDir tmp{0755};
    const std::string script = dok::test::writeScript(tmp / "script", "exit 0\n");
    const std::string binary = dok::test::recordRunPath();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        bool ready = syscall(SYS_capget, &header, caps) == 0;
        for (__user_cap_data_struct& c : caps) {
            c.effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
            c.permitted &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
            c.inheritable &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
        }
        ready = ready && syscall(SYS_capset, &header, caps) == 0 && prctl(PR_SET_DUMPABLE, 0) == 0;
        std::string said = ready ? "binary: <" + dok::whyRestartCannotRun(binary) + ">\nscript: <" +
                                       dok::whyRestartCannotRun(script) + ">\n"
                                 : std::string("the child could not be made so: ") + strerror(errno);
        (void)!write(out[1], said.data(), said.size());
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(said, "binary: <>\nscript: <>\n");
}

}  // namespace
