// The Xen management domain's sources of the load samplers: the flavour of
// the Xen tools, the commands run through the shell under a time limit, and
// the physical memory, free memory and processor count they give.
#include "daemon/load/xen_host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/kernel_files.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/toolkit.h"
#include "daemon/runtime/startup_values.h"

// Milliseconds that runXEcmds gives to poll while it waits for output after the process id line; a
// negative value would make poll wait without limit.
int dok::xenCommandWaitMs = 5000;
// hostIdentifier and commandOutput run their commands through this pointer. A replacement must
// return 1 for success and then leave a terminated text of at most kOutputMax bytes in output,
// because the callers' buffers hold just that and the final NUL.
int (*dok::xenCommandRunner)(const char* command, char* output) = runXEcmds;

namespace {

// The longest line kept from a child; buffers that receive one are a byte larger for the NUL.
constexpr size_t kOutputMax = 8192;

// The fixed paths of the host test and of the command texts.
constexpr const char* kXe = "/opt/xensource/bin/xe";
constexpr const char* kXentop = "/usr/sbin/xentop";
constexpr const char* kXm = "/usr/sbin/xm";
// The command texts spell these paths out again as literals. xenCommandText finds them by exact
// match, so a path changed here must be changed in the texts too.
constexpr const char* kXendConfig = "/etc/xen/xend-config.sxp";

// Empty while no flavour is known, in which case the three getXen readers return 0. Each of them
// refreshes it through getXendOsVersion before testing it.
char flavour[256];

// "echo $$" makes the shell print its own process id first, which runXEcmds takes off the output
// and uses to find the children to kill on a timeout.
constexpr const char* kHostIdCmd = "echo $$; /opt/xensource/bin/xe host-list hostname=`hostname` --minimal";

bool canRead(const char* absPath) {
    dok::UniqueFd fd(open(dok::kernelFilePath_(absPath).c_str(), O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(fd);
}

// Reads what the child writes, a line at a time, keeping what came beyond.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its newline (at most max bytes); false at the
    // end of the output with nothing read.
    bool line(std::string* out, size_t max) {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos || buf_.size() >= max) {
                // With max 4, "ab\ncd" gives "ab" and keeps "cd", while "abcdef" gives "abcd" and
                // leaves "ef" to open the next line. A newline is dropped only when it directly
                // ends the piece taken.
                size_t take = nl != std::string::npos ? std::min(nl, max) : max;
                *out = buf_.substr(0, take);
                buf_.erase(0, nl != std::string::npos && nl <= max ? nl + 1 : take);
                return true;
            }
            // At the end of the output, or on a read error, a last line without a newline is still
            // handed out; the call after that returns false.
            if (!fill()) {
                if (buf_.empty())
                    return false;
                *out = buf_;
                buf_.clear();
                return true;
            }
        }
    }
    // poll sees only what is still in the pipe, so a caller must ask this first or it could wait
    // for a line that has already been read.
    bool buffered() const { return !buf_.empty(); }

private:
    bool fill() {
        char chunk[4096];
        ssize_t n;
        do {
            n = read(fd_, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string buf_;
};

// A shell running text, its standard output in *readFd.
pid_t startShell(const std::string& text, int* readFd) {
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    // The argument vector needs writable strings, hence the copy of text and the local arrays.
    std::string copy = text;
    char* argv[] = {sh, dashC, copy.data(), nullptr};
    dok::SpawnOptions options;
    return dok::spawnProgram(argv[0], argv, options, readFd, nullptr);
}

// Kills every child of the shell pid, as "ps" and "awk" list them.
void killChildrenOf(pid_t shellPid) {
    dok::ReaperHeld ownWait;
    char cmd[128];
    // The second column is the parent's id: for shell 4711 the row "4712 4711" prints 4712.
    // Grandchildren are not listed.
    snprintf(cmd, sizeof cmd, "ps -eo pid,ppid | awk ' $2 == %d { print $1 }'", static_cast<int>(shellPid));
    int fd = -1;
    pid_t pid = startShell(cmd, &fd);
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: run ps command fail: %m", "runXEcmds");
        return;
    }
    dok::UniqueFd held(fd);
    LineReader reader(fd);
    std::string line;
    while (reader.line(&line, kOutputMax)) {
        int child = atoi(line.c_str());
        // A line that is no number gives 0, and kill with 0 or a negative id would signal whole
        // process groups, the daemon's own included.
        if (child > 0)
            kill(child, SIGKILL);
    }
    held.reset();
    dok::waitOutputReader(pid);
}

// The host's identifier from the first command, accepted only when it holds
// letters, digits and '-' (it goes into the next shell command).
bool hostIdentifier(const char* reader, const char* failure, std::string* id) {
    char out[kOutputMax + 1];
    if (dok::xenCommandRunner(dok::xenCommandText(kHostIdCmd).c_str(), out) == 1) {
        std::string_view text(out);
        size_t start = text.find_first_not_of(" \t");
        if (start != std::string_view::npos) {
            // The identifier is the first word of the line. A line holding just "\r" gives an
            // empty word, which the test below refuses.
            size_t end = text.find_first_of(" \t\r\n", start);
            std::string_view word = text.substr(start, end == std::string_view::npos ? end : end - start);
            bool ok = !word.empty();
            for (char c : word)
                ok = ok && (isalnum(static_cast<unsigned char>(c)) || c == '-');
            if (ok) {
                *id = word;
                return true;
            }
            // The command itself succeeded, so errno is set here to give the %m of the failure
            // text a meaning.
            errno = EINVAL;
        }
    }
    kx_syslog(LOG_ERR, failure, reader);
    return false;
}

// Runs a command; its output, or false with failure logged.
bool commandOutput(const std::string& text, const char* reader, const char* failure, std::string* output) {
    char out[kOutputMax + 1];
    if (dok::xenCommandRunner(dok::xenCommandText(text).c_str(), out) != 1) {
        kx_syslog(LOG_ERR, failure, reader);
        return false;
    }
    *output = out;
    return true;
}

// Whole megabytes from a kilobyte count: 4193280 gives 4095, and anything under 1024 gives 0. A
// failed command also gives 0, after its log line.
long long kilobytesCommand(const char* text, const char* reader, const char* failure) {
    std::string out;
    if (!commandOutput(text, reader, failure, &out))
        return 0;
    return atoi(out.c_str()) / 1024;
}

// An xe host-list reading in bytes, shifted to megabytes.
long long xeHostBytes(const char* reader, const char* failure1, const char* failure2, const char* params) {
    std::string id;
    if (!hostIdentifier(reader, failure1, &id))
        return 0;
    std::string text = "echo $$; /opt/xensource/bin/xe host-list uuid=" + id + "  params=" + params +
                       " | awk -F \":\" '{print $2}'";
    std::string out;
    if (!commandOutput(text, reader, failure2, &out))
        return 0;
    // strtoull skips the blank that awk leaves after the ':'. A shift by 20 divides by 1048576, so
    // 17179869184 bytes become 16384.
    return static_cast<long long>(strtoull(out.c_str(), nullptr, 10) >> 20);
}

// awk prints once, at the end, so output without a "Mem:" row still yields a 0 to parse.
long long xe32PhyMem() {
    return kilobytesCommand("echo $$; /usr/sbin/xentop -b -d 0 -i 1| awk 'BEGIN {totalmem = 0;} $1 == \"Mem:\" "
                            "{totalmem = $2;} END {printf \"%d\", totalmem;}'",
                            "getXE32PhyMem", "%s: run cmd FAIL: %m");
}

long long xe32FreeMem() {
    return kilobytesCommand("echo $$; /usr/sbin/xentop -b -d 0 -i 1 | awk 'BEGIN {freemem = 0;} $1 == \"Mem:\" "
                            "{freemem = $6;} END {printf \"%d\", freemem;}'",
                            "getXE32FreeMem", "%s: xentop, cmd FAIL: %m");
}

// Domain-0's own memory plus the host's free memory, less the minimum Domain-0 must keep: 2048 +
// 1000 - 256 gives 2792. A term whose command fails counts as 0.
long long xerhel5FreeMem() {
    const char* reader = "getXEREHL5FreeMem";
    const char* failure = "%s: xentop, cmd FAIL: %m";
    long long domain = kilobytesCommand(
        "echo $$; /usr/sbin/xentop -b -d 0 -i 1 | grep \"Domain-0\" | awk '{if($1==\"Domain-0\") {print $5}}'", reader,
        failure);
    long long minimum = 0;
    std::string out;
    // awk splits at a blank or ')', so "(dom0-min-mem 256)" has 256 as its second field. The
    // number is used as it stands, without the division by 1024 that the other two terms go
    // through.
    if (commandOutput("echo $$; grep \"(dom0-min-mem\" /etc/xen/xend-config.sxp | awk -F ' |)' '{print $2}'", reader,
                      failure, &out))
        minimum = atoi(out.c_str());
    return domain + xe32FreeMem() - minimum;
}

int xe32NodeCpu() {
    std::string out;
    if (!commandOutput("echo $$; /usr/sbin/xentop -b -d 0 -i 1 | awk 'BEGIN {cpu = 0;} $1 == \"Mem:\" {cpu = $9;} "
                       "END {printf \"%d\", cpu;}'",
                       "getXE32NodeCPU", "%s: xentop, cmd FAIL: %m", &out))
        return 0;
    return atoi(out.c_str());
}

// Counts the rows whose first word is "number", one for each processor listed for this host's
// identifier; the values in the rows are not used.
int xe40NodeCpu() {
    const char* reader = "getXE40NodeCPU";
    std::string id;
    if (!hostIdentifier(reader, "%s: xe host-list1, popen FAIL: %m", &id))
        return 0;
    std::string text = "echo $$; /opt/xensource/bin/xe host-cpu-list host-uuid=" + id +
                       " params=number | awk 'BEGIN{cpunum=0;} $1 == \"number\" {cpunum++;}" +
                       " END {printf \"%d\", cpunum;}'";
    std::string out;
    if (!commandOutput(text, reader, "%s: xe host-list2, popen FAIL: %m", &out))
        return 0;
    return atoi(out.c_str());
}

bool flavourIs(const char* name) {
    return strcmp(flavour, name) == 0;
}

}  // namespace

// Points at the shared buffer, so the text changes with the next getXendOsVersion or resetXenHost.
const char* dok::xenFlavour() {
    return flavour;
}

std::string dok::xenCommandText(const std::string& text) {
    std::string out = text;
    for (const char* path : {kXe, kXentop, kXendConfig}) {
        std::string rooted = kernelFilePath_(path);
        if (rooted == path)
            continue;
        size_t at = 0;
        while ((at = out.find(path, at)) != std::string::npos) {
            out.replace(at, strlen(path), rooted);
            // The search goes on behind the inserted text. The rooted path can contain the
            // original path, and searching from the same place would then replace it again without
            // end.
            at += rooted.size();
        }
    }
    return out;
}

int isXenHost(void) {
    if (!dok_isVMMode)
        return 0;
    DIR* d = opendir(dok::kernelFilePath_("/proc/xen").c_str());
    if (d == nullptr)
        return 0;
    closedir(d);
    // xe has to be readable, whereas for xentop it is enough that the file exists.
    if (canRead(kXe))
        return 1;
    return access(dok::kernelFilePath_(kXentop).c_str(), F_OK) == 0 ? 1 : 0;
}

void getXendOsVersion(void) {
    // Cleared first, so a failed detection leaves no flavour instead of the one found earlier.
    flavour[0] = '\0';
    char uname[] = "uname";
    char dashR[] = "-r";
    char* argv[] = {uname, dashR, nullptr};
    dok::SpawnOptions options;
    options.searchPath = true;
    dok::ReaperHeld ownWait;
    int fd = -1;
    pid_t pid = dok::spawnProgram(argv[0], argv, options, &fd, nullptr);
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: uname, popen FAIL: %m", "getXendOsVersion");
        return;
    }
    std::string line;
    {
        // The inner block closes the pipe before the wait below, so the child cannot stay blocked
        // writing to it.
        dok::UniqueFd held(fd);
        LineReader reader(fd);
        if (!reader.line(&line, kOutputMax))
            line.clear();
    }
    dok::waitOutputReader(pid);
    size_t xs = line.find("xs");
    if (xs != std::string::npos) {
        int major = 0, minor = 0;
        // The suppressed %*s is not counted, so 2 is the most sscanf can return. "xs5.5.0" gives
        // major 5 and minor 5, hence "xe4.0".
        if (sscanf(line.c_str() + xs, "xs%d.%d.%*s", &major, &minor) >= 2) {
            // Release 3.2 alone does not settle the flavour: a readable xm selects "xe3.2",
            // otherwise the xe readers of "xe4.0" are used.
            if (major == 3 && minor == 2)
                snprintf(flavour, sizeof flavour, "%s", canRead(kXm) ? "xe3.2" : "xe4.0");
            else if (major >= 4)
                snprintf(flavour, sizeof flavour, "%s", "xe4.0");
        }
        // A release with "xs" that fits none of the cases leaves the flavour empty and logs
        // nothing.
        return;
    }
    if (line.find("el5xen") != std::string::npos) {
        snprintf(flavour, sizeof flavour, "%s", "xerhel5");
        return;
    }
    kx_syslog(LOG_ERR, "%s: can't get XenEnterprise version!", "getXendOsVersion");
}

int runXEcmds(const char* command, char* output) {
    if (command == nullptr || command[0] == '\0' || output == nullptr)
        return 0;
    // The shell is this function's to wait for: the daemon's reaper, which
    // collects any child that ends, is held off until it has been.
    dok::ReaperHeld ownWait;
    int fd = -1;
    pid_t pid = startShell(command, &fd);
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: run XE command %s FAIL: %m", "runXEcmds", command);
        return 0;
    }
    dok::UniqueFd held(fd);
    LineReader reader(fd);
    std::string first;
    int shellPid = 0;
    // The first line is consumed as the process id, so a command that does not begin with "echo
    // $$;" would lose its first line of output.
    if (reader.line(&first, kOutputMax))
        shellPid = atoi(first.c_str());
    int result = 0;
    struct pollfd p = {fd, POLLIN, 0};
    // The id and the answer may have arrived in one read; the answer then sits in the reader and
    // poll would not report it.
    int ready = reader.buffered() ? 1 : 0;
    if (ready == 0) {
        do {
            ready = poll(&p, 1, dok::xenCommandWaitMs);
        } while (ready < 0 && errno == EINTR);
    }
    if (ready < 0) {
        kx_syslog(LOG_ERR, "%s: POLL XE comand fail: %m", "runXEcmds");
    } else if (ready > 0) {
        std::string line;
        // The end of the output also makes poll return. A command that printed nothing more
        // therefore yields an empty text and result 1, which the number readers parse as 0.
        if (!reader.line(&line, kOutputMax))
            line.clear();
        snprintf(output, kOutputMax + 1, "%s", line.c_str());
        result = 1;
    } else {
        // Without a known id nothing is killed: parent 0 would match processes that have nothing
        // to do with this command.
        if (shellPid > 0)
            killChildrenOf(shellPid);
        // A poll that times out does not set errno, and the message below prints it through %m.
        errno = ETIMEDOUT;
        kx_syslog(LOG_ERR, "%s: XE command timeout, please check your XE host!: %m", "runXEcmds");
    }
    // Closed before the wait, since a child still writing to a full pipe would otherwise block and
    // the wait would not end.
    held.reset();
    dok::waitOutputReader(pid);
    return result;
}

long long getXenPhyMem(void) {
    getXendOsVersion();
    if (flavourIs("xe3.2") || flavourIs("xerhel5"))
        return xe32PhyMem();
    if (flavourIs("xe4.0"))
        return xeHostBytes("getXE40PhyMem", "%s: xe host-list1 run cmd FAIL: %m", "%s: xe host-list2, run cmd FAIL: %m",
                           "memory-total");
    return 0;
}

// Unlike the physical memory, "xerhel5" has a reader of its own here, because Domain-0's share is
// added to the free amount.
long long getXenFreeMem(void) {
    getXendOsVersion();
    if (flavourIs("xe3.2"))
        return xe32FreeMem();
    if (flavourIs("xe4.0"))
        return xeHostBytes("getXE40FreeMem", "%s: xe host-list1, popen FAIL: %m", "%s: xe host-list2, popen FAIL: %m",
                           "memory-free");
    if (flavourIs("xerhel5"))
        return xerhel5FreeMem();
    return 0;
}

int getXenNodeCPU(void) {
    getXendOsVersion();
    if (flavourIs("xe3.2") || flavourIs("xerhel5"))
        return xe32NodeCpu();
    if (flavourIs("xe4.0"))
        return xe40NodeCpu();
    return 0;
}

void dok::resetXenHost(void) {
    flavour[0] = '\0';
}
