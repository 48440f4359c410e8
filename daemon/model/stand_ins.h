// Stand-ins, with their final names and types, for what the cluster file's
// administrator sections fill: the process-wide administrator list. Until
// that reader exists the list stays empty unless a test fills it; the reader
// replaces these definitions in place.
#pragma once

// The administrators; the first is the primary one. An empty list (count 0)
// lets every user administer.
extern int nClusAdmins;
extern int* clusAdminIds;
extern char** clusAdminNames;
