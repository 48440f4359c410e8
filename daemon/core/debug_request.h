// Run-time changes of the daemon's logging: the debug request (classes,
// level, timing level, log file) and the re-reading of the environment file
// with a reopened log. The request's handler is dokDebugReq
// (request_handlers.h).
#pragma once

#include <string>

// Re-reads the environment file into dokParams and reopens the log "dok" in
// the log directory with the mask of the new values. A file that cannot be
// read ends the daemon.
void doReopen(void);

namespace dok {

// Where a debug request's log file name points: the directory and the file
// name, split at the last "/" (else the last "\"); without a separator the
// directory is defaultDir. False, with the reason, for a name that may not
// become a log path: a directory part that is not absolute, holds "..", is
// longer than 4096 characters or is not an existing directory; a file part
// that is empty, "." or "..", longer than 40 characters or holds a separator.
bool splitLogFileName(const std::string& name, const char* defaultDir, std::string* dir, std::string* file,
                      std::string* reason);

}  // namespace dok
