// Keeping the event file short: once enough requests were cleaned out, a
// thread of its own copies the records of the requests still active, and the
// host-control state that still matters, into a new file; what was written
// since the previous switch goes to the newest history file; the new file
// then replaces the live one by a rename, so the live file is always whole,
// old or new.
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

// Upper limit in bytes (512 KiB) for the switch thread's stack; wmc_event_switch lowers a larger
// default to this and leaves a smaller one alone.
constexpr size_t kStackMax = 524288;
// Length in bytes of the header line, newline included. copyFile also uses it as a signal: a
// dstPos of exactly this value makes it write a header first.
constexpr int kHeaderLen = 80;

// The one state shared by the caller's pass and the switch thread. While the thread runs, the two
// streams are its own; the pass touches them again only after alive has dropped to 0.
struct SwitchState {
    int maxFiles = 10;
    int minInterval = 600;
    int maxReqs = 5000;
    // Start time of the latest attempt, failed ones included, so that a failed start also has to
    // wait minInterval before the next.
    time_t lastSwitch = 0;
    long counter = 0;
    bool switching = false;
    std::atomic<int> alive{0};  // cleared by the thread as its very last action
    // Size of the live file when the thread's read copy was made. Bytes from here on were written
    // during the switch, and postAction appends them to the new file.
    long startSize = 0;
    FILE* readCopy = nullptr;
    FILE* newFile = nullptr;
    // Set once the new file and the archive are both on disk. A thread that stopped early or
    // failed leaves it false, which makes postAction discard the switch.
    bool complete = false;  // under the event-file lock
    bool disabled = false;
    std::mutex stopMutex;
    // Guarded by stopMutex. It ends a running thread, while disabled keeps
    // wmc_event_is_need_switch from reporting a new switch as due.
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

std::string eventFile() {
    const char* f = dok::eventLogFiles().eventFile;
    return f != nullptr ? f : "";
}
std::string history(int n) {
    return eventFile() + "." + std::to_string(n);
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Flushes a file's data to the disk: 0 or -1.
int syncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}
// Syncs the directory holding the file, since a rename survives a crash only once the directory
// itself is on disk. "/work/vy.events" syncs "/work"; a name without a slash syncs ".".
int syncDir(const std::string& file) {
    size_t slash = file.rfind('/');
    return syncPath(slash == std::string::npos ? "." : file.substr(0, slash), O_RDONLY | O_DIRECTORY);
}

// Clears the work files of a switch. After a successful one they have already been renamed away,
// so the unlink calls find nothing and their results are ignored.
void removeTemps() {
    dok::EventLogFiles f = dok::eventLogFiles();
    for (const char* p : {f.switchZero, f.switchTemp, f.switchTemp1})
        if (p != nullptr)
            unlink(p);
}

// Copies src from srcPos to its end into dst (opened with mode); a dstPos of
// 80 starts dst with a header line holding headerValue (80 when 0); with
// sync, dst is flushed to the disk. 0 or -1; dst removed after a failure.
int copyFile(const char* mode, const std::string& dst, const std::string& src, long dstPos, long srcPos,
             long headerValue, bool sync) {
    static const char fn[] = "_wmc_event_copy_file";
    dok::AsEventUser as(1);
    // The size is taken once, up front, and bounds the copy: bytes appended to src after this
    // point are not copied.
    long size = fileSize(src);
    if (size < 0) {
        wmc_thrd_log(LOG_ERR, "%s: failed stat()", fn);
        return -1;
    }
    FILE* in = fopen(src.c_str(), "r");
    if (in == nullptr) {
        wmc_thrd_log(LOG_ERR, "%s: failed fopen()", fn);
        return -1;
    }
    if (fseek(in, srcPos, SEEK_SET) != 0) {
        wmc_thrd_log(LOG_ERR, "%s: %s() failed.", fn, "fseek");
        fclose(in);
        return -1;
    }
    FILE* out = fopen(dst.c_str(), mode);
    if (out == nullptr) {
        wmc_thrd_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "fopen", dst.c_str());
        fclose(in);
        return -1;
    }
    bool ok = true;
    if (dstPos == kHeaderLen) {
        char header[kHeaderLen + 1];
        // The '#' and a number padded to 78 characters fill 79 bytes, and the newline then
        // replaces the terminating null at index 79, giving exactly 80 bytes whatever the number's
        // length.
        snprintf(header, sizeof header, "#%-*ld", kHeaderLen - 2, headerValue > 0 ? headerValue : kHeaderLen);
        header[kHeaderLen - 1] = '\n';
        ok = fwrite(header, 1, kHeaderLen, out) == static_cast<size_t>(kHeaderLen);
    }
    ok = ok && fseek(out, dstPos, SEEK_SET) == 0;
    fchmod(fileno(out), 0644);
    char block[8192];
    long left = size - srcPos;
    while (ok && left > 0) {
        size_t want = left < static_cast<long>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
        size_t got = fread(block, 1, want, in);
        // A source that ends earlier than its measured size just ends the copy; only a read error
        // counts as a failure.
        if (got == 0) {
            if (ferror(in)) {
                wmc_thrd_log(LOG_ERR, "%s: failed fread() from file <%s>, %m", fn, src.c_str());
                ok = false;
            }
            break;
        }
        if (fwrite(block, 1, got, out) != got) {
            wmc_thrd_log(LOG_ERR, "%s: failed fwrite() to file <%s>, %m", fn, dst.c_str());
            ok = false;
        }
        left -= static_cast<long>(got);
    }
    fclose(in);
    // The call stands before "&& ok" here and in the close below, so that the stream is flushed
    // and closed even when an earlier step failed.
    ok = fflush(out) == 0 && ok;
    ok = (!sync || fsync(fileno(out)) == 0) && ok;
    ok = fclose(out) == 0 && ok;
    if (!ok)
        unlink(dst.c_str());
    return ok ? 0 : -1;
}

// The archive (what was written since the last switch) and the thread's
// read copy, made in the caller's pass: neither is synced here, the thread
// syncs the archive before the switch can complete, and the read copy is
// only the thread's input.
int createDupEvent() {
    static const char fn[] = "_wmc_event_create_dupevent";
    dok::EventLogFiles f = dok::eventLogFiles();
    // Stays 0 when the file does not start with '#' and a positive number; the whole file is then
    // archived.
    long offset = 0;
    if (FILE* fp = fopen(f.eventFile, "r")) {
        char c = 0;
        long v = 0;
        if (fscanf(fp, "%c%ld ", &c, &v) == 2 && c == '#' && v > 0)
            offset = v;
        fclose(fp);
    }
    // lastSwitch was set by wmc_event_switch just before, so the archive's header holds the start
    // time of this switch.
    int rc =
        copyFile("w", f.switchZero, f.eventFile, kHeaderLen, offset, static_cast<long>(sw().lastSwitch), false);
    long size = fileSize(f.eventFile);
    if (size < 0)
        _wmc_syslog(LOG_ERR, "%s: failed stat() of file <%s>", fn, f.eventFile);
    else
        sw().startSize = size;
    if (rc == 0)
        rc = copyFile("w", f.switchTemp, f.eventFile, 0, 0, 0, false);
    if (rc < 0)
        _wmc_syslog(LOG_ERR, "%s: failed to make copy from <%s> to <%s>", fn, f.eventFile, f.switchZero);
    return rc;
}

// The latest "ineligible" record of every host that is still ineligible.
using HostControl = std::map<std::string, wmc_eventrec_t>;

// Keeps one record per host, and only while the resource manager still reports the host as
// ineligible. A repeated record just refreshes the stored time; the rest stays as first seen.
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

// Filters the read copy into the new file and touches neither the live file nor its stream, so
// logging can go on meanwhile. Leaving the loop by any way other than the end of the input leaves
// complete false.
void* switchThread(void*) {
    static const char fn[] = "_wmc_event_switch_thread";
    SwitchState& s = sw();
    // Blocked here so that process-wide signals are delivered to other threads and do not
    // interrupt this one's file work.
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGCHLD, SIGALRM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP, SIGTERM, SIGINT})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    wmc_thrd_log(LOG_DEBUG, "%s: entering ...", fn);
    HostControl hosts;
    int line = 0;
    for (;;) {
        wmc_eventrec_t* rec = _wmc_get_event_record_ex(s.readCopy, &line);
        if (rec == nullptr) {
            // Host-control records are written last, since only after the whole input has been
            // read is it known which hosts remain and with what time.
            for (auto& [host, r] : hosts)
                if (_wmc_puteventrec(s.newFile, &r) < 0)
                    wmc_thrd_log(LOG_ERR, "%s: failed _wmc_puteventrec()", "wmc_event_restore_host_control");
            // The header marks where the carried-over records end.
            long end = ftell(s.newFile);
            // Overwrites the number at the start of the header in place, so the next switch
            // archives from this offset. Both the new file and the archive must be synced before
            // complete is set: postAction replaces the live file on the strength of that flag.
            bool ok = end > 0 && fflush(s.newFile) == 0 && fseek(s.newFile, 0, SEEK_SET) == 0 &&
                      fprintf(s.newFile, "#%ld", end) > 0 && fflush(s.newFile) == 0 && fsync(fileno(s.newFile)) == 0 &&
                      syncPath(dok::eventLogFiles().switchZero, O_RDONLY) == 0;
            if (ok) {
                EventLock lock;
                s.complete = true;
            }
            break;
        }
        {
            std::lock_guard<std::mutex> stop(s.stopMutex);
            if (s.stop)
                break;
        }
        // Earlier switch records are dropped because postAction writes a new one after each
        // successful switch; otherwise they would pile up in the live file.
        if (rec->type == WMC_EVENT_SWITCH_LOG)
            continue;
        if (rec->type == WMC_EVENT_HOSTCTRL) {
            saveHostControl(hosts, rec);
            continue;
        }
        const char* reqID = wmc_event_retrieve_req_id(rec);
        // Skipped records are not lost: those written since the previous switch are in the
        // archive, and older ones were archived by an earlier switch.
        if (reqID == nullptr || !wmc_is_active_provReq(reqID))
            continue;
        if (_wmc_puteventrec(s.newFile, rec) < 0) {
            if (errno == ENOSPC)
                wmc_thrd_log(LOG_ERR, "%s: Out of disk space writing VY_WORKDIR (%s)", fn,
                             dok::eventLogFiles().switchTemp);
            else
                wmc_thrd_log(LOG_ERR, "%s: Failed to call _wmc_puteventrec()", fn);
            break;
        }
    }
    wmc_thrd_log(LOG_DEBUG, "%s: leaving ...", fn);
    // Once the pass sees 0 it closes the streams and may start another switch, so nothing after
    // this store may touch the shared state.
    s.alive.store(0);
    return nullptr;
}

// Shifts the history up by one and makes the archive number 1. With files 1 to 3 present and
// maxFiles 10, n and k are 4: 3 moves to 4, 2 to 3, 1 to 2, then the archive to 1. With maxFiles
// 3, k is 3, so 2 is renamed over 3 and the oldest file is dropped.
int renameEventFiles() {
    static const char fn[] = "_wmc_event_renameEventFiles";
    dok::AsEventUser as(1);
    int n = 1;
    for (struct stat st; stat(history(n).c_str(), &st) == 0; n++) {
    }
    int k = sw().maxFiles < n ? sw().maxFiles : n;
    // Runs from the highest number down, so each target has already been moved away or is the one
    // meant to be dropped. A missing source is skipped.
    for (int i = k - 1; i >= 0; i--) {
        std::string from = i == 0 ? std::string(dok::eventLogFiles().switchZero) : history(i), to = history(i + 1);
        if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            _wmc_syslog(LOG_ERR, "%s: %s(%s, %s) failed, %m.", fn, "rename", from.c_str(), to.c_str());
            return -1;
        }
    }
    syncDir(eventFile());
    return 0;
}

// Puts the finished switch in place; 0, or -1 when it did not finish.
int postAction() {
    static const char fn[] = "_wmc_event_switch_postaction";
    SwitchState& s = sw();
    dok::EventLogFiles f = dok::eventLogFiles();
    // The stream has to be closed before the rename: left open, it would keep writing to the
    // replaced file, which no longer has a name.
    wmc_event_close_file(1);
    {
        dok::AsEventUser as(1);
        _wmc_event_close_file(&s.readCopy, f.switchTemp, 0);
        _wmc_event_close_file(&s.newFile, f.switchTemp1, 0);
    }
    int rc = -1;
    {
        EventLock lock;
        struct stat st;
        if (stat(f.switchTemp, &st) != 0 || stat(f.switchTemp1, &st) != 0 || stat(f.switchZero, &st) != 0 ||
            !s.complete) {
            _wmc_syslog(LOG_ERR, "%s: The switching wasn't finished successful", fn);
        } else if (fileSize(f.switchZero) <= kHeaderLen) {
            _wmc_syslog(LOG_DEBUG, "%s: No events switched", fn);
            rc = 0;
        } else {
            dok::AsEventUser as(1);
            long carried = fileSize(f.switchTemp1);
            // Reuses the read copy's name for the new file. The tail is appended there, while the
            // live file is still untouched, so that the final rename brings in carried and recent
            // records together.
            if (rename(f.switchTemp1, f.switchTemp) != 0) {
                _wmc_syslog(LOG_ERR, "%s: %s(%s, %s) failed, %m.", fn, "rename", f.switchTemp1, f.switchTemp);
            } else if (chmod(f.switchTemp, 0644),
                       copyFile("a", f.switchTemp, f.eventFile, carried, s.startSize, 0, true) < 0) {
                _wmc_syslog(LOG_ERR, "%s: Failed to append the log at the end of rv.events.temp file", fn);
            } else if (rename(f.switchTemp, f.eventFile) != 0) {
                _wmc_syslog(LOG_ERR, "%s: %s(%s, %s) failed, %m.", fn, "rename", f.switchTemp, f.eventFile);
            } else {
                chmod(f.eventFile, 0644);
                syncDir(f.eventFile);
                // The history moves only after the live file was replaced. In the other order, a
                // failed replacement would leave these records both archived and in the live file,
                // and the next switch would archive them again.
                renameEventFiles();
                rc = 0;
            }
        }
        s.complete = false;
    }
    removeTemps();
    // The reopening comes first in the condition because it must happen after a failed switch too;
    // the switch record is written only after a successful one.
    if (wmc_event_open_append(1) == 0 && rc == 0) {
        char text[32];
        snprintf(text, sizeof text, "%lld", static_cast<long long>(get_the_most_recent_request_id()));
        if (wmc_log_switchLog(text) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_log_switchLog()", fn);
    }
    return rc;
}

}  // namespace

// Out-of-range settings are corrected in _gparams itself, so other readers see the values in use.
// An interval of 0 is accepted here, and a max_finished_requests of 0 or less leaves the present
// limit.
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
    // Restarts the interval, so after new settings no switch is due until minInterval seconds have
    // passed.
    s.lastSwitch = kx_time();
}

void wmc_event_counter_increase(void) {
    ++sw().counter;
}

// After a failed start the counter begins half way: with a limit of 5000 it becomes 2500, so a
// retry needs 2500 more cleaned requests, not 5000. A plain 0 would let the file grow for longer.
void wmc_event_reset_counter(int failed) {
    sw().counter = failed ? sw().maxReqs / 2 : 0;
}

long wmc_event_counter(void) {
    return sw().counter;
}

int wmc_event_is_switching(void) {
    return sw().switching ? 1 : 0;
}

// Has to be called regularly, as this is where a finished thread's work is put in place. The call
// that completes a switch returns 0, so whether another is due is answered by the next call at the
// earliest.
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
    // Both limits must be met: with 600 seconds and 5000 requests, 6000 cleaned requests after 300
    // seconds still wait.
    if (!s.disabled && kx_time() - s.lastSwitch >= s.minInterval && s.counter > 0 && s.counter >= s.maxReqs) {
        _wmc_syslog(LOG_DEBUG, "%s: time to switch event ...", "wmc_event_is_need_switch");
        return 1;
    }
    return 0;
}

// Prepares the files in the caller's pass and leaves only the filtering to the thread. A return of
// 0 means started, not done.
int wmc_event_switch(void) {
    static const char fn[] = "wmc_event_switch";
    SwitchState& s = sw();
    if (!dok::eventLogInitialised() || s.switching)
        return -1;
    dok::EventLogFiles f = dok::eventLogFiles();
    s.lastSwitch = kx_time();
    {
        // The flags of the previous run are cleared before the thread exists; a leftover stop
        // would end it at its first record.
        EventLock lock;
        s.complete = false;
    }
    {
        std::lock_guard<std::mutex> stop(s.stopMutex);
        s.stop = false;
    }
    removeTemps();
    bool ok = createDupEvent() == 0;
    if (!ok)
        _wmc_syslog(LOG_ERR, "%s: Failed to create <%s>", fn, f.switchZero);
    if (ok && (s.readCopy = _wmc_open_event_file(f.switchTemp, WMC_EVENT_OPEN_READ, 1)) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: Failed to open the file <%s>", fn, f.switchTemp);
        ok = false;
    }
    if (ok && (s.newFile = _wmc_open_event_file(f.switchTemp1, WMC_EVENT_OPEN_WRITE, 1)) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: Failed to open the file <%s>", fn, f.switchTemp1);
        ok = false;
    }
    if (ok) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        size_t stack = 0;
        pthread_attr_getstacksize(&attr, &stack);
        _wmc_syslog(LOG_DEBUG + 3, "%s: current stack size is %lu", fn, static_cast<unsigned long>(stack));
        if (stack > kStackMax && pthread_attr_setstacksize(&attr, kStackMax) != 0)
            _wmc_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "pthread_attr_setstacksize");
        // Detached because nobody joins the thread; its end is seen through alive alone.
        if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
            _wmc_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "pthread_attr_setdetachstate(PTHREAD_CREATE_DETACHED)");
        pthread_t tid;
        // Set before the thread is created. Stored afterwards, it could overwrite the 0 of a
        // thread that had already finished, and the switch would never be completed.
        s.alive.store(1);
        if (pthread_create(&tid, &attr, switchThread, nullptr) != 0) {
            _wmc_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "pthread_create");
            s.alive.store(0);
            ok = false;
        }
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        // Reached from any failed step, so either stream may still be null; closing one that is
        // not open does nothing.
        _wmc_event_close_file(&s.readCopy, f.switchTemp, 1);
        _wmc_event_close_file(&s.newFile, f.switchTemp1, 1);
        removeTemps();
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
    // Closed while the copies are made and reopened whatever the outcome. Until the switch is
    // completed, new records still go to the old live file, past startSize, from where postAction
    // carries them over.
    wmc_event_close_file(1);
    wmc_event_reset_counter(wmc_event_switch() < 0 ? 1 : 0);
    wmc_event_open_append(1);
}

// Polls once per millisecond. When a switch was running, the final call completes it and returns
// 0; otherwise it just tells whether one is due.
int wmc_event_switch_wait(void) {
    // Tests and a finishing module wait for the thread through its flag.
    while (sw().switching && sw().alive.load() != 0)
        usleep(1000);
    return wmc_event_is_need_switch();
}
