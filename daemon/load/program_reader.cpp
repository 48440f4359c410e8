// Reading a load program's words from its pipe (see program_reader.h).
#include "daemon/load/program_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

#include "base/time/clock.h"

namespace {

// Milliseconds from now (the settable clock) to the deadline, rounded up; 0
// once it has passed.
int msUntil(const struct timeval& until) {
    struct timeval now;
    kx_gettimeofday(&now);
    long long us = (static_cast<long long>(until.tv_sec) - now.tv_sec) * 1000000LL + (until.tv_usec - now.tv_usec);
    if (us <= 0)
        return 0;
    // Rounding up keeps a wait of 1 microsecond at 1 ms, since 0 would make poll return at once.
    // The cap keeps the result a valid poll timeout.
    return static_cast<int>(std::min<long long>((us + 999) / 1000, INT32_MAX));
}

}  // namespace

namespace dok {

bool ProgramReader::holdsReport() const {
    for (size_t i = pos_; i < len_; i++)
        if (!white(buf_[i]))
            return true;
    return false;
}

ReadResult ProgramReader::readCount(const ReadWait& wait, int* n, int* cc) {
    *cc = -1;
    for (;;) {
        // Skipping white space never waits, whatever the caller's wait: until the first other byte
        // the report has not begun, and an empty pipe gives kNotReady.
        ReadResult f = fill(ReadWait{});
        if (f != ReadResult::kOk)
            return f;
        if (!white(buf_[pos_]))
            break;
        pos_++;
    }
    bool negative = false;
    if (buf_[pos_] == '+' || buf_[pos_] == '-')
        negative = buf_[pos_++] == '-';
    long long v = 0;
    int digits = 0;
    for (;;) {
        ReadResult f = fill(wait);
        if (f == ReadResult::kEof && digits > 0)
            break;
        // The report has begun and its bytes are consumed, so running dry here is a failure, not
        // kNotReady.
        if (f != ReadResult::kOk)
            return f == ReadResult::kNotReady ? ReadResult::kLate : f;
        char c = buf_[pos_];
        if (c < '0' || c > '9')
            break;
        // Held at 2147483648, one past the largest count, so a digit string of any length cannot
        // overflow v and is still rejected below.
        v = std::min(v * 10 + (c - '0'), static_cast<long long>(INT32_MAX) + 1);
        digits++;
        pos_++;
    }
    if (digits == 0 || v > INT32_MAX) {
        *cc = 0;
        return ReadResult::kError;
    }
    *n = static_cast<int>(negative ? -v : v);
    return ReadResult::kOk;
}

ReadResult ProgramReader::readWord(size_t width, const ReadWait& wait, std::string& out) {
    out.clear();
    for (;;) {
        ReadResult f = fill(wait);
        if (f != ReadResult::kOk)
            return f;
        if (!white(buf_[pos_]))
            break;
        pos_++;
    }
    while (out.size() < width) {
        ReadResult f = fill(wait);
        // At least one byte is there to take, so the end of the output completes the word; the
        // next call reports kEof.
        if (f == ReadResult::kEof)
            break;
        if (f != ReadResult::kOk)
            return f;
        if (white(buf_[pos_]))
            break;
        // With width 4, "abcdef" gives "abcd" and leaves "ef" for the next call.
        out.push_back(buf_[pos_++]);
    }
    return ReadResult::kOk;
}

ReadResult ProgramReader::fill(const ReadWait& wait) {
    if (pos_ < len_)
        return ReadResult::kOk;
    for (;;) {
        // read leaves errno alone at the end of the file, so it is cleared first.
        errno = 0;
        ssize_t n = read(fd_, buf_, sizeof buf_);
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            return ReadResult::kOk;
        }
        if (n == 0)
            return ReadResult::kEof;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return ReadResult::kError;
        if (wait.kind == ReadWait::kNone)
            return ReadResult::kNotReady;
        struct pollfd p = {fd_, POLLIN, 0};
        // The time left is worked out anew on each pass, so interrupting signals do not extend the
        // deadline.
        int r = poll(&p, 1, wait.kind == ReadWait::kBlock ? -1 : msUntil(wait.until));
        if (r == 0) {
            errno = EAGAIN;
            return ReadResult::kLate;
        }
        if (r < 0 && errno != EINTR)
            return ReadResult::kError;
    }
}

}  // namespace dok
