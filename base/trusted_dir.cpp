// The check that a directory and every directory above it are the daemon's
// own, and a program file in one, made as it is opened so that the
// descriptor names what was checked (see trusted_dir.h).
#include "base/trusted_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40;
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool writableByOthers(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Appends "/" and name to the path of length *len in buf (PATH_MAX bytes);
// false when it does not fit.
bool appendName(char* buf, size_t* len, const char* name, size_t nameLen) {
    if (*len + 1 + nameLen >= PATH_MAX)
        return false;
    buf[(*len)++] = '/';
    memcpy(buf + *len, name, nameLen);
    *len += nameLen;
    buf[*len] = '\0';
    return true;
}

// The walk from "/" to the directory asked for.
class Walk {
public:
    // toFile: the last entry of the path is a file to open rather than a
    // directory.
    Walk(dok::DirTrust* trust, bool toFile) : t_(trust), toFile_(toFile) {}
    ~Walk() {
        if (fd_ >= 0)
            close(fd_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    int run(const char* path);

private:
    // Records the fault at the entry name (length nameLen) of the directory
    // reached, or at that directory itself for a null name; returns -1.
    int fail(dok::DirFault fault, const char* name = nullptr, size_t nameLen = 0, int err = 0) {
        t_->fault = fault;
        t_->err = err;
        size_t len = 0;
        t_->at[0] = '\0';
        if (len_ > 0 && len_ < PATH_MAX) {
            memcpy(t_->at, path_, len_ + 1);
            len = len_;
        }
        if (name != nullptr) {
            if (!appendName(t_->at, &len, name, nameLen))
                t_->at[0] = '\0';
        } else if (len == 0) {
            memcpy(t_->at, "/", 2);
        }
        return -1;
    }
    // Takes the directory open on fd (the entry name of the directory
    // reached, or its parent for a null name) as the one reached, after
    // checking it as a directory above the one asked for.
    bool enter(int fd, const char* name, size_t nameLen);
    bool followLink(const char* name, size_t nameLen, const char* rest);
    bool startAtRoot();
    int openFile(const char* entry, size_t nameLen);
    int finish();

    dok::DirTrust* t_;
    const bool toFile_;
    int fd_ = -1;                // the directory reached
    bool reachedOpen_ = false;   // it may be written by others (sticky)
    char path_[PATH_MAX] = "";   // its path, links resolved ("" for "/")
    size_t len_ = 0;
    char rest_[PATH_MAX] = "";   // what is left to walk
    int links_ = 0;
};

bool Walk::startAtRoot() {
    int fd = open("/", kDirFlags);
    if (fd < 0) {
        len_ = 0;
        fail(dok::DirFault::CannotOpen, nullptr, 0, errno);
        return false;
    }
    len_ = 0;
    path_[0] = '\0';
    return enter(fd, nullptr, 0);
}

bool Walk::enter(int fd, const char* name, size_t nameLen) {
    struct stat st;
    dok::DirFault fault = dok::DirFault::None;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        fault = dok::DirFault::CannotOpen;
        err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        fault = dok::DirFault::NotDirectory;
    } else if (!dok::trustedOwner(st.st_uid)) {
        fault = dok::DirFault::Owner;
        t_->owner = st.st_uid;
    } else if (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0) {
        fault = dok::DirFault::Writable;
    }
    if (fault != dok::DirFault::None) {
        close(fd);
        fail(fault, name, nameLen, err);
        return false;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    reachedOpen_ = writableByOthers(st);
    if (name != nullptr && !appendName(path_, &len_, name, nameLen)) {
        fail(dok::DirFault::TooLong);
        return false;
    }
    return true;
}

// The link name of the directory reached, whose target is walked next,
// followed by rest.
bool Walk::followLink(const char* name, size_t nameLen, const char* rest) {
    char target[PATH_MAX];
    // The name is copied: readlinkat needs it ended, and it lies in rest_.
    char entry[NAME_MAX + 1];
    memcpy(entry, name, nameLen);
    entry[nameLen] = '\0';
    ssize_t n = readlinkat(fd_, entry, target, sizeof target);
    if (n < 0) {
        fail(dok::DirFault::CannotOpen, name, nameLen, errno);
        return false;
    }
    // Nothing is added after the target of the last entry, which then
    // stays the last (a file asked for is no directory).
    size_t restLen = strlen(rest);
    size_t total = (size_t)n + (restLen > 0 ? 1 + restLen : 0);
    if (total >= sizeof target || n == 0) {
        fail(n == 0 ? dok::DirFault::CannotOpen : dok::DirFault::TooLong, name, nameLen, ENOENT);
        return false;
    }
    target[n] = '\0';
    if (restLen > 0) {
        target[n] = '/';
        memcpy(target + n + 1, rest, restLen + 1);
    }
    memcpy(rest_, target, total + 1);
    return rest_[0] != '/' || startAtRoot();
}

int Walk::run(const char* path) {
    if (path == nullptr || path[0] != '/') {
        t_->fault = dok::DirFault::NotAbsolute;
        size_t n = path != nullptr ? strnlen(path, PATH_MAX - 1) : 0;
        memcpy(t_->at, path != nullptr ? path : "", n);
        t_->at[n] = '\0';
        return -1;
    }
    size_t pathLen = strlen(path);
    if (pathLen >= sizeof rest_) {
        len_ = 0;
        return fail(dok::DirFault::TooLong);
    }
    memcpy(rest_, path, pathLen + 1);
    if (!startAtRoot())
        return -1;
    size_t pos = 0;
    for (;;) {
        while (rest_[pos] == '/')
            pos++;
        if (rest_[pos] == '\0')
            break;
        const char* name = rest_ + pos;
        size_t nameLen = strcspn(name, "/");
        pos += nameLen;
        if (nameLen > NAME_MAX)
            return fail(dok::DirFault::TooLong, name, NAME_MAX);
        if (nameLen == 1 && name[0] == '.')
            continue;
        if (nameLen == 2 && name[0] == '.' && name[1] == '.') {
            if (len_ == 0)
                continue;  // the parent of "/" is "/"
            int fd = openat(fd_, "..", kDirFlags);
            if (fd < 0)
                return fail(dok::DirFault::CannotOpen, nullptr, 0, errno);
            while (len_ > 0 && path_[len_ - 1] != '/')
                len_--;
            if (len_ > 0)
                len_--;
            path_[len_] = '\0';
            if (!enter(fd, nullptr, 0))
                return -1;
            continue;
        }
        char entry[NAME_MAX + 1];
        memcpy(entry, name, nameLen);
        entry[nameLen] = '\0';
        const bool last = toFile_ && rest_[pos] == '\0';
        // Nobody else may add or remove an entry of the directory that
        // holds the file, nor put one there while it is missing.
        if (last && reachedOpen_)
            return fail(dok::DirFault::Writable);
        struct stat st;
        if (fstatat(fd_, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                t_->othersMayCreate = reachedOpen_;
                return fail(dok::DirFault::Missing, name, nameLen, ENOENT);
            }
            return fail(dok::DirFault::CannotOpen, name, nameLen, errno);
        }
        if (S_ISLNK(st.st_mode)) {
            // Where others may write, only the owner of a link can replace
            // it (the directory is sticky); elsewhere nobody else can.
            if (!dok::trustedOwner(st.st_uid)) {
                t_->owner = st.st_uid;
                return fail(dok::DirFault::Owner, name, nameLen);
            }
            if (++links_ > kMaxLinks)
                return fail(dok::DirFault::TooManyLinks, name, nameLen);
            if (!followLink(name, nameLen, rest_ + pos))
                return -1;
            pos = 0;
            continue;
        }
        if (last)
            return openFile(entry, nameLen);
        int fd = openat(fd_, entry, kDirFlags | O_NOFOLLOW);
        if (fd < 0)
            return fail(errno == ENOTDIR ? dok::DirFault::NotDirectory : dok::DirFault::CannotOpen, name, nameLen,
                        errno);
        if (!enter(fd, name, nameLen))
            return -1;
    }
    return finish();
}

// The walk reached a directory and nothing is left of the path.
int Walk::finish() {
    // A file was asked for, and the path named a directory ("/x/.").
    if (toFile_)
        return fail(dok::DirFault::NotRegular);
    // The directory itself: nobody else may add or remove an entry.
    if (reachedOpen_)
        return fail(dok::DirFault::Writable);
    if (len_ == 0)
        memcpy(t_->at, "/", 2);
    else
        memcpy(t_->at, path_, len_ + 1);
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// The file entry (nameLen long) of the directory reached, no link.
int Walk::openFile(const char* entry, size_t nameLen) {
    // What is judged is what was opened: an entry swapped since its look
    // is judged as it is now.
    int fd = openat(fd_, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(errno == ENOENT ? dok::DirFault::Missing : dok::DirFault::CannotOpen, entry, nameLen, errno);
    struct stat st;
    dok::DirFault fault = dok::DirFault::CannotOpen;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else
        fault = dok::programFileFault(st);
    if (fault != dok::DirFault::None) {
        close(fd);
        if (fault == dok::DirFault::Owner)
            t_->owner = st.st_uid;
        return fail(fault, entry, nameLen, err);
    }
    if (!appendName(path_, &len_, entry, nameLen)) {
        close(fd);
        return fail(dok::DirFault::TooLong);
    }
    memcpy(t_->at, path_, len_ + 1);
    return fd;
}

}  // namespace

bool dok::trustedOwner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

namespace {

int openTrusted(const char* path, dok::DirTrust* trust, bool toFile) {
    trust->fault = dok::DirFault::None;
    trust->err = 0;
    trust->owner = 0;
    trust->othersMayCreate = false;
    trust->at[0] = '\0';
    Walk walk(trust, toFile);
    return walk.run(path);
}

}  // namespace

int dok::openTrustedDir(const char* path, DirTrust* trust) {
    return openTrusted(path, trust, false);
}

int dok::openTrustedFile(const char* path, DirTrust* trust) {
    return openTrusted(path, trust, true);
}

dok::DirFault dok::programFileFault(const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return DirFault::NotRegular;
    if (!trustedOwner(st.st_uid))
        return DirFault::Owner;
    if (writableByOthers(st))
        return DirFault::Writable;
    return DirFault::None;
}

namespace {

// Whether the open of path that openTrusted made lets a program be run
// from there: it opened, or what it looked for is missing where nobody
// else can make it (a program is then simply not found).
bool mayRunFrom(const char* path, bool toFile, std::string* why) {
    dok::DirTrust trust;
    int fd = openTrusted(path, &trust, toFile);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (trust.fault == dok::DirFault::Missing && !trust.othersMayCreate)
        return true;
    *why = dok::describeDirFault(trust);
    return false;
}

}  // namespace

bool dok::programDirTrusted(const char* dir, std::string* why) {
    return mayRunFrom(dir, false, why);
}

bool dok::programPathTrusted(const std::string& path, std::string* why) {
    return mayRunFrom(path.c_str(), true, why);
}

std::string dok::describeDirFault(const DirTrust& trust) {
    const std::string at = trust.at;
    switch (trust.fault) {
    case DirFault::None:
        return at + " is trusted";
    case DirFault::NotAbsolute:
        return "\"" + at + "\" is not an absolute path";
    case DirFault::TooLong:
        return at + ": " + strerror(ENAMETOOLONG);
    case DirFault::Missing:
        return trust.othersMayCreate ? at + " does not exist, and others may make it"
                                     : at + ": " + strerror(ENOENT);
    case DirFault::CannotOpen:
        return at + ": " + strerror(trust.err);
    case DirFault::NotDirectory:
        return at + " is not a directory";
    case DirFault::Owner: {
        std::string whom = geteuid() == 0 ? "root" : "root or uid " + std::to_string(geteuid());
        return at + " is owned by uid " + std::to_string(trust.owner) + ", not by " + whom;
    }
    case DirFault::Writable:
        return at + " is writable by group or others";
    case DirFault::TooManyLinks:
        return at + ": " + strerror(ELOOP);
    case DirFault::NotRegular:
        return at + " is not a regular file";
    }
    return at;
}
