// The host cache: the master's file of the hosts that joined at run time, so
// that a host taking over as master, and every master candidate reading its
// configuration, knows them again. One header line, then one tab-separated
// line per host: name, model ("!" none), type ("!" none), the resources in
// parentheses and the numeric address of a host whose name does not resolve
// ("-" otherwise).
//
// Every change reaches the disk whole: an append is one write of the whole
// line on an O_APPEND descriptor and the reader ignores a last line without
// its newline; a replacement or removal rewrites the file through the atomic
// helper, keeping its owner and mode. The file is opened without following a
// link and used only when it is a regular file with one link owned by root or
// the cluster's first administrator, whose effective uid the writers take.
// Main thread only, but for appendOnHostCache.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

#include "conf/section.h"

struct clusterNode;
struct link_t;

// The header line of a new file (with its newline).
extern const char kHostCacheHeader[];

// Names (heap texts) of hosts that must leave the host cache file, collected
// by readHostCache in static mode; readCluster removes them and frees the
// names and the list (null when none were collected).
extern link_t* hostCacheNamesToRemove;

// The path of the host cache, settled on the first call for the life of the
// process: "<NUV_WORKDIR>/dok/hostcache", else (plain mode)
// "<KXB_SHAREDIR>/<cluster>/logdir/hostcache". Empty when neither can be
// formed (logged once): every operation below is then a no-op.
const char* getHostCacheFileName(void);
namespace dok {
// The path getHostCacheFileName gives, or would give by the settings as they
// are now, without settling it or logging; "" when it cannot be formed.
std::string hostCachePathNow(void);
// Removes the temporary files a rewrite killed half-way left behind (see
// removeStaleRewriteTemps) of the files every host's daemon may rewrite, run
// by every host's start: the environment file (qal.conf, nuv.conf) in envDir
// when given, and the host cache where its path can be formed now
// (hostCachePathNow). The count removed.
int removeStaleHostTemps(const char* envDir);
}  // namespace dok

// Appends the host's line. The columns come from the add-host pairs (HOSTNAME,
// MODEL, TYPE, RESOURCE and RESOURCEMAP, any case); the address column is
// addr's numeric address when nodeFlags holds 0x4. A value that would not
// read back as one value of its column, a host name over 63 characters or a
// HOSTNAME pair naming another host refuses the write. 1 written; 0 refused
// or failed (logged), the file as it was.
int addHostToCacheFile(const char* hostName, const struct sockaddr_storage* addr, int numVar, char** names,
                       char** values, int nodeFlags);

// Drops every line of the host (its name in either short or qualified form),
// the header and every other line kept. 1 rewritten; 0 failed (logged).
int removeHostFromCacheFile(const char* hostName);

// Reads the cached hosts into the cluster. Static mode (dynamicMode 0, while
// the cluster file is read): the hosts go through addHost like the cluster
// file's, and the names of those the cluster file already defines are
// collected in hostCacheNamesToRemove. Dynamic mode (1, on becoming master):
// through dynamicAddHost. A bad line costs that line.
// 0 read (also for a file without host lines); -1 when the file cannot be
// used or its keyword line is bad.
int readHostCache(clusterNode* cluster, int dynamicMode);

// The resources column of a host from its add-host pairs: each RESOURCE value
// naming a resource (a leading "!" kept), each RESOURCEMAP value ("v*name"
// as "name=v", a bare name as itself) of a defined resource, each followed by
// one blank. Null when no pair contributes a text (a heap text otherwise; the
// caller frees it).
char* getRsrcStr(int numVar, char** names, char** values);

namespace dok {

// The host cache's key table: HOSTNAME, MODEL, TYPE, RESOURCES, IPADDRESS,
// then a null key; no values.
std::vector<keyList> hostCacheKeys(void);

// Replaces every line of the host by its new line in one atomic rewrite (the
// host's attributes changed). 1; 0 refused or failed, the file as it was.
int replaceHostInCacheFile(const char* hostName, const struct sockaddr_storage* addr, int numVar, char** names,
                           char** values, int nodeFlags);

// The host's line as addHostToCacheFile appends it (with its newline), into
// line; false (logged) when a value would not read back or the names
// disagree.
bool hostCacheLine(const char* hostName, const struct sockaddr_storage* addr, int numVar, char** names,
                   char** values, int nodeFlags, std::string& line);

// Appends whole lines (each ending in its newline) with one write and one
// sync, so that hosts admitted together reach the disk together. 1 written
// (also for no lines); 0 failed (logged), the file as it was.
int appendHostCacheLines(const std::string& lines);

// The same in two steps, so that the disk work may leave the main thread:
// openHostCacheForAppend opens the cache for appending as the writers' uid
// (created with its header when absent; main thread), the descriptor or -1
// (logged); appendOnHostCache writes the lines on it with one write and one
// sync, cutting a short write off again (any thread; logs nothing), 0 or the
// errno of the step that failed. The caller closes the descriptor.
int openHostCacheForAppend(void);
int appendOnHostCache(int fd, const std::string& lines);

// Drops every line of each of the hosts in one rewrite. 1 rewritten (or
// nothing to drop); 0 failed (logged).
int removeHostsFromCacheFile(const std::vector<std::string>& hostNames);

// Whether the cache holds a line of the host (false also when it cannot be
// read).
bool hostInCacheFile(const char* hostName);

// Forgets the settled path, so that the next call settles it again. For tests.
void resetHostCacheFileName(void);

}  // namespace dok
