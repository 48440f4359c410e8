// The check of the program a restart runs: the program's own run with "-V",
// given nothing of the daemon's (descriptors, handed sockets, lock state,
// standard input), and why it failed: the exec's error, the exit status,
// the signal or the time limit, with the first line the program wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
