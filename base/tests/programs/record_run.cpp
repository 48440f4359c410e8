// Test program that stands in for site programs (event program, helper
// programs): it appends what it was started with to $RECORD_FILE and then
// behaves as the environment tells it.
//   RECORD_ENV     comma-separated names of variables to report
//   RECORD_STDIN   "1": read standard input to its end and report it
//   RECORD_PRINT   print that many bytes ('a' to 'z' repeated) on standard output
//   RECORD_TEXT    print this text on standard output
//   RECORD_EXIT    exit with this status
//   RECORD_SIGNAL  end by this signal
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/tests/programs/proc_facts.h"

namespace {

std::string escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Looked at first, before this program opens anything itself.
    std::string fds = openDescriptors();

    std::string rec = "run\nargv=";
    for (int i = 0; i < argc; i++)
        rec += (i ? "|" : "") + std::string(argv[i]);
    std::string gs = sortedGroups();
    rec += "\nids=" + std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " +
           std::to_string(getgid()) + " " + std::to_string(getegid()) + " " + gs;
    rec += "\nfds=" + fds;
    rec += std::string("\nownpgrp=") + (getpgrp() == getpid() ? "1" : "0");
    rec += "\nignored=" + ignoredSignals();
    rec += "\nblocked=" + blockedSignals();
    rec += "\ncpus=" + allowedCpus();
    if (const char* names = getenv("RECORD_ENV")) {
        std::string list = names;
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t comma = list.find(',', pos);
            std::string name = list.substr(pos, comma == std::string::npos ? comma : comma - pos);
            const char* v = getenv(name.c_str());
            rec += "\nenv " + name + "=" + (v ? escaped(v) : "(unset)");
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    const char* in = getenv("RECORD_STDIN");
    if (in != nullptr && strcmp(in, "1") == 0) {
        std::string data;
        char buf[4096];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0)
            data.append(buf, (size_t)n);
        rec += "\nstdin=" + escaped(data);
    }
    rec += "\nend\n";
    if (const char* file = getenv("RECORD_FILE")) {
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            writeAll(fd, rec);
            close(fd);
        }
    }

    if (const char* n = getenv("RECORD_PRINT")) {
        std::string out;
        for (long i = 0, len = atol(n); i < len; i++)
            out += (char)('a' + i % 26);
        writeAll(1, out);
    }
    if (const char* text = getenv("RECORD_TEXT"))
        writeAll(1, text);
    if (const char* sig = getenv("RECORD_SIGNAL")) {
        signal(atoi(sig), SIG_DFL);
        raise(atoi(sig));
    }
    if (const char* code = getenv("RECORD_EXIT"))
        return atoi(code);
    return 0;
}
