// Test authentication program in server mode ("-s"): appends its start, every
// request (line and credential) and its end to $EAUTH_STUB_LOG, and answers
// "1" for a credential that begins with "good" and "0" otherwise. The
// credential "bye" is accepted and then the program ends; "stray" is accepted
// with one byte of unrequested output after the answer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/tests/programs/proc_facts.h"

namespace {

void record(const std::string& line) {
    const char* file = getenv("EAUTH_STUB_LOG");
    if (file == nullptr)
        return;
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) {
    }
    close(fd);
}

bool readByte(char* c) {
    return read(0, c, 1) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "-s") != 0)
        return 2;
    std::string fds = openDescriptors(), gs = sortedGroups(), blocked = blockedSignals();
    record("start " + std::to_string(getpid()) + " ids=" + std::to_string(getuid()) + "," +
           std::to_string(geteuid()) + "," + std::to_string(getgid()) + " groups=" + gs +
           " ownpgrp=" + (getpgrp() == getpid() ? "1" : "0") + " fds=" + fds + " blocked=" + blocked +
           " ignored=" + ignoredSignals());
    for (;;) {
        std::string line;
        char c;
        while (readByte(&c) && c != '\n')
            line += c;
        if (c != '\n') {
            record("eof " + std::to_string(getpid()));
            return 0;
        }
        // The sixth field is the credential's length.
        std::vector<std::string> fields;
        size_t pos = 0;
        while (pos <= line.size()) {
            size_t sp = line.find(' ', pos);
            fields.push_back(line.substr(pos, sp == std::string::npos ? sp : sp - pos));
            if (sp == std::string::npos)
                break;
            pos = sp + 1;
        }
        int len = fields.size() == 10 ? atoi(fields[5].c_str()) : 0;
        std::string cred;
        for (int i = 0; i < len && readByte(&c); i++)
            cred += c;
        std::string shown;
        for (unsigned char ch : cred)
            shown += (ch >= 0x20 && ch < 0x7f) ? std::string(1, (char)ch) : "\\n";
        record("req " + std::to_string(getpid()) + " <" + line + "> cred=" + shown);
        char answer = cred.rfind("good", 0) == 0 || cred == "bye" || cred == "stray" ? '1' : '0';
        // The stray byte goes out with the answer, so it is there at the next check.
        std::string reply = cred == "stray" ? std::string(1, answer) + "x" : std::string(1, answer);
        if (write(1, reply.data(), reply.size()) != (ssize_t)reply.size())
            return 1;
        if (cred == "bye") {
            record("exit " + std::to_string(getpid()));
            return 0;
        }
    }
}
