// The parsed definition of one host (a Host-section row, a host-cache line, a
// host asking to join, a live-configuration request) from which the host
// table's addHost builds a hostNode. The entry is scratch: addHost copies what
// it keeps and never frees or keeps any part of it.
#pragma once

#include <sys/socket.h>

#include "daemon/model/host_node.h"

// The entry's flag word (hostEntry.flags) uses the host flags' values:
// HFLAG_ADDR_ONLY (0x4) takes addr as the host's address without looking the
// name up (the host cache sets it for cached hosts with an address);
// HFLAG_VNODE (0x400) marks a virtual node, which keeps the entry's own name
// and takes the entry's whole flag word.

// Server kinds (hostEntry.server).
enum {
    HENTRY_CLIENT = 0,
    HENTRY_STATIC_SERVER = 1,   // a server written in the cluster file
    HENTRY_DYNAMIC_SERVER = 2,  // a server that joined at run time
};

struct hostEntry {
    char hostName[64];              // at most 63 characters
    struct sockaddr_storage addr;   // the host's address; ss_family 0 when none is given
    char hostModel[40];             // empty: no model configured
    char hostType[40];              // empty: no type configured
    int server;                     // HENTRY_CLIENT, _STATIC_SERVER or _DYNAMIC_SERVER
    int nd;                         // ND column: number of disks
    float* busyThreshold;           // one per load index (allInfo.numIndx); null: none given
    int nRes;                       // number of names in resList
    char** resList;                 // resource names, "!" in front marks a dedicated one
    int rexPriority;                // REXPRI column
    int flags;                      // HFLAG_ADDR_ONLY, HFLAG_VNODE
};
