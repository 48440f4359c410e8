// The master-candidate list: the hosts of QAL_MASTER_LIST (NUV_MASTER_LIST
// with the platform layer) that may become the cluster's master, in the order
// in which they take the role, under their official names.
#pragma once

#include <string>
#include <vector>

// Official names of the valid candidates in the list's order; an entry freed by
// freeupMasterCandidate_ is null. Null until the list is built.
extern char** masterCandNames;
// Number of valid candidates (freeing one does not change it).
extern int masterCandCount;
// 1 when the local host is a candidate, or when no master list is configured.
extern int localMasterCand;

// Builds the list once from the parameter. Names that are "localhost", do not
// resolve, or repeat an earlier candidate are dropped, leaving kxerrno 15
// (KXE_DOK_IGNORED) set after a successful return. Without a master list the
// local host counts as a candidate and the list stays empty. 0; -1 with kxerrno
// 10 when no candidate is left or the local host's name is unknown, or 23 when
// memory ran out (the list then stays unbuilt).
int initMasterList_(void);
int getNumMasterCandidates_(void);
int getIsMasterCandidate_(void);
// Position of the first candidate that names the same host (equalHost_), or -1.
int getMasterCandidateNoByName_(const char* name);
// Official name of the candidate at the position; null outside 0 to count - 1
// or for a freed entry. The text belongs to the list.
char* getMasterCandidateNameByNo_(int position);
// 1 when a candidate names the same host, else 0 (0 for null).
int isAMasterCandidate(const char* name);
// Frees the name at the position and leaves its entry null.
void freeupMasterCandidate_(int position);
// 1 when the name is the same host as the first word of the master-list
// parameter as it stands now (even if that word was dropped from the list),
// else 0 (0 without a value).
int isFirstMaster(const char* name);

namespace dok {
// Frees the list and restores the first state, as in a new process. For tests.
void resetMasterList(void);

// The row of genParams_ whose list the process runs on: NUV_MASTER_LIST
// with the platform layer, else QAL_MASTER_LIST (the twin copy leaves the
// other row the same text; a file may still hold either setting).
int masterListRow(void);

// The one reading of a master-list value: its host names as written, in
// order, with double quotes around names counting as blanks. The client's
// call keeps these words (rotated) to send to; this module resolves them.
std::vector<std::string> masterListWords(const char* value);
}  // namespace dok
