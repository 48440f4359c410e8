// The per-host connection table of a client process: for every host (by its
// official name) the descriptors of the connection to its daemon and a
// current sequence number, and for every descriptor the host it belongs to.
//
// Process-wide and unlocked: one thread of a process uses it. Host names are
// turned into official names by the name service; a name it cannot resolve
// behaves as a host without an entry.
#pragma once

#include "base/containers/hash_table.h"

// Most hosts the table holds (the snapshots of kx_findmyconnections and
// _findmyconnections_ have room for this many).
#define CONN_TABLE_MAX 256

// One host's connection; every field -1 until set.
struct connEntry {
    int sock;      // the connection's descriptor
    int auxSock;   // a second descriptor of the same connection
    int curSeqNo;  // the host's current sequence number
};

// A node of the descriptor-to-host list, newest first.
struct HostSock {
    int sock;
    const char* hostName;  // the key of the host's conn_table entry, not a copy
    HostSock* next;
};

// A record of the _findmyconnections_ snapshot.
struct hostConnection {
    const char* hostName;
    int sock;
    int auxSock;
};

// Keyed by official host name; each entry's data is a connEntry the table owns.
extern hTab conn_table;
extern HostSock* hostSockList;

// Creates the table (default bucket count); 0.
int initconntbl_(void);
// Forgets the descriptor list (the nodes are not freed).
void inithostsock_(void);

// Records a connection of the host (an official name): the entry is made when
// missing; sock (pushed on the descriptor list too), auxSock and seqNo are
// stored when not negative. 0; -1 with kxerrno KXE_NO_MEMORY when the entry
// cannot be made, or KXE_BAD_ARGUMENTS for a null name, a name longer than a
// host name (64 characters) or a new host when the table already holds
// CONN_TABLE_MAX hosts (nothing is stored then).
int connected_(const char* hostName, int sock, int auxSock, int seqNo);
// Pushes {sock, hostName} on the descriptor list; ends the process when memory
// is exhausted.
void hostIndex_(const char* hostName, int sock);
// Unlinks and frees the newest node of sock: 0, or -1 when there is none.
int delhostbysock_(int sock);
// Copies the host of the newest node of sock into buf (room for a host name,
// 65 bytes):
// 0; otherwise copies "QAL_HOST_NULL" and returns -1 (-1 alone for a null buf).
int gethostbysock_(int sock, char* buf);

// The entry of the host's official name, or null.
connEntry* _gethostdata_(const char* hostName);
// 1 with sock and auxSock in socks[0] and socks[1] when the host has an
// entry, else 0.
int _isconnected_(const char* hostName, int* socks);
// The host's current sequence number; -1 when it has no entry.
int _getcurseqno_(const char* hostName);
// Stores the sequence number and returns it; 0 when the host has no entry.
int _setcurseqno_(const char* hostName, int seqNo);
// 1 when the host has an entry, else 0.
int kx_isconnected(const char* hostName);
// Removes the host: its entry and every descriptor node naming it (they would
// point at the freed key). Returns its sock (the
// caller closes it), or -1 when the host is unknown or has no entry.
int getConnectionNum_(const char* hostName);

// Points *list at a snapshot of every entry (replaced by the next call) and
// returns the count; an empty table returns 0 and leaves *list alone.
int _findmyconnections_(hostConnection** list);
// A snapshot of every entry's host name followed by a null (replaced by the
// next call).
char** kx_findmyconnections(void);

namespace dok {
// Frees the table and the descriptor list, as in a new process. For tests.
void connTableResetState(void);
}  // namespace dok
