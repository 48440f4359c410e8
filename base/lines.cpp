// Logical lines of configuration files from a file, a text in memory or a
// buffered read handle, continuation of section lines, and "#include" lines.
#include "base/lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/grow_buf_internal.h"
#include "base/lexer.h"

namespace {

constexpr size_t kLineStart = 4352;
constexpr size_t kLineStep = 512;
// Sources deliver bytes as 0 to 255, so these negative values cannot clash with input and c < 0
// covers both.
constexpr int kEnd = -1;    // the input is used up
constexpr int kLimit = -2;  // the read handle's byte limit is reached

bool isWhite(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A line buffer: 4352 bytes at first, 512 more whenever it is full.
struct LineBuf : GrowBuf {
    // Emptied for the next line. A buffer of the starting size is kept, as a
    // reader of many lines would otherwise allocate one per line; a grown one
    // goes back to that size.
    bool fresh() {
        if (data() == nullptr || size != kLineStart)
            return init(kLineStart);
        len = 0;
        data()[0] = '\0';
        return true;
    }
    bool add(char c) { return push(c, kLineStep); }
};

// Buffers of the readers that keep one per process.
LineBuf fileLine, fileRaw;  // getNextLineD2_
LineBuf textLine;           // getBufNextLineD_
LineBuf fdLine;             // _getNextLine_
GrowBuf spliceBuf;          // spliceLine

// Read-ahead of _getNextLine_, kept only for descriptors that cannot seek.
struct {
    int fd = -1;
    char buf[32768];
    int pos = 0;
    int len = 0;
} fdAhead;

enum class Ending { newline, input, limit, full };

// Builds one logical line from the source into line (and raw when given).
// Returns null when the input (or the limit) came before any line.
// With a cap (0: none) at most cap characters are kept: the rest of the
// logical line is still read, so the next line starts where it should, but
// dropped, and *cut is set.
template <class Source>
char* buildLine(Source& src, LineBuf& line, LineBuf* raw, int* lineNum, int flag,
                bool countLast, size_t cap = 0, bool* cut = nullptr) {
    // Toggled by each double quote, so that "#" inside quotes is text. It lives for one logical
    // line and so spans continued physical lines.
    bool quoted = false;
    bool readAny = false;
    bool overflow = false;
    // The failed writes below leave the loop without setting ending, so this start value makes
    // what was gathered come back as a line.
    Ending ending = Ending::full;
    // Past the cap a character counts as written, so the loop reads on to the end of the logical
    // line.
    auto add = [&](char c) {
        if (cap != 0 && line.len >= cap) {
            overflow = true;
            return true;
        }
        return line.add(c);
    };
    auto put = [&](char c, const char* rawChars) {
        bool ok = add(c);
        if (raw != nullptr) {
            for (const char* r = rawChars; *r != '\0'; r++)
                ok = raw->add(*r) && ok;
        }
        return ok;
    };
    auto endOf = [](int c) { return c == kLimit ? Ending::limit : Ending::input; };
    for (;;) {
        int c = src();
        if (c < 0) {
            ending = endOf(c);
            break;
        }
        readAny = true;
        if (c == '\n') {
            (*lineNum)++;
            ending = Ending::newline;
            break;
        }
        char one[2] = {static_cast<char>(c), '\0'};
        if (c == '"') {
            quoted = !quoted;
            if (!put('"', one))
                break;
            continue;
        }
        // The comment runs to the newline whatever it holds: a backslash before that newline does
        // not continue the line.
        if (flag && c == '#' && !quoted) {
            int d;
            while ((d = src()) >= 0 && d != '\n') {
            }
            if (d == '\n') {
                (*lineNum)++;
                ending = Ending::newline;
            } else {
                ending = endOf(d);
            }
            break;
        }
        // A backslash joins lines: "a\" followed by "b" becomes "a b", and both newlines are
        // counted. With other white space behind it the pair turns into one blank. Before anything
        // else both characters stay, and since the second one is consumed here, \# starts no
        // comment and \" does not toggle quoted.
        if (flag && c == '\\') {
            int d = src();
            if (d < 0) {
                ending = endOf(d);
                break;
            }
            char next[2] = {static_cast<char>(d), '\0'};
            bool ok;
            if (d == '\n') {
                (*lineNum)++;
                ok = put(' ', "\n");
            } else if (isWhite(d)) {
                ok = put(' ', next);
            } else {
                char both[3] = {'\\', static_cast<char>(d), '\0'};
                ok = add('\\') && put(static_cast<char>(d), both);
            }
            if (!ok)
                break;
            continue;
        }
        // Every kind of white space becomes a blank, which isBlankLine() and the trimming rely on.
        // The carriage return of a CR LF ending goes this way: it becomes a trailing blank and is
        // trimmed.
        if (!put(isWhite(c) ? ' ' : static_cast<char>(c), one))
            break;
    }
    if (cut != nullptr)
        *cut = overflow;
    // Trimming stops at one character, so a line of five blanks ends up as " " with untrimmed 5.
    // The length from before is needed for the end-of-input test.
    size_t untrimmed = line.len;
    // A cut line keeps its length, so that a reader that refuses that many
    // characters refuses it whatever its tail held.
    while (!overflow && line.len > 1 && line.data()[line.len - 1] == ' ')
        line.data()[--line.len] = '\0';
    if (ending == Ending::newline || ending == Ending::full)
        return line.data();
    // The input ended without a newline.
    bool blankOnly = strspn(line.data(), " ") == line.len;
    // Blanks left over at the end of the input are no line, with one exception: a single white
    // space character is returned as " ". A lone comment without a newline leaves untrimmed 0 and
    // gives null.
    if (!readAny || (!overflow && blankOnly && untrimmed != 1))
        return nullptr;
    // Only readFileLine() asks for this: after "a", newline, "b" its count is 2, that of the other
    // readers 1.
    if (countLast)
        (*lineNum)++;
    return line.data();
}

struct FileSource {
    FILE* fp;
    int operator()() {
        int c = getc(fp);
        return c == EOF ? kEnd : c;
    }
};

struct TextSource {
    char** cursor;
    int operator()() { return getbufc(cursor); }
};

// Reads a descriptor through fdAhead.
struct FdSource {
    int fd;
    int operator()() {
        if (fdAhead.pos >= fdAhead.len) {
            ssize_t n;
            do {
                n = read(fd, fdAhead.buf, sizeof fdAhead.buf);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return kEnd;
            fdAhead.pos = 0;
            fdAhead.len = static_cast<int>(n);
        }
        // The cast keeps byte 255 from looking like kEnd.
        return static_cast<unsigned char>(fdAhead.buf[fdAhead.pos++]);
    }
};

// Delivers the bytes of a read handle within its limit.
struct HandleSource {
    lineFile* lf;
    // Tells the real end of the file from the byte limit, so that _getNextLine3_ sets eof only for
    // the first.
    bool sawEnd = false;
    int operator()() {
        // bytesRead counts the bytes delivered, not those read into buf, and is tested before each
        // one. With a limit of 10 the eleventh call returns kLimit, even in the middle of a line.
        if (lf->byteLimit > 0 && lf->bytesRead >= lf->byteLimit)
            return kLimit;
        if (lf->pos >= lf->len) {
            ssize_t n;
            do {
                n = read(fileno(lf->file), lf->buf, static_cast<size_t>(lf->bufSize));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                sawEnd = true;
                return kEnd;
            }
            lf->pos = 0;
            lf->len = static_cast<int>(n);
        }
        lf->bytesRead++;
        return static_cast<unsigned char>(lf->buf[lf->pos++]);
    }
};

// A line of blanks only (or nothing).
bool isBlankLine(const char* s) {
    return s[strspn(s, " ")] == '\0';
}

// Address of the backslash that ends the text or stands before a carriage
// return, or null.
const char* findLineFeed(const char* text) {
    for (const char* p = text; (p = strchr(p, '\\')) != nullptr; p++) {
        if (p[1] == '\0' || p[1] == '\r')
            return p;
    }
    return nullptr;
}

bool spliceAppend(const char* s) {
    for (; *s != '\0'; s++) {
        if (!spliceBuf.push(*s, spliceBuf.size))  // doubles when full
            return false;
    }
    return true;
}

// Opens the include file and checks the open descriptor; the descriptor, or -1
// after logging why the line is ignored.
int openIncludeChecked(const char* fileName, const char* path, int lineNum) {
    static const char fname[] = "checkFilePathAndPermission()";
    if (path == nullptr || *path == '\0') {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: You must specify a valid absolute file path enclosed "
                  "by double quotes. #include line ignored.",
                  fname, fileName, lineNum);
        return -1;
    }
    auto invalid = [&]() {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: File path <%s> is not valid or does not exist. "
                  "Specify a valid absolute file path enclosed by double quotes. #include "
                  "line ignored.",
                  fname, fileName, lineNum, path);
        return -1;
    };
    if (isRelativePath(path))
        return invalid();
    struct stat st;
    bool notRegular = false;
    // Type and mode come from the descriptor that is later read, not from a second look at the
    // path, so they belong to the same file.
    int fd = dok::openRegularFile(path, &st, &notRegular);
    if (fd < 0 && !notRegular)
        return invalid();
    if (fd < 0) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Include file <%s> is not a regular file or a link to "
                  "regular file. Specify a valid absolute file path enclosed by double quotes. "
                  "#include line ignored.",
                  fname, fileName, lineNum, path);
        return -1;
    }
    unsigned mode = st.st_mode & 0777;
    // The mode must be exactly 0644: 0600 is refused as well as 0664. Bits outside the mask, such
    // as set-user-ID, are not looked at.
    if (mode != 0644) {
        close(fd);
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Include file <%s> cannot have file permissions mode "
                  "<%03o>. Set file permissions so that group accounts and other accounts "
                  "cannot write to the file (644). #include line ignored.",
                  fname, fileName, lineNum, path, mode);
        return -1;
    }
    return fd;
}

// getNextLineD2_ with a cap on the line (see buildLine).
char* readFileLine(FILE* fp, int* lineNum, int flag, char** rawLine, int wantRaw, size_t cap,
                   bool* cut) {
    kxerrno = KXE_NO_ERROR;
    // Cleared even when no raw line is wanted, so a raw line lasts only until the next call of any
    // reader that comes through here.
    fileRaw.clear();
    if (!fileLine.fresh() || (wantRaw && !fileRaw.fresh())) {
        fileLine.clear();
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    int ownCount = 0;
    FileSource src{fp};
    char* line = buildLine(src, fileLine, wantRaw ? &fileRaw : nullptr,
                           lineNum != nullptr ? lineNum : &ownCount, flag, true, cap, cut);
    if (line == nullptr) {
        fileLine.clear();
        fileRaw.clear();
        return nullptr;
    }
    if (wantRaw && rawLine != nullptr)
        *rawLine = fileRaw.data();
    return line;
}

}  // namespace

namespace dok {

// On success the caller owns the descriptor. On failure errno is set, and notRegular tells a wrong
// file type from a file that could not be opened or examined.
int openRegularFile(const char* path, struct stat* st, bool* notRegular) {
    *notRegular = false;
    // Non-blocking, so that opening a FIFO cannot hold the reader; the check
    // below refuses it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        // close() may change errno, and the caller should see why fstat() failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        *notRegular = true;
        errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

char* getNextLineCapped(FILE* fp, int* lineNum, int flag, size_t cap) {
    for (;;) {
        bool cut = false;
        char* line = readFileLine(fp, lineNum, flag, nullptr, 0, cap, &cut);
        // A cut line is returned even if the part kept is blank, as more text was dropped. With a
        // cap of 10, a 12-character line gives its first 10 and the next call starts on the
        // following line.
        if (line == nullptr || cut || !isBlankLine(line))
            return line;
    }
}

}  // namespace dok

char* getNextLineD2_(FILE* fp, int* lineNum, int flag, char** rawLine, int wantRaw) {
    return readFileLine(fp, lineNum, flag, rawLine, wantRaw, 0, nullptr);
}

char* getNextLineD_(FILE* fp, int* lineNum, int flag) {
    return getNextLineD2_(fp, lineNum, flag, nullptr, 0);
}

char* getNextLineC_(FILE* fp, int* lineNum, int flag) {
    return dok::getNextLineCapped(fp, lineNum, flag, 0);
}

char* getNextLine_(FILE* fp, int flag) {
    int lineNum = 0;
    return getNextLineC_(fp, &lineNum, flag);
}

// At the end of the text the cursor stays on the terminating zero, so further calls keep returning
// -1.
int getbufc(char** cursor) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return -1;
    return static_cast<unsigned char>(*(*cursor)++);
}

char* getBufNextLineD_(char** cursor, int* lineNum, int flag) {
    kxerrno = KXE_NO_ERROR;
    if (!textLine.fresh()) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    int ownCount = 0;
    TextSource src{cursor};
    char* line = buildLine(src, textLine, nullptr, lineNum != nullptr ? lineNum : &ownCount,
                           flag, false);
    if (line == nullptr)
        textLine.clear();
    return line;
}

char* getBufNextLineC_(char** cursor, int* lineNum, int flag) {
    char* line;
    while ((line = getBufNextLineD_(cursor, lineNum, flag)) != nullptr) {
        if (!isBlankLine(line))
            return line;
    }
    return nullptr;
}

char* _getNextLine_(FILE* fp, int* lineNum, int flag) {
    kxerrno = KXE_NO_ERROR;
    if (fp == nullptr)
        return nullptr;
    int fd = fileno(fp);
    if (fd != fdAhead.fd) {
        fdAhead.fd = fd;
        fdAhead.pos = fdAhead.len = 0;
    }
    if (!fdLine.fresh()) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    int ownCount = 0;
    FdSource src{fd};
    char* line = buildLine(src, fdLine, nullptr, lineNum != nullptr ? lineNum : &ownCount, flag,
                           false);
    // Give the bytes read ahead back to the file, so that a later call (on this
    // or on another file that reuses the descriptor number) starts where this
    // line ended.
    int ahead = fdAhead.len - fdAhead.pos;
    // If 100 bytes were read and the line took 30, the file goes back by 70. On a pipe lseek()
    // fails and the 70 bytes stay in fdAhead for the next call with this descriptor.
    if (ahead == 0 || lseek(fd, -static_cast<off_t>(ahead), SEEK_CUR) >= 0) {
        fdAhead.fd = -1;
        fdAhead.pos = fdAhead.len = 0;
    }
    if (line == nullptr)
        fdLine.clear();
    return line;
}

lineFile* _openfile_(const char* path, const char* mode, int bufSize, long startOffset,
                     long byteLimit) {
    if (path == nullptr || mode == nullptr || bufSize < 0)
        return nullptr;
    // Zeroed memory lets _closefile_() clean up a handle that is only partly set up, which the
    // single check below relies on.
    auto* lf = static_cast<lineFile*>(calloc(1, sizeof(lineFile)));
    if (lf == nullptr)
        return nullptr;
    lf->bufSize = bufSize > 0 ? bufSize : 32768;
    lf->startOffset = startOffset;
    lf->byteLimit = byteLimit;
    lf->path = strdup(path);
    lf->buf = static_cast<char*>(malloc(static_cast<size_t>(lf->bufSize)));
    lf->file = fopen(path, mode);
    if (lf->path == nullptr || lf->buf == nullptr || lf->file == nullptr ||
        (startOffset > 0 && lseek(fileno(lf->file), startOffset, SEEK_SET) < 0)) {
        _closefile_(lf);
        return nullptr;
    }
    return lf;
}

// The line belongs to the handle and lasts until the next call with it or until _closefile_().
char* _getNextLine3_(lineFile* lf, int* lineNum, int flag, int* eof) {
    kxerrno = KXE_NO_ERROR;
    if (lf == nullptr)
        return nullptr;
    // The handle's buffer is lent to the reader and handed back below.
    LineBuf line;
    line.buf.reset(lf->lineBuf);
    lf->lineBuf = nullptr;
    line.size = static_cast<size_t>(lf->lineBufSize);
    // The first call finds no buffer. Later calls keep one that has grown, where fresh() would
    // take it back to the starting size.
    if (line.data() == nullptr) {
        if (!line.fresh()) {
            kxerrno = KXE_NO_MEMORY;
            return nullptr;
        }
    } else {
        line.data()[0] = '\0';
    }
    HandleSource src{lf};
    int ownCount = 0;
    char* result = buildLine(src, line, nullptr, lineNum != nullptr ? lineNum : &ownCount, flag,
                             false);
    // Must happen before line goes out of scope, which would free the memory that result points
    // into.
    lf->lineBuf = line.buf.release();
    lf->lineBufSize = static_cast<int>(line.size);
    // eof is set but never cleared, so the caller has to start it at 0. Null without it means the
    // byte limit, or no memory when kxerrno says so.
    if (result == nullptr && src.sawEnd && eof != nullptr)
        *eof = 1;
    return result;
}

void _closefile_(lineFile* lf) {
    if (lf == nullptr)
        return;
    if (lf->file != nullptr)
        fclose(lf->file);
    free(lf->path);
    free(lf->buf);
    free(lf->lineBuf);
    free(lf);
}

// Works in place: out never runs ahead of p. Newlines anywhere in the text go, carriage returns
// stay.
void subNewLine_(char* text) {
    if (text == nullptr)
        return;
    char* out = text;
    for (char* p = text; *p != '\0'; p++) {
        if (*p != '\n')
            *out++ = *p;
    }
    *out = '\0';
}

// Joins a line that ends in a backslash with the lines after it. The text is gathered in spliceBuf
// because getNextLineC_ overwrites the buffer in which it returned the line before. The result
// lasts until the next call.
char* spliceLine(char* line, FILE* fp, int* lineNum) {
    if (line == nullptr)
        return nullptr;
    if (spliceBuf.data() != nullptr && line >= spliceBuf.data() && line < spliceBuf.data() + spliceBuf.size) {
        // A line handed back from this buffer: keep it, moved to the front.
        size_t n = strlen(line);
        // init() would give up the memory that line is still read from; memmove, as both ranges
        // may overlap.
        memmove(spliceBuf.data(), line, n + 1);
        spliceBuf.len = n;
    } else {
        if (!spliceBuf.init(4096)) {
            kxerrno = KXE_NO_MEMORY;
            return nullptr;
        }
        if (!spliceAppend(line)) {
            kxerrno = KXE_NO_MEMORY;
            return spliceBuf.data();
        }
    }
    size_t from = 0;
    for (;;) {
        const char* bs = findLineFeed(spliceBuf.data() + from);
        if (bs == nullptr)
            return spliceBuf.data();
        // The backslash, and a carriage return behind it, is cut off and replaced by a blank:
        // "a\", "b\", "c" becomes "a b c".
        spliceBuf.len = static_cast<size_t>(bs - spliceBuf.data());
        spliceBuf.data()[spliceBuf.len] = '\0';
        if (!spliceAppend(" "))
            return spliceBuf.data();
        from = spliceBuf.len;
        // This reader skips blank lines, so a blank line after the backslash does not end the
        // joining.
        char* next = getNextLineC_(fp, lineNum, 0);
        if (next == nullptr || !spliceAppend(next))
            return spliceBuf.data();
    }
}

// Gives the next line that does not start with "#", with a comment behind the text cut off. Flag 0
// leaves "#" and backslashes in the line for this function and spliceLine() to handle. The third
// parameter is not used.
char* getNextLineFilterInclude(FILE* fp, int* lineNum, int, const char* fileName,
                               int inIncludedFile, int* badInclude) {
    static const char fname[] = "getNextLineFilterInclude()";
    for (;;) {
        char* line = getNextLineC_(fp, lineNum, 0);
        if (line == nullptr)
            return nullptr;
        // Joining comes before the test for "#", so a comment that ends in a backslash takes the
        // next line with it.
        line = spliceLine(line, fp, lineNum);
        if (line == nullptr)
            return nullptr;
        while (isWhite(static_cast<unsigned char>(*line)))
            line++;
        if (*line != '#') {
            char* hash = strchr(line, '#');
            if (hash != nullptr)
                *hash = '\0';
            return line;
        }
        char* cursor = line;
        // Only a word that is exactly "#include", in any case of letters, is reported; "# include"
        // is an ordinary comment and is dropped without a message.
        char* word = getNextWord_(&cursor);
        if (word == nullptr || strcasecmp(word, "#include") != 0)
            continue;
        if (inIncludedFile)
            kx_syslog(LOG_ERR,
                      "%s: %s around line %d: Cannot use #include syntax in a file that is "
                      "already included in configuration. #include line ignored.",
                      fname, fileName, lineNum != nullptr ? *lineNum : 0);
        else
            kx_syslog(LOG_ERR,
                      "%s: %s around line %d: All configuration #include lines must come before "
                      "any sections in the configuration file. #include line ignored.",
                      fname, fileName, lineNum != nullptr ? *lineNum : 0);
        if (badInclude != nullptr)
            *badInclude = 1;
    }
}

// cursor points behind the word "#include". path must hold 4096 bytes: up to 4095 characters and
// the zero. Returns 1 with the path, or 0 after logging the reason.
int getIncludeFileName(char* cursor, char* path, const char* fileName, int lineNum) {
    static const char fname[] = "getIncludeFileName()";
    const char* p = cursor != nullptr ? cursor : "";
    while (isWhite(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0') {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: There is nothing after #include. Specify a valid "
                  "absolute file path enclosed by double quotes. #include line ignored.",
                  fname, fileName, lineNum);
        return 0;
    }
    auto notQuoted = [&]() {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: File path must be enclosed by double quotes. "
                  "#include line ignored.",
                  fname, fileName, lineNum);
        return 0;
    };
    if (*p != '"')
        return notQuoted();
    if (checkLineFeed(p)) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Include file path cannot contain a line feed character "
                  "(\"\\\"). #include line ignored.",
                  fname, fileName, lineNum);
        return 0;
    }
    // A comment may follow the path, and the first "#" is taken as its start. A path that contains
    // "#" therefore fails the test for the closing quote.
    const char* end = strchr(p + 1, '#');
    if (end == nullptr)
        end = p + strlen(p);
    while (end > p + 1 && isWhite(static_cast<unsigned char>(end[-1])))
        end--;
    // The first test keeps a lone opening quote from passing as its own closing one. An empty pair
    // of quotes passes and gives an empty path, which openIncludeChecked() refuses.
    if (end - 1 <= p || end[-1] != '"')
        return notQuoted();
    size_t n = static_cast<size_t>(end - 1 - (p + 1));
    if (n > 4095) {
        kx_syslog(LOG_ERR,
                  "%s: %s(%d): The file path cannot be longer that 4096 characters. #include "
                  "line ignored.",
                  fname, fileName, lineNum);
        return 0;
    }
    memcpy(path, p + 1, n);
    path[n] = '\0';
    return 1;
}

int checkFilePathAndPermission(const char* fileName, const char* path, int lineNum) {
    int fd = openIncludeChecked(fileName, path, lineNum);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

FILE* dok::openCheckedIncludeFile_(const char* fileName, const char* path, int lineNum) {
    int fd = openIncludeChecked(fileName, path, lineNum);
    if (fd < 0)
        return nullptr;
    // From here the stream owns the descriptor and fclose() closes it; only a failed fdopen()
    // leaves it to be closed here.
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr)
        close(fd);
    return fp;
}

int checkLineFeed(const char* text) {
    return text != nullptr && findLineFeed(text) != nullptr ? 1 : 0;
}

int isRelativePath(const char* path) {
    return path == nullptr || path[0] != '/' ? 1 : 0;
}

// Lines returned from these buffers are invalid afterwards, and bytes kept from a descriptor that
// cannot seek are dropped.
void dok::freeLineReaderBuffers(void) {
    fileLine.clear();
    fileRaw.clear();
    textLine.clear();
    fdLine.clear();
    spliceBuf.clear();
    fdAhead.fd = -1;
    fdAhead.pos = fdAhead.len = 0;
}
