// The life of a change of the cluster file: begin, end, the working copy, the
// backup and the held change of a batch (see cluster_file_change.h and
// cluster_file_edit.h).
#include "daemon/membership/cluster_file_change.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/str_util.h"
#include "daemon/membership/cluster_file_edit.h"
#include "liveconf/liveconf.h"
#include "daemon/model/conf_open.h"
#include "daemon/runtime/dok_params.h"

namespace {

// A cluster file bigger than this is no cluster file: it is refused.
constexpr size_t kMaxClusterFileBytes = 64UL << 20;

// The three files of one set.
struct FileSet {
    std::string cluster;
    std::string work;
    std::string backup;
};

// The change begun and not ended yet.
struct Change {
    bool active = false;
    std::string clusterName;
    FileSet files;
    // Held (a batch of joins): one change for the whole batch, its working
    // copy kept in doc and written once when the batch releases it, after the
    // backup of the file as it stood at the batch's begin. The document
    // outlives its batch: the next batch takes it on when the cluster file
    // still holds what was written.
    bool held = false;
    dok::ClusterDoc doc;
    std::string backupText;
    mode_t mode = 0644;
};
Change change;

// An edit of the cluster file outside the live-configuration engine began
// since the engine was last bound to it.
bool editedSinceBound = false;

bool nameUsable(const char* clusterName) {
    return clusterName != nullptr && *clusterName != '\0' && strchr(clusterName, '/') == nullptr &&
           strstr(clusterName, "..") == nullptr;
}

FileSet setIn(const std::string& dir, const char* prefix, const char* clusterName) {
    FileSet s;
    s.cluster = dir + "/" + prefix + ".cluster." + clusterName;
    s.work = dir + "/." + prefix + ".cluster." + clusterName;
    s.backup = s.work + ".bak";
    return s;
}

FileSet setOf(int dirRow, const char* prefix, const char* clusterName) {
    return setIn(dokParams[dirRow].value != nullptr ? dokParams[dirRow].value : "", prefix, clusterName);
}

// The set of the cluster file the daemon reads (see dok::clusterFileInUse);
// false when no place holds one.
bool setInUse(const char* clusterName, FileSet& files) {
    const dok::ClusterFileCandidate inUse = dok::clusterFileInUse(clusterName);
    if (inUse.path.empty())
        return false;
    files = setIn(inUse.path.substr(0, inUse.path.rfind('/')), inUse.prefix, clusterName);
    return true;
}

void stepFailed(const char* fname, const char* step, const std::string& file) {
    kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, step, file.c_str());
}

enum class Private { Absent, Usable, Refused };

// Whether a working copy or backup may be used: absent, or a regular file
// with one link, judged on the descriptor opened without following a link.
// With text, the content is read too.
Private checkPrivate(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? Private::Absent : Private::Refused;
    struct stat st;
    Private result = Private::Usable;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        result = Private::Refused;
    else if (text != nullptr && dok::readFdWhole(fd, *text, kMaxClusterFileBytes) < 0)
        result = Private::Refused;
    close(fd);
    return result;
}

bool heldFor(const char* clusterName) {
    return change.held && change.active && clusterName != nullptr && change.clusterName == clusterName;
}

// Whether the change begun is the cluster's; logged under fname when not.
bool changeBegunFor(const char* fname, const char* clusterName) {
    if (change.active && clusterName != nullptr && change.clusterName == clusterName)
        return true;
    // Only the set a begin chose is ever edited: a leftover working copy of
    // another change is nobody's to edit.
    const std::string name = nameUsable(clusterName) ? setOf(DP_QAL_CONFDIR, "qal", clusterName).work : "";
    stepFailed(fname, "stat", name);
    return false;
}

// The working copy of a single change, read whole. False (logged) when it
// is not usable or empty.
bool readWorkingCopy(const char* fname, std::string& text) {
    if (checkPrivate(change.files.work, &text) != Private::Usable) {
        stepFailed(fname, "fopen", change.files.work);
        return false;
    }
    if (text.empty()) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", change.files.work.c_str());
        return false;
    }
    return true;
}

bool rewrite(const char* fname, const std::string& path, const std::string& text, mode_t modeIfNew) {
    if (dok::atomicRewriteFile(path.c_str(), text.data(), text.size(), modeIfNew) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "fwrite", path.c_str());
        return false;
    }
    return true;
}

// The cluster file of the set, read through a link an administrator keeps
// (its target is replaced at the end), with its mode. False (logged) when it
// cannot be read or is empty.
bool readClusterFile(const char* fname, const FileSet& files, std::string& text, mode_t& mode) {
    int fd = open(files.cluster.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        stepFailed(fname, "fopen", files.cluster);
        return false;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool read = regular && dok::readFdWhole(fd, text, kMaxClusterFileBytes) == 0;
    close(fd);
    if (!read) {
        stepFailed(fname, "fread", files.cluster);
        return false;
    }
    if (text.empty()) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", files.cluster.c_str());
        return false;
    }
    mode = st.st_mode & 0777;
    return true;
}

// The held change takes the text as its document: the document of the batch
// before goes on when the file holds what it wrote; else it is read anew,
// names and all.
void holdText(std::string text) {
    if (!change.doc.wrote(text))
        change.doc.load(text);
    change.doc.forgetUndo();
    change.backupText = std::move(text);
}

}  // namespace

int beginClusterFileChange(const char* clusterName) {
    static const char fname[] = "beginClusterFileChange";
    if (!nameUsable(clusterName)) {
        kx_syslog(LOG_ERR, "%s: %s %s", fname, "invalid", clusterName != nullptr ? clusterName : "");
        return 0;
    }
    // Held: the change begun for the batch goes on.
    if (heldFor(clusterName))
        return 1;
    // The file the daemon reads is the one edited, the live copy when there
    // is one; the live-configuration engine stops writing it meanwhile and
    // reads it again before it next writes.
    dok::clusterFileEditBegins();
    FileSet files;
    if (!setInUse(clusterName, files)) {
        stepFailed(fname, "stat", setOf(DP_QAL_CONFDIR, "qal", clusterName).cluster);
        return 0;
    }
    std::string text;
    mode_t mode = 0644;
    if (!readClusterFile(fname, files, text, mode))
        return 0;
    for (const std::string* p : {&files.work, &files.backup}) {
        if (checkPrivate(*p, nullptr) == Private::Refused) {
            stepFailed(fname, "stat", *p);
            return 0;
        }
    }
    // The working copy first: a failure on the way leaves the backup of the
    // last change whole, never an emptied one. A held change keeps its
    // working copy in memory and writes its backup when it is released.
    if (!change.held && (!rewrite(fname, files.work, text, mode) || !rewrite(fname, files.backup, text, mode)))
        return 0;
    change.active = true;
    change.clusterName = clusterName;
    change.files = files;
    change.mode = mode;
    if (change.held)
        holdText(std::move(text));
    return 1;
}

int endClusterFileChange(const char* clusterName) {
    static const char fname[] = "endClusterFileChange";
    if (heldFor(clusterName))
        return 1;  // the batch's release ends it
    std::string text;
    if (!changeBegunFor(fname, clusterName) || !readWorkingCopy(fname, text))
        return 0;
    struct stat st;
    const mode_t mode = stat(change.files.cluster.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    if (!rewrite(fname, change.files.cluster, text, mode))
        return 0;
    dok::clusterFileWrittenByDaemon(change.files.cluster);
    change.active = false;
    return 1;
}

dok::ClusterDoc* dok::openWorkingCopy(const char* fname, const char* clusterName, ClusterDoc& scratch) {
    if (!changeBegunFor(fname, clusterName))
        return nullptr;
    if (change.held)
        return &change.doc;
    std::string text;
    if (!readWorkingCopy(fname, text))
        return nullptr;
    scratch.load(text);
    return &scratch;
}

bool dok::keepWorkingCopy(const char* fname, ClusterDoc& doc) {
    if (&doc == &change.doc)
        return true;
    return rewrite(fname, change.files.work, doc.text(), 0644);
}

dok::ClusterDoc* dok::heldDocFor(const char* clusterName) {
    return heldFor(clusterName) ? &change.doc : nullptr;
}

std::string dok::clusterFileText(const char* clusterName) {
    std::string text;
    FileSet files;
    if (!nameUsable(clusterName) || !setInUse(clusterName, files))
        return text;
    int fd = open(files.cluster.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        if (dok::readFdWhole(fd, text, kMaxClusterFileBytes) != 0)
            text.clear();
        close(fd);
    }
    return text;
}

int updClusterFile = 0;

void dok::settleUpdClusterFile(void) {
    const char* v = dokParams[DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE].value;
    if (v == nullptr)
        v = dokParams[DP_QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE].value;
    updClusterFile = v != nullptr && strcasecmp(v, "y") == 0 ? 1 : 0;
}

void dok::clusterFileEditBegins(void) {
    LiC_waitForLiveUpdateFinish();
    editedSinceBound = true;
}

void dok::clusterFileWrittenByDaemon(const std::string& path) {
    // A file the engine keeps no check sum of (no live configuration) is
    // nobody's concern here.
    LiC_refreshConfControlSum(path.c_str());
}

bool dok::clusterFileEditedSinceBound(void) {
    return editedSinceBound;
}

void dok::clusterFileBound(void) {
    editedSinceBound = false;
}

void dok::resetClusterFileChange(void) {
    change = Change{};
    editedSinceBound = false;
    updClusterFile = 0;
}

void dok::holdClusterFileChanges(void) {
    if (change.held)
        return;
    // A change left begun by a failure before is not the batch's: the
    // batch begins its own.
    change.active = false;
    change.held = true;
}

bool dok::takeHeldClusterFileWrite(ClusterFileWrite& out) {
    out = ClusterFileWrite{};
    if (!change.held)
        return false;
    change.held = false;
    if (!change.active)
        return false;
    change.active = false;
    out.backupPath = change.files.backup;
    out.backupText = std::move(change.backupText);
    out.clusterPath = change.files.cluster;
    out.clusterText = change.doc.text();
    out.mode = change.mode;
    change.backupText.clear();
    change.doc.written(out.clusterText);
    return true;
}

int dok::writeClusterFileChange(const ClusterFileWrite& w, std::string* failedPath) {
    for (const auto& [path, text] : {std::pair{&w.backupPath, &w.backupText}, std::pair{&w.clusterPath, &w.clusterText}}) {
        if (dok::atomicRewriteFile(path->c_str(), text->data(), text->size(), w.mode) < 0) {
            const int err = errno != 0 ? errno : EIO;
            if (failedPath != nullptr)
                *failedPath = *path;
            return err;
        }
    }
    return 0;
}

void dok::logClusterFileWriteFailed(const std::string& path, int err) {
    errno = err;
    kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "endClusterFileChange", "fwrite", path.c_str());
}

dok::HeldClusterFileMark dok::markHeldClusterFile(void) {
    if (!change.held || !change.active)
        return HeldClusterFileMark{};
    return change.doc.mark();
}

void dok::rollBackHeldClusterFile(const HeldClusterFileMark& m) {
    if (!m.valid || !change.held || !change.active)
        return;
    change.doc.rollBack(m);
}
