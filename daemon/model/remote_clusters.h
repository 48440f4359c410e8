// The cluster file's RemoteClusters section: which clusters of the shared
// file the local cluster exchanges host and load information with, and how.
#pragma once

#include <cstdio>

// Reads a RemoteClusters section from the line after its Begin line through
// its End line. Every cluster first leaves the exchange (CLUST_ACTIVE
// cleared); each listed one takes part again, with CLUST_EXPORT_WORK, its
// equivalence, cache interval, acceptance of work (CLUST_IMPORT_WORK unless
// RECV_FROM is "n") and authentication method. Listing a cluster other than
// the local one turns multi-cluster mode on. A row naming no known cluster
// (names compare exactly) is skipped; a method without its program
// "<QAL_SERVERDIR>/eauth.<method>" is dropped. 0; -1 when the section could
// not be read (a bad title line, a row that does not fit its titles, or an
// early end of the file), the rest of it then passed over.
int doclusters(FILE* fp, const char* fileName, int* lineNum);
