// The placement answer: how many tasks of a requirement each collected
// candidate can take (its slots), the assignment of the wanted tasks to the
// ordered candidates, the reply naming each chosen host with its task count,
// and the job-transfer notice that raises the chosen hosts' load at once.
//
// Main thread (or the forked child of one TCP client), one request at a time.
#pragma once

#include <vector>

#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

struct hostNode;

// Sets host->capacity (slots: tasks of the requirement it can take at all)
// and host->freeCapacity (free slots: tasks it can take now) from its CPU
// count and the requirement's reservations on r15s, r1m, r15m, tmp, swp and
// mem. A CPU count below 1 counts as 1.
void estimateSlots(hostNode* host, resVal* val);
// estimateSlots on the first count candidates, empty positions skipped.
void estimateAllSlots(int count, resVal* val);
// Sets placedTasks of the first count candidates: numHosts tasks given
// exclusively (one host taking all when it can, else the largest first) or
// spread (free slots first, then the slots beyond them). Tasks that do not
// fit are not placed.
void selectBestInstances(int count, int numHosts, int exclusive, int relaxed);

namespace dok {

class DecisionQuery;

// Finishes a placement whose front (DecisionQuery::collect) collected count
// candidates: refusals as a header alone, else DOKE_OK with the placeReply,
// by datagram or on the query's channel, followed by the job-transfer
// notice to the master. A datagram larger than maxBufferSize is not sent: it
// is logged at LOG_ERR with its size.
void answerPlacement(DecisionQuery& query, int count);

// The chosen hosts of the first count candidates (placedTasks above 0), in
// candidate order.
std::vector<placeEntry> placedEntries(int count);

}  // namespace dok
