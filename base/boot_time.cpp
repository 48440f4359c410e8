// Boot time from the output of uptime, and the host value.
#include "base/boot_time.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/child_pipe.h"
#include "base/time/clock.h"
#include "base/log.h"
#include "base/mbtext.h"
#include "base/str_util.h"
#include "base/toolkit.h"

namespace {

const char* const defaultUptimePrograms[] = {
    "/usr/bin/uptime", "/usr/ucb/uptime", "/bin/uptime", "/usr/bsd/uptime", "/local/bin/uptime",
    nullptr,
};

// Longest word of an uptime answer that is read.
constexpr size_t kMaxWord = 31;
// More output than this is not an uptime answer; the rest is not read.
constexpr size_t kMaxOutput = 4096;

unsigned char hostByte = 0;

// LC_ALL and IFS as they were before getBootTime changed them; put back by
// the destructor on every way out.
class UptimeEnvironment {
public:
    UptimeEnvironment() {
        const char* lcAll = getenv("LC_ALL");
        hadLcAll_ = lcAll != nullptr;
        if (hadLcAll_)
            oldLcAll_ = lcAll;
        putEnv("LC_ALL", "C");
        const char* ifs = getenv("IFS");
        hadIfs_ = ifs != nullptr;
        if (hadIfs_) {
            oldIfs_ = ifs;
            putEnv("IFS", "");
        }
    }
    ~UptimeEnvironment() {
        if (hadIfs_)
            putEnv("IFS", oldIfs_.c_str());
        // An LC_ALL that was unset stays in the environment, empty.
        putEnv("LC_ALL", hadLcAll_ ? oldLcAll_.c_str() : "");
    }
    UptimeEnvironment(const UptimeEnvironment&) = delete;
    UptimeEnvironment& operator=(const UptimeEnvironment&) = delete;

private:
    bool hadLcAll_ = false;
    bool hadIfs_ = false;
    std::string oldLcAll_;
    std::string oldIfs_;
};

// Runs one uptime program and collects its standard output (at most
// kMaxOutput bytes). False when it cannot be started.
bool runUptime(const char* path, std::string* out) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    int fd = -1;
    pid_t pid = dok::spawnOutputReader(path, argv, 0, &fd);
    if (pid < 0)
        return false;
    char buf[512];
    while (out->size() < kMaxOutput) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    dok::waitOutputReader(pid);
    return true;
}

// The first count blank-separated words of the text.
std::vector<std::string> firstWords(const std::string& text, size_t count) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (words.size() < count) {
        pos = text.find_first_not_of(" \t\n\r\f\v", pos);
        if (pos == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\n\r\f\v", pos);
        words.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end;
    }
    return words;
}

// The integer of the text when it lies from 0 to max; false otherwise.
bool boundedNumber(const std::string& text, int max, int64_t* value) {
    if (!isint_(text.c_str()))
        return false;
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < 0 || v > max)
        return false;
    *value = v;
    return true;
}

// Reads the uptime words after the time of day and "up" into seconds. False
// for an answer whose numbers are out of bounds or not integers.
bool uptimeSeconds(std::vector<std::string> w, int64_t* seconds) {
    // w holds the words 3 to 6 as w[0] to w[3].
    int64_t days = 0, hours = 0, minutes = 0;
    if (dok::startsWith(w[1], "day")) {
        if (!boundedNumber(w[0], 2147483646, &days))
            return false;
        w[0] = w[2];
        w[1] = w[3];
    }
    std::string& time = w[0];
    if (jop_strchr(time.c_str(), ':') != nullptr) {
        // "3:02," - the comma after the time is not part of it.
        if (!time.empty() && time.back() == ',')
            time.pop_back();
        size_t colon = jop_strchr(time.c_str(), ':') - time.c_str();
        if (!boundedNumber(time.substr(colon + 1), 59, &minutes) ||
            !boundedNumber(time.substr(0, colon), 23, &hours))
            return false;
    } else if (dok::startsWith(w[1], "hr")) {
        if (!boundedNumber(time, 23, &hours))
            return false;
    } else if (dok::startsWith(w[1], "min")) {
        if (!boundedNumber(time, 59, &minutes))
            return false;
    }
    *seconds = days * 86400 + hours * 3600 + minutes * 60;
    return true;
}

}  // namespace

const char* const* kxUptimePrograms = defaultUptimePrograms;

int hostValue(void) {
    if (hostByte != 0)
        return hostByte;
    const char* name = dok::logHostName();
    if (name == nullptr)
        return 50;
    unsigned char sum = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; p++)
        sum = (unsigned char)(sum + *p);
    hostByte = sum;
    return hostByte;
}

void dok::resetHostValue(void) {
    hostByte = 0;
}

int getBootTime(int64_t* bootTime) {
    static const char fname[] = "getBootTime";
    UptimeEnvironment env;
    for (const char* const* prog = kxUptimePrograms; prog != nullptr && *prog != nullptr; prog++) {
        std::string output;
        if (!runUptime(*prog, &output)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "popen");
            continue;
        }
        std::vector<std::string> words = firstWords(output, 6);
        if (words.size() < 6)
            continue;
        for (const std::string& w : words) {
            // A word this long is no part of an uptime answer.
            if (w.size() > kMaxWord)
                return -1;
        }
        int64_t seconds = 0;
        if (!uptimeSeconds(std::vector<std::string>(words.begin() + 2, words.end()), &seconds))
            return -1;
        if (bootTime != nullptr)
            *bootTime = (int64_t)kx_time() - seconds;
        return 0;
    }
    return -1;
}
