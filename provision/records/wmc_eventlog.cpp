// The provisioning module's event log: file names, the live event stream,
// opening files safely as the event user, and one logging operation per kind
// of provisioning event.
#include "provision/wmc_eventlog.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "base/time/clock.h"
#include "base/toolkit.h"

namespace {

constexpr const char* kEventFileName = "vy.events";
constexpr const char* kInventoryName = "vy.inventory";
constexpr size_t kReadBufSize = 8192;

struct EventLog {
    bool initialised = false;
    std::string version;
    std::string workdir;
    std::string eventFile;
    std::string switchTemp, switchTemp1, switchZero;
    std::string inventory, inventoryTmp, inventoryBack;
    FILE* stream = nullptr;
    bool appending = false;  // the stream is open for appending
    uid_t daemonUid = 0;
    uid_t eventUid = 0;
};
EventLog state;
// The locks outlive fini: another thread may still be waiting on them.
wmc_resource_ent_t eventLock;
wmc_resource_ent_t switchStopLock;
pthread_once_t locksOnce = PTHREAD_ONCE_INIT;

void initLocks() {
    _wmc_init_resource_ent(&eventLock);
    _wmc_init_resource_ent(&switchStopLock);
}

class EventLockHeld {
public:
    EventLockHeld() {
        pthread_once(&locksOnce, initLocks);
        _wmc_lock_resource_ent(&eventLock);
    }
    ~EventLockHeld() { _wmc_unlock_resource_ent(&eventLock); }
    EventLockHeld(const EventLockHeld&) = delete;
    EventLockHeld& operator=(const EventLockHeld&) = delete;
};

const char* orNull(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

bool writeHeader(FILE* fp) {
    char header[kWmcEvHeaderLen + 1];
    snprintf(header, sizeof header, "%-*s\n", kWmcEvHeaderLen - 1, "#80");
    return fputs(header, fp) >= 0 && fflush(fp) == 0;
}

// A file whose last line a writer left without its newline (it stopped
// mid-record) gets one before anything is appended: the cut line stays a
// line of its own, which readers pass over, instead of swallowing the next
// record.
bool endLine(FILE* fp, long size, const char* path) {
    char last = '\n';
    if (pread(fileno(fp), &last, 1, size - 1) != 1)
        return false;
    if (last == '\n')
        return true;
    _wmc_syslog(LOG_WARNING, "%s: the last line of <%s> is incomplete; a new line starts after it",
                "_wmc_open_event_file", path);
    return fputc('\n', fp) != EOF && fflush(fp) == 0;
}

// Opens the descriptor a stream of the mode is made from. A root daemon
// writes these files in a directory that may be shared, so a link in the
// file's place is never followed, and a file written to must be a regular
// file with one name.
int openDescriptor(const char* path, int mode) {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (mode == WMC_EVENT_OPEN_READ) {
        flags |= O_RDONLY;
    } else if (mode == WMC_EVENT_OPEN_APPEND) {
        flags |= O_RDWR | O_CREAT | O_APPEND;
    } else {
        // A file left by an earlier write is started afresh, never opened
        // through whatever may have taken its name.
        if (unlink(path) != 0 && errno != ENOENT)
            return -1;
        flags |= O_RDWR | O_CREAT | O_EXCL;
    }
    dok::UniqueFd fd(open(path, flags, 0644));
    if (!fd)
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || (mode != WMC_EVENT_OPEN_READ && st.st_nlink != 1)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}

FILE* openStream(const char* path, int mode) {
    static const char* const kModes[] = {"", "r", "a+", "w+"};
    dok::UniqueFd fd(openDescriptor(path, mode));
    if (!fd)
        return nullptr;
    dok::UniqueFile fp(fdopen(fd.get(), kModes[mode]));
    if (fp == nullptr)
        return nullptr;
    (void)fd.release();
    if (mode == WMC_EVENT_OPEN_READ) {
        setvbuf(fp.get(), nullptr, _IOFBF, kReadBufSize);
    } else {
        if (fseek(fp.get(), 0, SEEK_END) != 0)
            return nullptr;
        long size = ftell(fp.get());
        if (size == 0 && !writeHeader(fp.get()))
            return nullptr;
        if (size > 0 && !endLine(fp.get(), size, path))
            return nullptr;
    }
    if (mode != WMC_EVENT_OPEN_READ && fchmod(fileno(fp.get()), 0644) != 0)
        return nullptr;
    return fp.release();
}

void logDiskFull(const char* fname, const char* path) {
    _wmc_syslog(LOG_ERR, "%s: Out of disk space writing VY_WORKDIR (%s)", fname, path);
}

// The checks every logging operation shares before its record is built.
struct Gate {
    bool needInit;
    bool needOpen;
    const char* closedMsg;  // logged when the event stream is not open
    const char* noMemMsg;
    const char* failMsg;  // logged when the write fails
};
constexpr Gate kRequestGate = {true, true, "%s: should call wmc_event_init() first", "%s: No memory",
                               "%s: Failed to call _wmc_puteventrec_ex()"};
constexpr Gate kOtherGate = {false, false, nullptr, "%s: out of memory", "%s: failed _wmc_puteventrec_ex()"};

bool gateOpen(const Gate& g, const char* fname) {
    if (g.needInit && !state.initialised)
        return false;
    if (g.needOpen) {
        EventLockHeld lock;
        if (state.stream == nullptr) {
            _wmc_syslog(LOG_ERR, g.closedMsg, fname);
            return false;
        }
    }
    return true;
}

// Builds a record of the type with fill and writes it.
template <typename Fill>
int logRecord(const Gate& g, const char* fname, int type, time_t when, Fill fill) {
    std::unique_ptr<wmc_eventrec_t, dok::CallFree<dok::freeEventRecord>> rec(dok::newEventRecord());
    if (rec == nullptr) {
        _wmc_syslog(LOG_ERR, g.noMemMsg, fname);
        return -1;
    }
    rec->type = type;
    fill(rec.get());
    if (_wmc_puteventrec_ex2(rec.get(), fname, when) != 0) {
        _wmc_syslog(LOG_ERR, g.failMsg, fname);
        return -1;
    }
    return 0;
}

bool emptyText(const char* s) {
    return s == nullptr || *s == '\0';
}

}  // namespace

namespace dok {

EventLogFiles eventLogFiles() {
    return {orNull(state.eventFile), orNull(state.switchTemp),  orNull(state.switchTemp1),  orNull(state.switchZero),
            orNull(state.inventory), orNull(state.inventoryTmp), orNull(state.inventoryBack)};
}

bool eventLogInitialised() {
    return state.initialised;
}

const char* eventLogVersion() {
    return state.version.c_str();
}

wmc_resource_ent_t* eventFileLock() {
    pthread_once(&locksOnce, initLocks);
    return &eventLock;
}

bool eventStreamAppending() {
    EventLockHeld lock;
    return state.stream != nullptr && state.appending;
}

bool replaceAppendStream(FILE* fresh) {
    EventLockHeld lock;
    if (fresh == nullptr || state.stream == nullptr || !state.appending)
        return false;
    // Every record was flushed as it was written: nothing is left in the
    // old stream's buffer to lose. Called from the switch thread, which
    // does not log through the host program.
    fclose(state.stream);
    state.stream = fresh;
    return true;
}

AsEventUser::AsEventUser(int asEventUser) {
    if (asEventUser && geteuid() != state.eventUid)
        previous_ = wmc_chuser(state.eventUid);
}

AsEventUser::~AsEventUser() {
    if (previous_ >= 0) {
        int saved = errno;
        wmc_chuser(state.daemonUid);
        errno = saved;
    }
}

}  // namespace dok

int wmc_event_init(const char* version, const char* workdir, const char* name) {
    static const char fname[] = "wmc_event_init";
    if (emptyText(version)) {
        _wmc_syslog(LOG_ERR, "%s: Invalid version is specified", fname);
        return -1;
    }
    if (emptyText(workdir)) {
        _wmc_syslog(LOG_ERR, "%s: Invalid path is specified", fname);
        return -1;
    }
    EventLockHeld lock;
    std::string dir = workdir;
    std::string event = dir + "/" + (emptyText(name) ? kEventFileName : name);
    std::string inventory = dir + "/" + kInventoryName;
    // The longest names: a history file "<event file>.<number>" and the
    // inventory's ".back".
    if (event.size() + 12 >= static_cast<size_t>(kWmcEvPathMax) ||
        inventory.size() + 5 >= static_cast<size_t>(kWmcEvPathMax)) {
        _wmc_syslog(LOG_ERR, "%s: Invalid path is specified", fname);
        return -1;
    }
    FILE* open = state.stream;
    bool appending = state.appending;
    uid_t daemonUid = state.initialised ? state.daemonUid : geteuid();
    uid_t eventUid = state.initialised ? state.eventUid : geteuid();
    state = EventLog{};
    state.stream = open;
    state.appending = appending;
    state.daemonUid = daemonUid;
    state.eventUid = eventUid;
    // Every record carries the version: cut once here, not at every write.
    char stamp[kWmcEvVersionCap];
    dok::copyEventField(stamp, sizeof stamp, version, fname, "version");
    state.version = stamp;
    state.workdir = dir;
    state.eventFile = event;
    state.switchTemp = event + ".temp";
    state.switchTemp1 = event + ".temp.1";
    state.switchZero = event + ".0";
    state.inventory = inventory;
    state.inventoryTmp = inventory + ".tmp";
    state.inventoryBack = inventory + ".back";
    state.initialised = true;
    return 0;
}

void wmc_event_set_user(uid_t daemonUid, uid_t eventUid) {
    state.daemonUid = daemonUid;
    state.eventUid = eventUid;
}

const char* wmc_event_get_filename(void) {
    return kEventFileName;
}

void wmc_event_fini(int asEventUser) {
    EventLockHeld lock;
    std::string path = state.eventFile;
    _wmc_event_close_file(&state.stream, path.c_str(), asEventUser);
    uid_t daemonUid = state.daemonUid;
    uid_t eventUid = state.eventUid;
    state = EventLog{};
    state.daemonUid = daemonUid;
    state.eventUid = eventUid;
}

FILE* _wmc_open_event_file(const char* path, int mode, int asEventUser) {
    static const char fname[] = "_wmc_open_event_file";
    if (emptyText(path)) {
        _wmc_syslog(LOG_ERR, "%s: Invalid input argument", fname);
        return nullptr;
    }
    if (mode < WMC_EVENT_OPEN_READ || mode > WMC_EVENT_OPEN_WRITE)
        return nullptr;
    EventLockHeld lock;
    FILE* fp = nullptr;
    int err = 0;
    {
        dok::AsEventUser as(asEventUser);
        sigset_t chld, old;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &old);
        fp = openStream(path, mode);
        err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (fp == nullptr) {
        errno = err;
        if (err == ENOSPC)
            logDiskFull(fname, path);
        _wmc_syslog(LOG_WARNING, "%s: %s, %m", fname, path);
    }
    return fp;
}

int _wmc_event_close_file(FILE** fp, const char* path, int asEventUser) {
    static const char fname[] = "_wmc_event_close_file";
    if (fp == nullptr || *fp == nullptr)
        return 0;
    EventLockHeld lock;
    int rc;
    {
        dok::AsEventUser as(asEventUser);
        rc = fclose(*fp);
    }
    *fp = nullptr;
    if (rc != 0) {
        _wmc_syslog(LOG_ERR, "%s: Failed to close file (%s)", fname, dok::orEmpty(path));
        return -1;
    }
    return 0;
}

namespace {
int openEventStream(int mode, int asEventUser) {
    if (!state.initialised)
        return -1;
    EventLockHeld lock;
    if (state.stream != nullptr) {
        _wmc_syslog(LOG_ERR, "%s: Must to call wmc_event_init() before",
                    mode == WMC_EVENT_OPEN_READ ? "wmc_event_open_read" : "wmc_event_open_append");
        return -1;
    }
    state.stream = _wmc_open_event_file(state.eventFile.c_str(), mode, asEventUser);
    state.appending = state.stream != nullptr && mode == WMC_EVENT_OPEN_APPEND;
    return state.stream != nullptr ? 0 : -1;
}
}  // namespace

int wmc_event_open_read(int asEventUser) {
    return openEventStream(WMC_EVENT_OPEN_READ, asEventUser);
}

int wmc_event_open_append(int asEventUser) {
    return openEventStream(WMC_EVENT_OPEN_APPEND, asEventUser);
}

int wmc_event_close_file(int asEventUser) {
    EventLockHeld lock;
    return _wmc_event_close_file(&state.stream, state.eventFile.c_str(), asEventUser);
}

int wmc_event_is_EOF(void) {
    EventLockHeld lock;
    if (state.stream == nullptr)
        return 1;
    int c = getc(state.stream);
    if (c == EOF)
        return 1;
    ungetc(c, state.stream);
    return 0;
}

wmc_eventrec_t* wmc_get_event_record(int* lineNum) {
    EventLockHeld lock;
    if (state.stream == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: Should to open event file before", "wmc_get_event_record");
        return nullptr;
    }
    return _wmc_get_event_record_ex(state.stream, lineNum);
}

int wmc_getCurVyEventLogPos(long* size) {
    static const char fname[] = "wmc_getCurVyEventLogPos";
    if (size == nullptr)
        return -1;
    EventLockHeld lock;
    if (wmc_event_close_file(1) != 0) {
        _wmc_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "wmc_event_close_file", state.eventFile.c_str());
        return -1;
    }
    struct stat st;
    if (stat(state.eventFile.c_str(), &st) != 0) {
        _wmc_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "stat", state.eventFile.c_str());
        return -1;
    }
    if (wmc_event_open_append(1) != 0) {
        _wmc_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "wmc_event_open_append", state.eventFile.c_str());
        return -1;
    }
    *size = static_cast<long>(st.st_size);
    return 0;
}

int _wmc_puteventrec_ex2(wmc_eventrec_t* rec, const char* caller, time_t when) {
    if (rec == nullptr)
        return -1;
    EventLockHeld lock;
    FILE* fp = state.stream;
    if (fp == nullptr)
        return -1;
    dok::copyEventField(rec->version, kWmcEvVersionCap, state.version.c_str(), caller, "version");
    rec->time = when != 0 ? when : kx_time();
    // Where the record starts, so that a record that cannot be written whole
    // is taken out again: a part-line would swallow the next record too.
    struct stat st;
    off_t start = fstat(fileno(fp), &st) == 0 ? st.st_size : -1;
    int rc = 0;
    if (_wmc_puteventrec(fp, rec) != 0) {
        if (errno == ENOSPC)
            logDiskFull(caller, state.eventFile.c_str());
        _wmc_syslog(LOG_ERR, "%s: Failed to call _wmc_puteventrec()", caller);
        rc = -1;
    }
    if (rc == 0 && fflush(fp) != 0) {
        if (errno == ENOSPC)
            logDiskFull(caller, state.eventFile.c_str());
        _wmc_syslog(LOG_ERR, "%s: %s() failed, %m.", caller, "fflush");
        rc = -1;
    }
    if (rc != 0) {
        __fpurge(fp);
        if (start >= 0 && ftruncate(fileno(fp), start) != 0)
            _wmc_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", caller, "ftruncate", state.eventFile.c_str());
        clearerr(fp);
    }
    return rc;
}

int _wmc_puteventrec_ex(wmc_eventrec_t* rec, const char* caller) {
    return _wmc_puteventrec_ex2(rec, caller, 0);
}

namespace {

// Logs an argument check that failed; false.
__attribute__((format(printf, 1, 2))) bool refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    _wmc_vsyslog(LOG_ERR, fmt, ap);
    va_end(ap);
    return false;
}

const char* orNullText(const char* s) {
    return s != nullptr ? s : "null";
}

// A request or action operation: the module initialised (else -1 without a
// word), its arguments accepted by argsOk (which logs why not), the event
// file open, then the record.
template <typename Check, typename Fill>
int logRequestOp(const char* fname, int type, time_t when, Check argsOk, Fill fill, const Gate& g = kRequestGate) {
    if (!state.initialised || !argsOk() || !gateOpen(g, fname))
        return -1;
    return logRecord(g, fname, type, when, fill);
}

// The request, sub-request, step and action an action's record is about.
template <typename ActionRecord>
void setActionKey(ActionRecord& a, const char* fname, const char* reqID, int subreqID, int stepID, int actionID) {
    dok::copyEventField(a.reqID, kWmcEvReqIdCap, reqID, fname, "reqID");
    a.subreqID = subreqID;
    a.stepID = stepID;
    a.actionID = actionID;
}

// The first two checks of the action operations.
bool actionArgsOk(const char* fname, const char* reqID, int subreqID, int stepID, int actionID) {
    if (emptyText(reqID))
        return refuse("%s: Invalid input argument reqID<%s>", fname, orNullText(reqID));
    if (subreqID < 0 || stepID < 0 || actionID < 0)
        return refuse("%s: Invalid input argument subreqID <%d>, stepID <%d>, actionID <%d>", fname, subreqID,
                      stepID, actionID);
    return true;
}

}  // namespace

int wmc_log_provreq_new(const char* reqID, wmc_prov_request_t* req) {
    static const char fname[] = "wmc_log_provreq_new";
    auto argsOk = [&] {
        if (emptyText(reqID))
            return refuse("%s: Invalid input argument <reqID>", fname);
        return req != nullptr || refuse("%s: Invalid input argument <provReq>", fname);
    };
    return logRequestOp(fname, WMC_EVENT_PROVREQ_NEW, 0, argsOk, [&](wmc_eventrec_t* r) {
        wmc_ev_provreq_new_t& b = r->provreqNew;
        dok::copyEventField(b.reqID, sizeof b.reqID, reqID, fname, "reqID");
        dok::copyEventField(b.workinfo, sizeof b.workinfo, req->workinfo, fname, "workinfo");
        dok::copyEventField(b.who, sizeof b.who, req->who, fname, "who");
        b.numSubReqs = req->subrequests != nullptr ? req->subrequests->count : 0;
    });
}

int wmc_log_provreq_fini(const char* reqID, int reqState, const char* message) {
    static const char fname[] = "wmc_log_provreq_fini";
    auto argsOk = [&] { return !emptyText(reqID) || refuse("%s: Null provision request ID", fname); };
    return logRequestOp(fname, WMC_EVENT_PROVREQ_FINI, 0, argsOk, [&](wmc_eventrec_t* r) {
        wmc_ev_provreq_fini_t& b = r->provreqFini;
        dok::copyEventField(b.reqID, sizeof b.reqID, reqID, fname, "reqID");
        b.failed = reqState == PROV_REQ_DONE ? 0 : 1;
        if (b.failed)
            dok::copyEventField(b.message, sizeof b.message, message, fname, "message");
    });
}

int wmc_log_provreq_del(const char* reqID, int flags) {
    static const char fname[] = "wmc_log_provreq_del";
    auto argsOk = [&] { return !emptyText(reqID) || refuse("%s: Invalid input argument <reqID>", fname); };
    return logRequestOp(fname, WMC_EVENT_PROVREQ_DEL, 0, argsOk, [&](wmc_eventrec_t* r) {
        dok::copyEventField(r->provreqDel.reqID, kWmcEvReqIdCap, reqID, fname, "reqID");
        r->provreqDel.flags = flags;
    });
}

int wmc_log_set_workinfo(const char* machine, const char* workinfo) {
    static const char fname[] = "wmc_log_set_workinfo";
    auto argsOk = [&] {
        return !emptyText(machine) || refuse("%s: Invalid input argument machine <%s>", fname, orNullText(machine));
    };
    return logRequestOp(fname, WMC_EVENT_PROVREQ_SETWORKINFO, 0, argsOk, [&](wmc_eventrec_t* r) {
        dok::copyEventField(r->setWorkinfo.machine, kWmcEvReqIdCap, machine, fname, "machine");
        dok::copyEventField(r->setWorkinfo.workinfo, kWmcEvWorkinfoCap, workinfo, fname, "workinfo");
    });
}

int wmc_log_step_insert(const char* reqID, int subreqID, int stepID) {
    static const char fname[] = "wmc_log_step_insert";
    auto argsOk = [&] {
        return (!emptyText(reqID) && subreqID >= 0 && stepID >= 0) ||
               refuse("%s: Invalid input argument reqID <%s>, subreqID <%d>, stepID <%d>", fname, orNullText(reqID),
                      subreqID, stepID);
    };
    return logRequestOp(fname, WMC_EVENT_SET_INSERT, 0, argsOk, [&](wmc_eventrec_t* r) {
        dok::copyEventField(r->stepInsert.reqID, kWmcEvReqIdCap, reqID, fname, "reqID");
        r->stepInsert.subreqID = subreqID;
        r->stepInsert.stepID = stepID;
    });
}

int wmc_log_action_new(const char* reqID, int subreqID, int stepID, int actionID, wmc_prov_action_t* action) {
    static const char fname[] = "wmc_log_action_new";
    auto argsOk = [&] {
        return actionArgsOk(fname, reqID, subreqID, stepID, actionID) &&
               (action != nullptr || refuse("%s: Invalid input argument <action>", fname));
    };
    return logRequestOp(fname, WMC_EVENT_ACTION_NEW, 0, argsOk, [&](wmc_eventrec_t* r) {
        wmc_ev_action_new_t& a = r->actionNew;
        setActionKey(a, fname, reqID, subreqID, stepID, actionID);
        a.opcode = action->opcode;
        a.mtype = action->mtype;
        dok::copyEventField(a.machid, kWmcEvReqIdCap, action->machid, fname, "machid");
        a.vcpus = action->vcpus;
        a.memory = static_cast<int>(action->memory);
        dok::copyEventField(a.templateName, kWmcEvTemplateCap, action->template_, fname, "template");
        dok::copyEventField(a.host, kWmcEvReqIdCap, action->host, fname, "host");
        dok::copyEventField(a.sourcehv, kWmcEvReqIdCap, action->sourcehv, fname, "sourcehv");
        dok::copyEventField(a.chkpntfilename, kWmcEvReqIdCap, action->chkpntfilename, fname, "chkpntfilename");
    });
}

int wmc_log_action_trigger_ex(const char* reqID, int subreqID, int stepID, int actionID, const char* zurActionId,
                              const char* machid, time_t when) {
    static const char fname[] = "wmc_log_action_trigger_ex";
    auto argsOk = [&] { return actionArgsOk(fname, reqID, subreqID, stepID, actionID); };
    return logRequestOp(fname, WMC_EVENT_ACTION_TRIGGER, when, argsOk, [&](wmc_eventrec_t* r) {
        wmc_ev_action_trigger_t& a = r->actionTrigger;
        setActionKey(a, fname, reqID, subreqID, stepID, actionID);
        dok::copyEventField(a.zurActionId, kWmcEvReqIdCap, zurActionId, fname, "action id");
        dok::copyEventField(a.machid, kWmcEvReqIdCap, machid, fname, "machid");
    });
}

int wmc_log_action_trigger(const char* reqID, int subreqID, int stepID, int actionID, const char* zurActionId,
                           const char* machid) {
    return wmc_log_action_trigger_ex(reqID, subreqID, stepID, actionID, zurActionId, machid, 0);
}

int wmc_log_action_fini(const char* reqID, int subreqID, int stepID, int actionID, int actionState) {
    static const char fname[] = "wmc_log_action_fini";
    auto argsOk = [&] { return actionArgsOk(fname, reqID, subreqID, stepID, actionID); };
    return logRequestOp(fname, WMC_EVENT_ACTION_FINI, 0, argsOk, [&](wmc_eventrec_t* r) {
        wmc_ev_action_fini_t& a = r->actionFini;
        setActionKey(a, fname, reqID, subreqID, stepID, actionID);
        a.failed = actionState == kWmcActionDone ? 0 : 1;
    });
}

int wmc_log_provreq_clean(const char* reqID) {
    static const char fname[] = "wmc_log_provreq_clean";
    auto argsOk = [&] {
        return !emptyText(reqID) || refuse("%s: Invalid input argument reqID<%s>", fname, orNullText(reqID));
    };
    Gate g = kRequestGate;
    g.closedMsg = "%s: Event file is closed or hasn't been opened yet";
    return logRequestOp(
        fname, WMC_EVENT_PROVREQ_CLEAN, 0, argsOk,
        [&](wmc_eventrec_t* r) { dok::copyEventField(r->provreqClean.reqID, kWmcEvReqIdCap, reqID, fname, "reqID"); },
        g);
}

int wmc_log_switchLog(const char* text) {
    static const char fname[] = "wmc_log_switchLog";
    return logRecord(kOtherGate, fname, WMC_EVENT_SWITCH_LOG, 0, [&](wmc_eventrec_t* r) {
        dok::copyEventField(r->switchLog.reqID, kWmcEvReqIdCap, emptyText(text) ? "0" : text, fname, "reqID");
    });
}

int wmc_log_hostControlLog(const char* host, int opCode) {
    static const char fname[] = "wmc_log_hostControlLog";
    if (emptyText(host) || (opCode != 1 && opCode != 2)) {
        _wmc_syslog(LOG_ERR, "%s: Invalid input argument host <%s>, opCode <%d>", fname,
                    host != nullptr ? host : "null", opCode);
        return -1;
    }
    return logRecord(kOtherGate, fname, WMC_EVENT_HOSTCTRL, 0, [&](wmc_eventrec_t* r) {
        dok::copyEventField(r->hostCtrl.host, kWmcEvHostCap, host, fname, "host");
        r->hostCtrl.opCode = opCode;
    });
}

int wmc_log_host_ineligible(const char* host) {
    return wmc_log_hostControlLog(host, 1);
}

int wmc_log_host_eligible(const char* host) {
    return wmc_log_hostControlLog(host, 2);
}
