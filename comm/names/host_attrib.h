// The daemon's host-attribute callback for the name service: which hosts keep
// their addresses (the cluster's servers) and which may change them (its
// clients). The daemon registers getHostAttribDok with
// ns_setGetHostAttribFuncPointer_ once it has filled in the two hooks below
// from its cluster model.
#pragma once

#include "base/seams.h"


// Attribute flags of a host name (the lifetime is ignored): 0 for no name;
// 2 for every name on a host that is not a master candidate; otherwise 1 for
// a server host, 2 for a client host, 8 for any other name. -1 (no answer)
// while the hooks are not filled in.
int getHostAttribDok(const char* name, int lifetime);
