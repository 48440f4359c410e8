// Opening the daemon's configuration files, with retries spread over the
// hosts of a cluster, and the 16-bit checksum that tells whether two hosts
// read the same file.
#pragma once

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

// The sleep between two tries of confOpen; millisleep_ by default (a test
// seam, listed in base/seams.h).
extern int (*confOpenSleepHook)(int ms);

// Opens the file; an open failing for any reason but a missing file is tried
// again NUV_CONF_RETRY_MAX times (0 when unset), NUV_CONF_RETRY_INT seconds
// (30 when unset) times mykey() apart, each failure logged. Null on failure.
FILE* confOpen(const char* path, const char* mode);
// Opens the cluster file of the named cluster, trying the places of
// dok::clusterFileCandidates in their order with fopen. path (4096 bytes)
// receives the path tried last, prefix (5 bytes, when given) "qal" or "nuv"
// on success. Null when none opens (errno the last try's error; when a try
// failed for another reason than a missing file, each failure but the
// missing files of the first places is logged) or when the name could step
// out of the directory.
FILE* openClusterFile(const char* clusterName, char* path, char* prefix);
// This host's delay factor, from 65/90 to 121/90 for ordinary names.
float mykey(void);
// Checksum of the file's logical lines, ignoring blanks, tabs and brackets,
// into *result. 0; -1 when the file cannot be opened (logged).
int configCheckSum(const char* path, unsigned short* result);

namespace dok {
// One place a cluster file may be.
struct ClusterFileCandidate {
    std::string path;
    const char* prefix;  // "nuv" or "qal"
};
// Where the cluster file of the named cluster is looked for, in order:
// "nuv.cluster.<name>" and then "qal.cluster.<name>" in QAL_LIVE_CONFDIR,
// "nuv.cluster.<name>" in NUV_CONFDIR, "qal.cluster.<name>" in QAL_CONFDIR;
// a directory unset or empty is left out, and so is a path of 4096
// characters or more. None for a name that is empty or holds "/" or "..".
std::vector<ClusterFileCandidate> clusterFileCandidates(const char* clusterName);

// The cluster file the daemon reads, at this start and at its next one: the
// first of clusterFileCandidates whose file opens for reading, as the readers
// take it. Every writer of the cluster file (the membership edits, the
// administrators' request, live reconfiguration's rebinding) edits this
// file, so that what it writes is what the next start reads. An empty path
// when none opens.
ClusterFileCandidate clusterFileInUse(const char* clusterName);

// Removes the temporary files a rewrite killed half-way left behind: the
// names the atomic rewrite gives ("<file>.tmp.XXXXXX", six letters or
// digits) of the cluster files the candidates rewrite (the cluster file of
// the cluster, its working copy and backups, under both prefixes, in the
// directories of clusterFileCandidates), when they are regular files last
// changed more than kStaleRewriteSeconds ago. A rewrite in flight, of this
// daemon or of another candidate sharing the directory, takes well under
// that. Any other name is left alone. The count removed.
inline constexpr int kStaleRewriteSeconds = 60;
int removeStaleRewriteTemps(const char* clusterName);
// The same for the named files of one directory, judged against now; each
// removal logged. The count removed.
int removeRewriteTempsIn(const std::string& dir, const std::set<std::string>& files, time_t now);

// The delay factor of a host name (mykey without the look-up).
float hostKey(const char* name);
}  // namespace dok
