// The host cache file: its place, its checked opening, the writers that
// append, replace and drop host lines, and the reader in both modes.
#include "daemon/model/host_cache_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <algorithm>

#include "base/atomic_file.h"
#include "base/containers/link.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/net/sockaddr.h"
#include "conf/builtin_res.h"
#include "conf/mode.h"
#include "daemon/model/add_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/host_entry_ops.h"
#include "daemon/model/host_section.h"
#include "daemon/model/load_index.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/section_reading.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/effective_user.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"

const char kHostCacheHeader[] = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";
link_t* hostCacheNamesToRemove = nullptr;

namespace {

// The columns of the key table, in order.
enum { HCK_HOSTNAME, HCK_MODEL, HCK_TYPE, HCK_RESOURCES, HCK_IPADDRESS, HCK_NKEYS };
const char* const kCacheKeys[HCK_NKEYS] = {"HOSTNAME", "MODEL", "TYPE", "RESOURCES", "IPADDRESS"};

// A cache bigger than this is no cache of hosts: it is refused, not read.
constexpr off_t kMaxCacheBytes = 64L << 20;
// The longest numeric address the address column may hold.
constexpr size_t kMaxAddrText = 45;

struct PathState {
    bool settled = false;
    std::string path;
    bool whyTold = false;  // the missing setting was logged as a warning
};
PathState pathState;

// The first words of the cache's lines as the file stood when last read, by
// their short keys, with what identifies that state of the file. A host
// asking again while its first request waits has its line looked for; at
// thousands of hosts reading the whole file each time cost more than the
// rest of the request. Any write (an append, a rename over it) changes the
// size or the file, and the next look reads it again.
struct NameIndex {
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    std::unordered_multimap<std::string, std::string> words;
};
NameIndex nameIndex;

const char* param(int row) {
    const char* v = dokParams[row].value;
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The uid the writers take: the first administrator's; without any
// administrator the daemon keeps its own.
int writerUid() {
    if (myClusterPtr == nullptr || myClusterPtr->nAdmins < 1)
        return -1;
    return myClusterPtr->managerId;
}

// SIGCHLD waits while the file is open, as the reaper would otherwise run
// in the middle of a write.
class BlockChild {
public:
    BlockChild() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockChild() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    BlockChild(const BlockChild&) = delete;
    BlockChild& operator=(const BlockChild&) = delete;

private:
    sigset_t old_;
};

// Opens the cache without following a link and checks what was opened: a
// regular file with one link, owned by root or the first administrator. -1
// (errno set; EPERM for a file that fails the checks).
int openChecked(const char* path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int admin = writerUid();
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != 0 && (admin < 0 || st.st_uid != (uid_t)admin) && st.st_uid != geteuid())) {
        kx_syslog(LOG_ERR, "%s: %s is not a regular file of root or the administrator; not used", "openHostCacheFile",
                  path);
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Creates the directory and the file with its header when the file is
// absent. False when it cannot be created (logged).
bool ensureFile(const char* path) {
    static const char fname[] = "openHostCacheFile";
    struct stat st;
    if (lstat(path, &st) == 0)
        return true;
    if (errno != ENOENT) {
        kx_syslog(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path);
        return false;
    }
    std::string dir(path);
    size_t slash = dir.find_last_of("/\\");
    if (slash == std::string::npos) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "strrchr");
        return false;
    }
    dir.resize(slash);
    if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        kx_syslog(LOG_ERR, "%s: mkdir(%s) failed. %m", fname, dir.c_str());
        return false;
    }
    if (dok::atomicRewriteFile(path, kHostCacheHeader, strlen(kHostCacheHeader), 0644) != 0) {
        kx_syslog(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path);
        return false;
    }
    return true;
}

// The whole file through a checked descriptor. False (logged) when it
// cannot be read.
bool readWhole(const char* path, std::string& text, const char* fname) {
    int fd = openChecked(path, O_RDONLY);
    if (fd < 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "hostCacheOpen", path);
        return false;
    }
    dok::UniqueFd guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size > kMaxCacheBytes) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", path);
        return false;
    }
    if (dok::readFdWhole(fd, text, (size_t)kMaxCacheBytes) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "read", path);
        return false;
    }
    return true;
}

// Whether the first word of a line names the host.
bool lineOfHost(const std::string& line, const char* hostName) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    size_t end = line.find_first_of(" \t\n", start);
    std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return equalHost_(word.c_str(), hostName) != 0;
}

// The file's text without the lines of the host.
std::string withoutHost(const std::string& text, const char* hostName) {
    std::string kept;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        if (!lineOfHost(line, hostName))
            kept += line;
        pos = end;
    }
    return kept;
}

// Whether a text reads back from the file as one value of a column: no
// control character, comment, continuation or parenthesis, and (outside the
// resources' parentheses) no blank.
bool oneValue(const char* text, bool blanksAllowed) {
    for (const char* p = text; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f || c == '#' || c == '(' || c == ')' || c == '\\')
            return false;
        if (c == ' ' && !blanksAllowed)
            return false;
    }
    return true;
}

// The host's line from its pairs; false (logged) when a value would not read
// back or the names disagree.
bool buildLine(const char* hostName, const struct sockaddr_storage* addr, int numVar, char** names, char** values,
               int nodeFlags, std::string& line) {
    static const char fname[] = "addHostToCacheFile";
    const char* model = nullptr;
    const char* type = nullptr;
    const char* named = nullptr;
    dok::UniqueMalloc<char> resources;
    bool resourcesTried = false;
    for (int i = 0; i < numVar; i++) {
        const char* n = names[i];
        const char* v = values[i];
        if (n == nullptr || v == nullptr || v[0] == '\0')
            continue;
        if (strcasecmp(n, "HOSTNAME") == 0)
            named = v;
        else if (strcasecmp(n, "model") == 0)
            model = v;
        else if (strcasecmp(n, "type") == 0)
            type = v;
        else if ((strcasecmp(n, "resource") == 0 || strcasecmp(n, "resourcemap") == 0) && !resourcesTried) {
            char* text = getRsrcStr(numVar, names, values);
            if (text != nullptr && text[0] != '\0') {
                resources.reset(text);
                resourcesTried = true;
            } else {
                free(text);
            }
        }
    }
    // The line carries the host it is written for: a pair naming another
    // host would make the cache speak for a host nobody admitted.
    if (named != nullptr && !equalHost_(named, hostName)) {
        kx_syslog(LOG_ERR, "%s: HOSTNAME <%s> does not name host <%s>; not written", fname,
                  dok::loggableText(named, 64).c_str(), dok::loggableText(hostName, 64).c_str());
        return false;
    }
    const char* res = resources ? resources.get() : "";
    if (strlen(hostName) >= sizeof(hostEntry::hostName) || !oneValue(hostName, false) || hostName[0] == '-' ||
        (model != nullptr && !oneValue(model, false)) || (type != nullptr && !oneValue(type, false)) ||
        !oneValue(res, true)) {
        kx_syslog(LOG_ERR, "%s: a value of host <%s> cannot stand in the host cache; not written", fname,
                  dok::loggableText(hostName, 64).c_str());
        return false;
    }
    char addrText[64] = "-";
    if ((nodeFlags & HFLAG_ADDR_ONLY) && addr != nullptr &&
        sockaddr_ntop_address(addr, addrText, sizeof addrText, 0) == nullptr)
        snprintf(addrText, sizeof addrText, "-");
    line = std::string(hostName) + "\t" + (model != nullptr ? model : "!") + "\t" + (type != nullptr ? type : "!") +
           "\t(" + res + ")\t" + addrText + "\n";
    return true;
}

bool argumentsOk(const char* fname, const char* hostName, int numVar, char** names, char** values) {
    if (hostName == nullptr || hostName[0] == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameter. hostName - 0x%x", fname, 0);
        return false;
    }
    if (numVar < 0 || (numVar > 0 && (names == nullptr || values == nullptr))) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. numVar - %d nameList - 0x%x valList - 0x%x",
                      fname, numVar, names != nullptr, values != nullptr);
        return false;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: hostName <%s> numVar=<%d>", fname, hostName, numVar);
    for (int i = 0; i < numVar; i++)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: i=%d name=<%s> val=<%s>", fname, i,
                      names[i] != nullptr ? names[i] : "NULL", values[i] != nullptr ? values[i] : "NULL");
    return true;
}

// Appends whole lines with one write and flushes them to the disk. 0, or
// the errno of the step that failed; logs nothing, so that any thread may.
int appendOnFd(int fd, const std::string& lines) {
    ssize_t n;
    do
        n = write(fd, lines.data(), lines.size());
    while (n < 0 && errno == EINTR);
    if (n == (ssize_t)lines.size() && fdatasync(fd) == 0)
        return 0;
    const int err = (n < 0 || n == (ssize_t)lines.size()) && errno != 0 ? errno : EIO;
    // A short write leaves part of a line without its newline, which the
    // reader ignores; the next append must not join it. Should the cut fail
    // too, the reader still ignores the part.
    if (n > 0 && n < (ssize_t)lines.size()) {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end >= n)
            (void)!ftruncate(fd, end - n);
    }
    return err;
}

// Rewrites the cache as text, keeping its owner and mode.
bool rewrite(const char* path, const std::string& text, const char* fname) {
    if (dok::atomicRewriteFile(path, text.data(), text.size(), 0644) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "rename", path);
        return false;
    }
    return true;
}

}  // namespace

// ---- Place ---------------------------------------------------------------

namespace {

// Why the host cache has no path.
enum class NoPath { None, NoWorkDir, NoShareDir, NoCluster };

// The path the host cache has by the settings as they are now; "" with the
// reason in *why when it cannot be formed.
std::string pathByTheSettings(NoPath* why) {
    *why = NoPath::None;
    if (const char* work = param(DP_NUV_WORKDIR))
        return std::string(work) + "/dok/hostcache";
    if (isNuvMode()) {
        *why = NoPath::NoWorkDir;
        return "";
    }
    const char* share = param(DP_KXB_SHAREDIR);
    const char* cluster = myClusterName[0] != '\0' ? myClusterName : nullptr;
    if (share == nullptr)
        *why = NoPath::NoShareDir;
    else if (cluster == nullptr)
        *why = NoPath::NoCluster;
    else
        return std::string(share) + "/" + cluster + "/logdir/hostcache";
    return "";
}

// Says why the host cache has no path. A cluster no host may join
// (QAL_HOST_ADDR_RANGE unset) keeps nothing in the cache, so there the
// missing setting is worth a debug line only; once joins are open it is a
// warning, given once.
void tellWhyNoPath(NoPath why) {
    static const char fname[] = "getHostCacheFileName";
    const char* range = dok::dynamicHostAddrRange();
    const bool joinsOpen = range != nullptr && *range != '\0';
    const int level = joinsOpen && !pathState.whyTold ? LOG_WARNING : LOG_DEBUG;
    if (level == LOG_WARNING)
        pathState.whyTold = true;
    else if (!dok::debugOn(LC_TRACE))
        return;
    if (why == NoPath::NoShareDir) {
        std::string shown = std::string("KXB_SHAREDIR/") + myClusterName + "/logdir/hostcache";
        kx_syslog(level, "%s: cannot open hostcache(%s) file, KXB_SHAREDIR not defined.", fname, shown.c_str());
    } else if (why == NoPath::NoCluster) {
        kx_syslog(level, "%s: cannot open hostcache(%s) file, cannot get cluster name.", fname,
                  "KXB_SHAREDIR/clustername/logdir/hostcache");
    }
}

}  // namespace

const char* getHostCacheFileName(void) {
    static const char fname[] = "getHostCacheFileName";
    if (pathState.settled) {
        if (pathState.path.empty() && !pathState.whyTold) {
            NoPath why;
            pathByTheSettings(&why);
            tellWhyNoPath(why);
        }
        return pathState.path.c_str();
    }
    pathState.settled = true;
    NoPath why;
    pathState.path = pathByTheSettings(&why);
    if (why == NoPath::NoWorkDir) {
        kx_syslog(LOG_WARNING, "%s: NUV_WORKDIR is not defined and Nuv is enabled.", fname);
        pathState.whyTold = true;
        return pathState.path.c_str();
    }
    if (param(DP_NUV_WORKDIR) == nullptr)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: cannot open hostcache(%s) file, NUV_WORKDIR not defined.", fname,
                      "NUV_WORKDIR/dok/hostcache");
    if (why != NoPath::None)
        tellWhyNoPath(why);
    return pathState.path.c_str();
}

std::string dok::hostCachePathNow(void) {
    if (pathState.settled)
        return pathState.path;
    NoPath why;
    return pathByTheSettings(&why);
}

int dok::removeStaleHostTemps(const char* envDir) {
    const time_t now = time(nullptr);
    int removed = 0;
    if (envDir != nullptr && *envDir != '\0')
        removed += dok::removeRewriteTempsIn(envDir, {"qal.conf", "nuv.conf"}, now);
    const std::string cache = dok::hostCachePathNow();
    const size_t slash = cache.rfind('/');
    if (slash != std::string::npos)
        removed += dok::removeRewriteTempsIn(cache.substr(0, slash), {cache.substr(slash + 1)}, now);
    return removed;
}

void dok::resetHostCacheFileName(void) {
    pathState = PathState{};
    nameIndex = NameIndex{};
}

std::vector<keyList> dok::hostCacheKeys(void) {
    std::vector<keyList> keys(HCK_NKEYS + 1, keyList{nullptr, nullptr, -1});
    for (int c = 0; c < HCK_NKEYS; c++)
        keys[(size_t)c].key = kCacheKeys[c];
    return keys;
}

// ---- Resources column ------------------------------------------------------

char* getRsrcStr(int numVar, char** names, char** values) {
    if (numVar < 1 || names == nullptr || values == nullptr)
        return nullptr;
    std::string text;
    bool any = false;
    for (int i = 0; i < numVar; i++) {
        const char* n = names[i];
        const char* v = values[i];
        if (n == nullptr || v == nullptr)
            continue;
        if (strcasecmp(n, "RESOURCE") == 0) {
            any = true;
            if (validResource(v[0] == '!' ? v + 1 : v) < 0) {
                kx_syslog(LOG_WARNING, "resource %s not defined; ignored", dok::loggableText(v, 256).c_str());
                continue;
            }
            text += std::string(v) + " ";
        } else if (strcasecmp(n, "RESOURCEMAP") == 0) {
            any = true;
            const char* star = strchr(v, '*');
            std::string res = star != nullptr ? std::string(star + 1) : std::string(v);
            if (resNameDefined(res.c_str()) < 0)
                continue;
            text += star != nullptr ? res + "=" + std::string(v, (size_t)(star - v)) + " " : res + " ";
        }
    }
    if (!any)
        return nullptr;
    char* out = putstr_(text.c_str());
    if (out == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "getRsrcStr()", "malloc");
        return putstr_("");
    }
    return out;
}

// ---- Writers ---------------------------------------------------------------

int addHostToCacheFile(const char* hostName, const struct sockaddr_storage* addr, int numVar, char** names,
                       char** values, int nodeFlags) {
    std::string line;
    if (!dok::hostCacheLine(hostName, addr, numVar, names, values, nodeFlags, line))
        return 0;
    return dok::appendHostCacheLines(line);
}

bool dok::hostCacheLine(const char* hostName, const struct sockaddr_storage* addr, int numVar, char** names,
                        char** values, int nodeFlags, std::string& line) {
    static const char fname[] = "addHostToCacheFile";
    return argumentsOk(fname, hostName, numVar, names, values) &&
           buildLine(hostName, addr, numVar, names, values, nodeFlags, line);
}

int dok::appendHostCacheLines(const std::string& lines) {
    static const char fname[] = "addHostToCacheFile";
    if (lines.empty())
        return 1;
    BlockChild block;
    UniqueFd fd(openHostCacheForAppend());
    if (fd.get() < 0)
        return 0;
    const int err = appendOnHostCache(fd.get(), lines);
    if (err != 0) {
        errno = err;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fprintf");
        return 0;
    }
    return 1;
}

int dok::openHostCacheForAppend(void) {
    static const char fname[] = "addHostToCacheFile";
    dok::EffectiveUid as(writerUid());
    const char* path = getHostCacheFileName();
    if (path[0] == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s() failed.", fname, "getHostCacheFileName");
        return -1;
    }
    BlockChild block;
    if (!ensureFile(path))
        return -1;
    int fd = openChecked(path, O_WRONLY | O_APPEND);
    if (fd < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "openHostCacheFile");
    return fd;
}

int dok::appendOnHostCache(int fd, const std::string& lines) {
    return lines.empty() ? 0 : appendOnFd(fd, lines);
}

int dok::replaceHostInCacheFile(const char* hostName, const struct sockaddr_storage* addr, int numVar, char** names,
                                char** values, int nodeFlags) {
    static const char fname[] = "replaceHostInCacheFile";
    dok::EffectiveUid as(writerUid());
    if (!argumentsOk(fname, hostName, numVar, names, values))
        return 0;
    const char* path = getHostCacheFileName();
    std::string line;
    if (path[0] == '\0' || !buildLine(hostName, addr, numVar, names, values, nodeFlags, line))
        return 0;
    BlockChild block;
    std::string text;
    if (!ensureFile(path) || !readWhole(path, text, fname))
        return 0;
    return rewrite(path, withoutHost(text, hostName) + line, fname) ? 1 : 0;
}

int removeHostFromCacheFile(const char* hostName) {
    if (hostName == nullptr || hostName[0] == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameter. hostName - 0x%x", "removeHostFromCacheFile", 0);
        return 0;
    }
    return dok::removeHostsFromCacheFile({hostName});
}

namespace {

// A name's short form in lower case, by which names that may denote one host
// are found before equalHost_ decides.
std::string shortKey(const std::string& name) {
    std::string key = name.substr(0, name.find('.'));
    for (char& c : key)
        c = (char)tolower((unsigned char)c);
    return key;
}

}  // namespace

int dok::removeHostsFromCacheFile(const std::vector<std::string>& hostNames) {
    static const char fname[] = "removeHostFromCacheFile";
    if (hostNames.empty())
        return 1;
    dok::EffectiveUid as(writerUid());
    const char* path = getHostCacheFileName();
    if (path[0] == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s() failed.", fname, "getHostCacheFileName");
        return 0;
    }
    BlockChild block;
    std::string text;
    if (!ensureFile(path) || !readWhole(path, text, fname)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "openHostCacheFile");
        return 0;
    }
    if (text.empty()) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", path);
        return 0;
    }
    std::unordered_multimap<std::string, const std::string*> byKey;
    for (const std::string& n : hostNames)
        byKey.emplace(shortKey(n), &n);
    std::string kept;
    kept.reserve(text.size());
    size_t pos = 0;
    bool dropped = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        size_t start = text.find_first_not_of(" \t", pos);
        bool drop = false;
        if (start != std::string::npos && start < end) {
            size_t wordEnd = text.find_first_of(" \t\n", start);
            const std::string word = text.substr(start, std::min(wordEnd, end) - start);
            auto range = byKey.equal_range(shortKey(word));
            for (auto it = range.first; it != range.second && !drop; ++it)
                drop = equalHost_(word.c_str(), it->second->c_str()) != 0;
        }
        if (drop)
            dropped = true;
        else
            kept.append(text, pos, end - pos);
        pos = end;
    }
    if (!dropped)
        return 1;
    return rewrite(path, kept, fname) ? 1 : 0;
}

namespace {


bool sameState(const NameIndex& x, const char* path, const struct stat& st) {
    return x.valid && x.path == path && x.dev == st.st_dev && x.ino == st.st_ino && x.size == st.st_size &&
           x.mtime.tv_sec == st.st_mtim.tv_sec && x.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void indexNames(const char* path, const struct stat& st, const std::string& text) {
    nameIndex = NameIndex();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        size_t start = text.find_first_not_of(" \t", pos);
        if (start != std::string::npos && start < end) {
            size_t wordEnd = std::min(text.find_first_of(" \t\n", start), end);
            std::string word = text.substr(start, wordEnd - start);
            if (!word.empty())
                nameIndex.words.emplace(shortKey(word), std::move(word));
        }
        pos = end;
    }
    nameIndex.valid = true;
    nameIndex.path = path;
    nameIndex.dev = st.st_dev;
    nameIndex.ino = st.st_ino;
    nameIndex.size = st.st_size;
    nameIndex.mtime = st.st_mtim;
}

}  // namespace

bool dok::hostInCacheFile(const char* hostName) {
    static const char fname[] = "hostInCacheFile";
    if (hostName == nullptr || hostName[0] == '\0')
        return false;
    const char* path = getHostCacheFileName();
    if (path[0] == '\0')
        return false;
    int fd = openChecked(path, O_RDONLY);
    if (fd < 0)
        return false;
    dok::UniqueFd guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size > kMaxCacheBytes)
        return false;
    if (!sameState(nameIndex, path, st)) {
        std::string text;
        if (dok::readFdWhole(fd, text, (size_t)kMaxCacheBytes) != 0) {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "read", path);
            nameIndex = NameIndex();
            return false;
        }
        indexNames(path, st, text);
    }
    auto range = nameIndex.words.equal_range(shortKey(hostName));
    for (auto it = range.first; it != range.second; ++it)
        if (equalHost_(it->second.c_str(), hostName))
            return true;
    return false;
}

// ---- Reader ------------------------------------------------------------------

namespace {

const char kReadFname[] = "readHostCache";

// One reading of the cache: the key table, the entry reused for every line
// and what the entry's pointers point into.
struct CacheRead {
    clusterNode* cluster;
    bool dynamic;
    const char* path;
    int lineNum = 0;
    std::vector<keyList> keys = dok::hostCacheKeys();
    hostEntry entry{};
    std::vector<float> thresholds;
    std::vector<float> defaults;
    std::vector<std::string> names;
    std::vector<char*> namePtrs;
    link_t* maps = initLink();

    CacheRead(clusterNode* c, bool d, const char* p) : cluster(c), dynamic(d), path(p) {
        int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
        defaults.assign((size_t)numIndx, 0.0f);
        entry.busyThreshold = defaults.data();
        dok::takeHostThresholds(&entry, nullptr, kReadFname);
        thresholds = defaults;
    }
    ~CacheRead() {
        freeKeyList(keys.data());
        freeLink(maps, dok::freeMapRecord);
    }
    CacheRead(const CacheRead&) = delete;
    CacheRead& operator=(const CacheRead&) = delete;

    const char* column(int c) const { return keys[(size_t)c].position >= 0 ? keys[(size_t)c].val : nullptr; }

    // Every line starts from a clean entry: nothing of the line before stays.
    void resetEntry() {
        freeKeyList(keys.data());
        thresholds = defaults;
        entry.busyThreshold = thresholds.data();
        memset(entry.hostName, 0, sizeof entry.hostName);
        memset(entry.hostModel, 0, sizeof entry.hostModel);
        memset(entry.hostType, 0, sizeof entry.hostType);
        memset(&entry.addr, 0, sizeof entry.addr);
        entry.server = 0;
        entry.nd = 0;
        entry.rexPriority = 0;
        entry.flags = 0;
        names.clear();
        namePtrs.clear();
        entry.resList = nullptr;
        entry.nRes = 0;
    }
};

#define CACHE_LINE_PROBLEM(r, text, ...) \
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): " text, kReadFname, (r).path, (r).lineNum __VA_OPT__(, ) __VA_ARGS__)

bool keywordLineOk(CacheRead& r, char* line) {
    if (!keyMatch(r.keys.data(), line, 0)) {
        CACHE_LINE_PROBLEM(r, "keyword line format error, ignoring the whole cache file.");
        return false;
    }
    for (int c = HCK_HOSTNAME; c <= HCK_RESOURCES; c++) {
        if (r.keys[(size_t)c].position < 0) {
            CACHE_LINE_PROBLEM(r, "keyword line: key %s is missing, ignoring the whole cache file.", kCacheKeys[c]);
            return false;
        }
    }
    return true;
}

// The lengths, names and address of a line; false (logged) when it is bad.
bool takeNames(CacheRead& r) {
    const char* type = r.column(HCK_TYPE);
    const char* model = r.column(HCK_MODEL);
    const char* name = r.column(HCK_HOSTNAME);
    if (type != nullptr && strlen(type) >= sizeof r.entry.hostType) {
        CACHE_LINE_PROBLEM(r, "Host type too long, ignoring line");
        return false;
    }
    if (model != nullptr && strlen(model) >= sizeof r.entry.hostModel) {
        CACHE_LINE_PROBLEM(r, "Host model too long, ignoring line");
        return false;
    }
    if (name == nullptr || name[0] == '\0' || strlen(name) >= sizeof r.entry.hostName) {
        CACHE_LINE_PROBLEM(r, "Host name too long, ignoring line");
        return false;
    }
    snprintf(r.entry.hostType, sizeof r.entry.hostType, "%s", type == nullptr || type[0] == '!' ? "" : type);
    snprintf(r.entry.hostModel, sizeof r.entry.hostModel, "%s", model == nullptr || model[0] == '!' ? "" : model);
    snprintf(r.entry.hostName, sizeof r.entry.hostName, "%s", name);
    const char* addr = r.column(HCK_IPADDRESS);
    if (addr != nullptr && addr[0] != '\0') {
        if (strlen(addr) > kMaxAddrText) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s (%d): IP address too long, ignoring line", kReadFname, r.path, r.lineNum);
            return false;
        }
        if (sockaddr_pton(&r.entry.addr, addr) != 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s (%d): IP address in hostcache is malformed", kReadFname, r.path,
                           r.lineNum);
            return false;
        }
        r.entry.flags = HFLAG_ADDR_ONLY;
    }
    r.entry.server = strchr(name, ':') != nullptr ? HENTRY_STATIC_SERVER : HENTRY_DYNAMIC_SERVER;
    return true;
}

// The resources column: resource names, and in static mode the values of
// numeric and string resources as resource-map instances of the host.
bool takeResources(CacheRead& r) {
    std::string words = r.column(HCK_RESOURCES) != nullptr ? r.column(HCK_RESOURCES) : "";
    char* cursor = words.data();
    const size_t room = allInfo.nRes > 1 ? (size_t)allInfo.nRes - 1 : 0;
    while (char* w = getNextWord_(&cursor)) {
        std::string word(w);
        size_t eq = word.find('=');
        std::string name = word.substr(0, eq);
        const char* bare = name[0] == '!' ? name.c_str() + 1 : name.c_str();
        int row = r.dynamic ? -1 : resNameDefined(bare);
        int type = row >= 0 ? allInfo.resItems[row].valueType : -1;
        if (type == dok::VT_NUMERIC || type == dok::VT_STRING) {
            std::string value = eq != std::string::npos ? word.substr(eq + 1) : "";
            if (queueUpResMapEntry(r.maps, r.entry.hostName, bare, value.c_str()) < 0)
                return false;
            continue;
        }
        r.names.push_back(name);
    }
    if (r.names.size() > room) {
        CACHE_LINE_PROBLEM(r, "too many resources for host %s, ignoring line", r.entry.hostName);
        return false;
    }
    for (std::string& n : r.names)
        r.namePtrs.push_back(n.data());
    r.namePtrs.push_back(nullptr);
    r.entry.resList = r.namePtrs.data();
    r.entry.nRes = (int)r.names.size();
    return true;
}

void addDynamic(CacheRead& r) {
    int reply = 0;
    hostNode* node = dok::cacheHostJoin(r.entry.hostName, &r.entry, &r.entry.addr, &reply);
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: Duplicate entry for %s (%d). dynamicAddHost function failed.", kReadFname,
                  r.entry.hostName, reply);
        return;
    }
    if (node->numInstances == 0 && addToPredefinedRsrcmap(node) < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", kReadFname, "addToPredefinedRsrcmap");
}

// False when a queued resource map failed: the read ends.
bool addStatic(CacheRead& r) {
    int inClusterFile = 0;
    hostNode* node = addHost(r.cluster, &r.entry, nullptr, r.path, &r.lineNum, &inClusterFile,
                             ADDHOST_ACCEPT_EXISTING, 0, nullptr);
    if (node == nullptr) {
        r.cluster->checkSum = (unsigned short)(r.cluster->checkSum + (signed char)r.entry.hostName[0]);
        dok::noteCheckError();
    } else if (inClusterFile == 1) {
        if (hostCacheNamesToRemove == nullptr)
            hostCacheNamesToRemove = initLink();
        char* copy = putstr_(r.entry.hostName);
        if (hostCacheNamesToRemove == nullptr || copy == nullptr || enqueueLink(hostCacheNamesToRemove, copy) < 0) {
            free(copy);
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kReadFname, "malloc");
        }
    }
    while (void* element = popLink(r.maps)) {
        auto* record = static_cast<keyList*>(element);
        int rc = checkAndAddResourceMap(record, r.path, &r.lineNum, 0);
        dok::freeMapRecord(record);
        if (rc < 0)
            return false;
    }
    return true;
}

}  // namespace

int readHostCache(clusterNode* cluster, int dynamicMode) {
    const char* path = getHostCacheFileName();
    if (path[0] == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s() failed.", kReadFname, "getHostCacheFileName");
        return -1;
    }
    if (cluster == nullptr)
        return -1;
    std::string text;
    {
        dok::EffectiveUid as(writerUid());
        BlockChild block;
        if (!readWhole(path, text, kReadFname))
            return -1;
    }
    // A writer killed in the middle of an append leaves a line without its
    // newline: it is no line of the cache.
    size_t lastNl = text.rfind('\n');
    text.resize(lastNl == std::string::npos ? 0 : lastNl + 1);

    CacheRead r(cluster, dynamicMode != 0, path);
    if (r.maps == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kReadFname, "malloc");
        return -1;
    }
    char* cursor = text.data();
    char* line = getBufNextLineC_(&cursor, &r.lineNum, 1);
    if (line == nullptr) {
        kx_syslog(LOG_INFO, "%s: %s: no dynamic and/or virtual hosts found for cluster %s.", kReadFname, path,
                  cluster->name != nullptr ? cluster->name : "");
        return 0;
    }
    if (!keywordLineOk(r, line))
        return -1;
    while ((line = getBufNextLineC_(&cursor, &r.lineNum, 1)) != nullptr) {
        r.resetEntry();
        if (mapValues(r.keys.data(), line) < 0) {
            CACHE_LINE_PROBLEM(r, "values do not match keys in hostcache file, ignoring line");
            continue;
        }
        if (!takeNames(r) || !takeResources(r)) {
            freeLink(r.maps, dok::freeMapRecord);
            r.maps = initLink();
            continue;
        }
        if (r.dynamic)
            addDynamic(r);
        else if (!addStatic(r))
            return -1;
    }
    if (r.dynamic)
        setupHostNodeResBitArrays();
    return 0;
}
