// The life of a change of the cluster file, apart from its edits: the set of
// files a begin chooses (the cluster file the daemon reads, its working copy
// and its backup), the checks on them, the copies made at the begin and the
// end, and the held change of a batch of joins. The public side is declared
// in cluster_file_edit.h; the edits reach the working copy through the two
// functions below. Main thread only.
#pragma once

#include "daemon/membership/cluster_doc.h"

namespace dok {

// The working copy of the change begun for the cluster, as a document: the
// held document of a batch, else the working copy read into scratch. Null
// (logged under fname) when no change is begun for the cluster, or the
// working copy is not usable or empty.
ClusterDoc* openWorkingCopy(const char* fname, const char* clusterName, ClusterDoc& scratch);

// Keeps the edits made to the document openWorkingCopy gave: a held
// document keeps them in memory, else the working copy is rewritten. False
// (logged) when the rewrite failed.
bool keepWorkingCopy(const char* fname, ClusterDoc& doc);

// The held document of the batch when the batch's change is begun for the
// cluster, else null.
ClusterDoc* heldDocFor(const char* clusterName);

// The text of the cluster file the daemon reads for the cluster; empty when
// none can be read.
std::string clusterFileText(const char* clusterName);

}  // namespace dok
