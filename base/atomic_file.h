// Atomic rewrite of files the system keeps: the new contents go to a temporary
// file in the same directory, are flushed to disk and then renamed over the
// old file, so a reader sees the old or the new file, never a partial one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace dok {
// Creates tmpPath for writing with O_CREAT|O_EXCL|O_NOFOLLOW and exactly the
// given mode (the umask does not apply). The temporary file should lie in the
// directory of the file it will replace. Returns the descriptor, or -1 with
// errno set (EEXIST when the name is taken, ELOOP when it is a symbolic link).
int atomicFileCreate(const char* tmpPath, mode_t mode);

// Creates a new temporary file for replacing path, in path's directory, under
// a name no other writer holds ("<path>.tmp.XXXXXX", close-on-exec) and with
// exactly the given mode; the name goes to tmpPath. Two writers of the same
// file each get their own, so neither publishes the other's half-written
// file. Returns the descriptor, or -1 with errno set (nothing is left behind).
int atomicFileCreateTemp(const char* path, mode_t mode, std::string& tmpPath);

// Makes a file made by atomicFileCreate or atomicFileCreateTemp final: fsync, close, rename over path,
// then sync the directory. The descriptor is closed in every case and the
// temporary file removed when anything fails. 0, or -1 with errno set.
int atomicFileCommit(int fd, const char* tmpPath, const char* path);

// The steps of atomicFileCommit one by one, for a writer that must not hold
// a lock of its own over the disk work but publishes the file under it:
// atomicFileFlush syncs and closes the temporary file (removed when either
// fails); atomicFileRename renames it over path (removed when that fails);
// atomicFileSyncDir then syncs path's directory so that the rename is on
// disk (a failure there cannot undo the rename and is not reported). 0, or
// -1 with errno set.
int atomicFileFlush(int fd, const char* tmpPath);
int atomicFileRename(const char* tmpPath, const char* path);
void atomicFileSyncDir(const char* path);

// The same for a stream opened on such a descriptor (fdopen): flushes and
// closes the stream first, so a write error or a full disk that stdio held
// back is reported here. The stream is closed in every case.
int atomicFileCommitStream(FILE* fp, const char* tmpPath, const char* path);

// Writes len bytes as the new contents of path through a temporary file of
// atomicFileCreateTemp, with the given mode.
// 0, or -1 with errno set; the old file is untouched on failure.
int atomicWriteFile(const char* path, const void* data, size_t len, mode_t mode);

// Reads the rest of the open file into text, at most max bytes: the whole
// text a rewrite starts from. 0; -1 with errno set (EFBIG when the file holds
// more than max bytes).
int readFdWhole(int fd, std::string& text, size_t max);

// What a rewrite of an existing file keeps of the file it replaces.
enum class AtomicKeep {
    OwnerAndMode,          // owner, group and mode
    OwnerModeAndTimes,     // the same and the access and modification times
};

// Writes len bytes as the new contents of path, as atomicWriteFile does, for
// a file others own or name: a symbolic link is followed and its target
// replaced (the link stays a link); an existing target's owner, group and mode
// (and with OwnerModeAndTimes its times) pass to the new file; a file that
// does not exist yet is created with modeIfNew. 0, or -1 with errno set; the
// old file is untouched on failure.
int atomicRewriteFile(const char* path, const void* data, size_t len, mode_t modeIfNew,
                      AtomicKeep keep = AtomicKeep::OwnerAndMode);
}  // namespace dok
