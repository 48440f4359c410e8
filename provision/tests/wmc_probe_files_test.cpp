// wmc_probe over the module's files, each run a new process: the records of
// an event file with a damaged line among them, and an inventory file read,
// written again from what was read, and read back the same.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// Runs the built wmc_probe through a shell and judges it by exit status, output and error text.
// The sh helper starts each command and lineCount turns listings into record counts, while the
// golden files supply known input. Event files are printed whole, with a damaged line and through
// filters; the inventory goes through a read, a write fed by that read's output, and a second
// read.
std::string probePath() {
    return std::string(DOK_BUILD_DIR) + "/provision/wmc_probe";
}

struct ShellRun {
    int status;
    std::string out;
    std::string err;
};

ShellRun sh(const std::string& command) {
    // A real shell is used so that a command can contain a pipe; the status is then that of the
    // last program in the pipe.
    ProgramRun run("/bin/sh", {"-c", command}, {"PATH=/usr/bin:/bin"});
    int status = run.waitExit();
    return {status, run.out(), run.err()};
}

int lineCount(const std::string& text) {
    int n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

TEST(WmcProbeFiles, EventsPrintsOneLinePerRecordAndPassesOverADamagedLine) {
    TempDir dir;
    std::string golden = std::string(DOK_TEST_DATA) + "/events.golden";
    std::string damaged = dir / "events";
    std::string text = readFile(golden);
    // Placed before the first PROVREQ_DEL record, so good records follow the damaged one and must
    // still be printed. Both files therefore have to give the same 13 lines.
    text.insert(text.find("\"PROVREQ_DEL\""), "\"HOSTCTRL\" \"9.2\" 1 \"hv1\" 3\n");
    writeFile(damaged, text);
    for (const std::string& file : {golden, damaged}) {
        ShellRun r = sh(probePath() + " events " + file);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(lineCount(r.out), 13) << r.out;
        EXPECT_NE(r.out.find("PROVREQ_NEW version=9.2 time=1001 reqID=101 workinfo=job%207 who=say%20\"hi\" subreqs=2\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\nHOSTCTRL version=9.2 time=1013 host=hv2 opcode=1\n"), std::string::npos);
    }
    ShellRun bad = sh(probePath() + " events " + damaged);
    // The complaint goes to the error stream, which keeps it out of the line count above.
    EXPECT_NE(bad.err.find("Invalid HOSTCTRL record"), std::string::npos) << bad.err;
    EXPECT_EQ(sh(probePath() + " events " + (dir / "none")).status, 1);
}

TEST(WmcProbeFiles, EventsWalkedWithAFilter) {
    std::string golden = std::string(DOK_TEST_DATA) + "/events.golden";
    ShellRun failed = sh(probePath() + " events " + golden + " --state 2");
    ASSERT_EQ(failed.status, 0) << failed.out << failed.err;
    EXPECT_EQ(failed.out.find("reqID=101"), std::string::npos) << "the failed request, NEW included" << failed.out;
    EXPECT_EQ(failed.out.find("SWITCH_LOG"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("PROVREQ_DEL version=9.2 time=1003 reqID=102"), std::string::npos) << failed.out;
    ShellRun none = sh(probePath() + " events " + golden + " --workinfo 7");
    ASSERT_EQ(none.status, 0) << none.err;
    // A filter without a match is no error: the status stays 0 and only the output is empty. An
    // unknown option ends with 1.
    EXPECT_EQ(none.out, "") << "a workinfo that matches nothing lets nothing through";
    EXPECT_EQ(sh(probePath() + " events " + golden + " --bogus").status, 1);
}

TEST(WmcProbeFiles, InventoryReadWrittenAgainReadsTheSame) {
    TempDir first, second;
    // The probe is given the directory and not the file, so the copy has to carry the name
    // vy.inventory.
    writeFile(first / "vy.inventory", readFile(std::string(DOK_TEST_DATA) + "/inventory.golden"));
    ShellRun read = sh(probePath() + " inventory-file read " + first.path());
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(lineCount(read.out), 5) << read.out;
    EXPECT_NE(read.out.find("template type=2 id=tpl-h name=hostlist kind=2 hosts=hv1,hv2,pm1\n"), std::string::npos);

    ShellRun write = sh(probePath() + " inventory-file read " + first.path() + " | " + probePath() +
                   " inventory-file write " + second.path());
    ASSERT_EQ(write.status, 0) << write.out << write.err;
    // 3 machines and 2 templates account for the 5 lines of the first read. The status checked
    // above is the writer's alone, so this count is what shows that the reader delivered
    // everything.
    EXPECT_EQ(write.out, "written 3 machines 2 templates\n");
    ShellRun again = sh(probePath() + " inventory-file read " + second.path());
    // Compares the two listings and not the files, so the written file may differ from the golden
    // one in layout but not in content.
    EXPECT_EQ(again.out, read.out);

    TempDir empty;
    ShellRun none = sh(probePath() + " inventory-file read " + empty.path());
    EXPECT_EQ(none.status, 1);
    // The reason for the failure is expected on standard output, not on the error stream.
    EXPECT_EQ(none.out, "wmc_probe: reading the inventory file failed\n");
}

}  // namespace
}  // namespace dok::test
