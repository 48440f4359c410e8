// The placement client: asks the master to choose hosts for tasks, among every
// eligible host (preferring those this process is connected to) or among the
// hosts and clusters the caller names, and returns one host name per task.
#pragma once

#include "comm/wire/query_msg.h"

// Hosts for *numHosts tasks (1 when numHosts is null; 0 means as many as are
// eligible) that satisfy the requirement; fromHost is the requesting host (the
// local host when null). A name array with one entry per placed task and the
// count in *numHosts, or null with kxerrno. The names stay valid until the
// next placement call or cleanupPlacement.
char** kx_placereq(const char* resReq, int* numHosts, int options, const char* fromHost);
// The same among the listed hosts or clusters (listSize of them; 0 tasks
// means as many as listed).
char** kx_placeofhosts(const char* resReq, int* numHosts, int options, const char* fromHost, char** hostList,
                       int listSize);
// Sends a prepared request and flattens the reply. req->hostNames is a heap
// array whose entry 0 is null or a heap name and whose further entries are
// heap names; the function fills entry 0 and frees every name and the array.
char** placement_(const char* resReq, decisionReq* req, const char* fromHost, int* numHosts);
// Releases the last reply's entries. 0.
int cleanupPlacement(void);
