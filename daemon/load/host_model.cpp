// The host's architecture string from "/proc/cpuinfo".
#include "daemon/load/host_model.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <strings.h>

#include "base/toolkit.h"
#include "daemon/load/load_common.h"

namespace {

// The longest line taken from "/proc/cpuinfo", the longest family part and
// the size of the result.
constexpr size_t kLineCut = 126;
constexpr size_t kFamilyCut = 113;
constexpr size_t kModelSize = 128;

bool startsWithNoCase(std::string_view line, std::string_view head) {
    return line.size() >= head.size() && strncasecmp(line.data(), head.data(), head.size()) == 0;
}

// The text two characters after the first ':' (past ": "); false without a
// ':'.
bool valueOf(std::string_view line, std::string_view* value) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    *value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
    return true;
}

// The letters and digits of a value, in order.
std::string lettersAndDigits(std::string_view value) {
    std::string s(value);
    stripIllegalChars(s.data());
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
}

struct CpuDescription {
    std::string family;
    std::string model;
    int speed = 0;
};

// Takes one line of the description; the last processor's values remain.
void takeLine(std::string_view line, CpuDescription* cpu) {
    std::string_view value;
    if (startsWithNoCase(line, "cpu\t") || startsWithNoCase(line, "cpu family")) {
        if (valueOf(line, &value))
            cpu->family = lettersAndDigits(value);
    } else if (line.find("model") != std::string_view::npos) {
        // A "model name" line, after "model", replaces it.
        if (valueOf(line, &value))
            cpu->model = lettersAndDigits(value);
    } else if (startsWithNoCase(line, "bogomips")) {
        int speed = 0;
        if (valueOf(line, &value))
            cpu->speed = dok::parseLeadingNumber(value, speed) > 0 ? speed : 0;
    }
}

}  // namespace

char* stripIllegalChars(char* s) {
    char* out = s;
    for (const char* in = s; *in != '\0'; in++) {
        if (isalnum(static_cast<unsigned char>(*in)))
            *out++ = *in;
    }
    *out = '\0';
    return s;
}

char* getHostModel(void) {
    static char model[kModelSize];
    model[0] = '\0';
    CpuDescription cpu;
    if (dok::forEachKernelLine("/proc/cpuinfo", kLineCut, [&](std::string_view line) { takeLine(line, &cpu); }) < 0)
        return model;
    if (cpu.family.empty())
        return model;
    std::string s = isdigit(static_cast<unsigned char>(cpu.family[0])) ? "x" + cpu.family : cpu.family;
    s.resize(std::min(s.size(), kFamilyCut));
    if (cpu.speed != 0) {
        s += "_" + std::to_string(cpu.speed);
        if (!cpu.model.empty())
            s += "_" + cpu.model;
    }
    s.resize(std::min(s.size(), kModelSize - 1));
    s.copy(model, s.size());
    model[s.size()] = '\0';
    return model;
}
