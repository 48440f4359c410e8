// The registered-hosts cache: the table, its file, the file's path, its
// writer and its readers.
#include "comm/names/reg_hosts.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/containers/hash_table.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/names/ns_internal.h"
#include "comm/net/sockaddr.h"

namespace {

// This equals INET6_ADDRSTRLEN less the terminating zero (46 - 1), so any text formatted into the
// INET6_ADDRSTRLEN buffers below passes the length test.
const int MAX_ADDR_TEXT = 45;
const size_t MAX_PATH_LEN = 4095;
const char FILE_NAME[] = "reghostscache";

// Keyed by host name; each entry's hData is a strdup'ed address string that the table owns. It may
// be used only while regHostsCreated is true, and the readers take false to mean an empty table.
hTab regHosts = {nullptr, 0, 0};
bool regHostsCreated = false;
std::string regHostsPath;
// Modification time of the file last loaded.
struct timespec modifiedTime4RegHostsCache = {0, 0};

bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A name must survive a round trip through the file's line format.
bool safeName(const char* name) {
    if (name[0] == '\0' || strlen(name) > (size_t)NS_MAXHOSTNAMELEN)
        return false;
    for (const char* c = name; *c != '\0'; c++) {
        // Blanks and control characters would split the record or end its line when it is read
        // back. The cast keeps bytes from 0x80 up from comparing as negative where char is signed,
        // so they are accepted.
        if (*c == '#' || (unsigned char)*c <= ' ' || *c == 0x7f)
            return false;
    }
    return true;
}

// Strict order: equal times are not later, so an unchanged file is not loaded again. Nanoseconds
// count only within the same second: {10, 5} is later than {10, 4}, but {9, 900} is not later than
// {10, 0}.
bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

// The name becomes a single directory component of the path, so it must not lead elsewhere. Two
// dots are refused anywhere, even in "a..b". An empty name passes here; regHostsCacheFilePath
// tests for that itself.
bool dok::nsClusterNameFitsPath(const char* name) {
    return strchr(name, '/') == nullptr && strstr(name, "..") == nullptr && strcmp(name, ".") != 0;
}

bool dok::regHostsTableCreate(void) {
    if (regHostsCreated)
        return true;
    h_initTab_(&regHosts, NS_CACHE_BUCKETS);
    // A null slot array is the sign that initialisation failed; the flag then stays false and a
    // later call tries again.
    if (regHosts.slotPtr == nullptr)
        return false;
    regHostsCreated = true;
    return true;
}

int dok::regHostsCount(void) {
    return regHostsCreated ? regHosts.numEnts : 0;
}

bool dok::regHostsHasName(const char* name) {
    return regHostsCreated && name != nullptr && h_getEnt_(&regHosts, name) != nullptr;
}

int dok::regHostsDropOtherNames(const char* keep, const char* address) {
    if (!regHostsCreated || keep == nullptr || address == nullptr)
        return 0;
    // Matches are gathered first and removed after the walk, so the table does not change under
    // its iterator. With a and b at one address and c at another, keeping a removes only b and
    // returns 1.
    std::vector<hEnt*> others;
    hTabIter iter;
    for (hEnt* ent = h_firstEnt_(&regHosts, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
        const char* text = static_cast<const char*>(ent->hData);
        if (text != nullptr && strcmp(text, address) == 0 && strcmp(ent->keyname, keep) != 0)
            others.push_back(ent);
    }
    for (hEnt* ent : others) {
        free(ent->hData);
        ent->hData = nullptr;
        h_rmEnt_(&regHosts, ent);
    }
    return (int)others.size();
}

void dok::regHostsTableFree(void) {
    if (!regHostsCreated)
        return;
    h_freeTab_(&regHosts, nullptr);
    regHostsCreated = false;
}

const char* regHostsCacheFilePath(void) {
    // Once formed, the path stays fixed even if nsConf changes, until regHostsResetState clears
    // it. The pointer returned belongs to regHostsPath.
    if (!regHostsPath.empty())
        return regHostsPath.c_str();
    std::string path;
    // Only the shared directory itself is checked for existence, not the cluster's subdirectory;
    // if any of these tests fails, the path is built from the hosts directory instead.
    if (nsConf.sharedDir != nullptr && nsConf.clusterName != nullptr && nsConf.clusterName[0] != '\0' &&
        dok::nsClusterNameFitsPath(nsConf.clusterName) && isDirectory(nsConf.sharedDir))
        path = std::string(nsConf.sharedDir) + "/" + nsConf.clusterName + "/nuv/" + FILE_NAME;
    else if (nsConf.hostsDir != nullptr)
        path = std::string(nsConf.hostsDir) + "/../" + FILE_NAME;
    // A failure is not remembered, so a call made after the configuration is filled in can still
    // succeed.
    if (path.empty() || path.size() > MAX_PATH_LEN)
        return nullptr;
    regHostsPath = path;
    return regHostsPath.c_str();
}

int updateRegHostsCacheFileMapItem(const char* name, const char* address) {
    if (name == nullptr || address == nullptr || !safeName(name) || address[0] == '\0' ||
        strlen(address) > (size_t)MAX_ADDR_TEXT || !dok::regHostsTableCreate())
        return -1;
    int isNew = 0;
    hEnt* ent = h_addEnt_(&regHosts, name, &isNew);
    if (ent == nullptr)
        return -1;
    // A null hData marks an entry that h_addEnt_ has just created; an existing one still holds its
    // former address.
    auto* old = static_cast<char*>(ent->hData);
    if (old != nullptr && strcmp(old, address) == 0)
        return 0;
    // The copy is made before the old text is freed, so running out of memory leaves a known host
    // with its former address.
    char* copy = strdup(address);
    if (copy == nullptr) {
        // A new entry without an address must not stay: the dump and the reverse look-up use hData
        // without testing it for null.
        if (old == nullptr)
            h_rmEnt_(&regHosts, ent);
        return -1;
    }
    free(old);
    ent->hData = copy;
    return 1;
}

int dumpRegHostsCacheFile(void) {
    static const char fname[] = "dumpRegHostsCacheFile";
    const char* path = regHostsCacheFilePath();
    if (path == nullptr)
        return -1;
    std::string text;
    // Without a table the text stays empty and the file is still written, with no records.
    if (regHostsCreated) {
        hTabIter iter;
        for (hEnt* ent = h_firstEnt_(&regHosts, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
            text += ent->keyname;
            text += '\t';
            text += static_cast<const char*>(ent->hData);
            text += '\n';
        }
    }
    // Readers on other hosts load whatever they find: they must never find
    // half a table.
    if (dok::atomicWriteFile(path, text.data(), text.size(), 0644) != 0) {
        if (dok::debugOn(LC_TRACE, nsLogClass))
            dok::nsLog(LOG_DEBUG, "%s: %s(%s) failed, %s.", fname, "atomicWriteFile", path, dok::nsErrText());
        return -1;
    }
    return 0;
}

void loadRegHostsCacheFile(const char* path) {
    static const char fname[] = "loadRegHostsCacheFile";
    if (!dok::regHostsTableCreate() || path == nullptr)
        return;
    dok::UniqueFile fp(fopen(path, "r"));
    if (fp == nullptr) {
        if (dok::debugOn(LC_TRACE, nsLogClass))
            dok::nsLog(LOG_DEBUG, "%s: %s(%s) failed, %s.", fname, "fopen", path, dok::nsErrText());
        return;
    }
    std::vector<std::string> w;
    while (dok::nsReadTokens(fp.get(), path, &w)) {
        if (w.empty())
            continue;
        if (w.size() < 2) {
            if (dok::debugOn(LC_TRACE, nsLogClass))
                dok::nsLog(LOG_DEBUG, "%s: Bad record at line for host <%s>, ignored", fname, w[0].c_str());
            continue;
        }
        // The result is ignored on purpose of the loop's progress: a record with an unusable name
        // or address is skipped and the rest still load. Words after the second are ignored, and a
        // later line for the same name replaces the earlier address.
        updateRegHostsCacheFileMapItem(w[0].c_str(), w[1].c_str());
    }
}

int setLastModifiedTime4RegHostsCache(const char* path) {
    static const char fname[] = "setLastModifiedTime4RegHostsCache";
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return 0;
    // The stored time starts at zero, so the first call loads an existing file with any later
    // time.
    if (!later(st.st_mtim, modifiedTime4RegHostsCache))
        return 0;
    // The time comes from the stat made before the file is opened. If the file is replaced in
    // between, the next call sees a later time and loads it again.
    modifiedTime4RegHostsCache = st.st_mtim;
    loadRegHostsCacheFile(path);
    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char when[64] = "";
        time_t t = st.st_mtim.tv_sec;
        ctime_r(&t, when);
        // ctime_r ends its text with a newline, which would break the log message.
        when[strcspn(when, "\n")] = '\0';
        dok::nsLog(LOG_DEBUG, "%s: File <%s> is updated at <%s>", fname, path, when);
    }
    return 1;
}

int getNiFromRegHostsCacheFileBySockaddr(const struct sockaddr_storage* addr, char* buf, int size) {
    static const char fname[] = "getNiFromRegHostsCacheFileBySockaddr";
    if (addr == nullptr || (addr->ss_family != AF_INET && addr->ss_family != AF_INET6) ||
        buf == nullptr || size <= 0)
        return -1;
    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char withPort[INET6_ADDRSTRLEN + 8];
        const char* shown = sockaddr_ntop_address(addr, withPort, sizeof withPort, 1);
        dok::nsLog(LOG_DEBUG, "%s: entering... for <%s>", fname, shown != nullptr ? shown : "unknown");
    }
    char text[INET6_ADDRSTRLEN];
    // Formatted without the port by the same helper that updRegHostsCacheFile uses, so the two
    // texts can be compared directly. Another spelling of the same address in the file would not
    // match.
    if (sockaddr_ntop_address(addr, text, sizeof text, 0) == nullptr) {
        dok::nsLog(LOG_INFO, "%s: sockaddr_pton() failed", fname);
        return -1;
    }
    // This look-up does not read the file; the table holds only what earlier loads or updates put
    // there.
    if (!regHostsCreated)
        return -1;
    hTabIter iter;
    // The table is keyed by name, so finding an address takes a walk over the entries. If several
    // names share the address, the first in table order is returned; regHostsDropOtherNames can
    // reduce them to one.
    for (hEnt* ent = h_firstEnt_(&regHosts, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
        if (strcmp(static_cast<const char*>(ent->hData), text) == 0) {
            snprintf(buf, (size_t)size, "%s", ent->keyname);
            return 0;
        }
    }
    return -1;
}

int updRegHostsCacheFile(const char* name, const struct sockaddr_storage* addr) {
    char text[INET6_ADDRSTRLEN];
    if (name == nullptr || sockaddr_ntop_address(addr, text, sizeof text, 0) == nullptr)
        return -1;
    // Only a negative result stops here. An unchanged address (0) still rewrites the file, so a
    // repeated registration makes up for an earlier write that failed.
    if (updateRegHostsCacheFileMapItem(name, text) < 0)
        return -1;
    return dumpRegHostsCacheFile();
}

void dok::regHostsResetState(void) {
    dok::regHostsTableFree();
    regHostsPath.clear();
    // With the time back at zero, the next setLastModifiedTime4RegHostsCache call loads the file
    // again into a fresh table.
    modifiedTime4RegHostsCache = {0, 0};
}
