// The requests that rewrite a host's configuration files: DOK_UPDATE_CONF
// (20) sets keys of the environment file the daemon read, DOK_UPDATE_ADMINS
// (21) adds names to the administrators of the cluster file the daemon reads
// (dok::clusterFileInUse: the live copy when there is one). The running daemon
// is not changed: the files count when they are read again. Both are served
// only to root on this host or a host of the cluster (a privileged source
// port, dok::senderIs; else 9), and both files are rewritten whole through the atomic
// helper, keeping owner, group and mode. Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

// The handlers (routes of the UDP dispatch): 1 done; 6 for a body that does
// not decode, a bad key, value or name, or a failed rewrite; 9 for a sender
// refused; 21 when memory ran out. A key is letters, digits and "_"; a value
// holds no control character, no quote and no final backslash, and
// "<key>=<value>" must read back through the environment file's own reader as
// that pair (so a value with a blank or a "#" is refused): no accepted
// request can stop the next start. An administrator's name is one word
// without "=" or "#".
void updateConfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void updateAdminsReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

// Sets the pairs in the environment file: every line "<name>=..." (from its
// first non-blank character, the name exactly) becomes "<name>=<value>", a
// name no line has is appended once; every other line stays. 1; 0 failed
// (logged as "upgradeQalConfFile"), the file as it was.
int updateQalConfFile(int numVar, char** names, char** values);

// Adds the blank-separated names to every Administrators line of the
// ClusterAdmins section of the cluster's file, each name not listed yet
// after the line's "=" (a line without "=" takes them all). 1; 0 failed
// (logged as "updateConfAdmins"), the file as it was.
int addAdminToClstFile(const char* clusterName, const char* newAdmins);
