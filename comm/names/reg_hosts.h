// The registered-hosts cache: names that dynamic hosts gave when they
// registered with the master, with the address they registered from. The
// master writes the table to a shared file; daemons with QAL_REG_HOSTCACHE
// reload it when it changes and use it as the last source of a reverse
// look-up.
//
// File: one line "<name>\t<address>" per host. Path:
// <KXB_SHAREDIR>/<cluster>/nuv/reghostscache, else reghostscache in the
// parent of the hosts-file directory.
#pragma once

#include <sys/socket.h>

// Adds the name with a copy of the address text (at most 45 characters), or
// replaces its address: 0 when the name had exactly this address already,
// 1 when the table changed, -1 for a missing or over-long argument or no memory.
int updateRegHostsCacheFileMapItem(const char* name, const char* address);
// Rewrites the file from the table (atomically: a reader sees the old or the
// new table, never a part): 0, or -1 without a path or when it cannot be written.
int dumpRegHostsCacheFile(void);
// Reads the file into the table; entries not in the file stay.
void loadRegHostsCacheFile(const char* path);
// Reloads the file when its modification time is later than the last one
// loaded: 1 when reloaded, else 0.
int setLastModifiedTime4RegHostsCache(const char* path);
// 0 with the name recorded for the address (compared as text without port),
// or -1.
int getNiFromRegHostsCacheFileBySockaddr(const struct sockaddr_storage* addr, char* buf, int size);
// The file's path, formed at its first use; null when none can be formed.
const char* regHostsCacheFilePath(void);
namespace dok {
// Names in the table, and whether it holds the name.
int regHostsCount(void);
bool regHostsHasName(const char* name);
// Removes every name other than keep recorded for the address: one name per
// address. The names removed.
int regHostsDropOtherNames(const char* keep, const char* address);
// Creates the table if needed; false when memory ran out.
bool regHostsTableCreate(void);
// Frees the table and its addresses.
void regHostsTableFree(void);
}  // namespace dok

// The master's record of a registration: the address without its port is
// stored for the name and the file rewritten. 0, or -1 when the address
// cannot be formatted or the file cannot be written.
int updRegHostsCacheFile(const char* name, const struct sockaddr_storage* addr);

namespace dok {
// Forgets the path and the modification time. For tests.
void regHostsResetState(void);
}  // namespace dok
