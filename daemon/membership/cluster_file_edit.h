// The master's edits of the cluster file when it follows dynamic membership
// (NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y): a joining host gets its Host line
// and its ResourceMap instances, a removed host loses them.
//
// The cluster file edited is the one the daemon reads (dok::clusterFileInUse:
// the live copy in QAL_LIVE_CONFDIR when there is one), never a copy the
// next start would not read. It is never edited in place. A change opens with
// beginClusterFileChange, which copies the cluster file to a hidden working
// copy and then to a backup beside it ("<dir>/.<prefix>.cluster.<name>" and
// "<dir>/.<prefix>.cluster.<name>.bak", dir and prefix the file's); the edits
// rewrite the working copy; endClusterFileChange copies it over the cluster
// file. The live-configuration engine is told that the file changes under it
// (dok::clusterFileEditBegins). A
// change that fails half-way is not ended and the cluster file keeps its
// content. The set begin chose is the only one the edits and the end of that
// change touch.
//
// Every file is rewritten whole through the atomic helper, keeping its owner
// and mode, so a crash leaves each one old or new; a cluster file that is a
// symbolic link is replaced at its target. The working copy and the backup
// must be regular files with one link: a link or a second name is refused.
// Lines are of any length. Main thread only, but for writeClusterFileChange.
#pragma once

#include <string>
#include <sys/types.h>

// Whether the cluster file follows dynamic membership
// (NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, QAL_ in plain mode, "y" in any
// case); settled from the setting by dok::settleUpdClusterFile.
extern int updClusterFile;

// Copies the cluster file of the cluster to the working copy and then to the
// backup and records the change. 1; 0 refused (logged).
int beginClusterFileChange(const char* clusterName);

// Copies the working copy of the change begun for the cluster over the
// cluster file and closes the change. 1; 0 failed (logged), nothing changed.
int endClusterFileChange(const char* clusterName);

// Mode 1: the host's Host line from its add-host pairs, rewritten in place
// when the section has one, else added before End Host. Mode 0: the host's
// line dropped. A pair value that would not read back as one value of its
// column, a HOSTNAME pair naming another host, or a line whose first word
// would be "Begin" or "End" (read as a section's marker) refuses the edit. 1 done;
// 0 failed or (mode 0) no line of the host, the working copy unchanged.
int addHostToClstFile(const char* clusterName, const char* hostName, int mode, int numVar, char** names,
                      char** values);

// Adds the location (e.g. "4@[hostd]") to the resource's ResourceMap line,
// unless the line already covers the host (a word "all", "default", "others"
// or the host's name inside a bracket). Mode 1 inserts a line for a resource
// that has none before End ResourceMap. A resource named "Begin" or "End" is
// refused. 1 written; 0 failed.
int addRsrcmapToClstFile(const char* clusterName, int mode, const char* resName, const char* location,
                         const char* hostName);

// Takes the host out of every ResourceMap line of the local cluster's
// working copy: an instance of the host alone goes, a bracket of several
// hosts loses only the name, a line left without instances goes. 1 written;
// 0 failed (a line that cannot be read abandons the edit, nothing written).
int rmvRsrcmapFromClstFile(const char* hostName);

// Classifies the first whole-word occurrence of the host inside a bracket of
// a ResourceMap line's text after the resource name: 0 none; 1 the host is
// alone in its bracket, *cutBefore and *cutLength giving its whole instance
// (value, "@", bracket and the blanks that separate it); 2 the bracket holds
// other hosts too, the cut giving the name with one separating blank; -1 a
// text that does not read (an unclosed or nested bracket).
int findHostFromRsrcmapStr(const char* text, const char* hostName, int* cutBefore, int* cutLength);

namespace dok {
// Reads the cluster-file setting into updClusterFile.
void settleUpdClusterFile(void);

// The daemon is about to rewrite the cluster file outside the
// live-configuration engine (a membership edit, the administrators'
// request). The engine's update thread ends after the writes it has queued,
// so that the two never write the file at once; and before the engine next
// serves (request 35, a take-over) it is bound again to the file the daemon
// reads (dok::rebindLiveConfAfterEdits), so that its model, its check sums
// and its next write start from what the daemon wrote rather than putting
// the old text back.
void clusterFileEditBegins(void);
// The daemon has rewritten the cluster file at the path itself: the
// engine's check sum of the file takes what it wrote, so that only a change
// by anybody else since (an edit, a touch) counts as a manual one when the
// engine is bound again. Main thread.
void clusterFileWrittenByDaemon(const std::string& path);
// Whether such an edit began since the engine was last bound to the file;
// clusterFileBound says that it was bound.
bool clusterFileEditedSinceBound(void);
void clusterFileBound(void);

// Whether the cluster file the daemon reads has a Host line of the host.
bool clusterFileHasHostLine(const char* clusterName, const char* hostName);

// Forgets the change begun, an edit not yet bound and the setting, as in a
// new process. For tests.
void resetClusterFileChange(void);

// Makes the changes of a batch of joins one change, so that the batch costs
// two whole-file writes instead of four a join: the first begin of the batch
// begins it, with the working copy kept in memory; later begins go on with
// it, the edits change the memory and the ends wait. takeHeldClusterFileWrite
// closes the held change and gives what makes it final: the backup (the file
// as it stood at the batch's first begin) and the cluster file from the
// edits, false when the batch changed nothing. writeClusterFileChange writes
// them, the backup first and the cluster file only after it; the next begin
// reads the cluster file again, so a write that failed takes the batch's
// edits back. A crash before the write leaves the cluster file as it was.
void holdClusterFileChanges(void);
struct ClusterFileWrite {
    std::string backupPath, backupText;
    std::string clusterPath, clusterText;
    mode_t mode = 0644;  // of the cluster file at the begin; both files take it
};
bool takeHeldClusterFileWrite(ClusterFileWrite& out);
// Any thread; logs nothing. 0, or the errno of the write that failed, with
// its file in *failedPath (when given).
int writeClusterFileChange(const ClusterFileWrite& w, std::string* failedPath);
// The log line of such a failure, on the main thread.
void logClusterFileWriteFailed(const std::string& path, int err);
// A mark in the held working copy's edits, and the return to it: a join
// that fails half-way takes its edits back, as a single change is never
// ended. Only the last mark can be returned to.
struct HeldClusterFileMark {
    bool valid = false;
    bool indexed = false;
    size_t added = 0;
    size_t hostLines = 0;
    unsigned rebuilds = 0;
};
HeldClusterFileMark markHeldClusterFile(void);
void rollBackHeldClusterFile(const HeldClusterFileMark& mark);
}  // namespace dok
