// The search of the cluster files for the one that lists the local host.
#include "daemon/model/local_cluster.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "conf/cluster_section_keys.h"
#include "conf/section.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/host_section.h"
#include "daemon/model/load_index.h"
#include "daemon/model/shared_sections.h"

char myClusterName[40] = "";

namespace {

const char fname[] = "setMyClusterName";

// One cluster file being scanned.
struct Scan {
    FILE* fp;
    const char* path;
    const char* prefix;
    const char* clusterName;
    const char* myName;
    int lineNum = 0;
};

// Whether the local host was found, and in which cluster.
struct Search {
    bool found = false;
};

// A problem of a file: reported only while the local host is not found.
#define SCAN_PROBLEM(search, ...)               \
    do {                                        \
        if (!(search).found) {                  \
            kx_syslog(LOG_ERR, __VA_ARGS__);    \
            dok::noteCheckError();              \
        }                                       \
    } while (0)

// The rows of one Host section, from the line after its Begin. False when
// the file ended early (the caller closes it).
bool scanHostSection(Scan& s, Search& search) {
    char* line = getNextLineC_(s.fp, &s.lineNum, 1);
    if (line == nullptr) {
        SCAN_PROBLEM(search, "%s: %s(%d): Premature EOF in section %s", fname, s.path, s.lineNum, "host");
        return false;
    }
    if (isSectionEnd(line, s.path, &s.lineNum, "host"))
        return true;
    // The lines of a section left here are passed over by the search for
    // the next Begin.
    if (strchr(line, '=') != nullptr) {
        SCAN_PROBLEM(search,
                     "%s: %s(%d): horizontal host section not implemented yet, use vertical format: section ignored",
                     fname, s.path, s.lineNum);
        return true;
    }
    std::vector<keyList> keys = dok::hostSectionKeys();
    const size_t nameColumn = keys.size() - 1 - HC_NCOLUMNS + HC_HOSTNAME;
    if (!keyMatch(keys.data(), line, 0)) {
        SCAN_PROBLEM(search, "%s: %s(%d): keyword line format error for section Host, section ignored", fname, s.path,
                     s.lineNum);
        return true;
    }
    if (keys[nameColumn].position < 0) {
        // The spelling of the column's name in this message is the one
        // operators know.
        SCAN_PROBLEM(search, "%s: %s(%d): key HOSTNAME_ is missing in section host, section ignored", fname, s.path,
                     s.lineNum);
        return true;
    }
    while ((line = getNextLineC_(s.fp, &s.lineNum, 1)) != nullptr) {
        freeKeyList(keys.data());
        if (isSectionEnd(line, s.path, &s.lineNum, "host"))
            return true;
        if (mapValues(keys.data(), line) < 0) {
            SCAN_PROBLEM(search, "%s: %s(%d): values do not match keys for section Host, record ignored", fname,
                         s.path, s.lineNum);
            continue;
        }
        const char* name = keys[nameColumn].val;
        char official[1025];
        if (ns_getHostNameByName_(name, official, sizeof official) == nullptr) {
            SCAN_PROBLEM(search, "%s: %s(%d): Invalid hostname %s in section host, host ignored", fname, s.path,
                         s.lineNum, name);
            continue;
        }
        if (!equalHost_(official, s.myName))
            continue;
        if (search.found) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): local host %s defined in more than one cluster file. Previous definition was in "
                      "%s.cluster.%s, ignoring current definition",
                      fname, s.path, s.lineNum, s.myName, s.prefix, myClusterName);
            dok::noteCheckError();
            continue;
        }
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: local host %s belongs to cluster %s", fname, s.myName, s.clusterName);
        search.found = true;
        snprintf(myClusterName, sizeof myClusterName, "%s", s.clusterName);
        freeKeyList(keys.data());
        return true;
    }
    freeKeyList(keys.data());
    return true;
}

// Every Host section of one cluster file.
void scanFile(Scan& s, Search& search) {
    bool wasFound = search.found;
    char* line;
    while ((line = getBeginLine(s.fp, &s.lineNum)) != nullptr) {
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word == nullptr) {
            SCAN_PROBLEM(search, "%s: %s(%d): Section name expected after Begin; section ignored.", fname, s.path,
                         s.lineNum);
            continue;
        }
        if (strcasecmp(word, "host") != 0)
            continue;
        if (!scanHostSection(s, search))
            return;
    }
    if (!wasFound && !search.found)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Local host %s not defined in cluster file %s", fname, s.myName, s.path);
}

// The clusters in the order of the shared file (the list holds the newest
// first).
std::vector<clusterNode*> clustersInFileOrder() {
    std::vector<clusterNode*> out;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
        out.push_back(c);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

void setMyClusterName(void) {
    const char* mine = kx_getmyhostname2();
    if (mine == nullptr)
        dok_Exit("setMyClusterName/kx_getmyhostname2 failed");
    // The name service may reuse its buffer while the files are scanned.
    std::string myName = mine;
    Search search;
    for (clusterNode* cluster : clustersInFileOrder()) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: searching cluster files ...", fname);
        char path[4097];
        char prefix[5] = "";
        FILE* fp = openClusterFile(cluster->name, path, prefix);
        if (fp == nullptr) {
            if (!search.found && !jxServersSet)
                kx_syslog(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path);
            continue;
        }
        Scan s{fp, path, prefix, cluster->name, myName.c_str()};
        scanFile(s, search);
        fclose(fp);
    }
    if (!search.found) {
        kx_syslog(LOG_ERR, "%s: unable to find the cluster file containing local host %s", fname, myName.c_str());
        dok_Exit(fname);
    }
}

void dok::resetLocalCluster(void) {
    myClusterName[0] = '\0';
}
