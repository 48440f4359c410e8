// Write-back of a changed file into the live-configuration directory, the
// backup of the file as first read, the check sums that detect anybody
// else's edit, and the engine's small file utilities.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/seams.h"
#include "liveconf/model/model.h"

using namespace dok::lic;

void (*licWriteHook)(const char* path) = nullptr;

namespace {

const size_t kCopyBlock = 8192;

std::string joinPath(const std::string& dir, const char* name, const char* suffix = "") {
    return dir + "/" + name + suffix;
}

// Mode of new files: what the platform gives by default under the umask.
mode_t newFileMode() {
    static mode_t mode = [] {
        mode_t old = umask(022);
        umask(old);
        return static_cast<mode_t>(0666 & ~old);
    }();
    return mode;
}

void serialiseLines(list_t* lines, std::string& out) {
    for (auto* l = reinterpret_cast<lineEntry*>(lines->forw); l != reinterpret_cast<lineEntry*>(lines);
         l = l->forw) {
        switch (l->kind) {
        case LIC_LINE_SECTION:
            serialiseLines(static_cast<sectionEntry*>(l->data)->lineList, out);
            break;
        case LIC_LINE_ITEM: {
            hEnt* e = l->data != nullptr ? h_getEnt_(items(), static_cast<char*>(l->data)) : nullptr;
            auto* item = e != nullptr ? static_cast<itemEntry*>(e->hData) : nullptr;
            if (item != nullptr && item->itemInfoList != nullptr)
                serialiseTokens(item->itemInfoList, out);
            else if (item != nullptr && item->rowText != nullptr)
                out += item->rowText;  // a row no request has touched: as read
            break;
        }
        default:
            if (l->data != nullptr)
                out += static_cast<char*>(l->data);
        }
    }
}

CheckSum* rowOf(const std::string& path) {
    hEnt* e = g.checkSums != nullptr ? h_getEnt_(g.checkSums, path.c_str()) : nullptr;
    return e != nullptr ? static_cast<CheckSum*>(e->hData) : nullptr;
}

// New contents of a file on their way to its path: written to a temporary
// file beside it (under the identity the caller chose), flushed to disk (under
// none in particular: fsync needs no rights), then renamed over the path.
class Staged {
public:
    Staged() = default;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        if (fd_ >= 0) {
            close(fd_);
            unlink(tmp_.c_str());
        } else if (flushed_) {
            unlink(tmp_.c_str());
        }
    }

    // The temporary file holding data, group 0, with the given times when
    // asked. False (nothing left behind) on failure.
    bool fill(const std::string& path, const std::string& data, const struct stat* times) {
        path_ = path;
        fd_ = dok::atomicFileCreateTemp(path.c_str(), newFileMode(), tmp_);
        if (fd_ < 0)
            return false;
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(fd_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        if (fchown(fd_, static_cast<uid_t>(-1), 0) != 0) {
            // Not every file system lets the group change; the file is still good.
        }
        if (times != nullptr) {
            struct timespec ts[2] = {times->st_atim, times->st_mtim};
            if (futimens(fd_, ts) != 0)
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "LiC_copyFile", "utime");
        }
        return true;
    }
    bool flush() {
        const int fd = fd_;
        fd_ = -1;
        flushed_ = dok::atomicFileFlush(fd, tmp_.c_str()) == 0;
        return flushed_;
    }
    // The rename over the path; the directory is synced by the caller.
    bool publish() {
        flushed_ = false;
        return dok::atomicFileRename(tmp_.c_str(), path_.c_str()) == 0;
    }

private:
    std::string path_, tmp_;
    int fd_ = -1;
    bool flushed_ = false;
};

// Writes data as the new contents of path, every step in the caller's
// identity: a temporary file beside it, group 0, the given times when asked,
// then renamed over the old one.
int writeAtomically(const std::string& path, const std::string& data, const struct stat* times) {
    Staged f;
    if (!f.fill(path, data, times) || !f.flush() || !f.publish())
        return -1;
    dok::atomicFileSyncDir(path.c_str());
    return 0;
}

// The whole contents of the file at source, with its status. False when it
// cannot be read.
bool readSource(const char* source, std::string& data, struct stat& st) {
    FILE* in = fopen(source, "r");
    if (in == nullptr)
        return false;
    if (fstat(fileno(in), &st) != 0) {
        fclose(in);
        return false;
    }
    size_t left = static_cast<size_t>(st.st_size);
    char block[kCopyBlock];
    while (left > 0) {
        size_t want = left < kCopyBlock ? left : kCopyBlock;
        size_t got = fread(block, 1, want, in);
        if (got == 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "LiC_copyFile", "fread");
            fclose(in);
            return false;
        }
        data.append(block, got);
        left -= got;
    }
    fclose(in);
    return true;
}

// Releases a held engine lock for the life of the scope (nothing when the
// caller keeps the lock throughout).
class Released {
public:
    explicit Released(std::unique_lock<std::recursive_mutex>* held) : held_(held) {
        if (held_ != nullptr)
            held_->unlock();
    }
    ~Released() {
        if (held_ != nullptr)
            held_->lock();
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    std::unique_lock<std::recursive_mutex>* held_;
};

}  // namespace

void dok::lic::serialiseTokens(list_t* list, std::string& out) {
    for (auto* t = reinterpret_cast<itemInfoEntry*>(list->forw); t != reinterpret_cast<itemInfoEntry*>(list);
         t = t->forw) {
        if (t->isMulti)
            serialiseTokens(static_cast<list_t*>(t->value), out);
        else if (t->value != nullptr)
            out += static_cast<char*>(t->value);
    }
}

bool dok::lic::serialise(list_t* lineList, std::string& out) {
    if (lineList == nullptr)
        return false;
    serialiseLines(lineList, out);
    return true;
}

int LiC_writeLineList(const char* path, list_t* lineList) {
    if (lineList == nullptr)
        return -1;
    if (path == nullptr) {
        // No file: the model goes to the debug log instead.
        std::lock_guard<std::recursive_mutex> lk(engineLock());
        if (debugOn())
            dumpLineList(lineList);
        return 0;
    }
    std::string text;
    serialise(lineList, text);
    if (writeAtomically(path, text, nullptr) != 0)
        return -1;
    g.writes++;
    return 0;
}

int LiC_copyFile(const char* source, const char* target) {
    if (source == nullptr || target == nullptr)
        return -1;
    std::string data;
    struct stat st;
    if (!readSource(source, data, st))
        return -1;
    if (writeAtomically(target, data, &st) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "LiC_copyFile", "fwrite");
        return -1;
    }
    return 0;
}

int LiC_backupFile(const char* fileName) {
    if (fileName == nullptr || g.whichFile == nullptr || g.workDir.empty())
        return -1;
    const char* source = g.whichFile(fileName);
    std::string target = joinPath(g.workDir, fileName, ".bak");
    toManager();
    int rc = source != nullptr ? LiC_copyFile(source, target.c_str()) : -1;
    toBase();
    if (rc != 0) {
        LiC_setPersistFail(5, target.c_str());
        return -1;
    }
    return 0;
}

namespace {

// The backup of the file as read, with its times, beside the first copy
// written; false with persistence failure 5 when it cannot be made.
bool writeBackup(const std::string& readPath, const std::string& backup) {
    std::string data;
    struct stat st;
    Staged copy;
    toManager();
    bool ok = readSource(readPath.c_str(), data, st) && copy.fill(backup, data, &st);
    toBase();
    ok = ok && copy.flush();
    if (ok) {
        toManager();
        ok = copy.publish();
        toBase();
    }
    if (!ok) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "LiC_copyFile", "fwrite");
        LiC_setPersistFail(5, backup.c_str());
        return false;
    }
    dok::atomicFileSyncDir(backup.c_str());
    return true;
}

}  // namespace

int dok::lic::writeObjectFile(LiC_operation* operation, std::unique_lock<std::recursive_mutex>* held) {
    // Under the lock: the bytes of the model as it stands, and where they go.
    if (operation == nullptr)
        return -1;
    list_t* lines = LiC_getLineList(operation->fileId);
    if (lines == nullptr || operation->fileName == nullptr || g.workDir.empty())
        return -1;
    const std::string target = joinPath(g.workDir, operation->fileName);
    const std::string backup = joinPath(g.workDir, operation->fileName, ".bak");
    const char* read = g.whichFile != nullptr ? g.whichFile(operation->fileName) : nullptr;
    const std::string readPath = read != nullptr ? read : "";
    CheckSum* readRow = read != nullptr ? rowOf(readPath) : nullptr;
    // The file as first read is kept beside the first copy written.
    const bool firstWrite = readRow != nullptr && !readRow->written;
    std::string text;
    serialise(lines, text);

    Staged file;
    {
        // The disk work without the lock, so that the main thread can verify
        // the files meanwhile: the copy on disk stays what its check sum says
        // until the rename below, which happens under the lock.
        Released unlocked(held);
        if (firstWrite && !writeBackup(readPath, backup))
            return -1;
        toManager();
        bool ok = file.fill(target, text, nullptr);
        toBase();
        if (!ok || !file.flush()) {
            LiC_setPersistFail(5, target.c_str());
            return -1;
        }
        if (licWriteHook != nullptr)
            licWriteHook(target.c_str());
    }

    // Under the lock again: the copy replaces the old one and its check sum
    // is published at once, so that no verification sees the one without the
    // other.
    toManager();
    bool renamed = file.publish();
    struct stat st;
    bool seen = renamed && stat(target.c_str(), &st) == 0;
    toBase();
    if (!seen) {
        LiC_setPersistFail(5, target.c_str());
        return -1;
    }
    g.writes++;
    if (firstWrite && (readRow = rowOf(readPath)) != nullptr)
        readRow->written = 1;
    if (CheckSum* row = rowOf(target)) {
        row->size = st.st_size;
        row->mtime = st.st_mtime;
        row->written = 1;
        row->inWorkDir = 1;
    } else {
        LiC_CreateAConfControlSum(target.c_str(), operation->fileName, 1);
    }
    {
        Released unlocked(held);
        dok::atomicFileSyncDir(target.c_str());
    }
    return 0;
}

int LiC_dumpObjectConf(LiC_operation* operation) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    return writeObjectFile(operation, nullptr);
}

void LiC_CreateObjectConfControlSum(void) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (LiC_Psis_confMappingFile == nullptr || g.checkMode != 0 || g.whichFile == nullptr)
        return;
    toManager();
    list_t* ops = LiC_Psis_confMappingFile->operations;
    for (auto* o = reinterpret_cast<LiC_operation*>(ops->forw); o != reinterpret_cast<LiC_operation*>(ops);
         o = o->forw) {
        if (o->fileName == nullptr)
            continue;
        if (g.mode == 2 && strncmp(o->fileName, "qal.cluster.", 12) == 0)
            continue;
        const char* path = g.whichFile(o->fileName);
        if (path != nullptr && LiC_isFileExist(path))
            LiC_CreateAConfControlSum(path, o->fileName, 0);
    }
    toBase();
}

void* LiC_CreateAConfControlSum(const char* path, const char* fileName, int written) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (path == nullptr || g.checkSums == nullptr)
        return nullptr;
    int isNew = 0;
    hEnt* e = h_addEnt_(g.checkSums, path, &isNew);
    if (e == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", "LiC_CreateAConfControlSum", "h_addEnt_", path);
        return nullptr;
    }
    if (!isNew)
        return nullptr;
    auto* row = static_cast<CheckSum*>(alloc(sizeof(CheckSum)));
    char* name = row != nullptr ? dupText(fileName != nullptr ? fileName : "") : nullptr;
    if (name == nullptr) {
        free(row);
        h_rmEnt_(g.checkSums, e);
        kx_syslog(LOG_ERR, "%s: can not create a check sum for <%s>", "LiC_CreateAConfControlSum", path);
        return nullptr;
    }
    row->fileName = name;
    struct stat st;
    if (stat(path, &st) == 0) {
        row->size = st.st_size;
        row->mtime = st.st_mtime;
    } else {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", "LiC_CreateAConfControlSum", "stat", path);
    }
    row->written = written;
    row->inWorkDir = written == 1 || (!g.workDir.empty() && strstr(path, g.workDir.c_str()) != nullptr) ? 1 : 0;
    e->hData = row;
    return row;
}

int LiC_refreshConfControlSum(const char* path) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (path == nullptr || g.checkSums == nullptr)
        return -1;
    hEnt* e = h_getEnt_(g.checkSums, path);
    struct stat st;
    if (e == nullptr || e->hData == nullptr || stat(path, &st) != 0)
        return -1;
    auto* row = static_cast<CheckSum*>(e->hData);
    row->size = st.st_size;
    row->mtime = st.st_mtime;
    return 0;
}

int LiC_CheckObjectConfControlSum(void) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (g.checkSums == nullptr)
        return 0;
    toManager();
    bool failed = false;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(g.checkSums, &it); e != nullptr && !failed; e = h_nextEnt_(&it)) {
        auto* row = static_cast<CheckSum*>(e->hData);
        const char* path = e->keyname;
        if (!LiC_isFileExist(path)) {
            if (row->size != 0) {
                LiC_setPersistFail(8, path);
                failed = true;
            }
            continue;
        }
        if (row->inWorkDir) {
            if (!LiC_isFileWritable(path)) {
                LiC_setPersistFail(4, path);
                failed = true;
                continue;
            }
        } else if (!row->written && !g.workDir.empty()) {
            std::string live = joinPath(g.workDir, row->fileName);
            if (LiC_isFileExist(live.c_str())) {
                LiC_setPersistFail(8, live.c_str());
                failed = true;
                continue;
            }
        }
        struct stat st;
        if (stat(path, &st) != 0) {
            if (row->size == 0)
                continue;
            kx_syslog(LOG_ERR, "%s: %s(%s) failed.", "LiC_CheckObjectConfControlSum", "stat", path);
            LiC_setPersistFail(4, path);
            failed = true;
            continue;
        }
        if (st.st_size != row->size || st.st_mtime != row->mtime) {
            LiC_setPersistFail(8, path);
            failed = true;
        }
    }
    toBase();
    if (failed) {
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: %s", "LiC_CheckObjectConfControlSum", LiC_getPersistFailString());
        return -1;
    }
    LiC_setPersistFail(0, nullptr);
    return 0;
}

int LiC_checkWorkingDir(const char* dir) {
    if (g.checkMode != 0)
        return 0;
    if (dir == nullptr)
        return -1;
    toManager();
    const int failure = LiC_mkDirRecursive(dir) != 0 ? 7 : LiC_isDirWritable(dir) ? 0 : 4;
    toBase();
    // Set once back in the base identity: the setter takes the engine lock.
    LiC_setPersistFail(failure, failure != 0 ? dir : nullptr);
    if (failure == 0)
        return 0;
    kx_syslog(LOG_WARNING, "%s: %s", "LiC_checkWorkingDir", LiC_getPersistFailString());
    return -1;
}

int LiC_isFileExist(const char* path) {
    if (path == nullptr)
        return 0;
    struct stat st;
    return stat(path, &st) == 0 || access(path, F_OK) == 0 ? 1 : 0;
}

int LiC_isFileWritable(const char* path) {
    if (path == nullptr)
        return 0;
    for (int i = 0; i < 2; i++) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return 0;
        close(fd);
    }
    return 1;
}

int LiC_isDirWritable(const char* dir) {
    if (dir == nullptr)
        return 0;
    std::string probe = joinPath(dir, ".test");
    unlink(probe.c_str());  // a stale probe (or a link put there) must not decide
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    close(fd);
    unlink(probe.c_str());
    return 1;
}

int LiC_mkDir(const char* path) {
    if (path == nullptr)
        return 0;
    return mkdir(path, 0755) == 0 || mkdir(path, 0755) == 0 ? 1 : 0;
}

int LiC_mkDirRecursive(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return -1;
    if (LiC_isFileExist(path)) {
        struct stat st;
        return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
    }
    std::string p(path);
    size_t cut = p.rfind('/');
    if (cut == std::string::npos)
        cut = p.rfind('\\');
    if (cut != std::string::npos && cut > 0 && LiC_mkDirRecursive(p.substr(0, cut).c_str()) != 0)
        return -1;
    if (!LiC_mkDir(path))
        return -1;
    if (chown(path, static_cast<uid_t>(-1), 0) != 0) {
        // The group is a courtesy; the directory is usable without it.
    }
    return 0;
}
