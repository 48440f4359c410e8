// The stored-password file "passwd.qaluser" of the master candidates and its
// in-memory table: fixed-size records keyed by the lower-cased user name,
// loaded from and saved to the file, with the look-up, set and remove
// operations behind the daemon's password requests. The passwords are the
// encoded texts of the password cipher; this store never decodes them.
#pragma once

#include <cstdio>

// One record of the file and of the table, 128 bytes, no header or trailer in
// the file. The name is lower case, at most 63 characters, zero-ended and
// zero-filled; the password field is kept exactly as received and need not be
// zero-ended.
struct storedPasswd_t {
    char userName[64];
    char passwd[64];
};
static_assert(sizeof(storedPasswd_t) == 128, "the record size is part of the file format");

// Name of the file in the directory of QAL_PASSWD_DIR, else QAL_CONFDIR.
#define PASSWD_FILE_NAME "passwd.qaluser"

// (Re)builds the table from the file. The path is fixed at the first call. A
// missing file is an empty store. A file that cannot be read leaves the table
// as it was. 0, or -1 with kxerrno: 25 no directory, 80 the file cannot be
// read, 98 no memory.
int loadPassword(void);

// Writes the table to a temporary file of its own beside the file (mode 0600,
// atomicFileCreateTemp), syncs it and renames it over the file. 0; 25 when the table was never loaded; 80 when
// the temporary file cannot be made; 139 for a full disk; else the system
// error number. kxerrno holds the same value; the old file stays on failure.
int savePassword(void);

// The stored password field of a user as a new zeroed 65-byte text (the
// caller frees it), or null with kxerrno: 119 not stored, 80 the store cannot
// be loaded, 98 no memory. A miss reloads the table once when the file changed.
char* getPassFromTab(const char* user);

// Adds or replaces a user's record with the password field (64 bytes; a
// shorter zero-ended text is zero-filled). With QAL_SAVE_OLD_FORMAT_PASSWD on,
// a domain user of a configured user domain also gets a record under the bare
// name unless one exists. 0, or -1 with kxerrno (80, 98). The caller saves.
int setPassToTab(const char* user, const char* passwd);

// Deletes a user's record. 0, or -1 with kxerrno: 119 not stored, 80 the
// store cannot be loaded.
int removePassFromTab(const char* user);

// 0 when the file was changed or replaced since the table was loaded from it
// (or it appeared since a load that found none); 1 otherwise, also when no
// load was made yet or the file cannot be examined.
int passwdTableUp2Date(void);

// Creates path as a new file (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and opens
// a binary write stream on it; null when it cannot be made.
FILE* secureFile(const char* path);

// The master candidates of NUV_MASTER_LIST, else QAL_MASTER_LIST, split at
// spaces, built once per process and kept (the caller must not free them);
// the count goes to *count. Null when no list is configured or it is empty
// (kxerrno 98 when memory runs out).
char** getMasterCandHosts(int* count);
