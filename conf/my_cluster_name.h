// The local cluster's name for programs that do not run the daemon: the first
// cluster whose cluster file lists this host.
#pragma once

#include "conf/records.h"

// Searches the cluster files of the clusters named (nuv.cluster.<name> in
// NUV_CONFDIR, else qal.cluster.<name> in QAL_CONFDIR), in order, for a Host
// section row whose official name equals this host's (whole names, any
// case); info names the load-index columns. The element of clusters naming
// the first such cluster (not a copy); no further file is read. Null when
// the environment file cannot be read, this host's name is unknown, or no
// file lists the host. A cluster file that cannot be opened is logged, sets
// kxerrno KXE_FILE_OPEN, and the search goes on. This host's name and the
// names of the files are the name service's when kxOfficialHostNameHook and
// kxLogHostNameHook are installed, else as written and as gethostname gives
// it; the client library's getmyclustername (comm/client/lib_readers.h)
// installs them first.
namespace dok::lib {
char* myClusterName(char** clusters, int numClusters, kxInfo* info);
}
