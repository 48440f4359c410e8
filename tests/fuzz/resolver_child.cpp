// Fuzz target: the resolver child's side of its protocol (a 4-byte length, then
// "NAME<host>" or "ADDR<address>"), fed any byte stream: it must answer every
// whole request exactly as the protocol says and stop at the first broken one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/names/resolver_child.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// The protocol's own limits: the longest request looked at, and the longest
// one skipped rather than taken as a broken stream.
constexpr uint32_t MAX_TEXT = NS_PROBE_MAXTEXT;
constexpr uint32_t MAX_SKIPPED = 1u << 20;

bool resolvesName(const char* name) {
    return strcmp(name, "good.example") == 0;
}
bool resolvesAddr(const char* address) {
    return strcmp(address, "10.0.0.1") == 0;
}

void quiet(int, const char*) {}
bool noTrace(void) {
    return true;
}

const resolverChildOps ops = {"my_b_read_fix", "my_b_write_fix", "my_rd_select", "fuzz",
                              true, quiet, noTrace, resolvesName, resolvesAddr};

// The answers the protocol asks for, request by request.
std::string expectedAnswers(const uint8_t* data, size_t size) {
    std::string answers;
    size_t pos = 0;
    while (size - pos >= 4) {
        uint32_t netLen;
        memcpy(&netLen, data + pos, 4);
        uint32_t len = ntohl(netLen);
        pos += 4;
        if (len > MAX_SKIPPED || size - pos < len)
            break;
        bool ok = false;
        if (len <= MAX_TEXT) {
            std::string text(reinterpret_cast<const char*>(data + pos), len);
            std::string rest = len >= 4 ? std::string(text.c_str() + 4) : "";
            if (text.compare(0, 4, "NAME") == 0)
                ok = resolvesName(rest.c_str());
            else if (len >= 4)
                ok = resolvesAddr(rest.c_str());
        }
        pos += len;
        answers += ok ? '1' : '0';
    }
    return answers;
}

int memoryFile(const uint8_t* data, size_t size) {
    int fd = memfd_create("dokfuzz", MFD_CLOEXEC);
    if (fd < 0 || (size > 0 && write(fd, data, size) != (ssize_t)size) || lseek(fd, 0, SEEK_SET) != 0) {
        perror("fuzz: memfd");
        abort();
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    // With the first bit set the answers cannot be written: the child must
    // give up cleanly.
    bool answersFail = (in.byte() & 1) != 0;
    resolverChild child = {&ops, -1, false, -1, -1};
    int requests = memoryFile(in.data, in.size);
    int answers = answersFail ? open("/dev/null", O_RDONLY | O_CLOEXEC) : memoryFile(nullptr, 0);
    dok::answerResolverRequests(&child, requests, answers);
    if (!answersFail) {
        std::string got;
        lseek(answers, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(answers, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        if (got != expectedAnswers(in.data, in.size)) {
            fprintf(stderr, "fuzz: the child answered \"%s\", the protocol says \"%s\"\n", got.c_str(),
                    expectedAnswers(in.data, in.size).c_str());
            abort();
        }
    }
    close(requests);
    close(answers);
    return 0;
}
