// The error-number table and its texts.
#include "base/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Turns the process-wide error number into text, either on its own or inside a log format. A
// failing function leaves its number in kxerrno; kx_sysmsg picks the matching row of kx_errmsg and
// adds the system's error text where the number stands for a failed system call. kx_perror prints
// that result. err_str_ instead puts it in place of an escape and returns a format that still has
// to go through a formatter. Both kxerrno and errno must still hold the failure's values when the
// text is built.
int kxerrno = 0;
// The functions here read this flag but do not reset it, so it goes on changing the text of
// KXE_DOK_DOWN until someone stores another value.
int masterDokDown = 0;
// A const at namespace scope is local to its file in C++; the extern declaration in the header is
// what lets other files link to this one and to kx_errmsg.
const int kx_nerr = KXE_NERR;

// The row position is the error number, so a row may not be inserted or dropped without shifting
// the texts after it. The explicit size makes a surplus row a compile error, but a short list
// would compile and leave null pointers at the end. Unused numbers therefore keep a "" row, and a
// new number needs its enum value, a higher KXE_NERR and a row here.
const char* const kx_errmsg[KXE_NERR] = {
    "Error 0",  // 0
    "XDR operation error",  // 1
    "Failed in sending/receiving a message",  // 2
    "Bad arguments",  // 3
    "Cannot locate master DOK now, try later",  // 4
    "DOK is down; try later",  // 5
    "DOK protocol error",  // 6
    "A socket operation has failed",  // 7
    "Failed in an accept system call",  // 8
    "Bad QAL task configuration file format",  // 9
    "Not enough host(s) currently eligible",  // 10
    "No host is eligible",  // 11
    "Communication time out",  // 12
    "Quib has not been started",  // 13
    "Operation permission denied by DOK",  // 14
    "Operation ignored by DOK",  // 15
    "Host name not recognizable by DOK",  // 16
    "Host already locked",  // 17
    "Host was not locked",  // 18
    "Unknown host model",  // 19
    "A signal related system call failed",  // 20
    "Bad resource requirement syntax",  // 21
    "No remote child",  // 22
    "Memory allocation failed",  // 23
    "Unable to open file qal.conf",  // 24
    "Bad configuration environment, something missing in qal.conf?",  // 25
    "Dok is not a registered service",  // 26
    "Hux is not a registered service",  // 27
    "HUX is serving too many connections",  // 28
    "Bad user ID",  // 29
    "Root user rejected",  // 30
    "User permission denied",  // 31
    "Bad operation code",  // 32
    "Protocol error with HUX",  // 33
    "HUX callback fails; see HUX error log for more details",  // 34
    "HUX malloc fails",  // 35
    "Fatal error in HUX; check HUX error log for more details",  // 36
    "HUX cannot alloc pty",  // 37
    "HUX cannot allocate socketpair as stdin/stdout/stderr for task",  // 38
    "HUX fork fails",  // 39
    "Running out of privileged socks",  // 40
    "getwd failed",  // 41
    "Connection is lost",  // 42
    "No such remote child",  // 43
    "Permission denied",  // 44
    "Ptymode inconsistency on kx_rtask",  // 45
    "Bad host name",  // 46
    "QUIB protocol error",  // 47
    "A wait system call failed",  // 48
    "Bad parameters for setstdin",  // 49
    "Insufficient list length for returned rpids",  // 50
    "Invalid cluster name",  // 51
    "Incompatible versions of tty params",  // 52
    "Failed in a execv() system call",  // 53
    "No such directory",  // 54
    "Directory may not be accessible",  // 55
    "Invalid service Id",  // 56
    "Request from a non-QAL host rejected",  // 57
    "Unknown resource name",  // 58
    "Unknown resource value",  // 59
    "Task already exists",  // 60
    "Task does not exist",  // 61
    "Task table is full",  // 62
    "A resource limit system call failed",  // 63
    "Bad index name list",  // 64
    "",  // 65
    "DOK malloc failed",  // 66
    "NIO not initialized",  // 67
    "Bad syntax in qal.conf",  // 68
    "File operation failed",  // 69
    "A connect sys call failed",  // 70
    "A select system call failed",  // 71
    "End of file",  // 72
    "Bad qal accounting record format",  // 73
    "Bad time specification",  // 74
    "Unable to fork child",  // 75
    "Failed to setup pipe",  // 76
    "Unable to access esub/eexec file",  // 77
    "Failed to execute DCE task",  // 78
    "External authentication failed",  // 79
    "Cannot open file",  // 80
    "Out of communication channels",  // 81
    "Bad communication channel",  // 82
    "Internal library error",  // 83
    "Protocol error with server",  // 84
    "A thread system call failed",  // 85
    "A system call failed",  // 86
    "Failed to logon user",  // 87
    "Failed to get rusage",  // 88
    "No shared resources",  // 89
    "Bad resource name",  // 90
    "Failed to contact HUX parent",  // 91
    "Failed to get user password. Use the kxpasswd command to register user password",  // 92
    "Unable to open qal.sudoers",  // 93
    "qal.sudoers must only be readable by root",  // 94
    "i18n setlocale failed",  // 95
    "i18n catopen failed",  // 96
    "i18n malloc failed",  // 97
    "Cannot allocate memory",  // 98
    "A registry system call failed",  // 99
    "Close a NULL-FILE pointer",  // 100
    "Slave DOK configuration is not ready yet",  // 101
    "Master DOK is down; try later",  // 102
    "Requested label is not valid",  // 103
    "Requested label is above your allowed range",  // 104
    "Request label rejected by /etc/rhost.conf",  // 105
    "Request label doesn't dominate current label",  // 106
    "",  // 107
    "The network location cannot be reached. For information about network troubleshooting, see Windows Help",  // 108
    "Failed to get configuration information from hosts specified by the QAL_SERVER_HOSTS parameter in qal.conf",  // 109
    "Failed to initialize terminal service session.",  // 110
    "Dynamic addHost denied.",  // 111
    "",  // 112
    "Unable to open file nuv.conf",  // 113
    "There is either a configuration error in nuv.conf or some mandatory parameters are missing in nuv.conf or in one or more environment variables.",  // 114
    "Bad syntax in nuv.conf",  // 115
    "Failed to get configuration information from hosts specified by the NUV_MASTER_LIST parameter in nuv.conf",  // 116
    "Failed to lookup hostname from Name server",  // 117
    "User password incorrect.",  // 118
    "User name is not in password database.",  // 119
    "The host is not a Windows host.",  // 120
    "The host is not a master candidate host.",  // 121
    "Bad string syntax.",  // 122
    "Permission denied. This command must be issued from a master, master candidate or local host.",  // 123
    "NUV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host.",  // 124
    "Resource is not consumable.",  // 125
    "Host is in exiting loop for rejected by clusters.",  // 126
    "Fail to persist live reconfig in master DOK.",  // 127
    "Live reconfig operation is failed in DOK.",  // 128
    "The host type can not be recognized. Please check QAL_WINDOWS_HOST_TYPES, and assure the host types defined by QAL_WINDOWS_HOST_TYPES also be defined in qal.shared.",  // 129
    "",  // 130
    "",  // 131
    "Miss error message for KXE_SLOTS_IN_RUSAGE",  // 132
    "Miss error message for KXE_INVALID_EXCLAMATION_MARK",  // 133
    "Miss error message for KXE_INVALID_MASTERHOSTS_NUMBER",  // 134
    "Cannot remove Quelt job container",  // 135
    "",  // 136
    "",  // 137
    "",  // 138
    "No space left on device.",  // 139
    "The daemon is looking up a name the request gives; try again shortly.",  // 140
    "DOK is answering as many queries as it may at once; try again shortly.",  // 141
};

namespace {

// Shared by the calls of kx_sysmsg that have to compose a text; a caller that keeps such a text
// must copy it before the next call.
char sysmsgBuf[256];

// Numbers that stand for a failed system call: their text gets the system's
// error text appended.
bool isSyscallError(int n) {
    // A number belongs here only if errno still describes the failure when the text is built.
    // Numbers not listed, such as KXE_FORK_FAILED (75), print their table row alone.
    switch (n) {
    case KXE_MSG_FAILED: case KXE_SOCKET_FAILED: case KXE_ACCEPT_FAILED:
    case KXE_SIGNAL_FAILED: case KXE_WAIT_FAILED: case KXE_EXECV_FAILED:
    case KXE_RLIMIT_FAILED: case KXE_FILE_FAILED: case KXE_CONNECT_FAILED:
    case KXE_SELECT_FAILED: case KXE_PIPE_FAILED: case KXE_ESUB_ACCESS:
    case KXE_SYSCALL_FAILED: case KXE_REGISTRY_FAILED:
        return true;
    default:
        return false;
    }
}

// The system's text for an error number, or null when it has none.
const char* systemErrorText(int err) {
    // Zero means no error was recorded. It needs its own test because the C library does have a
    // name and a text ("Success") for 0, which would be misleading after a failure.
    if (err <= 0)
        return nullptr;
    // strerror gives "Unknown error N" for numbers it does not know.
    const char* name = strerrorname_np(err);
    // The name lookup, a GNU extension, returns null for an unknown number, so it serves as the
    // test that strerror itself does not offer.
    if (name == nullptr)
        return nullptr;
    return strerror(err);
}

}  // namespace

// The result points either into sysmsgBuf or straight at a table row. Callers must not free it.
const char* kx_sysmsg(void) {
    // Taken first because the library calls below may change errno.
    int saved = errno;
    // Guards the table index. Mapped reply codes land here as well: reply code 23 arrives as 10023
    // and gives "Error 10023".
    if (kxerrno < 0 || kxerrno >= kx_nerr) {
        snprintf(sysmsgBuf, sizeof sysmsgBuf, "Error %d", kxerrno);
        return sysmsgBuf;
    }
    if (isSyscallError(kxerrno)) {
        // With KXE_CONNECT_FAILED and ECONNREFUSED the result is "A connect sys call failed:
        // Connection refused". With errno 0 there is no system text and it ends in "unknown system
        // error 0".
        const char* sys = systemErrorText(saved);
        if (sys != nullptr)
            snprintf(sysmsgBuf, sizeof sysmsgBuf, "%s: %s", kx_errmsg[kxerrno], sys);
        else
            snprintf(sysmsgBuf, sizeof sysmsgBuf, "%s: unknown system error %d",
                     kx_errmsg[kxerrno], saved);
        return sysmsgBuf;
    }
    // Only the exact value 1 counts. The text then comes from row 102 instead of row 5, while
    // kxerrno itself stays 5.
    if (kxerrno == KXE_DOK_DOWN && masterDokDown == 1)
        return kx_errmsg[KXE_MASTER_DOWN];
    return kx_errmsg[kxerrno];
}

void kx_perror(const char* prefix) {
    // The message is built before anything is written, because fprintf may change errno. With the
    // prefix "job" and kxerrno 24 the output is "job: Unable to open file qal.conf".
    const char* msg = kx_sysmsg();
    if (prefix != nullptr)
        fprintf(stderr, "%s: ", prefix);
    fprintf(stderr, "%s\n", msg);
}

// The caller uses the returned pointer as its format and need not know whether it is fmt or buf.
// When it is buf, that area must live until the formatting is done.
const char* err_str_(int savedErrno, const char* fmt, char* buf, size_t bufSize) {
    // Without a usable buffer the format goes back unexpanded. Ruling out size 0 here also keeps
    // bufSize - 1 below from wrapping round.
    if (fmt == nullptr || buf == nullptr || bufSize == 0)
        return fmt;
    // "%M" is searched for first and wins even when a "%m" stands before it. One escape is
    // replaced per call; later ones stay in the format.
    const char* at = strstr(fmt, "%M");
    std::string inserted;
    if (at != nullptr) {
        // kx_sysmsg takes the system error from errno, which may have changed since the caller
        // saved it. The saved value is put in place for the call and the current one restored
        // afterwards, so the caller sees no change.
        int keep = errno;
        errno = savedErrno;
        // Copied into a string at once, so later use of the static message area cannot alter it.
        inserted = kx_sysmsg();
        errno = keep;
    } else {
        at = strstr(fmt, "%m");
        if (at == nullptr)
            at = strstr(fmt, "%k");
        if (at == nullptr)
            return fmt;
        // This branch leaves kxerrno out altogether: "%m" and "%k" give the same text, that of the
        // saved system error.
        const char* sys = systemErrorText(savedErrno);
        if (sys != nullptr) {
            inserted = sys;
        } else {
            // Large enough for the longest case, "error -2147483648", which takes 17 characters
            // and the terminator.
            char tmp[32];
            snprintf(tmp, sizeof tmp, "error %d", savedErrno);
            inserted = tmp;
        }
    }
    // The part of the format before the escape. For "open: %m" the offset is 6, so this holds
    // "open: ".
    std::string out(fmt, at - fmt);
    // The inserted text is data, not format: a "%" in it must print as itself.
    for (char c : inserted) {
        // A text such as "50% full" goes in as "50%% full", which the formatter turns back into
        // "50% full".
        out += c;
        if (c == '%')
            out += '%';
    }
    // Skips the two characters of the escape and keeps the rest of the format as it was, including
    // its own conversions.
    out += at + 2;
    // One byte is kept for the terminator. With bufSize 1 nothing fits and the result is an empty
    // string.
    size_t n = out.size() < bufSize - 1 ? out.size() : bufSize - 1;
    // Never cut in the middle of a doubled "%": a lone trailing "%" would be
    // read as the start of a conversion.
    if (n < out.size()) {
        // Counts the run of "%" at the end of what is kept. An even run is made of whole pairs and
        // stays.
        size_t pct = 0;
        while (pct < n && out[n - 1 - pct] == '%')
            pct++;
        // An odd run means the last pair was split. If "ab%%" is cut to 3 characters, "ab%" has a
        // run of 1, so n drops to 2 and "ab" remains.
        if (pct % 2 == 1)
            n--;
    }
    memcpy(buf, out.data(), n);
    buf[n] = '\0';
    return buf;
}
