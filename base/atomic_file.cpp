// Atomic rewrite of files: temporary file, fsync, rename.
#include "base/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all of len bytes; false with errno set.
bool writeAll(int fd, const char* p, size_t len) {
    // write may take only part of the data, so the loop goes on from where the last call stopped.
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            // A signal that interrupts the call before anything is written is no failure; the same
            // bytes are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// Last step of both commits, with the temporary file already closed. failedErrno is 0 when all
// went well; otherwise the temporary file is removed and that error becomes errno.
int finish(int failedErrno, const char* tmpPath, const char* path) {
    if (failedErrno != 0) {
        unlink(tmpPath);
        errno = failedErrno;
        return -1;
    }
    // atomicFileRename removes the temporary file itself when it fails, so no cleanup is needed
    // here.
    if (dok::atomicFileRename(tmpPath, path) != 0)
        return -1;
    dok::atomicFileSyncDir(path);
    return 0;
}

}  // namespace

namespace {

// The umask (or mkostemp's fixed 0600) decided the new file's mode; it gets
// exactly the mode asked for. On failure the file is closed and removed.
int withMode(int fd, const char* tmpPath, mode_t mode) {
    if (fchmod(fd, mode) != 0) {
        // close and unlink may change errno, so the cause is saved first and put back for the
        // caller.
        int e = errno;
        close(fd);
        unlink(tmpPath);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

int dok::atomicFileCreate(const char* tmpPath, mode_t mode) {
    if (tmpPath == nullptr || *tmpPath == '\0') {
        errno = EINVAL;
        return -1;
    }
    // O_EXCL makes an existing name an error, so a file left by another writer is neither
    // truncated nor shared.
    int fd = open(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    return withMode(fd, tmpPath, mode);
}

int dok::atomicFileCreateTemp(const char* path, mode_t mode, std::string& tmpPath) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string name;
    try {
        name = std::string(path) + ".tmp.XXXXXX";
    } catch (const std::bad_alloc&) {
        // The function reports through errno, so a failed allocation is turned into ENOMEM here.
        errno = ENOMEM;
        return -1;
    }
    // mkostemp creates the name exclusively (never through a link) and
    // retries on a name that is taken.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    // withMode has already closed and removed the file when it fails.
    if (withMode(fd, name.c_str(), mode) < 0)
        return -1;
    // The name is handed over only on success, and by a swap, which cannot fail and lose the open
    // descriptor.
    tmpPath.swap(name);
    return fd;
}

void dok::atomicFileSyncDir(const char* path) {
    // The directory is the part before the last slash: "/etc/x" gives "/etc", "/x" gives "/" and a
    // bare "x" gives the current directory.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir.resize(slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    (void)fsync(dfd);
    close(dfd);
}

int dok::atomicFileFlush(int fd, const char* tmpPath) {
    int e = 0;
    if (fsync(fd) != 0)
        e = errno;
    // The descriptor is closed even after a failed fsync, and the first error is the one reported.
    if (close(fd) != 0 && e == 0)
        e = errno;
    if (e != 0) {
        unlink(tmpPath);
        errno = e;
        return -1;
    }
    return 0;
}

int dok::atomicFileRename(const char* tmpPath, const char* path) {
    if (rename(tmpPath, path) != 0) {
        int e = errno;
        unlink(tmpPath);
        errno = e;
        return -1;
    }
    return 0;
}

int dok::atomicFileCommit(int fd, const char* tmpPath, const char* path) {
    if (atomicFileFlush(fd, tmpPath) != 0)
        return -1;
    return finish(0, tmpPath, path);
}

int dok::atomicFileCommitStream(FILE* fp, const char* tmpPath, const char* path) {
    int e = 0;
    // Cleared so that a stream error from an earlier write, with fflush itself succeeding, is
    // reported as EIO and not as some unrelated old errno.
    errno = 0;
    if (fflush(fp) != 0 || ferror(fp))
        e = errno != 0 ? errno : EIO;
    // Runs after fflush because fsync covers only what has left the stdio buffer.
    if (e == 0 && fsync(fileno(fp)) != 0)
        e = errno;
    // fclose comes before the rename and is called whatever happened before, so the caller must
    // not use or close fp again.
    if (fclose(fp) != 0 && e == 0)
        e = errno;
    return finish(e, tmpPath, path);
}

int dok::atomicWriteFile(const char* path, const void* data, size_t len, mode_t mode) {
    // A null data pointer is accepted with a length of 0, which writes an empty file.
    if (path == nullptr || *path == '\0' || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string tmp;
    int fd = dok::atomicFileCreateTemp(path, mode, tmp);
    if (fd < 0)
        return -1;
    if (!writeAll(fd, static_cast<const char*>(data), len)) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return dok::atomicFileCommit(fd, tmp.c_str(), path);
}

namespace {

// The file a rewrite of path replaces: path itself, or the end of its chain
// of symbolic links.
bool rewriteTarget(const char* path, std::string& target) {
    struct stat st;
    // A path that cannot be examined is passed on unchanged; a missing file is thus left for the
    // caller's own stat to find.
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        target = path;
        return true;
    }
    char resolved[PATH_MAX];
    // realpath needs an existing target, so a dangling link ends the rewrite with an error.
    if (realpath(path, resolved) == nullptr)
        return false;
    target = resolved;
    return true;
}

}  // namespace

int dok::atomicRewriteFile(const char* path, const void* data, size_t len, mode_t modeIfNew, AtomicKeep keep) {
    if (path == nullptr || *path == '\0' || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    // The real target is needed because rename would replace the link itself, and because the
    // temporary file must lie in the target's directory.
    std::string target;
    if (!rewriteTarget(path, target))
        return -1;
    struct stat old;
    bool exists = stat(target.c_str(), &old) == 0;
    // Only a missing file counts as new; after another error the old owner and mode are unknown,
    // so nothing is written.
    if (!exists && errno != ENOENT)
        return -1;
    std::string tmp;
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    int fd = dok::atomicFileCreateTemp(target.c_str(), exists ? (old.st_mode & 07777) : modeIfNew, tmp);
    if (fd < 0)
        return -1;
    bool ok = writeAll(fd, static_cast<const char*>(data), len);
    // Only root may give a file away; another writer's own files already
    // carry its owner, so a refusal there changes nothing.
    if (ok && exists && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        ok = false;
    // chown clears set-id bits: the mode goes on again after it.
    if (ok && exists && fchmod(fd, old.st_mode & 07777) != 0)
        ok = false;
    // The times are set after the last write, which would otherwise change the modification time
    // again.
    if (ok && exists && keep == AtomicKeep::OwnerModeAndTimes) {
        struct timespec times[2] = {old.st_atim, old.st_mtim};
        ok = futimens(fd, times) == 0;
    }
    if (!ok) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return dok::atomicFileCommit(fd, tmp.c_str(), target.c_str());
}

int dok::readFdWhole(int fd, std::string& text, size_t max) {
    text.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        // Tested before appending, so text never grows beyond max; a file of exactly max bytes is
        // accepted. After an error text keeps what was read so far.
        if (text.size() + (size_t)n > max) {
            errno = EFBIG;
            return -1;
        }
        text.append(buf, (size_t)n);
    }
}
