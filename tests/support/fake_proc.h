// A fake kernel-file tree: a temporary root holding the /proc, /dev and
// /var/run files a test writes, with kxKernelFileRoot_ pointed at it while the
// object lives. Writers for process stat lines and utmp records come with it,
// and the daemon directory a test points at its own programs through the
// tree's /proc/self/exe.
#pragma once

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <utmp.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/seams.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace dok::test {

// One login record of the utmp file.
struct UtmpLogin {
    pid_t pid;
    std::string user;  // copied into the 32-byte field, ended only when shorter
    std::string line;  // terminal name, the same way
    std::string id = "";    // the field after the terminal name
    std::string host = "";  // the field after the user name
    short type = USER_PROCESS;
};

class FakeProc {
public:
    FakeProc() : dir_(0755, "dok-fake-proc"), root_(kxKernelFileRoot_, dir_.path().c_str()) {
        std::filesystem::create_directories(path("/proc"));
        std::filesystem::create_directories(path("/dev"));
        std::filesystem::create_directories(path("/tmp"));
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    const std::string& root() const { return dir_.path(); }
    // The real path of a kernel path ("/proc/stat") in this tree.
    std::string path(const std::string& absPath) const { return dir_.path() + absPath; }

    void write(const std::string& absPath, const std::string& content) const { writeFile(path(absPath), content); }
    void remove(const std::string& absPath) const {
        std::error_code ec;
        std::filesystem::remove_all(path(absPath), ec);
    }

    // Writes an empty file (a device, to the samplers) with the given access
    // time; false when the time cannot be set.
    bool device(const std::string& absPath, time_t atime) const {
        write(absPath, "");
        struct timespec times[2] = {{atime, 0}, {0, UTIME_OMIT}};
        return utimensat(AT_FDCWD, path(absPath).c_str(), times, 0) == 0;
    }

    // A stat line as the kernel writes it, with the fields the samplers read:
    // state (3), number of threads (20) and resident pages (24). comm is the
    // command name with its parentheses.
    static std::string statLine(int pid, const std::string& comm, char state, int threads, long rss) {
        return std::to_string(pid) + " " + comm + " " + state + " 1 " + std::to_string(pid) + " " +
               std::to_string(pid) + " 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 " + std::to_string(threads) +
               " 0 12345 1024000 " + std::to_string(rss) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0\n";
    }

    // A single-threaded process.
    void addProcess(int pid, char state, long rss = 100, const std::string& comm = "(proc)") const {
        write("/proc/" + std::to_string(pid) + "/stat", statLine(pid, comm, state, 1, rss));
    }

    // A process whose threads have the given states (the first thread is the
    // process itself, as in the kernel's task folder).
    void addThreadedProcess(int pid, const std::vector<char>& threadStates, long rss = 100,
                            const std::string& comm = "(proc)") const {
        int n = static_cast<int>(threadStates.size());
        std::string dir = "/proc/" + std::to_string(pid);
        write(dir + "/stat", statLine(pid, comm, threadStates.empty() ? 'S' : threadStates[0], n, rss));
        for (int i = 0; i < n; i++) {
            int tid = pid + i;
            write(dir + "/task/" + std::to_string(tid) + "/stat", statLine(tid, comm, threadStates[i], n, rss));
        }
    }

    // /proc/self/exe as a link to target (the path of the running
    // executable, as the kernel names it).
    void exeLink(const std::string& target) const {
        std::filesystem::create_directories(path("/proc/self"));
        std::filesystem::remove(path("/proc/self/exe"));
        std::filesystem::create_symlink(target, path("/proc/self/exe"));
    }

    // The utmp file of glibc records.
    void utmp(const std::vector<UtmpLogin>& logins) const {
        std::string bytes;
        for (const auto& l : logins) {
            struct utmp rec;
            memset(&rec, 0, sizeof rec);
            rec.ut_type = l.type;
            rec.ut_pid = l.pid;
            memcpy(rec.ut_user, l.user.data(), std::min(l.user.size(), sizeof rec.ut_user));
            memcpy(rec.ut_line, l.line.data(), std::min(l.line.size(), sizeof rec.ut_line));
            memcpy(rec.ut_id, l.id.data(), std::min(l.id.size(), sizeof rec.ut_id));
            memcpy(rec.ut_host, l.host.data(), std::min(l.host.size(), sizeof rec.ut_host));
            bytes.append(reinterpret_cast<const char*>(&rec), sizeof rec);
        }
        write("/var/run/utmp", bytes);
    }

private:
    TempDir dir_;
    ScopedHook<const char*> root_;
};

// Makes dir the daemon's directory, where the programs it starts are looked
// for first, as the daemon finds it when its executable is dir/dok (through
// a kernel-file tree whose /proc/self/exe links there, in place for the call
// only); daemonId becomes this daemon's.
inline void saveDaemonDirAt(const std::string& dir) {
    FakeProc proc;
    proc.exeLink(dir + "/dok");
    saveDaemonDir_("dok");
}

// A stand-in for the daemon's program at path, for the restarts a test
// watches: the check's run (-V) passes and records nothing; any other run
// writes what commands print to noted, whole (written beside it, then moved
// in), so that a reader never sees half of it.
inline void writeDaemonStandIn(const std::string& path, const std::string& commands, const std::string& noted) {
    writeScript(path, "[ \"$1\" = -V ] && exit 0\n{ " + commands + "; } > " + noted + ".tmp && mv " + noted +
                          ".tmp " + noted + "\n");
}

}  // namespace dok::test
