// Live reconfiguration in the daemon: request 35 (DOK_LIVE_CONF) has the
// master add a host to the running cluster and to the live copy of the
// cluster file, through the live-configuration engine, so that the host
// stays after the next start; a host that takes the master role during
// operation rebuilds the engine's model from that copy and adds the hosts of
// the copy it does not know. Main thread only (with the update thread on, the
// engine's own lock guards what both threads touch).
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/admin_msg.h"
#include "comm/wire/header.h"
#include "liveconf/liveconf.h"

struct hostEntry;
struct hostNode;

// Rows of the host key list, the null row aside.
#define LIC_HOST_KEYS 9

// The request handler, a TCP route: the reply is a liveHostReplay under
// DOKE_OK, status 0 with the host's information, else the failure code (-1,
// or the engine's persistence failure) and the messages of the request's
// path joined by "; ". Served only on the master, only to a requester on the
// master host itself who may administer the cluster (dok::senderIs; a
// non-zero debug level lifts both checks). Refused before anything changes,
// with the reason: keys and values holding a newline, a carriage return or
// NUL; a host that is no plain host name (dok::isPlainHostName); a value
// that would not read back as one value of its column (a control
// character, a quote, "#", "\", ";", a parenthesis, an unbalanced or nested
// bracket); a "hostname" pair that names another host than the request's.
void LiC_liveReconfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);

// The static host key list: "hostname", "model", "type", "server", "r1m",
// "mem", "swp", "tmp", "resources", then the null row; values null,
// positions 0.
keyList* LiC_init_host_keylist(void);

// The engine request of a wire request: action, object type, a copy of the
// identity, and the pairs as "key=value" joined by " ;" (as long as the pairs
// need); each pair also fills its row of hostKeys (unknown keys ignored), and
// "hostname" takes the identity when no pair gave it. 0; -1 for a null
// argument or no memory. The caller frees the request's texts
// (LiC_freeLiveConfReq on a heap copy, or free on each) and the key values.
int LiC_kxReq2KxbReq(const qalLiveConf* wire, liveConfReq* out, keyList* hostKeys);

// Has the engine persist the request (see the engine's LiC_confMappingReq):
// at least one of the count rows must hold a value (unless a delete), the
// engine must support the action for the object (its refusal goes to msg),
// an update or add-member of an object without item becomes a create. 0, or
// -1 with the persistence failure's text in msg when one is set; a refused
// request's result entry is dropped.
int LiC_dokConfMappingReq(keyList* keys, int count, liveConfReq* request, char actionArg, int stage, char* msg);

// Adds the host officialName (the request's identity resolved) to the
// running cluster with the request's pairs: refused when the name does not
// resolve ("<identity> is not a valid host name"), when the host is already a
// server or client ("Host <identity> already exists"), when its entry or
// node cannot be made, or when its resource-map instances cannot be added.
// 0, or -1 with the reason in msg.
int LiC_createHostDok(const liveConfReq* request, const char* officialName, int numPairs, char** keys,
                      char** values, char* msg);

// Adds the node: the entry built from the pairs when none is given, with the
// address. The node, or null (reasons in msg).
hostNode* LiC_addHost(const char* officialName, hostEntry* entry, const struct sockaddr_storage* addr, int numPairs,
                      char** keys, char** values, char* msg);

// Creates the host of one row of a Host section (columns with values), when
// its name resolves to a host the cluster knows neither as server nor as
// client. The file is not written. 0; a row not taken says why in msg (a
// name that does not resolve, or what LiC_createHostDok refused), a host the
// cluster knows already says nothing.
int LiC_createHostByKeylist(keyList* columns, char* msg);

// Adds the hosts of the first Host section of the file that the cluster does
// not know. 0; -1 when the file does not open, holds no Host section or its
// title line is bad, or memory ran out.
int LiC_readClusterFile4NewMaster(const char* path);

// On a host that takes the master role during operation: with a live copy of
// the cluster file in QAL_LIVE_CONFDIR, the engine is bound again to that
// copy, its lines fed, and its hosts the cluster lacks added. Without a copy
// the model built at start-up stays. 0.
int LiC_rebuildMasterLiveConf(void);

// Logs a wire request at the level.
void dumpQalLiveConf(const char* caller, int level, const qalLiveConf* request);

namespace dok {
// Binds the engine again to the file the daemon reads when an edit of it
// began since the last binding (dok::clusterFileEditBegins); nothing
// otherwise. A persistence failure set before stays set.
void rebindLiveConfAfterEdits(void);
// Forgets the file the engine was bound to again (the floor's state reset).
void resetLiveConfRebind(void);
}  // namespace dok
