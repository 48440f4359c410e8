// Whether a directory is the daemon's own: one the daemon writes its crash
// files into or runs its programs from is used only when nobody but root
// (or the daemon's own user) can change what it holds, there or above it;
// and whether a program file is: one nobody else can have written.
#pragma once

#include <climits>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace dok {

// What makes a directory one that others could change.
enum class DirFault {
    None,
    NotAbsolute,   // the path does not begin with "/"
    TooLong,       // the path, a name in it or a link's target is too long
    Missing,       // an entry on the way does not exist
    CannotOpen,    // an entry cannot be examined or entered (err says why)
    NotDirectory,  // an entry on the way is neither a directory nor a link
    Owner,         // an entry belongs to another user (owner says whom)
    Writable,      // a directory or file others may write (see openTrustedDir)
    TooManyLinks,  // more than 40 symbolic links on the way
    NotRegular,    // the file asked for is not a regular file
};

// What openTrustedDir or openTrustedFile found: a fault and the entry it is
// at, or, for a trusted one, its path with every link resolved. Plain
// buffers, so that a signal handler can hold one on its stack.
struct DirTrust {
    DirFault fault = DirFault::None;
    int err = 0;         // with CannotOpen and Missing
    uid_t owner = 0;     // with Owner
    // With Missing: the directory holding the missing entry may be written
    // by others, who could make it.
    bool othersMayCreate = false;
    char at[PATH_MAX] = "";  // the entry at fault, or the resolved path
};

// Whether uid may own a directory the daemon trusts: root, and for a daemon
// that runs as another user (single-user mode) that user too, who can
// already do whatever the daemon does.
bool trustedOwner(uid_t uid);

// Opens the directory at path (absolute) one entry at a time from "/",
// checking each entry as it is opened: the directory and every directory
// above it, and every symbolic link on the way (followed, at most 40), must
// belong to a trusted owner; the directory itself may be written by nobody
// but its owner; a directory above it may be written by others only when it
// is sticky (as /tmp is): others can then neither remove nor rename the
// entry below it, which its owner, root, owns. Returns a descriptor of the
// directory (O_PATH, close-on-exec) that names the very directory checked,
// with trust->at its resolved path; or -1 with trust->fault and trust->at
// saying what and where. Makes system calls only and allocates nothing, so a
// signal handler may call it.
int openTrustedDir(const char* path, DirTrust* trust);

// What makes the file st describes one the daemon may not run or load: it
// is not a regular file, it belongs to an owner trustedOwner refuses, or its
// group or others may write it (an access list that lets anyone else write
// it shows there too). DirFault::None for a sound one.
DirFault programFileFault(const struct stat& st);

// Opens the file at path (absolute) as openTrustedDir opens a directory:
// the directory that holds it must pass openTrustedDir's rule, and a
// symbolic link in its place must be a trusted owner's and is followed, its
// target judged the same way from "/" (the directory the target lies in
// too, at most 40 links in all); the file itself must pass
// programFileFault. Returns a descriptor of the file (O_PATH, close-on-exec)
// that names the very file checked, with trust->at its resolved path; or -1
// with trust->fault and trust->at saying what and where (Missing, with
// othersMayCreate false, for a file absent from a trusted directory).
// System calls only, like openTrustedDir.
int openTrustedFile(const char* path, DirTrust* trust);

// Whether nothing can be run from dir but what a trusted owner put there:
// it is trusted, or it does not exist where nobody else can make it (a
// program looked for there is then simply not found). On false, *why says
// which entry and why.
bool programDirTrusted(const char* dir, std::string* why);

// Whether the program at path may be run: openTrustedFile opens it (asked
// anew at each call: a directory can be removed and made again by someone
// else, a file replaced), or it is not there, where nobody else can put it
// (it is then simply not found). A path that is not absolute never passes.
// On false, *why says which entry and why.
bool programPathTrusted(const std::string& path, std::string* why);

// "<entry> is owned by uid 65534, not by root" and the like, for a log line.
std::string describeDirFault(const DirTrust& trust);

}  // namespace dok
