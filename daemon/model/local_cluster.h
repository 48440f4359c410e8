// Which cluster the local host belongs to: the cluster whose cluster file
// lists this host in its Host section, found before the cluster file is read.
#pragma once

// The local cluster's name; empty until setMyClusterName found it.
extern char myClusterName[40];

// Scans the cluster file of every cluster, in the order of the shared file,
// for a Host section row naming this host (any spelling equalHost_ takes);
// the first cluster that lists it is the local one. Every file is scanned to
// its end: a later listing of this host is reported and ignored. Problems of
// the files are reported (dok_CheckError -2) only while no cluster was found.
// Ends the daemon when this host's name cannot be had or no file lists it.
void setMyClusterName(void);

namespace dok {
// Forgets the local cluster's name, as in a new process.
void resetLocalCluster(void);
}  // namespace dok
