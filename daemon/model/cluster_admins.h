// The cluster's administrators: the ClusterManager and ClusterAdmins sections
// of the cluster file, the process-wide administrator list they fill, and its
// replacement (the local cluster's view of the list follows it).
#pragma once

#include <cstdio>

#include "conf/section.h"

struct clusterNode;

// The administrators; the first is the primary one. A uid or gid is -1 for a
// name that is no user of this host.
extern int nClusAdmins;
extern int* clusAdminIds;
extern int* clusAdminGids;
extern char** clusAdminNames;

// Reads one ClusterManager or ClusterAdmins section (sectionName
// "clustermanager" or "clusteradmins") from the line after its Begin: one
// MANAGER (ADMINISTRATORS) value, as a KEY = value line or as a title and a
// value row (only the first row is read; further rows and the End line are
// left to the section walk). In debug mode (dok_debug 1 or 2) the section is
// skipped and the invoking user becomes the only administrator. An empty
// section is accepted. 0; -1 on a premature end, a bad title line or row, or
// when getClusAdmins refuses the names.
int domanager(FILE* fp, const char* path, int* lineNum, const char* sectionName);

// Takes the names of one administrator section: at most two sections are
// handled per process, the same section name twice in a row is refused, and
// the names merge with those of an earlier section of the other kind (the
// managers first). 0; -1 (logged) when refused, when no name is valid or
// memory ran out.
int getClusAdmins(char* value, const char* path, int* lineNum, const char* sectionName);

// Replaces the administrator list: mode 1 keeps the current administrators
// first and appends the list's new names, mode 2 puts the list first and
// appends the current administrators not in it, mode 3 takes the list alone.
// When the local cluster shares the list, it is pointed at the new one (with
// its manager). 0; -1 when memory ran out (logged; nothing changes).
int setAdmins(adminList* list, int mode);

// The names of a section's value (blank-separated; a double-quoted name may
// hold blanks) as a list: users as they are, each member of a group in the
// group's order, any other name with uid and gid -1. One list for the whole
// process, emptied at each call. An empty list with kxerrno KXE_NO_MEMORY
// when memory ran out.
adminList* getAdmins(char* value, const char* path, int* lineNum, const char* sectionName);

namespace dok {

// Points the cluster's manager and administrator fields at the list: the
// first administrator's name (a copy) and uid, the count and the arrays (the
// arrays are shared, not copied).
void shareAdminsWithCluster(clusterNode* cluster);

// Forgets every administrator and the section counts, as in a new process.
// For tests.
void resetClusterAdmins(void);

}  // namespace dok
