// Finding the local cluster among a list of clusters by reading the Host
// sections of their cluster files.
#include "conf/my_cluster_name.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/seams.h"
#include "base/toolkit.h"
#include "conf/cluster_reader.h"
#include "conf/cluster_section_keys.h"
#include "conf/env_file.h"
#include "conf/lib_reader_internal.h"

namespace {

const char fname[] = "getmyclustername";
// Cluster-file paths are built in a buffer of this size.
const size_t kPathRoom = 256;

struct NameState {
    std::vector<keyList> keys;
};
NameState state;

// What the search of one file found.
struct FileSearch {
    const char* path;
    const char* cluster;
    const char* myName;
    keyList* keys;
    int hostnameRow;
    bool found = false;
};

// A path of the cluster file, or "" when it would not fit or the name is no
// plain file name.
std::string clusterPath(const char* dir, const char* prefix, const char* cluster) {
    if (dir == nullptr || cluster == nullptr || *cluster == '\0' || strchr(cluster, '/') != nullptr ||
        strcmp(cluster, "..") == 0)
        return "";
    std::string path = std::string(dir) + "/" + prefix + cluster;
    return path.size() < kPathRoom ? path : "";
}

// Passes over the rest of a section.
void passSection(FILE* fp, int* lineNum) {
    while (char* line = getNextLineC_(fp, lineNum, 1)) {
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word != nullptr && strcasecmp(word, "end") == 0)
            return;
    }
}

// One Host section. False when the file ended inside it.
bool searchHostSection(FILE* fp, int* lineNum, FileSearch& s) {
    bool report = !s.found;
    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        if (report)
            dok::lib::prematureEof(fname, s.path, *lineNum, "host");
        return false;
    }
    if (isSectionEnd(line, s.path, lineNum, "host"))
        return true;
    if (strchr(line, '=') != nullptr) {
        if (report)
            kx_syslog(LOG_ERR,
                      "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical format; "
                      "section ignored",
                      fname, s.path, *lineNum, "host");
        return true;
    }
    if (!keyMatch(s.keys, line, 0)) {
        if (report)
            kx_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section Host, section ignored", fname,
                      s.path, *lineNum);
        return true;
    }
    if (s.keys[s.hostnameRow].position < 0) {
        if (report)
            kx_syslog(LOG_ERR, "%s: %s(%d): key HOSTNAME is missing in section host, section ignored", fname,
                      s.path, *lineNum);
        return true;
    }
    while ((line = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        if (isSectionEnd(line, s.path, lineNum, "host"))
            return true;
        if (mapValues(s.keys, line) < 0) {
            if (report)
                kx_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section Host, section ignored", fname,
                          s.path, *lineNum);
            passSection(fp, lineNum);
            return true;
        }
        std::string written = s.keys[s.hostnameRow].val != nullptr ? s.keys[s.hostnameRow].val : "";
        freeKeyList(s.keys);
        std::string official;
        if (!dok::lib::officialHostName(written.c_str(), &official)) {
            if (report)
                kx_syslog(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host, host ignored", fname, s.path,
                          *lineNum, written.c_str());
            continue;
        }
        if (strcasecmp(official.c_str(), s.myName) != 0)
            continue;
        if (s.found) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): local host %s defined in more than one cluster file. Previous definition was in "
                      "qal.cluster.%s, ignoring current definition",
                      fname, s.path, *lineNum, s.myName, s.cluster);
        } else {
            s.found = true;
            if (dok::debugOn(LC_EXEC))
                kx_syslog(LOG_DEBUG, "%s: local host %s belongs to cluster %s", fname, s.myName, s.cluster);
        }
        passSection(fp, lineNum);
        return true;
    }
    return false;
}

// Reads every Host section of one open file; true when the host is in it.
bool searchFile(FILE* fp, FileSearch& s) {
    int lineNum = 0;
    while (char* rest = getBeginLine(fp, &lineNum)) {
        char* cursor = rest;
        char* word = getNextWord_(&cursor);
        if (word == nullptr) {
            if (!s.found)
                kx_syslog(LOG_ERR, "%s: %s(%d): Section name expected after Begin; section ignored.", fname, s.path,
                          lineNum);
            continue;
        }
        if (strcasecmp(word, "host") != 0)
            continue;
        if (!searchHostSection(fp, &lineNum, s))
            break;
    }
    freeKeyList(s.keys);
    return s.found;
}

// The key table of the Host sections: the load-index rows, then the columns.
keyList* hostKeys(kxInfo* info, int* hostnameRow) {
    int numIndx = info->numIndx > 0 ? info->numIndx : 0;
    size_t rows = (size_t)numIndx + HC_NCOLUMNS + 1;
    freekeyval(state.keys.empty() ? nullptr : state.keys.data());
    state.keys.assign(rows, keyList{nullptr, nullptr, -1});
    initkeylist(state.keys.data(), numIndx, (int)rows, info);
    for (int c = 0; c < HC_NCOLUMNS; c++)
        state.keys[(size_t)(numIndx + c)].key = dok::hostSectionColumns[c];
    *hostnameRow = numIndx + HC_HOSTNAME;
    return state.keys.data();
}

// The directory of the environment file, as the platform layer asks.
const char* envDir() {
    if (!nuvEnabled)
        return nullptr;
    const char* dir = getenv("NUV_ENVDIR");
    if (dir == nullptr)
        dir = getenv("NUV_CONFDIR");
    return dir != nullptr ? dir : "/etc";
}

char* search(char** clusters, int numClusters, kxInfo* info) {
    int hostnameRow = 0;
    keyList* keys = hostKeys(info, &hostnameRow);
    confParam table[] = {{"NUV_CONFDIR", nullptr}, {nullptr, nullptr}};
    struct TableValue {
        confParam* row;
        ~TableValue() {
            free(row->value);
            row->value = nullptr;
        }
    } tableValue{&table[0]};
    if (initenv_(table, envDir()) < 0)
        return nullptr;
    if (!nuvEnabled && replaceQalByNuv(&table[0].value, &genParams_[GP_QAL_NUV_ENVDIR].value) < 0)
        return nullptr;
    const char* myName = dok::logHostName();
    if (myName == nullptr)
        return nullptr;
    std::string me = myName;
    // The word scanners clear kxerrno as they go: a file that could not be
    // opened is said again at the end.
    bool missing = false;
    auto result = [&missing](char* found) {
        if (missing)
            kxerrno = KXE_FILE_OPEN;
        return found;
    };
    for (int i = 0; clusters != nullptr && i < numClusters; i++) {
        if (dok::debugOn(LC_EXEC))
            kx_syslog(LOG_DEBUG, "getmyclustername: searching cluster files ...");
        std::string nuvPath = clusterPath(table[0].value, "nuv.cluster.", clusters[i]);
        std::string qalPath = clusterPath(genParams_[GP_QAL_CONFDIR].value, "qal.cluster.", clusters[i]);
        std::string path = nuvPath;
        dok::UniqueFile fp;
        if (!nuvPath.empty())
            fp = dok::lib::openConfFile(nuvPath.c_str());
        if (!fp && !qalPath.empty()) {
            path = qalPath;
            fp = dok::lib::openConfFile(qalPath.c_str());
        }
        if (!fp) {
            kx_syslog(LOG_ERR, "%s: Can't open file <%s>, ignored.", fname,
                      !qalPath.empty() ? qalPath.c_str() : clusters[i] != nullptr ? clusters[i] : "");
            missing = true;
            continue;
        }
        FileSearch s{path.c_str(), clusters[i], me.c_str(), keys, hostnameRow};
        if (searchFile(fp.get(), s))
            return result(clusters[i]);
        if (dok::debugOn(LC_EXEC))
            kx_syslog(LOG_DEBUG, "getmyclustername: Local host %s not defined in cluster file %s", me.c_str(),
                      path.c_str());
    }
    kx_syslog(LOG_ERR, "%s: unable to find the cluster file containing local host %s", fname, me.c_str());
    return result(nullptr);
}

}  // namespace

char* dok::lib::myClusterName(char** clusters, int numClusters, kxInfo* info) {
    if (info == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    return dok::failOnNoMemory<char*>(nullptr, [&] { return search(clusters, numClusters, info); });
}
