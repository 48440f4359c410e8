// The shared file's walk: where it is, its checksum, dispatching each section
// to its reader, the "#include" files read before the first section, and the
// final verdict on the required sections.
#include "daemon/model/shared_file.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "base/lexer.h"
#include "base/lines.h"
#include "conf/section.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/builtin_ext_res.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/resource_section.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"
#include "daemon/model/shared_sections.h"

unsigned short qalSharedCkSum = 0;

namespace {

const char fname[] = "readShared()";
const char includeName[] = "readIncludeShared()";

// What the sections of the file and its include files achieved.
struct SectionFlags {
    bool hostType = false;
    bool hostModel = false;
    bool resource = false;
    bool cluster = false;
    bool newIndices = true;
};

// The file being walked: the main file or an include file.
struct Walk {
    FILE* fp;
    const char* path;
    int inIncluded;
    int lineNum = 0;
};

int readIncludeShared(const char* parent, int line, const char* path, SectionFlags& flags);

// One "#include" line of the main file: 1 read, 0 ignored, -1 stop.
int doinclude(Walk& w, char* rest, SectionFlags& flags) {
    char path[4096];
    if (!getIncludeFileName(rest, path, w.path, w.lineNum))
        return 0;
    switch (readIncludeShared(w.path, w.lineNum, path, flags)) {
    case 0:
        return 1;
    case -2:
        return -1;
    default:
        return 0;
    }
}

// Hands one section to its reader. False when reading must stop.
bool dispatchSection(Walk& w, char* sectionLine, SectionFlags& flags) {
    const char* who = w.inIncluded ? includeName : fname;
    char* cursor = sectionLine;
    char* word = getNextWord_(&cursor);
    if (word == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section", who, w.path,
                       w.lineNum);
        doSkipSection(w.fp, &w.lineNum, w.path, "unknown");
        return true;
    }
    if (strcasecmp(word, "host") == 0) {
        // Its lines are passed over by the search for the next Begin.
        kx_syslog(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored",
                  w.inIncluded ? includeName : "readShared", w.path, w.lineNum, word);
    } else if (strcasecmp(word, "hosttype") == 0) {
        flags.hostType |= dotypelist(w.fp, &w.lineNum, w.path, w.inIncluded) != 0;
    } else if (strcasecmp(word, "hostmodel") == 0) {
        flags.hostModel |= dohostmodel(w.fp, &w.lineNum, w.path, w.inIncluded) != 0;
    } else if (strcasecmp(word, "resource") == 0) {
        flags.resource |= doresources(w.fp, &w.lineNum, w.path, w.inIncluded) != 0;
    } else if (strcasecmp(word, "cluster") == 0) {
        flags.cluster |= doclist(w.fp, &w.lineNum, w.path, w.inIncluded) != 0;
    } else if (strcasecmp(word, "newindex") == 0) {
        if (!doindex(w.fp, &w.lineNum, w.path, w.inIncluded))
            flags.newIndices = false;
    } else if (strcasecmp(word, "#include") == 0) {
        int rc = doinclude(w, cursor, flags);
        if (rc <= 0)
            dok::noteCheckError();
        if (rc < 0)
            return false;
    } else {
        std::string name = word;
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", who, w.path, w.lineNum,
                       name.c_str());
        doSkipSection(w.fp, &w.lineNum, w.path, name.c_str());
    }
    return true;
}

// Walks every section of the file. False when reading must stop.
bool walkSections(Walk& w, SectionFlags& flags) {
    int seenBegin = 0;
    int badInclude = 0;
    bool go = true;
    char* line;
    while (go && (line = getBeginLineFilterInclude(w.fp, &w.lineNum, &seenBegin, w.path, w.inIncluded,
                                                   &badInclude)) != nullptr)
        go = dispatchSection(w, line, flags);
    if (badInclude)
        dok::noteCheckError();
    return go;
}

// 0 read, -1 not opened, -2 an incomplete section.
int readIncludeShared(const char* parent, int line, const char* path, SectionFlags& flags) {
    // The file read is the file whose path and mode were checked.
    FILE* fp = dok::openCheckedIncludeFile_(parent, path, line);
    if (fp == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Cannot open included configuration file <%s>. #include line "
                       "ignored.", includeName, parent, line, path);
        return -1;
    }
    Walk w{fp, path, 1};
    char* broken = nullptr;
    if (!checkSectionIntegrity(fp, &w.lineNum, &broken)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Section %s incomplete in include file.", includeName, path,
                       w.lineNum, broken != nullptr ? broken : "");
        free(broken);
        fclose(fp);
        return -2;
    }
    rewind(fp);
    w.lineNum = 0;
    walkSections(w, flags);
    fclose(fp);
    return 0;
}

std::string sharedPath(int dirRow, const char* file) {
    const char* dir = dokParams[dirRow].value;
    return std::string(dir != nullptr ? dir : "") + "/" + file;
}

// Logs every missing or invalid required section; true when the file may be used.
bool finalChecks(const char* path, const SectionFlags& flags) {
    if (!flags.hostModel)
        kx_syslog(LOG_ERR, "%s: HostModel section missing or invalid in %s", fname, path);
    if (!flags.resource)
        kx_syslog(LOG_ERR, "%s: Warning: Resource section missing or invalid in %s", fname, path);
    if (!flags.hostType)
        kx_syslog(LOG_ERR, "%s: HostType section missing or invalid", path);
    if (!flags.newIndices)
        kx_syslog(LOG_ERR, "%s: Warning: attempt to define too many new indices", path);
    if (!flags.cluster)
        kx_syslog(LOG_ERR, "%s: Cluster section missing or invalid", path);
    bool predefined = addBuiltInExtRes() != 0;
    if (!predefined)
        kx_syslog(LOG_ERR, "%s: Cluster predefined external resource invalid", path);
    return flags.hostModel && flags.resource && flags.cluster && flags.hostType && predefined;
}

}  // namespace

int readShared(void) {
    initResTable();
    std::string path = sharedPath(DP_NUV_CONFDIR, "nuv.shared");
    FILE* fp = confOpen(path.c_str(), "r");
    if (fp == nullptr) {
        path = sharedPath(DP_QAL_CONFDIR, "qal.shared");
        fp = confOpen(path.c_str(), "r");
    }
    if (fp == nullptr) {
        kx_syslog(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path.c_str());
        return -1;
    }
    fclose(fp);
    if (configCheckSum(path.c_str(), &qalSharedCkSum) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "configCheckSum");
        return -1;
    }
    fp = confOpen(path.c_str(), "r");
    if (fp == nullptr) {
        kx_syslog(LOG_ERR, "%s: Can't open configuration file <%s>: %m", fname, path.c_str());
        return -1;
    }
    SectionFlags flags;
    Walk w{fp, path.c_str(), 0};
    bool go = walkSections(w, flags);
    fclose(fp);
    if (!go)
        return -1;
    return finalChecks(path.c_str(), flags) ? 0 : -1;
}

void dok::resetSharedFileCheckSum(void) {
    qalSharedCkSum = 0;
}
