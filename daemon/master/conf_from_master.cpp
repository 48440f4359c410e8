// Configuration from the master: the local image, the stamp, the master's
// critical text, applying it on a host and the re-execution (see
// conf_from_master.h).
#include "daemon/master/conf_from_master.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/child_proc.h"
#include "base/containers/vector.h"
#include "base/daemon_util.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/passwd_file.h"
#include "base/seams.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/client/master_list.h"
#include "comm/names/host_cache.h"
#include "conf/env_file.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/local_resources.h"
#include "daemon/runtime/restart_program.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/master/master_role.h"
#include "daemon/model/cluster.h"

void* localConfImage = nullptr;
char confUpdateStamp[101] = "";
char* criticalConfText = nullptr;
char* extraConfFiles = nullptr;
int confCacheStale = 0;
int rebootIfConfChange = 0;
const char* const dok::kRestartedForVariable = "QAL_DOK_RESTARTED_FOR";

namespace {

int defaultExec(const char* path, char* const argv[]) {
    return execv(path, argv);
}

}  // namespace

int (*dokRelifeHook)(void) = relife;
int (*dokRelifeSleepHook)(int ms) = millisleep_;
int (*dokExecHook)(const char* path, char* const argv[]) = defaultExec;

namespace {

// The environment file block 0 of localConfImage was read from: the file a
// host of NUV_GET_CONF=DOK writes the master's critical settings into. Empty
// until one was read.
std::string mainConfRead;
// The critical settings (NAME=value) the restart that started this daemon was
// made for, as the daemon before it named them in kRestartedForVariable.
std::set<std::string> restartedFor;
// A restart for critical changes did not happen (its program cannot start,
// or no process could be made): the next configuration this host takes
// restarts it for them, whether or not it changes anything more.
bool relifeOwed = false;
std::set<std::string> owedChanges;

// The critical parameters, as the master's text selects them.
const char* const kCriticalPrefixes[] = {
    "NUV_GET_CONF=",    "NUV_KD_PORT=",     "NUV_KIV_PORT=",    "NUV_MASTER_LIST=", "NUV_SLAVE_CTRL_REMOTE_HOST=",
    "NUV_GPU_ENABLED=", "NUV_GPU_MAX_TRY=", "NUV_SIMPLIFIED_WEM="};

char** entries(void* image) {
    return static_cast<char**>(image);
}

int sizeOf(void* image) {
    return image != nullptr ? qal_Vector_size(image) : 0;
}

void setStamp(char* slot, const char* value) {
    snprintf(slot, 101, "%s", value != nullptr ? value : "");
}

bool platformOn(void) {
    return nuvEnabled != 0;
}

const char* confDir(void) {
    const char* dir = platformOn() ? dokParams[DP_NUV_CONFDIR].value : dokParams[DP_QAL_CONFDIR].value;
    return dir != nullptr ? dir : "";
}

const char* mainFileName(void) {
    return platformOn() ? "nuv.conf" : "qal.conf";
}

bool getsConfFromMaster(void) {
    const char* v = dokParams[DP_NUV_GET_CONF].value;
    return v != nullptr && strcasecmp(v, "DOK") == 0;
}

// A further file's name is at most this long. The name used to be cut
// there, so that a longer one read and wrote the file of the cut name: such
// a name is refused instead, on the master and on its hosts alike.
constexpr size_t kFurtherNameMax = 20;

// Why a word of a GET_CONF line names no further file: null when it names
// one. Neither the master nor a host reads or writes a file for such a word,
// so the two agree on the blocks of the master's text.
const char* furtherNameFault(const char* word) {
    if (!dok::isBareConfName(word))
        return "is not a file name";
    if (strlen(word) > kFurtherNameMax)
        return "is longer than 20 characters";
    return nullptr;
}

// True for the name of a file the daemon reads as the cluster's
// configuration: the hosts file, the shared file, the cluster files, the
// password file and the environment files, of either mode. None of them is
// ever written as a further file, whatever its content: a line of the master
// would empty a host's hosts file, and whoever holds the master's port would
// choose the hosts' cluster files.
bool isClusterConfName(const char* name) {
    for (const char* file : {"hosts", "qal.shared", "nuv.shared", PASSWD_FILE_NAME, "qal.conf", "nuv.conf"})
        if (strcmp(name, file) == 0)
            return true;
    for (const char* prefix : {"qal.cluster.", "nuv.cluster."})
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

// The further file of a name furtherNameFault takes, in the configuration
// directory.
std::string localPath(const char* word) {
    return std::string(confDir()) + "/" + word;
}

// True when the entry is NAME=... for this name.
bool entryNamed(const char* entry, const char* name) {
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

std::string entryName(const char* entry) {
    const char* eq = strchr(entry, '=');
    return eq != nullptr ? std::string(entry, (size_t)(eq - entry)) : std::string(entry);
}

// The end of the block that starts at start: its null entry or the image's end.
int blockEnd(void* image, int start) {
    int n = sizeOf(image);
    int i = start;
    while (i < n && entries(image)[i] != nullptr)
        i++;
    return i;
}

void removeAt(void* image, int index) {
    free(entries(image)[index]);
    qal_Vector_delete(image, index);
}

// The physical lines of a text; an empty line (or one of blanks) ends a block.
struct TextLines {
    const char* cursor;
    bool next(std::string& line) {
        if (cursor == nullptr || *cursor == '\0')
            return false;
        const char* nl = strchr(cursor, '\n');
        size_t len = nl != nullptr ? (size_t)(nl - cursor) : strlen(cursor);
        line.assign(cursor, len);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        cursor = nl != nullptr ? nl + 1 : cursor + len;
        return true;
    }
    // The block's next NAME=value line, passing over lines without "=";
    // false at the block's end (an empty line) or the text's.
    bool nextSetting(std::string& name, std::string& value) {
        std::string line;
        while (next(line) && !line.empty()) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            name = line.substr(0, eq);
            value = line.substr(eq + 1);
            return true;
        }
        return false;
    }
};

void storeBoth(const char* name, const char* value) {
    setConfEnv2(name, value, genParams_);
    setConfEnv2(name, value, dokParams);
}

// Appends s and a newline; false when memory ran out.
bool appendLine(std::string& out, const char* s) {
    try {
        out += s;
        out += '\n';
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

char* heapCopy(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy != nullptr)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The setting of the master list this daemon's mode reads (the one a host
// writes the master's list into), and the list the daemon runs on.
const char* masterListName(void) {
    return genParams_[dok::masterListRow()].name;
}

const char* runningMasterList(void) {
    return genParams_[dok::masterListRow()].value;
}

bool isMasterListEntry(const char* entry) {
    return entryNamed(entry, "QAL_MASTER_LIST") || entryNamed(entry, "NUV_MASTER_LIST");
}

// The master list block 0 of the image gives in this daemon's mode, as the
// twin copy takes it: the mode's setting, else the other one; null without
// either.
const char* masterListIn(void* image) {
    const char* mine = nullptr;
    const char* other = nullptr;
    for (int i = 0, n = sizeOf(image); i < n && entries(image)[i] != nullptr; i++) {
        const char* e = entries(image)[i];
        if (!isMasterListEntry(e))
            continue;
        const char*& slot = entryNamed(e, masterListName()) ? mine : other;
        slot = strchr(e, '=') + 1;
    }
    return mine != nullptr ? mine : other;
}

// Block 0 of the image as lines of a critical text: the entries keep()
// selects, in image order, and the master list as one NUV_MASTER_LIST line
// (the line every host reads, older ones too) carrying list, where the
// image's first master-list entry of either setting was (at the end without
// one; no line without a list). The image's own master-list entries go no
// further: in either mode one of the two settings is not the list in force.
// Returns the index of block 0's end.
int appendBlock0(std::string& out, void* image, const char* list, bool (*keep)(const char*)) {
    bool listDone = list == nullptr;
    auto putList = [&] {
        out += "NUV_MASTER_LIST=";
        appendLine(out, list);
        listDone = true;
    };
    int n = sizeOf(image);
    int i = 0;
    for (; i < n && entries(image)[i] != nullptr; i++) {
        if (isMasterListEntry(entries(image)[i])) {
            if (!listDone)
                putList();
        } else if (keep(entries(image)[i])) {
            appendLine(out, entries(image)[i]);
        }
    }
    if (!listDone)
        putList();
    return i;
}

bool isCritical(const char* entry) {
    for (const char* prefix : kCriticalPrefixes)
        if (strncmp(entry, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

// The master's critical text over an image, with its stamp. Its master list
// is the one this daemon runs on, whichever setting gave it.
char* buildCriticalText(void* image) {
    std::string out;
    out.reserve(1024);
    out += "LAST_UPDATE=";
    if (!appendLine(out, confUpdateStamp))
        return nullptr;
    out += "MDOK_STARTUP=";
    appendLine(out, mdokstartup);
    int n = sizeOf(image);
    int i = appendBlock0(out, image, runningMasterList(), isCritical);
    out += '\n';
    for (i++; i < n; i++)
        appendLine(out, entries(image)[i] != nullptr ? entries(image)[i] : "");
    return heapCopy(out);
}

}  // namespace

bool dok::isBareConfName(const char* name) {
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr)
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strlen(name) <= 255;
}

void dok::freeConfImage(void* image) {
    if (image == nullptr)
        return;
    for (int i = 0, n = qal_Vector_size(image); i < n; i++)
        free(entries(image)[i]);
    qal_Vector_free(image);
}

void dok::resetMasterConfState(void) {
    freeConfImage(localConfImage);
    localConfImage = nullptr;
    confUpdateStamp[0] = '\0';
    free(criticalConfText);
    criticalConfText = nullptr;
    free(extraConfFiles);
    extraConfFiles = nullptr;
    confCacheStale = 0;
    rebootIfConfChange = 0;
    mainConfRead.clear();
    restartedFor.clear();
    relifeOwed = false;
    owedChanges.clear();
}

int needUpdateConf(const char* stamp) {
    return strcmp(stamp != nullptr ? stamp : "", confUpdateStamp) != 0;
}

void updateConfCache(const char* stamp) {
    if (!needUpdateConf(stamp))
        return;
    confCacheStale = 1;
    setStamp(confUpdateStamp, stamp);
}

char* getLastConfUpdate(void) {
    if (confUpdateStamp[0] == '\0')
        prepareConf4Send();
    return confUpdateStamp;
}

char* prepareConf4Send(void) {
    if (criticalConfText != nullptr)
        return criticalConfText;
    if (localConfImage == nullptr)
        return nullptr;
    struct timeval now;
    kx_gettimeofday(&now);
    snprintf(confUpdateStamp, sizeof confUpdateStamp, "%d.%d", (int)now.tv_sec, (int)now.tv_usec);
    criticalConfText = buildCriticalText(localConfImage);
    if (criticalConfText == nullptr) {
        errno = ENOMEM;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "prepareConf4Send", "malloc");
    }
    return criticalConfText;
}

int setOrInsert(void** image, int start, const char* name, const char* value) {
    int n = sizeOf(*image);
    int i = start;
    for (; i < n && entries(*image)[i] != nullptr; i++) {
        if (!entryNamed(entries(*image)[i], name))
            continue;
        if (strcmp(entries(*image)[i] + strlen(name) + 1, value) == 0)
            return 0;
        break;
    }
    std::string text = std::string(name) + "=" + value;
    char* entry = heapCopy(text);
    if (entry == nullptr) {
        errno = ENOMEM;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setOrInsert", "malloc");
        return 0;
    }
    if (i < n && entries(*image)[i] != nullptr) {
        free(entries(*image)[i]);
        entries(*image)[i] = entry;
        return 1;
    }
    if (qal_Vector_insert_p(image, entry, i) < 0) {
        free(entry);
        errno = ENOMEM;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setOrInsert", "malloc");
        return 0;
    }
    return 1;
}

int readLocalConf(void** image, int start, const char* path) {
    if (dok::debugOn(LC_EXEC))
        kx_syslog(LOG_DEBUG2, "readLocaConf() start=%d fileName=%s", start, path);
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        kx_syslog(LOG_ERR, "%s: failed to open %s for read.", "readLocalConf", path);
        return -1;
    }
    int lineNum = 0;
    for (char* line; (line = getNextLineC_(fp, &lineNum, 1)) != nullptr;) {
        char* key = nullptr;
        char* value = nullptr;
        if (parseConfLine(line, &key, &value) < 0)
            continue;
        std::string k = key;
        std::string v = value;
        setOrInsert(image, start, k.c_str(), v.c_str());
    }
    fclose(fp);
    return 0;
}

int readLocalConfs(void** out) {
    void* image = qal_Vector((int)sizeof(char*));
    if (image == nullptr)
        return -1;
    const char* dir = confDir();
    // The environment files are the ones the daemon read its parameters
    // from (the paths chosen then), never the configuration directory's.
    std::string mainPath;
    char* path = nullptr;
    struct stat st;
    if (platformOn() && getNuvConfPath_(env_dir, &path) == 0 && path != nullptr && stat(path, &st) == 0 &&
        readLocalConf(&image, 0, path) == 0)
        mainPath = path;
    path = nullptr;
    if (getQalConfPath_(env_dir, &path) == 0 && path != nullptr && readLocalConf(&image, 0, path) == 0 &&
        !platformOn())
        mainPath = path;

    const char* prefix = platformOn() ? "NUV_GET_CONF=" : "QAL_GET_CONF=";
    const char* getConf = nullptr;
    for (int i = 0, n = sizeOf(image); i < n; i++) {
        if (entries(image)[i] != nullptr && strncmp(entries(image)[i], prefix, strlen(prefix)) == 0)
            getConf = entries(image)[i] + strlen(prefix);
    }
    if (getConf != nullptr && strcasecmp(getConf, "dok") != 0) {
        std::string words = getConf;
        char* cursor = words.data();
        for (char* w = strtok_r(cursor, " \t", &cursor); w != nullptr; w = strtok_r(nullptr, " \t", &cursor)) {
            if (strcmp(w, mainFileName()) == 0)
                continue;
            if (const char* fault = furtherNameFault(w)) {
                kx_syslog(LOG_ERR, "%s: further configuration file <%s> in %s %s; ignored.", "readLocalConfs", w,
                          dir, fault);
                continue;
            }
            if (qal_Vector_pushback_p(&image, nullptr) < 0)
                break;
            readLocalConf(&image, sizeOf(image), localPath(w).c_str());
        }
    }
    if (out != nullptr) {
        *out = image;
    } else {
        dok::freeConfImage(localConfImage);
        localConfImage = image;
        // Named from the directory the daemon starts in, which it leaves for
        // the temporary directory: a relative -d would otherwise name a file
        // there later.
        std::error_code ec;
        std::filesystem::path whole;
        if (!mainPath.empty())
            whole = std::filesystem::absolute(mainPath, ec);
        mainConfRead = ec || whole.empty() ? mainPath : whole.string();
    }
    return 0;
}

char* retrieveCriticalConf(void* image) {
    if (image == nullptr)
        return nullptr;
    std::string out;
    // The list the files give in this daemon's mode, as the master's text
    // carries the list it runs on.
    appendBlock0(out, image, masterListIn(image), [](const char*) { return true; });
    out += '\n';
    return heapCopy(out);
}

namespace {

// Rewrites one environment file from the block at start (updateLocalConf).
// With why given, the file is written only when it is an environment file
// or is not there yet: one that is no regular file, cannot be read, or holds
// a line that is neither a setting, a comment nor blank (a line the rewrite
// would drop) is left as it is, and *why says why. 0 written (or left as it
// is, *why set), -1 when it could not be written (logged).
int rewriteEnvFile(void* image, int start, const char* path, std::string* why) {
    if (!getsConfFromMaster())
        return 0;
    if (dok::debugOn(LC_EXEC))
        kx_syslog(LOG_DEBUG2, "updateLocalConf() start=%d fileName=%s", start, path);
    std::vector<std::pair<std::string, bool>> work;
    for (int i = start, end = blockEnd(image, start); i < end; i++)
        work.emplace_back(entries(image)[i], false);

    std::string old;
    mode_t mode = 0644;
    // Without blocking on a file that is no regular one.
    dok::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd && errno != ENOENT && why != nullptr) {
        *why = std::string("it cannot be read: ") + strerror(errno);
        return 0;
    }
    if (fd && fstat(fd.get(), &st) == 0) {
        if (!S_ISREG(st.st_mode) && why != nullptr) {
            *why = "it is not a regular file";
            return 0;
        }
        mode = st.st_mode & 07777;
        if (dok::readFdWhole(fd.get(), old, SIZE_MAX) != 0 && why != nullptr) {
            *why = std::string("it cannot be read: ") + strerror(errno);
            return 0;
        }
    }
    auto form = [](const std::string& entry) {
        if (entry.find_first_of(" \t") == std::string::npos)
            return entry + "\n";
        size_t eq = entry.find('=');
        return entry.substr(0, eq) + "=\"" + entry.substr(eq + 1) + "\"\n";
    };
    std::string out;
    size_t pos = 0;
    int number = 0;
    while (pos < old.size()) {
        size_t nl = old.find('\n', pos);
        std::string line = old.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? old.size() : nl + 1;
        const int lineNumber = ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) {
            out += "\n";
            continue;
        }
        if (line[first] == '#') {
            out += line + "\n";
            continue;
        }
        // A logical line: a backslash at the end joins the next one.
        std::string logical = line.substr(first);
        while (!logical.empty() && logical.back() == '\\' && pos < old.size()) {
            logical.pop_back();
            nl = old.find('\n', pos);
            logical += " " + old.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? old.size() : nl + 1;
            number++;
        }
        char* key = nullptr;
        char* value = nullptr;
        if (parseConfLine(logical.data(), &key, &value) < 0) {
            // Dropped, unless the file must keep every line.
            if (why != nullptr) {
                *why = "it is no environment file: line " + std::to_string(lineNumber) +
                       " is neither a setting, a comment nor blank, and the rewrite would drop it";
                return 0;
            }
            continue;
        }
        for (auto& w : work) {
            if (entryNamed(w.first.c_str(), key)) {
                out += form(w.first);
                w.second = true;
                break;
            }
        }
    }
    bool nuvFile = strstr(path, "nuv.conf") != nullptr;
    for (auto& w : work) {
        if (w.second || (nuvFile && w.first.compare(0, 4, "NUV_") != 0))
            continue;
        out += form(w.first);
    }
    if (dok::atomicWriteFile(path, out.data(), out.size(), mode) != 0) {
        kx_syslog(LOG_ERR, "%s: failed to open %s for write", "updateLocalConf", path);
        return -1;
    }
    confCacheStale = 1;
    return 0;
}

}  // namespace

int updateLocalConf(void** image, int start, const char* path) {
    return rewriteEnvFile(*image, start, path, nullptr);
}

namespace {

struct Applied {
    bool reboot = false;
    bool update = false;
    std::set<std::string> changes;  // NAME=value of every critical change
};

// A critical setting into block 0 and both tables; a change when the image
// held another value, or whenever the caller found a difference itself.
// True for a change.
bool applyCritical(Applied& a, const char* name, const char* value, bool differs = false) {
    if (localConfImage == nullptr)
        localConfImage = qal_Vector((int)sizeof(char*));
    if (localConfImage == nullptr || (!setOrInsert(&localConfImage, 0, name, value) && !differs))
        return false;
    a.reboot = a.update = true;
    a.changes.insert(std::string(name) + "=" + value);
    storeBoth(name, value);
    return true;
}

// The master's list (its NUV_MASTER_LIST line) is compared with the list
// this host's files give in its mode and goes into the setting that mode
// reads: a NUV_MASTER_LIST beside the QAL_MASTER_LIST of a host without the
// platform layer would change nothing it runs on. A host of
// NUV_GET_CONF=DOK also compares the list it runs on (a value set in the
// daemon's environment overrides its file): restarted for the list and
// still on another, it says so rather than run on that one in silence.
void applyMasterList(Applied& a, const char* value) {
    auto other = [value](const char* list) { return strcmp(list != nullptr ? list : "", value) != 0; };
    const bool differs = other(masterListIn(localConfImage)) || (getsConfFromMaster() && other(runningMasterList()));
    if (!differs || !applyCritical(a, masterListName(), value, true))
        return;
    storeBoth("NUV_MASTER_LIST", value);
    storeBoth("QAL_MASTER_LIST", value);
}

void forgetFurtherFiles(void) {
    int n = sizeOf(localConfImage);
    int firstNull = 0;
    while (firstNull < n && entries(localConfImage)[firstNull] != nullptr)
        firstNull++;
    for (int i = n - 1; i >= firstNull; i--)
        removeAt(localConfImage, i);
}

void forgetMaster(void) {
    dok::setConfReady(false);
    dok::forgetLocalMaster();
    dok::hideRepeatedWarnings(true);
}

// The image's block of the next further file after searchFrom: the block
// after the next null entry, else a new one at the image's end, into which
// the host's copy at path is read (when path is given). -1 when memory ran
// out.
int furtherBlock(int searchFrom, const char* path) {
    int n = sizeOf(localConfImage);
    int nullAt = blockEnd(localConfImage, searchFrom);
    if (nullAt < n)
        return nullAt + 1;
    if (qal_Vector_pushback_p(&localConfImage, nullptr) < 0)
        return -1;
    int start = sizeOf(localConfImage);
    if (path != nullptr)
        readLocalConf(&localConfImage, start, path);
    return start;
}

// The text's next block over the image's block at start, setting by setting:
// the entries before one of the same name and those the text's block does not
// reach go. True when anything changed.
bool mergeTextBlock(TextLines& text, int start) {
    bool changed = false;
    int at = start;
    std::string name, value;
    while (text.nextSetting(name, value)) {
        while (at < sizeOf(localConfImage) && entries(localConfImage)[at] != nullptr &&
               entryName(entries(localConfImage)[at]) != name) {
            removeAt(localConfImage, at);
            changed = true;
        }
        if (setOrInsert(&localConfImage, at, name.c_str(), value.c_str()))
            changed = true;
        at++;
    }
    while (at < sizeOf(localConfImage) && entries(localConfImage)[at] != nullptr) {
        removeAt(localConfImage, at);
        changed = true;
    }
    return changed;
}

std::vector<std::string> blockEntries(int start) {
    std::vector<std::string> saved;
    for (int i = start, end = blockEnd(localConfImage, start); i < end; i++)
        saved.emplace_back(entries(localConfImage)[i]);
    return saved;
}

// Puts back the block at start as it was: the image holds what the host's
// file holds, so that the next configuration tries that file again.
void restoreBlock(int start, const std::vector<std::string>& saved) {
    while (start < sizeOf(localConfImage) && entries(localConfImage)[start] != nullptr)
        removeAt(localConfImage, start);
    int at = start;
    for (const std::string& entry : saved) {
        char* copy = heapCopy(entry);
        if (copy == nullptr || qal_Vector_insert_p(&localConfImage, copy, at) < 0) {
            free(copy);
            return;
        }
        at++;
    }
}

// Second pass: each further file's block of the text over its block of the
// image, the file rewritten when anything changed and it is an environment
// file. Every word that names a file has its block, written or not, so that
// the blocks that follow stay with their files.
void applyFurtherFiles(TextLines& text) {
    if (extraConfFiles == nullptr)
        return;
    std::string words = extraConfFiles;
    char* cursor = words.data();
    int searchFrom = 0;
    for (char* w = strtok_r(cursor, " \t", &cursor); w != nullptr; w = strtok_r(nullptr, " \t", &cursor)) {
        if (strcmp(w, mainFileName()) == 0)
            continue;
        if (const char* fault = furtherNameFault(w)) {
            kx_syslog(LOG_ERR, "%s: further configuration file <%s> from the master %s; ignored.", "recvConfFiles",
                      w, fault);
            continue;
        }
        if (text.cursor == nullptr || *text.cursor == '\0')
            return;
        std::string path = localPath(w);
        const bool refused = isClusterConfName(w);
        int start = furtherBlock(searchFrom, refused ? nullptr : path.c_str());
        if (start < 0)
            return;
        if (refused) {
            kx_syslog(LOG_ERR, "%s: further configuration file %s is left as it is: the daemon reads it as the "
                               "cluster's configuration, which the master's further files never replace.",
                      "recvConfFiles", path.c_str());
            // The master's block for it is passed over.
            std::string line;
            while (text.next(line) && !line.empty()) {
            }
        } else {
            std::vector<std::string> before = blockEntries(start);
            std::string why;
            if (mergeTextBlock(text, start) && rewriteEnvFile(localConfImage, start, path.c_str(), &why) == 0 &&
                !why.empty()) {
                kx_syslog(LOG_ERR, "%s: further configuration file %s is left as it is: %s.", "recvConfFiles",
                          path.c_str(), why.c_str());
                restoreBlock(start, before);
            }
        }
        searchFrom = blockEnd(localConfImage, start);
    }
}

std::string joined(const std::set<std::string>& changes, const char* between) {
    std::string out;
    for (const std::string& c : changes)
        out += (out.empty() ? "" : between) + c;
    return out;
}

// Restarts the daemon for the critical changes (with those of a restart
// still owed), unless the restart that started this daemon was made for
// every one of them: a difference that survived a restart (a value set in
// the daemon's environment overrides the file, a write failed, a value reads
// back otherwise) would survive every further one, and the host would
// restart for ever. When the restart does not happen the daemon runs on as
// it is, and the stamp is forgotten: the master's next announcement is the
// next occasion, its configuration taken again.
void restartFor(const Applied& a) {
    std::set<std::string> changes = a.changes;
    changes.insert(owedChanges.begin(), owedChanges.end());
    if (!changes.empty() && std::includes(restartedFor.begin(), restartedFor.end(), changes.begin(), changes.end())) {
        kx_syslog(LOG_ERR,
                  "recvConfFiles: this host restarted for the master's critical settings <%s> and still differs "
                  "from the master in them: it does not restart again for them. The environment file it reads "
                  "(%s), or a value set in the daemon's environment, which overrides that file, keeps the old value.",
                  joined(changes, "> <").c_str(), mainConfRead.empty() ? "none" : mainConfRead.c_str());
        relifeOwed = false;
        owedChanges.clear();
        return;
    }
    // What the restart is for, read once by the next daemon.
    setenv(dok::kRestartedForVariable, joined(changes, "\n").c_str(), 1);
    relifeOwed = dokRelifeHook() != 0;
    // No restart after all: no program the daemon starts sees the note.
    unsetenv(dok::kRestartedForVariable);
    if (relifeOwed) {
        owedChanges = std::move(changes);
        confUpdateStamp[0] = '\0';
    } else {
        owedChanges.clear();
    }
}

}  // namespace

namespace {

// The settings a restart is for, as kRestartedForVariable names them.
std::set<std::string> restartNamed(void) {
    std::set<std::string> named;
    const char* text = getenv(dok::kRestartedForVariable);
    for (std::string_view rest(text != nullptr ? text : ""); !rest.empty();) {
        const size_t nl = rest.find('\n');
        const std::string_view one = rest.substr(0, nl);
        if (!one.empty())
            named.emplace(one);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return named;
}

}  // namespace

void dok::takeRestartedFor(void) {
    restartedFor = restartNamed();
    unsetenv(kRestartedForVariable);
}

int recvConfFiles(char* text) {
    if (text == nullptr)
        return -1;
    if (localConfImage == nullptr && (localConfImage = qal_Vector((int)sizeof(char*))) == nullptr)
        return -1;
    Applied a;
    bool sawRemoteHost = false;
    bool sawSimplified = false;
    TextLines lines{text};
    std::string name, value;
    while (lines.nextSetting(name, value)) {
        if (name == "NUV_GET_CONF") {
            if (extraConfFiles == nullptr || value != extraConfFiles) {
                dok::setText(&extraConfFiles, value.c_str());
                forgetFurtherFiles();
            }
        } else if (name == "LAST_UPDATE") {
            setStamp(confUpdateStamp, value.c_str());
        } else if (name == "MDOK_STARTUP") {
            if (mdokstartup[0] == '\0' || value != mdokstartup) {
                bool differed = mdokstartup[0] != '\0';
                setStamp(mdokstartup, value.c_str());
                if (differed)
                    forgetMaster();
            }
        } else if (name == "NUV_MASTER_LIST") {
            applyMasterList(a, value.c_str());
        } else if (name == "NUV_KD_PORT" || name == "NUV_KIV_PORT" || name == "NUV_GPU_ENABLED" ||
                   name == "NUV_GPU_MAX_TRY" || name == "NUV_SLAVE_CTRL_REMOTE_HOST") {
            if (name == "NUV_SLAVE_CTRL_REMOTE_HOST")
                sawRemoteHost = true;
            applyCritical(a, name.c_str(), value.c_str());
        } else if (name == "NUV_SIMPLIFIED_WEM") {
            if (dok::debugOn(LC_TRACE))
                kx_syslog(LOG_DEBUG, "%s : NUV_SIMPLIFIED_WEM has been found ...", "recvConfFiles");
            sawSimplified = true;
            applyCritical(a, name.c_str(), value.c_str());
        }
    }
    const char* remote = dokParams[DP_NUV_SLAVE_CTRL_REMOTE_HOST].value;
    if (!sawRemoteHost && remote != nullptr && strcasecmp(remote, "N") == 0)
        applyCritical(a, "NUV_SLAVE_CTRL_REMOTE_HOST", "Y");
    if (!sawSimplified && nuvSingleUserMode == 1) {
        Applied step;
        applyCritical(step, "NUV_SIMPLIFIED_WEM", "N");
        if (!step.reboot) {
            kx_syslog(LOG_ERR, "recvConfFiles: failure to synchronize with master. Master is running under "
                               "multi-user mode.");
            dok_Exit("recvConfFiles");
        }
        a.reboot = a.update = true;
        a.changes.insert(step.changes.begin(), step.changes.end());
    }
    if (dok::debugOn(LC_EXEC))
        kx_syslog(LOG_DEBUG2, "recvConfFiles() reboot=%d updateConf=%d", a.reboot ? 1 : 0, a.update ? 1 : 0);
    if (!getsConfFromMaster()) {
        if (a.reboot || relifeOwed) {
            kx_syslog(LOG_INFO, "recvConfFiles: synchronized with master, critical changes has been made in "
                                "configuration file, reboot");
            restartFor(a);
        }
        return 0;
    }
    // The settings go into the environment file the daemon read at its
    // start (-d's), which the next daemon reads: the configuration
    // directory's may be the master's own.
    if (a.update && mainConfRead.empty()) {
        kx_syslog(LOG_ERR, "recvConfFiles: no %s was read at start: the master's critical settings are not written.",
                  mainFileName());
    } else if (a.update && updateLocalConf(&localConfImage, 0, mainConfRead.c_str()) == 0) {
        kx_syslog(LOG_INFO, inNuvMode() ? "%s: local nuv.conf has been updated according to master dok"
                                        : "%s: local qal.conf has been updated according to master dok",
                  "recvConfFiles");
    }
    applyFurtherFiles(lines);
    if ((a.reboot || relifeOwed) && rebootIfConfChange)
        restartFor(a);
    return 0;
}

void setRebootIfConfChange(int on) {
    rebootIfConfChange = on;
}

int recvResources(int count, char** names) {
    if (count == -1)
        return 0;
    int n = 0;
    char** keys = nullptr;
    char** values = nullptr;
    if (parseLocalResources(&n, &keys, &values) < 0)
        return 0;
    std::set<std::string> local;
    for (int i = 0; i < n; i++) {
        if (strcmp(keys[i], "server") != 0 && strcmp(keys[i], "HOSTNAME") != 0)
            local.insert(values[i]);
        free(keys[i]);
        free(values[i]);
    }
    free(keys);
    free(values);
    std::set<std::string> master;
    for (int i = 0; i < count && names != nullptr; i++)
        master.insert(names[i]);
    if (local != master)
        if (dokMembershipHooks.joinAgain != nullptr)
            dokMembershipHooks.joinAgain();
    return 0;
}

std::vector<std::string> dok::relifeArgs(const std::string& program) {
    std::vector<std::string> args;
    args.emplace_back(program);
    if (virtualCluster && myVirtualHostname != nullptr) {
        args.emplace_back("-m");
        args.emplace_back(myVirtualHostname);
    }
    if (env_dir != nullptr) {
        args.emplace_back("-d");
        args.emplace_back(env_dir);
    }
    return args;
}

void dok::prepareRelife(RelifePlan* plan) {
    plan->sockets = dok::handOverSockets(&plan->socketsText);
    plan->kept = plan->sockets;
    plan->kept.push_back(plan->program.file.get());
    plan->args = relifeArgs(plan->program.program);
    for (std::string& a : plan->args)
        plan->argv.push_back(a.data());
    plan->argv.push_back(nullptr);
    // The new daemon's environment: this one's, with the sockets named.
    const std::string_view name(kHandedSocketsVariable);
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        const std::string_view entry(*e);
        if (!(entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '='))
            plan->envp.push_back(*e);
    }
    plan->envp.push_back(plan->socketsText.data());
    plan->envp.push_back(nullptr);
}

void dok::relifeChild(RelifePlan& plan) {
    // Every descriptor goes, so no client channel lives on in the new daemon,
    // but the daemon's sockets, which the new daemon takes over: its port is
    // never free for another process to bind meanwhile. The program's
    // descriptor goes at the exec (close-on-exec).
    dok::closeDescriptorsFrom(0, plan.kept);
    dok::keepAcrossExec(plan.sockets);
    environ = plan.envp.data();
    dokRelifeSleepHook(3000);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    dok::execRestartProgram(plan.program, plan.argv.data(), dokExecHook);
    kx_syslog(LOG_ERR, "Cannot re-execute dok: %m");
    _exit(-1);
}

int relife(void) {
    // A program that cannot start would leave the host without a daemon,
    // its port free for anyone: the daemon runs on as it is.
    dok::RelifePlan plan;
    plan.program = dok::checkRestartProgram("relife");
    if (!plan.program.runs())
        return -1;
    // Before the fork: the listener takes nothing more from the socket (what
    // arrives waits there for the new daemon), and whatever the child needs
    // is ready, so that it takes no lock another thread may hold.
    dok::prepareRelife(&plan);
    // What the daemon had taken before is served now, lest the restart lose
    // it.
    if (dokCoreHooks.serveTaken != nullptr)
        dokCoreHooks.serveTaken();
    // Why the daemon goes, in the line a shutdown request's stop would log.
    const std::set<std::string> named = restartNamed();
    const std::string why = "Dok restarting: its critical settings " +
                            (named.empty() ? std::string() : "<" + joined(named, "> <") + "> ") + "changed";
    pid_t pid = fork();
    if (pid < 0) {
        // The daemon runs on as it was.
        dok::readUdpSocketAgain();
        return pid;
    }
    if (pid > 0) {
        if (dokCoreHooks.shutdown != nullptr)
            dokCoreHooks.shutdown(why.c_str());
        exit(0);
    }
    dok::relifeChild(plan);
}
