// The master's side of a host's request to join (DOK_ADD_HOST): the request
// is checked, the host admitted into the model as a dynamic server (or, when
// the cluster has it, its address and resources brought up to date), its
// record written to the host cache or, when the cluster file follows
// membership, to the cluster file; the header-only reply goes back and the
// master announces itself to the host so that it fetches its configuration.
// The handler itself, addHostReq, is declared with the other request
// handlers (daemon/runtime/request_handlers.h). Main thread only.
#pragma once

namespace dok {

// Whether a pair value of an add-host request can stand in the host's
// records as one value: no control character, "#" or backslash, balanced
// parentheses without nesting, and blanks only inside them.
bool addHostValueOk(const char* value);

// Add-host requests served together (group commit). Between the two calls
// the handler admits each host into the model as it comes and keeps its new
// host-cache line and its answer; endJoinBatch writes the lines with one
// write and one sync (with cluster-file updates: the backup and the file
// once), then answers every request in its order and announces the master
// to the hosts. So no host is told it was admitted before its record is on
// disk, and a batch of joins costs one sync instead of one each. A join
// whose record failed to reach the disk is answered DOKE_FILE_OPEN (34), the
// master's own failure, while a join the handler refused keeps its cause's
// code (DOKE_BAD_DATA for a name or value it will not write); the failed
// join's node stays, and its next request writes the record again. Only the
// host that asks from its own address (the address its name resolves to, in
// the range, from the daemon port or a privileged port) is admitted or moved;
// see docs/dynamic-hosts.md. Nothing but add-host requests
// may be served inside a batch: a removal would find hosts whose lines are
// not written yet. A request served outside a batch is a batch of its own.
// Main thread.
//
// In the background, endJoinBatch hands the disk work to a thread of its
// own and returns at once, so that the main loop serves pings while the
// disk works; answerWrittenJoins then answers the batch once its write has
// ended. Until then the batch's write is in progress: the next batch, and
// every other writer of the cluster file or the host cache (a removal,
// requests 21 and 35, a reconfiguration), calls waitForMembershipWrites
// first, which waits for the write and answers its batch.
void beginJoinBatch(void);
void endJoinBatch(bool inBackground = false);
bool joinWriteInProgress(void);
void answerWrittenJoins(void);
void waitForMembershipWrites(void);
// What the batches did since the start: how many were opened, the answers
// sent, and the writes (each with its sync) of host-cache lines. For tests.
struct JoinBatchCounts {
    long batches = 0;
    long answered = 0;
    long lineWrites = 0;
};
JoinBatchCounts joinBatchCounts(void);
// Drops a batch left open, waits for a write in progress and drops its
// answers, and the counts, as in a new process. For tests.
void resetJoinBatch(void);

}  // namespace dok
