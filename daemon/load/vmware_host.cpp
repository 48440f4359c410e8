// The VMware service console's sources of the load samplers: processor
// count, CPU time, running virtual machines and memory from "/proc/vmware".
#include "daemon/load/vmware_host.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/kernel_files.h"
#include "base/log.h"
#include "base/mem_units.h"
#include "base/toolkit.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/load_common.h"

namespace {

// Reads text files under "/proc/vmware" and picks numbers out of them by label or by word
// position. The logical processor count tells vmwareCpuTime how many entries of the idle file to
// add up. The memory file serves two purposes: the number after the colon is the present amount,
// the one after the slash the maximum. Between calls only the two running averages in state() are
// kept. An unreadable file gives 1 processor, a swap figure of 0, or a failure result for CPU time
// and memory.
constexpr const char* kNcpusFile = "/proc/vmware/sched/ncpus";
constexpr const char* kIdleFile = "/proc/vmware/sched/idle";
constexpr const char* kVmDir = "/proc/vmware/vm";
constexpr const char* kMemFile = "/proc/vmware/mem";
constexpr const char* kMemLabel = "Unreserved machine memory";
constexpr const char* kSwapLabel = "Unreserved swap space";

// The most these readers take of a file in one go.
constexpr size_t kReadMax = 8192;
// The cut of the lines of "/proc/vmware/mem".
constexpr size_t kLineCut = 8191;

struct VmwareState {
    float avg1 = 0.0f;
    float avg15 = 0.0f;
};

VmwareState& state() {
    static VmwareState s;
    return s;
}

// Reads a file of at most kReadMax bytes; logged as "<caller>: <step>(<file>)
// failed" on failure.
bool readText(const char* caller, const char* absPath, std::string* text) {
    // The extra byte leaves room for a terminating zero after kReadMax bytes, since the buffer is
    // then read as a C string.
    std::vector<char> buf(kReadMax + 1);
    const char* step = nullptr;
    if (dok::readKernelText(absPath, buf.data(), kReadMax, &step) < 0) {
        // The %m prints errno, so nothing that could change it may come between the failed read
        // and this line.
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", caller, step, absPath);
        return false;
    }
    *text = buf.data();
    return true;
}

// The words of text, split at white space.
std::vector<std::string_view> words(std::string_view text) {
    // The words are views into the caller's text and not copies, so that text must stay alive and
    // unchanged while they are used.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && dok::isBlank(text[i]))
            i++;
        size_t start = i;
        while (i < text.size() && !dok::isBlank(text[i]))
            i++;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

double wordNumber(std::string_view w) {
    // A view need not end in a zero byte, which strtod requires, so the word is copied first. A
    // word that is not a number gives 0.
    std::string s(w);
    return strtod(s.c_str(), nullptr);
}

// The number at the start of text (after blanks), as strtoull reads it.
unsigned long long leadingUnsigned(std::string_view text) {
    std::string s(text);
    return strtoull(s.c_str(), nullptr, 10);
}

long long leadingInt(std::string_view text) {
    std::string s(text);
    return atoi(s.c_str());
}

// "Unreserved ...: <amount>" of the first line holding label: *noColon when
// that line has no ':'; false when the file cannot be opened.
bool unreservedAmount(const char* label, unsigned long long* amount, bool* noColon, bool* found) {
    *amount = 0;
    *noColon = false;
    *found = false;
    // The found flag makes later lines with the same label count for nothing. A line "Unreserved
    // swap space: 300/1000" gives 300 here, while maximumAfter takes 1000 from it. When no line
    // has the label, the amount stays 0 and the result is still true, so a caller must look at
    // found to tell the two apart.
    int rc = dok::forEachKernelLine(kMemFile, kLineCut, [&](std::string_view line) {
        if (*found || line.find(label) == std::string_view::npos)
            return;
        *found = true;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            *noColon = true;
            return;
        }
        *amount = leadingUnsigned(line.substr(colon + 1));
    });
    return rc == 0;
}

// The maximum after the '/' behind label in the text of "/proc/vmware/mem".
long long maximumAfter(std::string_view text, const char* label, const char* noSlashText) {
    size_t at = text.find(label);
    if (at == std::string_view::npos) {
        kx_syslog(LOG_WARNING, "%s: parameter '%s' does not exist in '%s'.", "initReadLoad", label,
                  "/proc/vmware/mem. Please check your system configuration.");
        return 0;
    }
    std::string_view rest = text.substr(at);
    size_t eol = rest.find('\n');
    // The search for the slash is kept to the label's own line, so that a slash further down the
    // file is not taken for this maximum. Without a newline, eol is npos and the line runs to the
    // end of the text.
    std::string_view line = rest.substr(0, eol);
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) {
        kx_syslog(LOG_WARNING, "%s: parameter '%s' does not exist in '%s'.", "initReadLoad", label, noSlashText);
        return 0;
    }
    long long n = static_cast<long long>(leadingUnsigned(line.substr(slash + 1)));
    if (dok::inUnifiedUnit())
        n = convUnifiedUnit(n, unifiedUnit);
    return n;
}

}  // namespace

int isVMwareHost(void) {
    if (!dok_isVMMode)
        return 0;
    dok::UniqueDir d(opendir(dok::kernelFilePath_("/proc/vmware").c_str()));
    return d ? 1 : 0;
}

int dok::countBeforeWord(std::string_view text, std::string_view word) {
    size_t at = text.find(word);
    // The -1 keeps a missing word apart from a count of 0, and lets vmwareHostProcs try a second
    // word.
    if (at == std::string_view::npos)
        return -1;
    // The position is unsigned, so a word within the first two characters is read from the start
    // of the text instead of wrapping below zero.
    size_t from = at >= 2 ? at - 2 : 0;
    return static_cast<int>(leadingInt(text.substr(from)));
}

int numLogicalCPU(void) {
    std::string text;
    if (!readText("numLogicalCPU", kNcpusFile, &text)) {
        kx_syslog(LOG_ERR, "%s: assuming one CPU only", "numLogicalCPU");
        return 1;
    }
    // A readable file without the word gives 0, unlike the 1 assumed for an unreadable file. With
    // 0, vmwareCpuTime adds up nothing and returns sums of 0.
    int n = dok::countBeforeWord(text, "logical");
    return n < 0 ? 0 : n;
}

int dok::vmwareHostProcs() {
    std::string text;
    if (!readText("getPcts", kNcpusFile, &text)) {
        kx_syslog(LOG_ERR, "%s: assuming one CPU only", "getPcts");
        return 1;
    }
    int n = countBeforeWord(text, "physical");
    if (n < 0)
        n = countBeforeWord(text, "cores");
    if (n < 0) {
        kx_syslog(LOG_WARNING, "%s: parameter '%s' does not exist in '%s'.", "getPcts", "physical and cores", kNcpusFile);
        return 0;
    }
    return n;
}

int dok::vmwareCpuTime(const char* caller, double* idle, double* total) {
    int n = numLogicalCPU();
    std::string text;
    if (!readText(caller, kIdleFile, &text))
        return -1;
    std::vector<std::string_view> w = words(text);
    double idleSum = 0.0, totalSum = 0.0;
    // The first three words are skipped, and then each processor takes three: one that is not
    // used, its idle figure, and a second figure that counts only towards the total. With two
    // processors and "0 10 30 1 20 20" after the first three words, idle is 30 and total 80. The
    // bound on i ends the sum early when the file holds fewer entries than processors.
    size_t i = 3;
    for (int cpu = 0; cpu < n && i + 2 < w.size(); cpu++) {
        double a = wordNumber(w[i + 1]);
        double b = wordNumber(w[i + 2]);
        idleSum += a;
        totalSum += a + b;
        i += 3;
    }
    *idle = idleSum;
    *total = totalSum;
    return 0;
}

float dok::vmwareQueueLength() {
    dok::UniqueDir dir(opendir(kernelFilePath_(kVmDir).c_str()));
    if (!dir) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "queueLength", "opendir", kVmDir);
        return 0.0f;
    }
    int running = 0;
    std::vector<char> buf(kReadMax + 1);
    while (struct dirent* e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = std::string(kVmDir) + "/" + e->d_name + "/cpu/status";
        UniqueFd fd(open(kernelFilePath_(path).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            // An entry whose status cannot be opened is left out of the count and does not end the
            // scan.
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: cannot open [%s], %m", "queueLength", path.c_str());
            continue;
        }
        ssize_t n;
        while ((n = read(fd.get(), buf.data(), kReadMax)) > 0) {
            std::string_view piece(buf.data(), static_cast<size_t>(n));
            // Words are counted from the label, so whatever stands before it does not shift the
            // position of the state, which is the sixth word after it. A piece without the label
            // leads to the next read; once the label is found the loop ends, so a machine counts
            // at most once.
            size_t at = piece.find("extrasec");
            if (at == std::string_view::npos)
                continue;
            std::vector<std::string_view> w = words(piece.substr(at));
            // w[0] is "extrasec" itself.
            if (w.size() > 6 && w[6] == "RUN")
                running++;
            break;
        }
    }
    return static_cast<float>(running);
}

int dok::vmwareQueueLengthEx(float* rq, float* avg1, float* avg15) {
    float q = vmwareQueueLength();
    VmwareState& s = state();
    *rq = q;
    // The two weights of each average add up to 1, so a steady queue length draws the average
    // towards itself. Starting from 0, a length of 3 gives about 0.24 for avg1 and 0.017 for
    // avg15. Elapsed time does not enter the sum, so the averages depend on how regularly this is
    // called.
    s.avg1 = static_cast<float>(0.079955585 * q + 0.920044415 * static_cast<double>(s.avg1));
    s.avg15 = static_cast<float>(0.005540152 * q + 0.994459848 * static_cast<double>(s.avg15));
    *avg1 = s.avg1;
    *avg15 = s.avg15;
    return 0;
}

bool dok::vmwareUnreservedMemory(unsigned long long* amount) {
    bool noColon, found;
    if (!unreservedAmount(kMemLabel, amount, &noColon, &found)) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "realMem", "fopen", kMemFile);
        return false;
    }
    // A line without a colon is only a warning here: the result is still true, with an amount of
    // 0. The amount is handed on as read, without the unit conversion that vmwareSwap makes.
    if (noColon)
        kx_syslog(LOG_WARNING, "%s: parameter '%s' does not exist in '%s'.", "realMem", kMemLabel,
                  "in /proc/vmware/mem,unreserved memory field has no : symbol.Please check your system configuration.");
    return true;
}

float dok::vmwareSwap() {
    unsigned long long amount;
    bool noColon, found;
    if (!unreservedAmount(kSwapLabel, &amount, &noColon, &found)) {
        kx_syslog(LOG_WARNING, "%s: Cannot open '%s' %m.", "getswap",
                  "/proc/vmware/mem,please check your system configuration");
        return 0.0f;
    }
    if (noColon) {
        kx_syslog(LOG_WARNING, "%s: parameter '%s' does not exist in '%s'.", "getswap", kSwapLabel,
                  "in /proc/vmware/mem,unreserved swap space field has no : symbol.Please check your system configuration");
        return 0.0f;
    }
    // A missing label also arrives here, with an amount of 0 and no message.
    long long n = static_cast<long long>(amount);
    if (dok::inUnifiedUnit())
        n = convUnifiedUnit(n, unifiedUnit);
    return static_cast<float>(n);
}

int dok::vmwareMemMaxima(statInfo* info, bool* openFailed) {
    std::vector<char> buf(kReadMax + 1);
    const char* step = nullptr;
    *openFailed = false;
    // The name of the failed step is logged and its first letter examined, so that *openFailed
    // separates a failed open from a later failure. On -1 info is left untouched; a missing label
    // only sets its maximum to 0.
    if (readKernelText(kMemFile, buf.data(), kReadMax, &step) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "initReadLoad", step, kMemFile);
        *openFailed = step[0] == 'o';
        return -1;
    }
    std::string_view text(buf.data());
    long long mem = maximumAfter(text, kMemLabel,
                                 "in /proc/vmware/mem,unreserved memory field has no slash separator.Please check your system configuration.");
    long long swap = maximumAfter(text, kSwapLabel,
                                  "in /proc/vmware/mem,unreserved swap field has no slash separator.Please check your system configuration.");
    info->maxMem = dok::clampToInt(static_cast<double>(mem));
    info->maxSwap = dok::clampToInt(static_cast<double>(swap));
    return 0;
}

void dok::resetVmwareState() {
    // The next vmwareQueueLengthEx call then builds its averages up from 0 again.
    state() = VmwareState{};
}
