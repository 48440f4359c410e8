// Users and idle time: the utmp walk, the idle time of terminals and of the
// keyboard and mouse, and the last activity time carried in the environment.
#include "daemon/load/idle_time.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <utmp.h>
#include <vector>

#include "base/errors.h"
#include "base/kernel_files.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/load_common.h"

time_t lastActiveTime = 0;

namespace {

const char* const kFname = "idletime()";
const char* const kLastActiveVar = "QAL_LAST_ACTIVE_TIME";

// The idle time given to a terminal that cannot be judged: 180 days.
constexpr double kLongIdleSeconds = 15552000.0;
// The idle time without a utmp file, in minutes (180 days).
constexpr float kNoUtmpMinutes = 259200.0f;
// The longest user and terminal name taken from a record.
constexpr size_t kUtmpNameMax = 32;

static_assert(sizeof(struct utmp) == 384, "the utmp file holds records of 384 bytes");

struct IdleState {
    int counter = 0;
    int users = 0;
    // Why the utmp file could not be opened, as last said (an errno; 0:
    // nothing said): said once, not at every refresh (a container has no
    // utmp file at all), and again only when it changes: after the file was
    // read in between, or for another reason.
    int utmpFailureSaid = 0;
    // The last walk found no utmp file: until a walk reads one, every sample
    // says the same 180 days, not the time since the last activity.
    bool withoutUtmp = false;
};

IdleState& state() {
    static IdleState s;
    return s;
}

// A name field of a utmp record, at most 32 characters whether or not the
// record ends it.
std::string utmpField(const char* field, size_t size) {
    return std::string(field, strnlen(field, std::min(size, kUtmpNameMax)));
}

double secondsSince(time_t then, time_t now) {
    return then > now ? 0.0 : static_cast<double>(now - then);
}

// The idle time of a login's terminal in seconds.
double terminalIdle(const std::string& line, time_t now) {
    // An X display has no device whose access time tells.
    if (line.find(':') != std::string::npos)
        return kLongIdleSeconds;
    std::string path = "/dev/" + line;
    struct stat st;
    if (stat(dok::kernelFilePath_(path).c_str(), &st) != 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "getutime: stat(%s) failed: %m", path.c_str());
        return kLongIdleSeconds;
    }
    return secondsSince(st.st_atime, now);
}

// The idle time of the keyboard and the mouse in seconds (since the epoch
// when neither device exists).
double inputIdle(time_t now) {
    time_t latest = 0;
    for (const char* dev : {"/dev/kbd", "/dev/mouse"}) {
        struct stat st;
        if (stat(dok::kernelFilePath_(dev).c_str(), &st) == 0)
            latest = std::max(latest, st.st_atime);
        else if (errno != ENOENT)
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "getXIdle()", "stat", dev);
    }
    return secondsSince(latest, now);
}

// The distinct user names of one walk. Once memory runs out the walk goes on
// for the idle time, but the users are not counted at this refresh.
class UserNames {
public:
    UserNames() {
        try {
            names_.reserve(30);
        } catch (const std::bad_alloc&) {
            fail("%s: %s() failed, %m.", "calloc");
        }
    }
    bool counting() const { return counting_; }
    int count() const { return static_cast<int>(names_.size()); }

    void add(const std::string& name) {
        if (!counting_ || std::find(names_.begin(), names_.end(), name) != names_.end())
            return;
        if (names_.size() == names_.capacity()) {
            try {
                names_.reserve(names_.capacity() * 2);
            } catch (const std::bad_alloc&) {
                fail("%s: %s() failed, %m.", "realloc");
                return;
            }
        }
        try {
            names_.push_back(name);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            kx_syslog(LOG_ERR, "%s: %s(%s) failed.", kFname, "putstr_", name.c_str());
            drop();
        }
    }

private:
    void fail(const char* fmt, const char* call) {
        errno = ENOMEM;
        kx_syslog(LOG_ERR, fmt, kFname, call);
        drop();
    }
    void drop() {
        counting_ = false;
        std::vector<std::string>().swap(names_);
    }

    std::vector<std::string> names_;
    bool counting_ = true;
};

// Walks the utmp file: counts the users of live logins and lowers idle to
// the least idle of their terminals. False when the file cannot be opened.
bool walkLogins(time_t now, double* idle, UserNames* users, int* failureSaid) {
    dok::UniqueFile f(fopen(dok::kernelFilePath_("/var/run/utmp").c_str(), "re"));
    if (!f) {
        if (*failureSaid != errno)
            kx_syslog(LOG_WARNING, "%s: %s(%s) failed, %m.", kFname, "open", "/var/run/utmp");
        *failureSaid = errno;
        return false;
    }
    *failureSaid = 0;
    struct utmp rec;
    bool first = true;
    while (fread(&rec, sizeof rec, 1, f.get()) == 1) {
        if (rec.ut_type != USER_PROCESS || rec.ut_user[0] == '\0')
            continue;
        // A login whose process has gone left its record behind.
        if (dokProcessProbeHook(rec.ut_pid) != 0 && errno == ESRCH)
            continue;
        users->add(utmpField(rec.ut_user, sizeof rec.ut_user));
        if (*idle > 0.0) {
            double t = terminalIdle(utmpField(rec.ut_line, sizeof rec.ut_line), now);
            if (first || t < *idle)
                *idle = t;
            first = false;
        }
    }
    return true;
}

}  // namespace

void dok::resetIdleTime() {
    state() = IdleState{};
}

float idletime(int* ls) {
    if (kx_getmyhostname2() == nullptr)
        kx_syslog(LOG_ERR, "%s: %s", kFname, dok::ownNameUnknownText().c_str());
    IdleState& s = state();
    time_t now = kx_time();
    double idle = secondsSince(lastActiveTime, now);
    if (!dok::refreshDue(s.counter, 30.0f)) {
        *ls = s.users;
        return s.withoutUtmp ? kNoUtmpMinutes : static_cast<float>(idle / 60.0);
    }
    UserNames users;
    s.withoutUtmp = !walkLogins(now, &idle, &users, &s.utmpFailureSaid);
    if (s.withoutUtmp) {
        *ls = s.users;
        return kNoUtmpMinutes;
    }
    if (idle > 0.0)
        idle = std::min(idle, inputIdle(now));
    if (users.counting())
        s.users = users.count();
    *ls = s.users;
    // The last activity only moves forward; a clock that went back gives no
    // negative idle time.
    if (static_cast<double>(lastActiveTime) < static_cast<double>(now) - idle)
        lastActiveTime = now - static_cast<time_t>(idle);
    else
        idle = secondsSince(lastActiveTime, now);
    return static_cast<float>(idle / 60.0);
}

void getLastActiveTime(void) {
    time_t now = kx_time();
    const char* text = getenv(kLastActiveVar);
    if (text == nullptr || text[0] == '\0') {
        lastActiveTime = now;
        return;
    }
    long value = -1;
    if (dok::parseLeadingNumber(text, value) == 0 || value < 0)
        lastActiveTime = now;
    else
        lastActiveTime = static_cast<time_t>(value);
    putEnv(kLastActiveVar, "");
}

void putLastActiveTime(void) {
    char value[32];
    snprintf(value, sizeof value, "%ld", static_cast<long>(lastActiveTime));
    if (putEnv(kLastActiveVar, value) != 0) {
        std::string text = std::string(kLastActiveVar) + "=" + value;
        kx_syslog(LOG_WARNING, "putLastActiveTime: %s, failed.", text.c_str());
    }
}
