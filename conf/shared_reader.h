// The configuration library's reader of the shared file, for programs that do
// not run the daemon: the resource table, host types and models, and the
// cluster names, in records of the library's own.
#pragma once

#include "conf/records.h"

// What the last kx_readshared read. The library owns the record and
// everything it points to; the next call frees and refills them, so a caller
// copies what it keeps.
struct sharedConf {
    kxInfo* info;          // the library's resource table, types and models
    int numCls;            // clusters of the Cluster section
    char** clusterNames;   // numCls heap names
    char** servers;        // numCls heap SERVERS texts ("" when none)
};

// The record, made by the first kx_readshared; null before.
extern sharedConf* sConf;
// Rows the library's resource table has room for (1000 at first, doubled
// when full).
extern int sizeofRes;

// Reads the shared file at path: the built-in resources first, then the
// NewIndex, HostType, HostModel, Resource and Cluster sections and the
// "#include" files before the first section, then the enabled built-in
// external resources. Sets kxerrno to 0 first. A file whose sections are
// missing or invalid still gives the record (each missing kind logged); null
// with kxerrno KXE_FILE_OPEN for a null path or a file that cannot be opened,
// KXE_NO_MEMORY when memory ran out. An include file that cannot be opened
// leaves kxerrno KXE_FILE_OPEN on a record still returned.
sharedConf* kx_readshared(const char* path);

// Reads one include file named by the "#include" line at lineNum of parent,
// setting each flag to 1 when a section of that kind in it proves valid. A
// file that cannot be opened, or that holds an incomplete section, is ignored
// whole (logged). Always null.
sharedConf* kx_readIncludeshared(const char* parent, int lineNum, const char* path,
                                 char* hasHostModel, char* hasResource, char* hasCluster,
                                 char* hasHostType);
