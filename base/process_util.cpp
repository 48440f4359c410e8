// Process and terminal helpers (see process_util.h).
#include "base/process_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include "base/time/clock.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/str_util.h"

namespace {

// Tests the six characters that isspace accepts in the C locale, whatever locale is set. EOF is
// not among them, so the loops in readWord test for it separately.
bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads a word from standard input as scanf("%s") would, the delimiter left in
// the stream. False when the word is longer than size - 1 (it is read and
// dropped, so that it does not remain for the next reader).
bool readWord(char* dest, size_t size) {
    size_t n = 0;
    bool fits = true;
    int c;
    while ((c = getc(stdin)) != EOF && isSpace(c)) {
    }
    while (c != EOF && !isSpace(c)) {
        // Keeps one byte for the terminating zero: with a size of 8, seven characters are stored
        // and an eighth clears fits, while the loop goes on reading to the end of the word.
        if (n + 1 < size)
            dest[n++] = (char)c;
        else
            fits = false;
        c = getc(stdin);
    }
    if (c != EOF)
        ungetc(c, stdin);
    dest[fits ? n : 0] = '\0';
    return fits;
}

// Returns a pointer into the caller's own address, so Bind_ can change the port through it. Null
// means another family or a length too short to contain the port field.
in_port_t* portOf(struct sockaddr* addr, socklen_t len) {
    if (addr->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in))
        return &reinterpret_cast<sockaddr_in*>(addr)->sin_port;
    if (addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6))
        return &reinterpret_cast<sockaddr_in6*>(addr)->sin6_port;
    return nullptr;
}

// The allocator counts in size_t but the log line prints %d; larger values show as INT_MAX instead
// of wrapping to a negative number.
int clampInt(size_t v) {
    return v > (size_t)INT_MAX ? INT_MAX : (int)v;
}

}  // namespace

int readPassword(char* dest, size_t size) {
    if (dest == nullptr || size == 0)
        return -1;
    // Not a terminal: nothing was read, so the caller's buffer stays as it was.
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) < 0)
        return -1;
    dest[0] = '\0';
    struct termios quiet = saved;
    // ECHONL is cleared along with ECHO, because in line mode it would still echo the newline.
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) < 0)
        return -1;
    // An end of input seen earlier stays marked on the stream and could make getc return EOF at
    // once, giving an empty password.
    clearerr(stdin);
    bool fits = readWord(dest, size);
    // The settings are put back before the result of the read is looked at, so a word that is too
    // long does not leave the terminal without echo.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &saved) < 0)
        return -1;
    return fits ? 0 : -1;
}

int FCLOSEUP(FILE** fp) {
    if (fp == nullptr || *fp == nullptr) {
        kxerrno = KXE_NULL_FILE;
        return 0;
    }
    // fclose ends the stream even when it reports an error, so the pointer is cleared in both
    // cases and a second call cannot close it again.
    int rc = fclose(*fp);
    *fp = nullptr;
    if (rc != 0)
        kxerrno = KXE_FILE_FAILED;
    return rc;
}

void getExeFileName(const char*) {}

char* chDisplay_(char* entry) {
    static char display[96];
    static const size_t kNameLen = strlen("DISPLAY=");
    if (entry == nullptr || strlen(entry) < kNameLen)
        return entry;
    const char* value = entry + kNameLen;
    // Skips the host part but keeps the colon: "unix:0" becomes ":0" and "localhost:10.0" becomes
    // ":10.0". A value that does not start with a colon after this names some other host, and the
    // entry is returned as it is.
    if (strncmp(value, "unix:", 5) == 0)
        value += 4;
    else if (strncmp(value, "localhost:", 10) == 0)
        value += 9;
    if (*value != ':')
        return entry;
    const char* host = dok::logHostName();
    if (host == nullptr)
        return entry;
    // With the host name hostA, "DISPLAY=unix:0" comes out as "DISPLAY=hostA:0".
    int n = snprintf(display, sizeof display, "%s=%s%s", "DISPLAY", host, value);
    if (n < 0 || (size_t)n >= sizeof display)
        return entry;  // a cut host name would point the display elsewhere
    return display;
}

int removeLDenvVariables(void) {
    if (geteuid() != 0)
        return 0;
    // The dynamic loader reads these variables when a program starts, so the change affects
    // programs started later, not this process. A failure here returns before LD_PRELOAD is
    // handled.
    if (getenv("LD_LIBRARY_PATH") != nullptr && setenv("LD_LIBRARY_PATH", " ", 1) != 0)
        return -1;
    if (getenv("LD_PRELOAD") != nullptr && setenv("LD_PRELOAD", " ", 1) != 0)
        return -2;
    return 0;
}

int getTicksPerSec(void) {
    static int ticks = 0;
    // A failed sysconf gives -1, which is returned but not kept as an answer: the next call asks
    // again.
    if (ticks <= 0)
        ticks = (int)sysconf(_SC_CLK_TCK);
    return ticks;
}

const char* exitStatus2str(int status) {
    static char text[128];
    int low = status & 0xff;
    int high = (status >> 8) & 0xff;
    // The low byte is tested first, so status 0 reads as exit code 0 and not as signal 0. 0x0300
    // gives "Exited with code 3", 0x0009 "Terminated by signal 9" and 0x137f "Stopped by signal
    // 19".
    if (low == 0)
        snprintf(text, sizeof text, "Exited with code %d", high);
    else if (high == 0)
        snprintf(text, sizeof text, "Terminated by signal %d", status & 0x7f);
    else if (low == 0x7f)
        snprintf(text, sizeof text, "Stopped by signal %d", high);
    else if (status & 0x80)
        snprintf(text, sizeof text, "Core dump");
    else
        snprintf(text, sizeof text, "Invalid status %d", status);
    return text;
}

void dumpmallinfo(int level, const char* tag) {
    static const char fname[] = "dumpmallinfo";
    // These start at 0, so the changes logged by the first call equal the totals. The differences
    // are taken in signed arithmetic, so a shrinking heap shows as a negative change.
    static size_t lastArena = 0;
    static size_t lastInUse = 0;
    static size_t lastFree = 0;
    struct mallinfo2 mi = mallinfo2();
    kx_syslog(level,
              "%s %s: sbrk_total %d sbrk_malloc %d sbrk_free %d sbrk_unuse_chunks %d "
              "sbrk_release %d sbrk_change_total %d sbrk_change_malloc %d sbrk_change_free %d "
              "mmap_chunks %d mmap_total %d",
              fname, tag != nullptr ? tag : "_self_", clampInt(mi.arena), clampInt(mi.uordblks),
              clampInt(mi.fordblks), clampInt(mi.ordblks), clampInt(mi.keepcost),
              (int)((long long)mi.arena - (long long)lastArena),
              (int)((long long)mi.uordblks - (long long)lastInUse),
              (int)((long long)mi.fordblks - (long long)lastFree), clampInt(mi.hblks),
              clampInt(mi.hblkhd));
    lastArena = mi.arena;
    lastInUse = mi.uordblks;
    lastFree = mi.fordblks;
}

int Bind_(int sock, struct sockaddr* addr, socklen_t addrLen) {
    static const char fname[] = "Bind_";
    constexpr int kAttempts = 100;
    if (addr == nullptr)
        return bind(sock, addr, addrLen);
    in_port_t* port = portOf(addr, addrLen);
    // A port chosen by the caller, or an address whose port cannot be located, gets one plain bind
    // without retries.
    if (port == nullptr || *port != 0)
        return bind(sock, addr, addrLen);

    unsigned next = 0;
    for (int attempt = 1;; attempt++) {
        if (bind(sock, addr, addrLen) == 0)
            return 0;
        // Another port helps only when the address is in use; other errors are returned at once
        // with their errno.
        if (errno != EADDRINUSE)
            return -1;
        if (attempt == kAttempts)
            break;
        // Starting from the process id and the time spreads processes that search at the same
        // moment over different ports; after that the search goes up by one.
        if (attempt == 1)
            next = ((unsigned)getpid() | (unsigned)kx_time()) & 0xffff;
        else
            next = (next + 1) & 0xffff;
        // Lifts the privileged ports out of the way: 5 becomes 1029, and 65535 wraps to 0 and
        // continues at 1024.
        if (next <= 1023)
            next += 1024;
        kx_syslog(LOG_ERR, "%s: retry <%d> times, port <%d> will be bound", fname, attempt,
                  (int)next);
        *port = htons((in_port_t)next);
    }
    // Logging may change errno, and the caller is promised the one from the last bind.
    int saved = errno;
    kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "bind", kAttempts);
    errno = saved;
    return -1;
}

void parseQuibPortRange(const char* text, unsigned short* low, unsigned short* high) {
    if (text == nullptr || low == nullptr || high == nullptr || strlen(text) > 511)
        return;
    const char* dash = strchr(text, '-');
    if (dash == nullptr)
        return;
    // Splits at the first dash, so "5000-6000" gives 5000 and 6000. In "5--3" the second part is
    // "-3", which the range check rejects.
    std::string lo(text, dash - text);
    std::string hi(dash + 1);
    if (!isint_(lo.c_str()) || !isint_(hi.c_str()))
        return;
    // A number too large for long comes back from strtol as LONG_MAX or LONG_MIN, which also falls
    // outside the port range.
    long l = strtol(lo.c_str(), nullptr, 10);
    long h = strtol(hi.c_str(), nullptr, 10);
    // Ports beyond 16 bits would wrap into an unrelated range.
    if (l < 0 || l > 65535 || h < 0 || h > 65535)
        return;
    *low = (unsigned short)l;
    *high = (unsigned short)h;
}

int isAllowCross(const char* text) {
    // The && binds tighter than the ?:, so null skips the comparison and gives 1.
    return text != nullptr && strcasecmp(text, "NO") == 0 ? 0 : 1;
}
