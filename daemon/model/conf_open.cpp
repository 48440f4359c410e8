// Opening configuration files with host-spread retries, and their checksums.
#include "daemon/model/conf_open.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/lines.h"
#include "base/log.h"
#include "comm/names/name_service.h"
#include "daemon/runtime/dok_params.h"

// One path is opened with patience, the cluster file by search. confOpen retries a single path,
// sleeping between tries for an interval scaled by mykey so that hosts failing together spread
// out; configCheckSum reads through it. openClusterFile, clusterFileInUse and the clean-up of
// leftover temporaries share the list from clusterFileCandidates, so they agree on places and
// order, and the search tries each place once, without sleeping.
int (*confOpenSleepHook)(int ms) = millisleep_;

namespace {

// The fallback applies only to an unset parameter: a set value goes through atoi, so text without
// a leading number counts as 0.
int paramOr(int row, int fallback) {
    const char* v = dokParams[row].value;
    return v != nullptr ? atoi(v) : fallback;
}

}  // namespace

// The retry count excludes the first try, so 2 allows three opens. On null, errno is still that of
// the last fopen, which configCheckSum prints with %m.
FILE* confOpen(const char* path, const char* mode) {
    int retries = paramOr(DP_NUV_CONF_RETRY_MAX, 0);
    int interval = paramOr(DP_NUV_CONF_RETRY_INT, 30);
    for (;;) {
        FILE* fp = fopen(path, mode);
        if (fp != nullptr || errno == ENOENT || retries <= 0)
            return fp;
        kx_syslog(LOG_ERR, "%s: %m Still trying ...", path);
        // A huge interval waits as long as an int of milliseconds can say.
        double ms = (double)interval * mykey() * 1000;
        confOpenSleepHook(ms >= INT_MAX ? INT_MAX : ms <= 0 ? 0 : (int)ms);
        retries--;
    }
}

namespace dok {

std::vector<ClusterFileCandidate> clusterFileCandidates(const char* clusterName) {
    const size_t kPathRoom = 4096;
    std::vector<ClusterFileCandidate> out;
    // The name becomes part of a path.
    if (clusterName == nullptr || *clusterName == '\0' || strchr(clusterName, '/') != nullptr ||
        strstr(clusterName, "..") != nullptr)
        return out;
    struct Place {
        int dirRow;
        const char* prefix;
    };
    const Place places[] = {
        {DP_QAL_LIVE_CONFDIR, "nuv"},
        {DP_QAL_LIVE_CONFDIR, "qal"},
        {DP_NUV_CONFDIR, "nuv"},
        {DP_QAL_CONFDIR, "qal"},
    };
    for (const Place& p : places) {
        const char* dir = dokParams[p.dirRow].value;
        if (dir == nullptr || *dir == '\0')
            continue;
        std::string path = std::string(dir) + "/" + p.prefix + ".cluster." + clusterName;
        // At most 4095 characters, so that path and terminator fit the 4096-byte buffer
        // openClusterFile copies them into.
        if (path.size() < kPathRoom)
            out.push_back({path, p.prefix});
    }
    return out;
}

ClusterFileCandidate clusterFileInUse(const char* clusterName) {
    for (const ClusterFileCandidate& c : clusterFileCandidates(clusterName)) {
        // A real open applies the same permission test a reader meets; O_NONBLOCK keeps a FIFO of
        // that name from blocking the call.
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            return c;
        }
    }
    return {"", "qal"};
}

}  // namespace dok

namespace {

// Whether name is one of the files' own names followed by the atomic
// rewrite's ".tmp." and its six letters or digits.
bool isRewriteTemp(const std::string& name, const std::set<std::string>& files) {
    // The last marker counts, because a cluster name may itself hold ".tmp.". For
    // "qal.cluster.c1.tmp.Ab3xYz" dot is 14 and the length 25 = 14 + 5 + 6, so "qal.cluster.c1" is
    // looked up in files.
    const size_t dot = name.rfind(".tmp.");
    if (dot == std::string::npos || name.size() != dot + 5 + 6 || files.count(name.substr(0, dot)) == 0)
        return false;
    for (size_t i = dot + 5; i < name.size(); i++) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

}  // namespace

// Entries are examined and unlinked relative to the open directory, so both steps act on the same
// one. An age of 60 seconds is kept and 61 removed; a modification time in the future gives a
// negative age and is kept too.
int dok::removeRewriteTempsIn(const std::string& dir, const std::set<std::string>& files, time_t now) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    int removed = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st;
        // Judged without following a link: a link of that name is nobody's
        // half-written file.
        if (!isRewriteTemp(name, files) || fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || now - st.st_mtime <= dok::kStaleRewriteSeconds)
            continue;
        if (unlinkat(dirfd(d), name.c_str(), 0) == 0) {
            removed++;
            kx_syslog(LOG_INFO, "%s: removed %s/%s, left by a rewrite that did not end", "removeStaleRewriteTemps",
                      dir.c_str(), name.c_str());
        }
    }
    closedir(d);
    return removed;
}

int dok::removeStaleRewriteTemps(const char* clusterName) {
    const time_t now = time(nullptr);
    std::set<std::string> clusterFiles;
    for (const char* prefix : {"nuv", "qal"}) {
        const std::string base = std::string(prefix) + ".cluster." + (clusterName != nullptr ? clusterName : "");
        // The file, the membership edits' working copy and backup, the live
        // copy's backup of the file as read.
        for (const std::string& f : {base, "." + base, "." + base + ".bak", base + ".bak"})
            clusterFiles.insert(f);
    }
    // The live directory can yield two candidates; the set keeps it from being scanned twice.
    // Cutting at the last slash gives the directory because a cluster name holding a slash yields
    // no candidates.
    std::set<std::string> dirs;
    for (const ClusterFileCandidate& c : clusterFileCandidates(clusterName))
        dirs.insert(c.path.substr(0, c.path.rfind('/')));
    int removed = 0;
    for (const std::string& dir : dirs)
        removed += dok::removeRewriteTempsIn(dir, clusterFiles, now);
    return removed;
}

FILE* openClusterFile(const char* clusterName, char* path, char* prefix) {
    path[0] = '\0';
    struct Failure {
        std::string path;
        int error;
    };
    std::vector<Failure> failures;
    std::vector<dok::ClusterFileCandidate> candidates = dok::clusterFileCandidates(clusterName);
    int lastError = ENOENT;
    for (size_t i = 0; i < candidates.size(); i++) {
        const dok::ClusterFileCandidate& c = candidates[i];
        memcpy(path, c.path.c_str(), c.path.size() + 1);
        FILE* fp = fopen(path, "r");
        if (fp != nullptr) {
            if (prefix != nullptr)
                memcpy(prefix, c.prefix, strlen(c.prefix) + 1);
            return fp;
        }
        lastError = errno;
        // The last place's file is expected to be there.
        if (errno != ENOENT || i + 1 == candidates.size())
            failures.push_back({c.path, errno});
    }
    // A missing last file is logged only beside a failure of another kind. If the second of four
    // places gives EACCES and the rest ENOENT, the second and fourth are logged; if all four are
    // missing, nothing is.
    bool unexpected = false;
    for (const Failure& f : failures)
        unexpected |= f.error != ENOENT;
    if (unexpected) {
        for (const Failure& f : failures) {
            errno = f.error;
            kx_syslog(LOG_ERR, "openClusterFile: open(%s) failed. %m", f.path.c_str());
        }
    }
    errno = lastError;
    return nullptr;
}

float mykey(void) {
    return dok::hostKey(kx_getmyhostname2());
}

int configCheckSum(const char* path, unsigned short* result) {
    FILE* fp = confOpen(path, "r");
    if (fp == nullptr) {
        kx_syslog(LOG_ERR, "%s: Cannot open '%s' %m.", "configCheckSum()", path);
        return -1;
    }
    // Characters of a line are simply added, so their order does not matter, while the rotation
    // makes the order of lines count. From sum 0, the line "a b" gives v = 97 + 98 = 195, and the
    // four rounds give 195, 32865, 49200 and 24600.
    unsigned sum = 0;
    char* line;
    while ((line = getNextLine_(fp, 1)) != nullptr) {
        int v = 0;
        for (const char* p = line; *p != '\0'; p++) {
            switch (*p) {
            case ' ': case '\t': case '(': case ')': case '[': case ']':
                continue;
            default:
                // The cast fixes the sign of bytes above 127, so hosts whose plain char differs
                // still get the same sum.
                v += (signed char)*p;
            }
        }
        for (int i = 0; i < 4; i++) {
            sum = (sum & 1) ? (sum >> 1) + 0x8000 : sum >> 1;
            sum = (sum + (unsigned)(v & 0xff)) & 0xffff;
            v >>= 8;
        }
    }
    fclose(fp);
    *result = (unsigned short)sum;
    return 0;
}

namespace dok {

// For a sum of zero or more the key lies between 65 and 129. "a1" sums to 146, leaves 24 modulo
// 122, becomes 89 and gives 0.99, so a 30-second interval waits about 29.7 seconds. A null name
// sums to 0 and gives 65/90.
float hostKey(const char* name) {
    int sum = 0;
    for (const char* p = name; p != nullptr && *p != '\0'; p++)
        sum += (signed char)*p;
    int key = sum % 122;
    if (key < 65)
        key += 65;
    return (float)key / 90.0f;
}

}  // namespace dok
