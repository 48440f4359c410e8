// The programs a daemon starts as root come from its own executable's
// directory, or the server directory after it, never from the directory it
// was started in: a daemon started by its bare name (the shell found it on
// PATH, as an operator types it) from a directory holding a zeb and a dok of
// somebody else's runs neither, at its sibling daemons' pass nor when
// dokadmin reconfig restarts it. Its directory is its executable's as the
// kernel names it, not the text of a start path, which a renamed directory
// turns into another tree's; a directory that is no longer root's (removed
// and made again by a user) gives nothing to run; and a restart whose
// program cannot start is refused, saying why, the daemon running on.
#include <algorithm>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr int kPort = 36930;

// The middle of the part of a program's file that the loader maps (from
// the first loadable segment's start in the file to the last one's end), 0
// when the file is no 64-bit ELF file: a copy cut there lacks the later
// segments, however large the sections after them that are not loaded
// (the debug information of a build without optimisation is most of it).
size_t middleOfLoadedPart(const std::string& image) {
    Elf64_Ehdr header;
    if (image.size() < sizeof header)
        return 0;
    memcpy(&header, image.data(), sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize < sizeof(Elf64_Phdr))
        return 0;
    size_t first = image.size(), end = 0;
    for (size_t i = 0; i < header.e_phnum; i++) {
        const size_t at = header.e_phoff + i * header.e_phentsize;
        Elf64_Phdr segment;
        if (at + sizeof segment > image.size())
            return 0;
        memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0)
            continue;
        first = std::min(first, (size_t)segment.p_offset);
        end = std::max(end, (size_t)(segment.p_offset + segment.p_filesz));
    }
    return end > first && end <= image.size() ? first + (end - first) / 2 : 0;
}

class OwnProgramsCluster : public DokCluster {
protected:
    // One host, its own server directory (which holds the zeb it should
    // run), the log keeping the information lines of a restart.
    dok::test::DokLayout layout() const override { return oneHost("198.18.93.1", kPort); }
    static dok::test::DokLayout oneHost(const std::string& address, int port) {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", address}};
        l.port = port;
        l.ownServerDirs = true;
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    // A program at path that adds a line to path.ran each time it runs.
    static void marker(const std::string& path) { dok::test::writeScript(path, "echo ran >> " + path + ".ran\n"); }
    // How many times the program at path ran.
    static int runs(const std::string& path) {
        const std::string text = dok::test::readFile(path + ".ran");
        return (int)std::count(text.begin(), text.end(), '\n');
    }
    // Waits until the daemon's ping answers; false with what it printed.
    ::testing::AssertionResult answersPing(const std::string& host) {
        Answer ping;
        if (eventually([&] {
                ping = ask(host, {"ping", host});
                return ping.status == 0;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << ping.out << ping.err << "\n" << logTail(host);
    }
};

class StartPathCluster : public OwnProgramsCluster {
protected:
    dok::test::DokLayout layout() const override { return oneHost("198.18.161.1", 37162); }
};

class RemovedProgramCluster : public OwnProgramsCluster {
protected:
    dok::test::DokLayout layout() const override { return oneHost("198.18.162.1", 37163); }
};

class RemadeDirectoryCluster : public OwnProgramsCluster {
protected:
    dok::test::DokLayout layout() const override { return oneHost("198.18.163.1", 37164); }
};

class OthersProgramFileCluster : public OwnProgramsCluster {
protected:
    dok::test::DokLayout layout() const override { return oneHost("198.18.193.1", 37193); }
};

TEST_F(OwnProgramsCluster, StartedByItsBareNameItRunsNothingOfTheDirectoryItWasStartedIn) {
    const std::string here = dirOf("hosta") + "/here";
    std::filesystem::create_directories(here);
    marker(here + "/zeb");
    marker(here + "/dok");
    const std::string ownZeb = serverDir("hosta") + "/zeb";
    marker(ownZeb);

    // "dok -D -d <etc>" from here, dok found on PATH in the build's daemon
    // directory, which holds no zeb: the server directory's comes next.
    DokStart how = DokStart::production({"PATH=" + buildServerDir() + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    how.program = "dok";
    how.workDir = here;
    dok::test::ProgramRun* run = start("hosta", how);
    ASSERT_NE(run, nullptr);
    const pid_t pid = run->pid();

    // The sibling daemons' pass starts a zeb.
    ASSERT_TRUE(eventually([&] { return runs(ownZeb) + runs(here + "/zeb") >= 1; })) << logTail("hosta");
    EXPECT_EQ(runs(here + "/zeb"), 0) << "the zeb of the directory the daemon was started in ran";
    EXPECT_EQ(runs(ownZeb), 1) << logTail("hosta");

    // A restart runs the daemon of its own executable's directory again: the
    // same process (-D) starts anew and answers.
    Answer restarted = admin("hosta", {"reconfig"});
    EXPECT_EQ(restarted.out, "OK\n") << restarted.err;
    ASSERT_TRUE(eventually([&] {
        return dok::test::countOf(logOf("hosta"), "Dok starting...") == 2 || runs(here + "/dok") > 0 ||
               dok::test::processEnded(pid);
    })) << logTail("hosta");
    EXPECT_EQ(runs(here + "/dok"), 0) << "the dok of the directory the daemon was started in ran";
    ASSERT_FALSE(dok::test::processEnded(pid)) << "the restarted daemon ended\n" << logTail("hosta");
    EXPECT_TRUE(answersPing("hosta"));
    // The restart executed its program through a descriptor: the process
    // is still named after its program, as ps, pgrep and top show it.
    EXPECT_EQ(dok::test::readFile("/proc/" + std::to_string(pid) + "/comm"), "dok\n");

    // The restarted daemon's own pass starts its zeb from the same place.
    EXPECT_TRUE(eventually([&] { return runs(ownZeb) + runs(here + "/zeb") >= 2; })) << logTail("hosta");
    EXPECT_EQ(runs(here + "/zeb"), 0) << "the zeb of the directory the daemon was started in ran";
}

// Started as "../inst/dok" from <dir>/sd1, then sd1 replaced by a link into
// another tree whose ../inst holds a dok: the path's text now names that
// one, the kernel's name of the running executable does not.
TEST_F(StartPathCluster, AStartDirectoryReplacedByALinkChangesNothingARestartRuns) {
    const std::string top = dirOf("hosta");
    // The installation: inst is the build's daemon directory.
    std::filesystem::create_directory_symlink(buildServerDir(), top + "/inst");
    std::filesystem::create_directories(top + "/sd1");
    std::filesystem::create_directories(top + "/other/sd1");
    std::filesystem::create_directories(top + "/other/inst");
    const std::string otherDok = top + "/other/inst/dok";
    marker(otherDok);

    DokStart how = DokStart::production();
    how.program = "../inst/dok";
    how.workDir = top + "/sd1";
    dok::test::ProgramRun* run = start("hosta", how);
    ASSERT_NE(run, nullptr);
    const pid_t pid = run->pid();

    std::filesystem::rename(top + "/sd1", top + "/sd1.old");
    std::filesystem::create_directory_symlink(top + "/other/sd1", top + "/sd1");

    Answer restarted = admin("hosta", {"reconfig"});
    EXPECT_EQ(restarted.out, "OK\n") << restarted.err;
    ASSERT_TRUE(eventually([&] {
        return dok::test::countOf(logOf("hosta"), "Dok starting...") == 2 || runs(otherDok) > 0 ||
               dok::test::processEnded(pid);
    })) << logTail("hosta");
    EXPECT_EQ(runs(otherDok), 0) << "the dok the start path names now ran";
    ASSERT_FALSE(dok::test::processEnded(pid)) << "the restarted daemon ended\n" << logTail("hosta");
    // The new image answers.
    EXPECT_TRUE(answersPing("hosta"));
    EXPECT_EQ(dok::test::countOf(logOf("hosta"), "Dok starting..."), 2) << logTail("hosta");
}

// The restart's program cannot start: the daemon's file removed (not
// replaced) and no dok in the server directory, or in its place an
// executable file that cannot start: an empty file (which a shell would run
// and end with 0), a script whose interpreter is missing, a copy of the
// daemon cut inside what the loader maps (in every build, whatever follows
// that part), a program that needs a shared library the host lacks. Each
// time the restart is refused, naming the program and why, and the daemon
// answers as before.
TEST_F(RemovedProgramCluster, ARestartWhoseProgramCannotStartIsRefusedSayingWhyAndTheDaemonRunsOn) {
    const std::string inst = dirOf("hosta") + "/inst";
    const std::string dok = inst + "/dok";
    std::filesystem::create_directories(inst);
    std::filesystem::copy_file(dokPath(), dok);
    std::filesystem::permissions(dok, std::filesystem::perms(0755));
    // The program that needs the tests' library starts where it was built,
    // beside its library: its copy lacks only that.
    const std::string needsLibrary = buildPath("tests/cluster/needs_library");
    dok::test::ProgramRun built(needsLibrary, {"-V"}, {});
    ASSERT_EQ(built.waitExit(), 0) << built.err();
    const std::string daemonImage = dok::test::readFile(dokPath());
    const size_t cut = middleOfLoadedPart(daemonImage);
    ASSERT_GT(cut, 4096u) << "the daemon's program is no 64-bit ELF file";

    DokStart how = DokStart::production();
    how.program = dok;
    dok::test::ProgramRun* run = start("hosta", how);
    ASSERT_NE(run, nullptr);
    const pid_t pid = run->pid();

    // The file the running daemon was started from is removed first: the
    // kernel keeps its image, and a new file takes the name.
    auto replace = [&](const std::string& content) {
        std::filesystem::remove(dok);
        dok::test::writeFile(dok, content, 0755);
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string program;
        std::string why;  // how it begins
    } cases[] = {
        {"removed", [&] { std::filesystem::remove(dok); }, serverDir("hosta") + "/dok", "No such file or directory"},
        {"an empty file", [&] { replace(""); }, dok, "it cannot be executed: Exec format error"},
        {"a script whose interpreter is missing", [&] { replace("#!/nonexistent/interpreter\n"); }, dok,
         "it cannot be executed: No such file or directory (the interpreter or loader it names is missing)"},
        {"a truncated copy of the daemon", [&] { replace(daemonImage.substr(0, cut)); }, dok,
         "its check run (-V) was ended by signal "},
        {"a program that needs a shared library the host lacks",
         [&] {
             std::filesystem::remove(dok);
             std::filesystem::copy_file(needsLibrary, dok);
         },
         dok,
         "its check run (-V) exited with status 127: " + dok +
             ": error while loading shared libraries: libdok_needed_library.so: cannot open shared object file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        Answer refused = admin("hosta", {"reconfig"});
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_EQ(refused.out, "");
        const std::string said = "dokadmin: 80 Cannot open file: " + c.program + " cannot be run: " + c.why;
        EXPECT_EQ(refused.err.rfind(said, 0), 0u) << refused.err;
        EXPECT_NE(refused.err.find("; the daemon runs on as it was\n"), std::string::npos) << refused.err;
        EXPECT_TRUE(answersPing("hosta"));
        ASSERT_FALSE(dok::test::processEnded(pid)) << logTail("hosta");
        const std::string log = logOf("hosta");
        EXPECT_EQ(dok::test::countOf(log, "Dok starting..."), 1) << logTail("hosta");
        EXPECT_NE(log.find("reconfigReq: Cannot restart: " + c.program + " cannot be run: " + c.why), std::string::npos)
            << logTail("hosta");
    }
}

// Run from <shared>/inst/dok where anyone may write <shared> (mode 1777, as
// /tmp): root removes inst (an upgrade that removes the directory), and a
// user (uid 65534) makes inst again with a dok of their own. The daemon's
// directory is the user's now: a restart runs nothing from it, the log says
// which directory and why, and the daemon answers as before.
TEST_F(RemadeDirectoryCluster, ADirectoryAUserMadeAgainRunsNothingOfTheirs) {
    dok::test::TempDir shared(01777);
    const std::string inst = shared / "inst";
    std::filesystem::create_directory(inst);
    std::filesystem::copy_file(dokPath(), inst + "/dok");
    std::filesystem::permissions(inst + "/dok", std::filesystem::perms(0755));

    DokStart how = DokStart::production();
    how.program = inst + "/dok";
    dok::test::ProgramRun* run = start("hosta", how);
    ASSERT_NE(run, nullptr);
    const pid_t pid = run->pid();

    std::filesystem::remove_all(inst);
    const std::string usersDok = inst + "/dok";
    dok::test::ProgramRun user("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                "mkdir " + inst + " && printf '#!/bin/sh\\necho ran >> " + usersDok +
                                    ".ran\\n' > " + usersDok + " && chmod 755 " + usersDok},
                               {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(user.waitExit(), 0) << user.err();

    Answer refused = admin("hosta", {"reconfig"});
    EXPECT_EQ(runs(usersDok), 0) << "the user's dok ran";
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    const std::string program = serverDir("hosta") + "/dok";
    EXPECT_EQ(refused.err, "dokadmin: 80 Cannot open file: " + program +
                               " cannot be run: No such file or directory; the daemon runs on as it was\n");
    EXPECT_TRUE(answersPing("hosta"));
    EXPECT_FALSE(dok::test::processEnded(pid)) << logTail("hosta");
    EXPECT_EQ(runs(usersDok), 0) << "the user's dok ran";
    EXPECT_NE(logOf("hosta").find("getDaemonPath2_: Can't access " + usersDok + ": " + inst +
                                  " is owned by uid 65534, not by root. Trying " + serverDir("hosta") + "."),
              std::string::npos)
        << logTail("hosta");
}

// Program files others could have written, in directories of root's: the
// daemon's own file (an upgrade unpacked with its builder's uid, a mode that
// lets anyone or an operators' group write it, root's link to a user's file
// in the user's directory) at dokadmin reconfig, and a user's zeb in the
// server directory at the start. Nothing of theirs runs, neither a restart's
// check nor the restart, nor the zeb; the log names each file and why, the
// restart is refused, and the daemon answers as before.
TEST_F(OthersProgramFileCluster, NoProgramFileOthersCouldHaveWrittenRunsAsRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    const std::string inst = dirOf("hosta") + "/inst";
    const std::string dok = inst + "/dok";
    std::filesystem::create_directories(inst);
    std::filesystem::copy_file(dokPath(), dok);
    std::filesystem::permissions(dok, std::filesystem::perms(0755));
    // Their programs say as whom they ran, whatever the options.
    auto theirs = [](const std::string& path, const std::string& ran) {
        dok::test::writeScript(path, "id -u >> " + ran + "\n");
    };
    const std::string zeb = serverDir("hosta") + "/zeb";
    theirs(zeb, zeb + ".ran");
    ASSERT_EQ(chown(zeb.c_str(), 65534, 65534), 0);

    DokStart how = DokStart::production();
    how.program = dok;
    dok::test::ProgramRun* run = start("hosta", how);
    ASSERT_NE(run, nullptr);
    const pid_t pid = run->pid();

    // The sibling daemons' pass looks for a zeb: the daemon's directory has
    // none, the server directory's is theirs.
    const std::string zebRefused = "getDaemonPath2_: Can't access " + zeb + ": " + zeb +
                                   " is owned by uid 65534, not by root.";
    ASSERT_TRUE(eventually([&] { return runs(zeb) > 0 || logOf("hosta").find(zebRefused) != std::string::npos; }))
        << logTail("hosta");
    EXPECT_EQ(runs(zeb), 0) << "the user's zeb ran, as uid " << dok::test::readFile(zeb + ".ran");
    EXPECT_NE(logOf("hosta").find("startZEB: zeb is not started: no directory the daemon may run programs from "
                                  "holds one it may run"),
              std::string::npos)
        << logTail("hosta");
    EXPECT_TRUE(answersPing("hosta"));

    // The running daemon's file gives way to theirs (the kernel keeps the
    // running image).
    const std::string ran = inst + "/theirs.ran";
    for (const dok::test::OthersFile& kind : dok::test::othersFiles()) {
        SCOPED_TRACE(kind.what);
        std::filesystem::remove(dok);
        theirs(dok, ran);
        const std::string why = dok::test::makeOthersFile(dok, kind);
        ASSERT_FALSE(why.empty());
        Answer refused = admin("hosta", {"reconfig"});
        EXPECT_EQ(dok::test::readFile(ran), "") << "their dok ran, as these uids";
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_EQ(refused.err, "dokadmin: 80 Cannot open file: " + serverDir("hosta") +
                                   "/dok cannot be run: No such file or directory; the daemon runs on as it was\n");
        ASSERT_FALSE(dok::test::processEnded(pid)) << logTail("hosta");
        EXPECT_TRUE(answersPing("hosta"));
        EXPECT_NE(logOf("hosta").find("getDaemonPath2_: Can't access " + dok + ": " + why + ". Trying " +
                                      serverDir("hosta") + "."),
                  std::string::npos)
            << logTail("hosta");
        EXPECT_EQ(dok::test::countOf(logOf("hosta"), "Dok starting..."), 1) << logTail("hosta");
        ASSERT_TRUE(dok::test::makeRootsFile(dok));
    }
    EXPECT_EQ(runs(zeb), 0) << "the user's zeb ran";
}

}  // namespace
