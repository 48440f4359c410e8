// Process-wide error number, its message table and the expansion of the
// "%M", "%m" and "%k" escapes that every log function applies to its format.
#pragma once

#include <cstddef>
#include <new>

// Values of kxerrno. A reply code the client library cannot map arrives as the
// reply code plus 10000. Rows 65, 107, 112, 130 and 131 have no name and no text.
enum kxErrorCode {
    KXE_NO_ERROR = 0,
    KXE_XDR_ERROR = 1,
    KXE_MSG_FAILED = 2,
    KXE_BAD_ARGUMENTS = 3,
    KXE_MASTER_UNKNOWN = 4,
    KXE_DOK_DOWN = 5,
    KXE_DOK_PROTOCOL = 6,
    KXE_SOCKET_FAILED = 7,
    KXE_ACCEPT_FAILED = 8,
    KXE_BAD_TASK_FILE = 9,
    KXE_TOO_FEW_HOSTS = 10,
    KXE_NO_ELIGIBLE_HOST = 11,
    KXE_TIME_OUT = 12,
    KXE_QUIB_NOT_STARTED = 13,
    KXE_DOK_DENIED = 14,
    KXE_DOK_IGNORED = 15,
    KXE_UNKNOWN_HOST = 16,
    KXE_HOST_LOCKED = 17,
    KXE_HOST_NOT_LOCKED = 18,
    KXE_UNKNOWN_MODEL = 19,
    KXE_SIGNAL_FAILED = 20,
    KXE_BAD_RESREQ = 21,
    KXE_NO_REMOTE_CHILD = 22,
    KXE_NO_MEMORY = 23,
    KXE_QAL_CONF_OPEN = 24,
    KXE_BAD_ENVIRONMENT = 25,
    KXE_DOK_NOT_SERVICE = 26,
    KXE_HUX_NOT_SERVICE = 27,
    KXE_HUX_TOO_MANY = 28,
    KXE_BAD_USER = 29,
    KXE_ROOT_REJECTED = 30,
    KXE_USER_DENIED = 31,
    KXE_BAD_OPCODE = 32,
    KXE_HUX_PROTOCOL = 33,
    KXE_HUX_CALLBACK = 34,
    KXE_HUX_NO_MEMORY = 35,
    KXE_HUX_FATAL = 36,
    KXE_HUX_NO_PTY = 37,
    KXE_HUX_NO_SOCKETPAIR = 38,
    KXE_HUX_FORK = 39,
    KXE_NO_PRIV_SOCKETS = 40,
    KXE_GETWD_FAILED = 41,
    KXE_CONNECTION_LOST = 42,
    KXE_NO_SUCH_CHILD = 43,
    KXE_PERMISSION_DENIED = 44,
    KXE_PTY_MODE = 45,
    KXE_BAD_HOST = 46,
    KXE_QUIB_PROTOCOL = 47,
    KXE_WAIT_FAILED = 48,
    KXE_BAD_STDIN_PARAMS = 49,
    KXE_RPID_LIST_SHORT = 50,
    KXE_BAD_CLUSTER = 51,
    KXE_TTY_VERSION = 52,
    KXE_EXECV_FAILED = 53,
    KXE_NO_DIRECTORY = 54,
    KXE_DIRECTORY_ACCESS = 55,
    KXE_BAD_SERVICE_ID = 56,
    KXE_FOREIGN_HOST = 57,
    KXE_UNKNOWN_RESOURCE = 58,
    KXE_UNKNOWN_RESOURCE_VALUE = 59,
    KXE_TASK_EXISTS = 60,
    KXE_NO_TASK = 61,
    KXE_TASK_TABLE_FULL = 62,
    KXE_RLIMIT_FAILED = 63,
    KXE_BAD_INDEX_LIST = 64,
    KXE_DOK_NO_MEMORY = 66,
    KXE_QUIB_NOT_INIT = 67,
    KXE_QAL_CONF_SYNTAX = 68,
    KXE_FILE_FAILED = 69,
    KXE_CONNECT_FAILED = 70,
    KXE_SELECT_FAILED = 71,
    KXE_END_OF_FILE = 72,
    KXE_BAD_ACCT_RECORD = 73,
    KXE_BAD_TIME = 74,
    KXE_FORK_FAILED = 75,
    KXE_PIPE_FAILED = 76,
    KXE_ESUB_ACCESS = 77,
    KXE_DCE_EXEC = 78,
    KXE_EAUTH_FAILED = 79,
    KXE_FILE_OPEN = 80,
    KXE_NO_CHANNELS = 81,
    KXE_BAD_CHANNEL = 82,
    KXE_INTERNAL = 83,
    KXE_SERVER_PROTOCOL = 84,
    KXE_THREAD_FAILED = 85,
    KXE_SYSCALL_FAILED = 86,
    KXE_LOGON_FAILED = 87,
    KXE_RUSAGE_FAILED = 88,
    KXE_NO_SHARED_RESOURCES = 89,
    KXE_BAD_RESOURCE_NAME = 90,
    KXE_HUX_PARENT = 91,
    KXE_NO_PASSWORD = 92,
    KXE_SUDOERS_OPEN = 93,
    KXE_SUDOERS_PERMISSION = 94,
    KXE_I18N_SETLOCALE = 95,
    KXE_I18N_CATOPEN = 96,
    KXE_I18N_NO_MEMORY = 97,
    KXE_ALLOC_FAILED = 98,
    KXE_REGISTRY_FAILED = 99,
    KXE_NULL_FILE = 100,
    KXE_SLAVE_CONF_NOT_READY = 101,
    KXE_MASTER_DOWN = 102,
    KXE_BAD_LABEL = 103,
    KXE_LABEL_RANGE = 104,
    KXE_LABEL_REJECTED = 105,
    KXE_LABEL_DOMINATE = 106,
    KXE_NETWORK_UNREACHABLE = 108,
    KXE_SERVER_HOSTS_CONF = 109,
    KXE_TS_SESSION = 110,
    KXE_ADD_HOST_DENIED = 111,
    KXE_NUV_CONF_OPEN = 113,
    KXE_NUV_CONF_ERROR = 114,
    KXE_NUV_CONF_SYNTAX = 115,
    KXE_MASTER_LIST_CONF = 116,
    KXE_NAME_LOOKUP = 117,
    KXE_BAD_PASSWORD = 118,
    KXE_USER_NOT_IN_PASSWD = 119,
    KXE_NOT_WINDOWS_HOST = 120,
    KXE_NOT_MASTER_CANDIDATE = 121,
    KXE_BAD_STRING = 122,
    KXE_NOT_LOCAL_HOST = 123,
    KXE_UNRESOLVABLE_HOST = 124,
    KXE_NOT_CONSUMABLE = 125,
    KXE_HOST_EXITING = 126,
    KXE_LIVE_PERSIST = 127,
    KXE_LIVE_FAILED = 128,
    KXE_UNKNOWN_HOST_TYPE = 129,
    KXE_SLOTS_IN_RUSAGE = 132,
    KXE_INVALID_EXCLAMATION_MARK = 133,
    KXE_INVALID_MASTERHOSTS_NUMBER = 134,
    KXE_CONTAINER_REMOVE = 135,
    KXE_RESERVED_136 = 136,
    KXE_RESERVED_137 = 137,
    KXE_RESERVED_138 = 138,
    KXE_NO_SPACE = 139,
    KXE_NAME_PENDING = 140,
    KXE_DOK_BUSY = 141,
    KXE_NERR = 142
};

// The process-wide error number: set by a failing function, left alone by a
// successful one. No lock: callers read it right after the failing call.
extern int kxerrno;
// Number of rows of kx_errmsg (142).
extern const int kx_nerr;
// Message text of each error number; empty rows hold "".
extern const char* const kx_errmsg[];
// Set to 1 by the client library when the master daemon did not answer; turns
// the text of KXE_DOK_DOWN into that of KXE_MASTER_DOWN.
extern int masterDokDown;

// Printable text for the current kxerrno. Reads errno once at entry, so call it
// before anything else can change errno. The text may live in a static 256-byte
// area that the next call overwrites.
const char* kx_sysmsg(void);

// Writes "<prefix>: <kx_sysmsg()>\n" to standard error (prefix and ": " only
// when the prefix is not null).
void kx_perror(const char* prefix);

// Expands the first "%M" (kxerrno text) or, failing that, the first "%m" or "%k"
// (system text of savedErrno) of fmt into buf (bufSize bytes). Returns fmt itself
// when it holds no escape. Any "%" in the inserted text is doubled so that the
// formatter prints it literally. An expansion that does not fit is cut.
const char* err_str_(int savedErrno, const char* fmt, char* buf, size_t bufSize);

namespace dok {

// Runs fn and returns its result; when memory runs out on the way, failed,
// with kxerrno KXE_NO_MEMORY: no exception leaves a library function.
template <class R, class Fn>
R failOnNoMemory(R failed, Fn&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        kxerrno = KXE_NO_MEMORY;
        return failed;
    }
}

}  // namespace dok
