// Reading what a load program writes on its standard output: white-space
// separated words from a non-blocking pipe, each read bounded by a wait that
// the caller chooses (none, until a deadline, or for ever). Serves the
// external load program and the external static load programs.
#pragma once

#include <cstddef>
#include <string>
#include <sys/time.h>

namespace dok {

// How long a read may wait for more of the program's output.
struct ReadWait {
    enum Kind { kNone, kUntil, kBlock } kind = kNone;
    struct timeval until = {0, 0};  // kUntil: the deadline on the settable clock
};

// What a read gave: a word (kOk), the end of the output, a read error, the
// wait's end (kLate) or, with no wait, nothing yet (kNotReady).
enum class ReadResult { kOk, kEof, kError, kLate, kNotReady };

// A buffer over the program's pipe, so that a word split across writes is
// read whole and bytes read beyond one report wait for the next read. The
// descriptor must be non-blocking for any wait but kBlock.
class ProgramReader {
public:
    void attach(int fd) {
        fd_ = fd;
        pos_ = len_ = 0;
    }
    void detach() { attach(-1); }
    int fd() const { return fd_; }

    // Non-white bytes already read: a report waits in the buffer.
    bool holdsReport() const;

    // A count: kOk with *n, kNotReady when nothing but white space has come
    // (the report has not begun), else a failure with *cc the scanner's
    // result (0: not a number, -1: end of file or a read error).
    ReadResult readCount(const ReadWait& wait, int* n, int* cc);

    // One word of at most width bytes (a longer word goes on as the next
    // word). Every wait for more bytes, within the word too, is bounded by
    // wait.
    ReadResult readWord(size_t width, const ReadWait& wait, std::string& out);

private:
    static bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    // Makes at least one byte available, waiting as wait allows. kEof and
    // kError leave errno as the read left it (0 at the end of the file).
    ReadResult fill(const ReadWait& wait);

    int fd_ = -1;
    char buf_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

}  // namespace dok
