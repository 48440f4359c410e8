// The static description of hosts as the host-information answers send it:
// one record per host (fillShortHInfo), the master's answer to a host-
// information query over its collected candidates, and the one-host reply of
// the live-reconfiguration answers.
#pragma once

#include "comm/wire/hinfo_msg.h"

struct hostNode;

// Fills the record from the host's node. The record points into the node
// (windows, thresholds, bit maps, tree): it is valid while the node lives
// unchanged and owns nothing. options: DEC_QUALIFIED_NAMES names a host of
// another cluster "host@cluster" on the grid-broker cluster. -1 for a null
// host or record, else 0.
int fillShortHInfo(hostNode* host, shortHInfo* record, int options);

// A heap reply with one record for the local cluster's server host of that
// name, with the table for the header's version; null when there is no such
// host or no memory, said in messages (a live-configuration message buffer)
// or, without one, in the log. Freed by dok::freeHostInfoReply.
hostInfoReply* getHostInfoReplay(const char* hostName, NUVHeader* header, char* messages);

namespace dok {

class DecisionQuery;

// Answers a host-information query with one record per candidate, in
// collection order.
void answerHostInfo(DecisionQuery& query, int count);

// Frees a reply of getHostInfoReplay (its records and itself); null is fine.
void freeHostInfoReply(hostInfoReply* reply);

// The name a record carries: the host's own name, or "host@cluster" (cut to
// 63 characters) for a host of another cluster when gridBroker is set and
// options has DEC_QUALIFIED_NAMES.
void recordHostName(const hostNode* host, int options, bool gridBroker, char* out, size_t size);

// The fields common to every host record (name aside): type, model, resources,
// windows, thresholds, priority, flags and the static figures. The host-list
// answer and fillShortHInfo share them. dynamicServerFlag is the flags word
// of a dynamic server (9 for a host query, 8 for the host list).
void fillCommonHostFields(hostNode* host, shortHInfo* record, int dynamicServerFlag);

}  // namespace dok
