// Keeping the event file short: once enough requests were cleaned out, a
// thread of its own copies the records of the requests still active, and the
// host-control state that still matters, into a new file; what was written
// since the previous switch goes to the newest history file; the new file
// then replaces the live one by a rename, so the live file is always whole,
// old or new. The manager's pass only opens the files and later notes the
// end: the copying and every sync to the disk happen in the thread, which
// reads the live file in place while the pass goes on appending to it.
#include "provision/wmc_evswitch.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unordered_set>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "base/time/clock.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_util.h"

namespace {

constexpr size_t kStackMax = 524288;
constexpr int kHeaderLen = 80;

enum SwitchResult { kSwitchFailed = 0, kNothingSwitched = 1, kSwitched = 2 };

struct SwitchState {
    int maxFiles = 10;
    int minInterval = 600;
    int maxReqs = 5000;
    time_t lastSwitch = 0;
    long counter = 0;
    bool switching = false;
    std::atomic<int> alive{0};  // cleared by the thread as its very last action
    // What the starting pass hands to the thread. The names are copies: the
    // module may forget its own before a detached thread has ended.
    std::string live, zero, temp1;
    int maxFilesNow = 10;
    int liveFd = -1;  // the live file the switch started from
    long startSize = 0;
    FILE* newFile = nullptr;
    FILE* archive = nullptr;
    std::atomic<int> result{kSwitchFailed};
    std::unordered_set<std::string> active;  // the requests the manager held
    bool disabled = false;
    std::mutex stopMutex;
    bool stop = false;
};

SwitchState& sw() {
    static SwitchState s;
    return s;
}

struct EventLock {
    EventLock() { _wmc_lock_resource_ent(dok::eventFileLock()); }
    ~EventLock() { _wmc_unlock_resource_ent(dok::eventFileLock()); }
};

bool stopAsked() {
    std::lock_guard<std::mutex> stop(sw().stopMutex);
    return sw().stop;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Flushes a file's data to the disk: 0 or -1.
int syncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}
int syncDir(const std::string& file) {
    size_t slash = file.rfind('/');
    return syncPath(slash == std::string::npos ? "." : file.substr(0, slash), O_RDONLY | O_DIRECTORY);
}
bool flushToDisk(FILE* fp) {
    return fflush(fp) == 0 && fsync(fileno(fp)) == 0;
}

// The history shift: .0 (the newest archive) becomes .1, every older one
// moves up by one, and the one past maxFiles is lost. A shift cut short
// left a gap, where the next one stops. Renames only: the files keep the
// event user as their owner, so this needs no user switch (which would
// change the user of the whole process under the main thread's feet).
// 0, or -1 with the rename that failed in *failed.
int shiftHistory(const std::string& live, int maxFiles, std::string* failed) {
    auto history = [&live](int n) { return live + "." + std::to_string(n); };
    int n = 1;
    while (exists(history(n)))
        n++;
    int k = maxFiles < n ? maxFiles : n;
    for (int i = k - 1; i >= 0; i--) {
        std::string from = history(i), to = history(i + 1);
        if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            *failed = "rename(" + from + ", " + to + ") failed, " + strerror(errno);
            return -1;
        }
    }
    syncDir(live);
    return 0;
}
constexpr const char* kShiftFn = "_wmc_event_renameEventFiles";

// Up to where [from, to) of fd holds whole lines: the end of its last
// newline, or from when it holds none. A writer past a line's newline may
// still be writing the next one.
long wholeLinesEnd(int fd, long from, long to) {
    char block[4096];
    while (to > from) {
        long at = to - static_cast<long>(sizeof block) > from ? to - static_cast<long>(sizeof block) : from;
        ssize_t got = pread(fd, block, static_cast<size_t>(to - at), at);
        if (got != to - at)
            return from;
        for (ssize_t i = got - 1; i >= 0; i--)
            if (block[i] == '\n')
                return at + i + 1;
        to = at;
    }
    return from;
}

// Appends [from, to) of fd to out: true when all of it was written.
bool copyRange(int fd, long from, long to, FILE* out) {
    char block[65536];
    while (from < to) {
        size_t want = to - from < static_cast<long>(sizeof block) ? static_cast<size_t>(to - from) : sizeof block;
        ssize_t got = pread(fd, block, want, from);
        if (got <= 0 || fwrite(block, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got))
            return false;
        from += got;
    }
    return fflush(out) == 0;
}

long fdSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A read-only stream over [0, end) of fd: the records the switch started
// from, read in place while the main thread appends past them.
struct Bounded {
    int fd;
    long pos;
    long end;
};
ssize_t boundedRead(void* cookie, char* buf, size_t size) {
    auto* b = static_cast<Bounded*>(cookie);
    if (b->pos >= b->end)
        return 0;
    size_t want = b->end - b->pos < static_cast<long>(size) ? static_cast<size_t>(b->end - b->pos) : size;
    ssize_t got = pread(b->fd, buf, want, b->pos);
    if (got > 0)
        b->pos += got;
    return got;
}
int boundedClose(void* cookie) {
    delete static_cast<Bounded*>(cookie);
    return 0;
}
FILE* openBounded(int fd, long end) {
    cookie_io_functions_t io = {boundedRead, nullptr, nullptr, boundedClose};
    auto* b = new Bounded{fd, 0, end};
    FILE* fp = fopencookie(b, "r", io);
    if (fp == nullptr)
        delete b;
    return fp;
}

// Where the carried-over records of the file the switch started from end
// (the header's number), so what follows was written since the last switch.
long carriedEnd(int fd) {
    char head[kHeaderLen + 1] = {};
    if (pread(fd, head, kHeaderLen, 0) <= 0)
        return 0;
    char c = 0;
    long v = 0;
    return sscanf(head, "%c%ld", &c, &v) == 2 && c == '#' && v > 0 ? v : 0;
}

// The archive: a header holding the time of the last switch, then what
// was written since it.
bool writeArchive(long from) {
    static const char fn[] = "_wmc_event_create_dupevent";
    SwitchState& s = sw();
    char header[kHeaderLen + 1];
    snprintf(header, sizeof header, "#%-*ld", kHeaderLen - 2,
             s.lastSwitch > 0 ? static_cast<long>(s.lastSwitch) : static_cast<long>(kHeaderLen));
    header[kHeaderLen - 1] = '\n';
    bool ok = fseek(s.archive, 0, SEEK_SET) == 0 && fwrite(header, 1, kHeaderLen, s.archive) == kHeaderLen &&
              copyRange(s.liveFd, from, s.startSize, s.archive);
    if (!ok)
        wmc_thrd_log(LOG_ERR, "%s: failed to make copy from <%s> to <%s>, %m", fn, s.live.c_str(), s.zero.c_str());
    return ok;
}

// The requests the manager holds as the switch starts. The thread decides
// from this copy instead of asking the manager for every record: the pass
// holds the manager's lock throughout, and a thread descheduled while it
// held that lock stalled the pass. Requests registered later have no record
// among those the thread reads, and none is cleaned while it runs.
bool copyActiveRequests(std::unordered_set<std::string>& out) {
    out.clear();
    if (wmc_provmgr_lock() != 0)
        return false;
    if (list_t* all = wmc_provmgr_requests()) {
        auto* end = reinterpret_cast<listEntry_t*>(all);
        out.reserve(static_cast<size_t>(all->numEnts));
        for (listEntry_t* le = all->forw; le != end; le = le->forw)
            if (const char* id = reinterpret_cast<provInfo*>(le)->reqID)
                out.emplace(id);
    }
    wmc_provmgr_unlock();
    return true;
}

// The latest "ineligible" record of every host that is still ineligible.
using HostControl = std::map<std::string, wmc_eventrec_t>;

void saveHostControl(HostControl& hosts, const wmc_eventrec_t* rec) {
    if (rec->hostCtrl.host[0] == '\0' || rec->hostCtrl.opCode != 1 ||
        !wmc_resmgr_is_machine_ineligible_by_name(rec->hostCtrl.host))
        return;
    auto it = hosts.find(rec->hostCtrl.host);
    if (it != hosts.end())
        it->second.time = rec->time;
    else
        hosts.emplace(rec->hostCtrl.host, *rec);
}

// The records of the requests still active, and the host-control state
// that still matters, into the new file, whose header then marks where
// they end.
bool carryActive() {
    static const char fn[] = "_wmc_event_switch_thread";
    SwitchState& s = sw();
    FILE* in = openBounded(s.liveFd, s.startSize);
    if (in == nullptr) {
        wmc_thrd_log(LOG_ERR, "%s: %s() failed, %m.", fn, "fopencookie");
        return false;
    }
    HostControl hosts;
    int line = 0;
    bool ok = true;
    while (wmc_eventrec_t* rec = dok::nextEventRecord(in, &line)) {
        if (stopAsked()) {
            ok = false;
            break;
        }
        if (rec->type == WMC_EVENT_SWITCH_LOG)
            continue;
        if (rec->type == WMC_EVENT_HOSTCTRL) {
            saveHostControl(hosts, rec);
            continue;
        }
        const char* reqID = wmc_event_retrieve_req_id(rec);
        if (reqID == nullptr || s.active.count(reqID) == 0)
            continue;
        if (_wmc_puteventrec(s.newFile, rec) < 0) {
            if (errno == ENOSPC)
                wmc_thrd_log(LOG_ERR, "%s: Out of disk space writing VY_WORKDIR (%s)", fn, s.temp1.c_str());
            else
                wmc_thrd_log(LOG_ERR, "%s: Failed to call _wmc_puteventrec()", fn);
            ok = false;
            break;
        }
    }
    fclose(in);
    for (auto& [host, r] : hosts)
        if (ok && _wmc_puteventrec(s.newFile, &r) < 0) {
            wmc_thrd_log(LOG_ERR, "%s: failed _wmc_puteventrec()", "wmc_event_restore_host_control");
            ok = false;
        }
    long end = ok ? ftell(s.newFile) : -1;
    return end > 0 && fflush(s.newFile) == 0 && fseek(s.newFile, 0, SEEK_SET) == 0 &&
           fprintf(s.newFile, "#%ld", end) > 0 && fflush(s.newFile) == 0 && fseek(s.newFile, 0, SEEK_END) == 0;
}

// The new file takes the live file's place, under the event-file lock so
// that no record is written in between: the records the main thread
// appended since the last catch-up are copied over, the new file is renamed
// over the live one and the main thread's stream goes on appending to it.
// Those few records reach the disk as any appended record does; everything
// before them was made durable without the lock.
bool handOver(long copied) {
    static const char fn[] = "_wmc_event_switch_postaction";
    SwitchState& s = sw();
    wmc_thrd_log(LOG_DEBUG, "%s: handing over <%s>", "_wmc_event_switch_thread", s.temp1.c_str());
    EventLock lock;
    if (stopAsked())
        return false;
    long size = fdSize(s.liveFd);
    if (size < 0 || !copyRange(s.liveFd, copied, wholeLinesEnd(s.liveFd, copied, size), s.newFile)) {
        wmc_thrd_log(LOG_ERR, "%s: Failed to append the log at the end of rv.events.temp file", fn);
        return false;
    }
    int fd = fcntl(fileno(s.newFile), F_DUPFD_CLOEXEC, 0);
    FILE* fresh = nullptr;
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND) == 0)
        fresh = fdopen(fd, "a+");
    if (fresh == nullptr) {
        wmc_thrd_log(LOG_ERR, "%s: %s() failed, %m.", fn, "fdopen");
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (rename(s.temp1.c_str(), s.live.c_str()) != 0) {
        wmc_thrd_log(LOG_ERR, "%s: %s(%s, %s) failed, %m.", fn, "rename", s.temp1.c_str(), s.live.c_str());
        fclose(fresh);
        return false;
    }
    if (!dok::replaceAppendStream(fresh))
        fclose(fresh);
    return true;
}

void* switchThread(void*) {
    static const char fn[] = "_wmc_event_switch_thread";
    SwitchState& s = sw();
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGCHLD, SIGALRM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP, SIGTERM, SIGINT})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    wmc_thrd_log(LOG_DEBUG, "%s: entering ...", fn);
    int result = kSwitchFailed;
    long from = carriedEnd(s.liveFd);
    if (s.startSize <= from) {
        result = kNothingSwitched;
    } else if (writeArchive(from) && carryActive()) {
        // Catching up without the lock, then the slow part: the new file
        // and the archive on the disk before either replaces anything.
        long size = fdSize(s.liveFd);
        long copied = size < 0 ? s.startSize : wholeLinesEnd(s.liveFd, s.startSize, size);
        if (copyRange(s.liveFd, s.startSize, copied, s.newFile) && flushToDisk(s.newFile) &&
            flushToDisk(s.archive)) {
            if (handOver(copied))
                result = kSwitched;
        } else {
            wmc_thrd_log(LOG_ERR, "%s: failed to write <%s> to the disk, %m", fn, s.temp1.c_str());
        }
    }
    s.active.clear();
    fclose(s.archive);
    s.archive = nullptr;
    fclose(s.newFile);
    s.newFile = nullptr;
    close(s.liveFd);
    s.liveFd = -1;
    if (result == kSwitched) {
        // The live file's new name on the disk first: until then a restart
        // may still find the old file, whose records the archive repeats.
        syncDir(s.live);
        std::string failed;
        if (shiftHistory(s.live, s.maxFilesNow, &failed) < 0)
            wmc_thrd_log(LOG_ERR, "%s: %s.", kShiftFn, failed.c_str());
    } else {
        // The archive goes before the new file: an archive left without a
        // new file beside it is one whose switch replaced the live file.
        unlink(s.zero.c_str());
        unlink(s.temp1.c_str());
    }
    s.result.store(result);
    wmc_thrd_log(LOG_DEBUG, "%s: leaving ...", fn);
    s.alive.store(0);
    return nullptr;
}

// Puts the end of a switch on record in the caller's pass: the thread has
// done the files. 0, or -1 when the switch did not finish.
int postAction() {
    static const char fn[] = "_wmc_event_switch_postaction";
    SwitchState& s = sw();
    int rc = 0;
    if (s.result.load() == kSwitchFailed) {
        _wmc_syslog(LOG_ERR, "%s: The switching wasn't finished successful", fn);
        rc = -1;
    } else if (s.result.load() == kNothingSwitched) {
        _wmc_syslog(LOG_DEBUG, "%s: No events switched", fn);
    }
    if (!dok::eventStreamAppending()) {
        wmc_event_close_file(1);
        wmc_event_open_append(1);
    }
    if (rc == 0 && dok::eventStreamAppending()) {
        char text[32];
        snprintf(text, sizeof text, "%lld", static_cast<long long>(get_the_most_recent_request_id()));
        if (wmc_log_switchLog(text) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_log_switchLog()", fn);
    }
    return rc;
}

// The files a switch works in, started afresh. An archive left without the
// new file beside it comes from a switch stopped after the new file had
// replaced the live one and before the history shift: its records are in
// no other file, so it goes into the history instead.
void clearSwitchFiles(const dok::EventLogFiles& f) {
    SwitchState& s = sw();
    if (exists(s.zero) && !exists(s.temp1)) {
        _wmc_syslog(LOG_WARNING, "%s: <%s> left by an unfinished switch goes into the history", "wmc_event_switch",
                    s.zero.c_str());
        std::string failed;
        if (shiftHistory(s.live, s.maxFiles, &failed) < 0)
            _wmc_syslog(LOG_ERR, "%s: %s.", kShiftFn, failed.c_str());
    }
    for (const char* p : {f.switchZero, f.switchTemp, f.switchTemp1})
        if (p != nullptr)
            unlink(p);
}

}  // namespace

void wmc_init_event_parameters(void) {
    // A module started again may switch again.
    sw().disabled = false;
    if (_gparams.max_event_files < 1)
        _gparams.max_event_files = 10;
    if (_gparams.min_switch_event_interval < 0)
        _gparams.min_switch_event_interval = 1800;
    sw().maxFiles = _gparams.max_event_files;
    sw().minInterval = _gparams.min_switch_event_interval;
    if (_gparams.max_finished_requests > 0)
        sw().maxReqs = _gparams.max_finished_requests;
}

void wmc_event_switch_setting(int maxFiles, int minInterval, int maxReqs) {
    static const char fn[] = "wmc_event_switch_setting";
    SwitchState& s = sw();
    if (maxFiles > 0)
        s.maxFiles = maxFiles;
    else
        _wmc_syslog(LOG_WARNING, "%s: Invalid parameter is specified, maxFiles<%d>, now will using the default value",
                    fn, maxFiles);
    if (minInterval > 0)
        s.minInterval = minInterval;
    else
        _wmc_syslog(LOG_WARNING, "%s: Invalid parameter is specified, minInterval<%d>", fn, minInterval);
    if (maxReqs > 0)
        s.maxReqs = maxReqs;
    else
        _wmc_syslog(LOG_WARNING, "%s: Invalid parameter is specified, maxReqs<%d>", fn, maxReqs);
    s.lastSwitch = kx_time();
}

void wmc_event_counter_increase(void) {
    ++sw().counter;
}

void wmc_event_reset_counter(int failed) {
    sw().counter = failed ? sw().maxReqs / 2 : 0;
}

long wmc_event_counter(void) {
    return sw().counter;
}

int wmc_event_is_switching(void) {
    return sw().switching ? 1 : 0;
}

int wmc_event_is_need_switch(void) {
    SwitchState& s = sw();
    if (!dok::eventLogInitialised())
        return 0;
    if (s.switching) {
        if (s.alive.load() == 0) {
            postAction();
            s.switching = false;
        }
        return 0;
    }
    if (!s.disabled && kx_time() - s.lastSwitch >= s.minInterval && s.counter > 0 && s.counter >= s.maxReqs) {
        _wmc_syslog(LOG_DEBUG, "%s: time to switch event ...", "wmc_event_is_need_switch");
        return 1;
    }
    return 0;
}

int wmc_event_switch(void) {
    static const char fn[] = "wmc_event_switch";
    SwitchState& s = sw();
    if (!dok::eventLogInitialised() || s.switching)
        return -1;
    dok::EventLogFiles f = dok::eventLogFiles();
    s.lastSwitch = kx_time();
    s.live = f.eventFile;
    s.zero = f.switchZero;
    s.temp1 = f.switchTemp1;
    s.maxFilesNow = s.maxFiles;
    s.result.store(kSwitchFailed);
    {
        std::lock_guard<std::mutex> stop(s.stopMutex);
        s.stop = false;
    }
    if (!copyActiveRequests(s.active)) {
        _wmc_syslog(LOG_ERR, "%s: %s() failed", fn, "wmc_provmgr_lock");
        return -1;
    }
    clearSwitchFiles(f);
    // The pass only opens the files; the thread reads, copies and syncs.
    // The new file is made before the archive (see clearSwitchFiles).
    bool ok = true;
    if ((s.newFile = _wmc_open_event_file(f.switchTemp1, WMC_EVENT_OPEN_WRITE, 1)) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: Failed to open the file <%s>", fn, f.switchTemp1);
        ok = false;
    }
    if (ok && (s.archive = _wmc_open_event_file(f.switchZero, WMC_EVENT_OPEN_WRITE, 1)) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: Failed to create <%s>", fn, f.switchZero);
        ok = false;
    }
    if (ok) {
        // Where the records the thread starts from end: read under the
        // event-file lock, so the last of them is whole.
        EventLock lock;
        s.liveFd = open(f.eventFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        s.startSize = s.liveFd >= 0 ? fdSize(s.liveFd) : -1;
        if (s.startSize < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed stat() of file <%s>", "_wmc_event_create_dupevent", f.eventFile);
            ok = false;
        }
    }
    if (ok) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        size_t stack = 0;
        pthread_attr_getstacksize(&attr, &stack);
        _wmc_syslog(LOG_DEBUG + 3, "%s: current stack size is %lu", fn, static_cast<unsigned long>(stack));
        if (stack > kStackMax && pthread_attr_setstacksize(&attr, kStackMax) != 0)
            _wmc_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "pthread_attr_setstacksize");
        if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
            _wmc_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "pthread_attr_setdetachstate(PTHREAD_CREATE_DETACHED)");
        pthread_t tid;
        s.alive.store(1);
        if (pthread_create(&tid, &attr, switchThread, nullptr) != 0) {
            _wmc_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "pthread_create");
            s.alive.store(0);
            ok = false;
        }
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        _wmc_event_close_file(&s.archive, f.switchZero, 1);
        _wmc_event_close_file(&s.newFile, f.switchTemp1, 1);
        if (s.liveFd >= 0)
            close(s.liveFd);
        s.liveFd = -1;
        unlink(f.switchZero);
        unlink(f.switchTemp1);
        return -1;
    }
    s.switching = true;
    return 0;
}

int wmc_event_disable_switch_events(void) {
    SwitchState& s = sw();
    s.disabled = true;
    std::lock_guard<std::mutex> stop(s.stopMutex);
    s.stop = true;
    return 0;
}

void wmc_event_switch_if_due(void) {
    if (!wmc_event_is_need_switch())
        return;
    wmc_event_reset_counter(wmc_event_switch() < 0 ? 1 : 0);
}

int wmc_event_switch_wait(void) {
    // Tests and a finishing module wait for the thread through its flag.
    while (sw().switching && sw().alive.load() != 0)
        usleep(1000);
    return wmc_event_is_need_switch();
}

void wmc_event_switch_reset(void) {
    wmc_event_switch_wait();
    SwitchState& s = sw();
    s.maxFiles = s.maxFilesNow = 10;
    s.minInterval = 600;
    s.maxReqs = 5000;
    s.lastSwitch = 0;
    s.counter = 0;
    s.switching = false;
    s.live.clear();
    s.zero.clear();
    s.temp1.clear();
    s.startSize = 0;
    s.result = kSwitchFailed;
    s.active.clear();
    s.disabled = false;
    std::lock_guard<std::mutex> stop(s.stopMutex);
    s.stop = false;
}
