// The master's announcements: the cycle that tells every host, a slice of the
// host list per call, that this host is the master and what it wants of it;
// the one announcement to one host on demand; and the marks that tell which
// host's external load program reports which shared resource.
//
// An announcement is one DOK_MASTER_ANN datagram with reference number 0:
// masterReg, then for a host outside the master list the slave-configuration
// block (masterAnnSDOKConf, perhaps followed by a minSDokConfData), then the
// configuration-update stamp (comm/wire/announce_msg.h). Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/announce_msg.h"

struct clusterNode;
struct hostNode;

// Announcement flags (masterReg.flags), as the receiver reads them.
#define SEND_CONF 0x1                        // send your static information
#define ANN_PROBE 0x2                        // send your load in the next exchange
#define ANN_EDOK_MASK MASTER_REG_MASK_VALID  // the mask words are your shared-resource mask
#define ANN_WHO_IS_MASTER 0x20               // a question: who is the master?
#define ANN_SLAVE_CONF MASTER_REG_ANN_CONF   // the slave-configuration block follows
#define ANN_LOCKED_MASTER 0x100              // the master holds you locked

// Sequence number of the announcement cycle: 0 after a take-over, one more
// at the start of every cycle.
extern unsigned int masterAnnSeqNo;

// One call of the announcement cycle of the cluster (the local cluster).
// The cycle is (hostInactivityLimit - 1) x exchIntvl / sampleIntvl calls;
// each call announces to its slice of the server list (host count / calls,
// at least 1, the last call the rest), skipping hosts of the slice that
// updated their load in the last three exchange intervals, and to every
// master candidate and every host still owed a forced announcement
// (hostNode.announceCount). With all (a take-over) every host is announced
// to and the cycle's counters stay as they are. broadcast is kept for the
// callers and not used. Never to this host, to an expired dynamic host, or
// to a provisioning host whose machine is a hypervisor only. Datagrams go to
// dok_conf_port.
void announceMaster(clusterNode* cluster, int broadcast, int all);

// One announcement with the caller's flags to the host, at dok_port. With
// ANN_WHO_IS_MASTER it is the question of a host that looks for the master:
// empty cluster name, this host's name as master name, every other field 0.
// Otherwise it names the master (this host, or the master this host knows
// when it relays), with the host's shared-resource mask when it has one and
// the slave-configuration block for a host outside the master list. Nothing
// goes to a provisioning host that is not a physical machine or to a virtual
// node of the host-attribute plug-in.
// The datagram waits, while the socket is full, ahead of those to silent
// hosts when it is a question of this host's or goes to a host heard from
// lately (its load within the last three exchange intervals, and available),
// else behind them.
void announceMasterToHost(hostNode* host, int flags);

// As announceMasterToHost, for an announcement the host asked for (who the
// master is, its admission, an administrator's announce-hosts request, the
// known master told to a host that claims the role): it waits ahead of the
// datagrams to silent hosts whatever the host's state. With `at`, the
// address the host asked from, it goes there (at dok_port) rather than to
// the host's first address.
void announceMasterInAnswer(hostNode* host, int flags, const struct sockaddr_storage* at = nullptr);

// Walks the shared-resource instances in order (k from 0): for each, the
// first of its hosts with valid static information gets callEdok = 1 and bit
// k of its mask (word k/32, callEdokWords at least k/32 + 2). With
// QAL_YV_NETWORK_NUM set the entries "orsk" and "yv_network" are left out
// (they still count). Marks stay until an announcement carried them.
void markCallEdokHosts(clusterNode* cluster);

// Copies the host's mask words into the announcement body (a heap copy the
// caller frees after sending). 0; -1 when memory ran out.
int copyCallEdokMask(masterReg* reg, hostNode* host);

// Appends the slave-configuration block for a host outside the master list
// (nothing for a master candidate): block flags annFlags & 0x2 (take-over)
// and & 0x4 (multi-cluster), host number hostNo; with annFlags & 0x1, on the
// master, for a host without static information, the minimal configuration
// after it when it fits a message (block flag 0x1). 0; -1 when the block
// cannot be encoded.
int addSDokConfInXdr(hostNode* host, int annFlags, XDR* xdrs, NUVHeader* hdr);

namespace dok {

// The master's answer, on the channel chfd, to a host that asks over a
// connection what the master announces to it: the header (DOKE_OK, the
// question's reference) and the announcement the cycle would send the host
// now (its flags, mask and slave-configuration block), naming this host as
// the master. False (nothing written) on a host that is not the master or
// when the answer could not be built or written (logged).
bool answerAnnouncementOnChannel(hostNode* host, const NUVHeader* reqHdr, int chfd);

// Where the cycle stands: the call within the cycle and the hosts of the
// server list walked in it.
struct AnnounceCycle {
    int cnt = 0;
    int hostCnt = 0;
};
// The cycle's counters, which tests read and set.
AnnounceCycle& announceCycle(void);
// Puts the cycle, the sequence number and the buffers back as in a new
// process. For tests.
void resetAnnounce(void);

}  // namespace dok
