// The local cluster's hosts' addresses looked at again: the name service
// may hand an address a host's name had to another machine, so an address
// is a host's only while the host's name still lists it.
//
// Main thread only.
#pragma once

#include <ctime>

namespace dok {

// Seconds in which every host of the local cluster has its name looked up
// again, and hosts whose names are being looked up at once.
constexpr int kHostAddressRound = 50;
constexpr int kHostAddressChecksAtOnce = 4;

// One step of the round, run by every turn of the main loop (doing
// something once a second, and when a look-up in the background has ended):
// takes the answers of the look-ups that ended and starts those now due, so
// that each host is looked at once a round. A host's name is asked as fresh as
// the name service knows it (dok::nameAddresses with fresh: the hosts
// file's answer, or the name servers' of the last few seconds, asked off
// the main loop, within its deadline), never waiting for a name server. An
// address of the host that the answer does not hold is taken from the host
// (dropHostIPAddr), with a line: "checkHostAddresses: <address> is no
// longer an address of host <name>: its name now lists <addresses>"
// (LOG_WARNING); a host none of whose addresses the answer holds takes the
// answer's. A name without an answer (none found, or none in time) leaves
// the host as it is. A host taken by its address (HFLAG_ADDR_ONLY: its name
// did not resolve, the address is the one it joined from) is not looked at.
void checkHostAddresses(time_t now);

// Forgets the round, as in a new process.
void resetHostAddresses(void);

}  // namespace dok
