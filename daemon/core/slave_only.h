// A host outside the master list: its minimal cluster of the master
// candidates and itself, the wait for a master's announcement when it takes
// even its environment file from the master, and the completion of its model
// once the master's minimal configuration has been unpacked.
#pragma once

#include <ctime>
#include <sys/socket.h>

// The host number of this host's own node in the minimal cluster; the
// candidates are numbered by their master-list positions.
#define SLAVE_ONLY_HOST_NO 0x7fff

// Start-up of a host outside the master list: the built-in load indices and
// resources, the sockets (unless waitmasterann opened them or
// "RECONFIG_CHECK" is set), the channel table, the minimal cluster, the last
// activity time; dokConfReady 0. Every failure ends the daemon.
void slaveOnlyInit(void);

// The minimal cluster (number -1, no name, not in clusterNameTbl) at the head
// of targetClusterList and as myClusterPtr, with root as its administrator,
// a node per resolvable master candidate and one for this host
// (SLAVE_ONLY_HOST_NO, not counted). 0, or -1 after logging.
int slaveOnlyPreConf(void);

// For a host of NUV_GET_CONF=DOK: opens the channel table and the sockets,
// waits for any master's announcement, trying meanwhile to join as a dynamic
// host and serving the shutdown requests (a shutdown over a connection only,
// the shutdown code by datagram), then takes the configuration text
// ("all") from the master and applies it with this host's resource list.
// May end the daemon (join limit, automatic shutdown, sockets).
void waitmasterann(void);

// Completes the model of a host outside the master list from what the
// master's minimal configuration put into allInfo, the load-index count and
// the cluster record: user load indices, short resource names, index names,
// run windows, administrators, bit arrays, status words and loads, the
// evaluators and samplers, the lock state of a restart. Ends with
// dokConfReady 1 and hiddenLog 0. 0, or -1 (the host stays unconfigured).
int slaveOnlyPostConf(int checkMode, int* kernelPermPlace);

namespace dok {

// What waitmasterann makes of one datagram.
enum class WaitDatagram {
    Dropped,       // undecodable, a code not served during the wait, or a
                   // shutdown, which comes only over a connection (refused)
    Announcement,  // a master's announcement: time to ask for the configuration
    Served,        // a shutdown-code request, handed to its handler
};
// Decodes the header of exactly the len bytes received (never the rest of
// the buffer) and serves or classifies the datagram.
WaitDatagram waitDatagram(char* buf, int len, struct sockaddr_storage* from);

// Asks the master for the configuration ("all") and applies it: the reboot
// on a critical change armed, the text to recvConfFiles, the resource list to
// recvResources. False (logged "waitmasterann: callDok_ getconf failed")
// when the request failed; currentWaitTime then becomes 1.
bool takeConfFromMaster(void);

// The join attempt of the wait when due (need2AddHost above 0 and the wait
// since start-up passed); ends the daemon at the twentieth failure.
void waitJoinCheck(time_t now);
// The automatic shutdown after a refusal: stops the joining and ends the
// daemon once daemonShutdownDelay + 100 seconds have passed.
void waitShutdownCheck(time_t now);

// The wait settings: NUV_DYNAMIC_HOST_WAIT_TIME, the automatic shutdown and
// its delay (warnings under "waitmasterann()").
void readWaitSettings(void);

// Forgets the remembered host name of the wait's messages. For tests.
void resetSlaveOnly(void);

}  // namespace dok
