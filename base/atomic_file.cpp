// Atomic rewrite of files: temporary file, fsync, rename.
#include "base/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Syncs the directory holding path so that the rename itself is on disk. A
// failure here cannot undo the rename, so it is not reported.
void syncParentDir(const char* path) {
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

int finish(int failedErrno, const char* tmpPath, const char* path) {
    if (failedErrno == 0 && rename(tmpPath, path) != 0)
        failedErrno = errno;
    if (failedErrno != 0) {
        unlink(tmpPath);
        errno = failedErrno;
        return -1;
    }
    syncParentDir(path);
    return 0;
}

}  // namespace

namespace {

// The umask (or mkostemp's fixed 0600) decided the new file's mode; it gets
// exactly the mode asked for. On failure the file is closed and removed.
int withMode(int fd, const char* tmpPath, mode_t mode) {
    if (fchmod(fd, mode) != 0) {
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
        errno = ENOMEM;
        return -1;
    }
    // mkostemp creates the name exclusively (never through a link) and
    // retries on a name that is taken.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (withMode(fd, name.c_str(), mode) < 0)
        return -1;
    tmpPath.swap(name);
    return fd;
}

int dok::atomicFileCommit(int fd, const char* tmpPath, const char* path) {
    int e = 0;
    if (fsync(fd) != 0)
        e = errno;
    if (close(fd) != 0 && e == 0)
        e = errno;
    return finish(e, tmpPath, path);
}

int dok::atomicFileCommitStream(FILE* fp, const char* tmpPath, const char* path) {
    int e = 0;
    errno = 0;
    if (fflush(fp) != 0 || ferror(fp))
        e = errno != 0 ? errno : EIO;
    if (e == 0 && fsync(fileno(fp)) != 0)
        e = errno;
    if (fclose(fp) != 0 && e == 0)
        e = errno;
    return finish(e, tmpPath, path);
}

int dok::atomicWriteFile(const char* path, const void* data, size_t len, mode_t mode) {
    if (path == nullptr || *path == '\0' || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string tmp;
    int fd = dok::atomicFileCreateTemp(path, mode, tmp);
    if (fd < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return dok::atomicFileCommit(fd, tmp.c_str(), path);
}
