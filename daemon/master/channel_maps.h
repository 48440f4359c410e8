// The daemon's TCP channels by number: the client record of each accepted
// client channel (clientMap) beside the remote clusters' masters connected on
// channels (clusterMap), and the closing of a channel with what hangs on it.
// The TCP dispatcher fills the tables; the remote-cluster exchange and the
// configuration service use and close channels through them.
//
// Main thread only. Forked query children inherit copies of the tables and
// write nothing back.
#pragma once

#include <sys/socket.h>
#include <ctime>

struct chanBuf;
struct clusterNode;
struct hostNode;

// Entries of clientMap and clusterMap: channels 0 to 399. A connection that
// lands on a higher channel number cannot be served and is dropped.
#define DOK_CHANNEL_MAP_SIZE 400

// One accepted client connection. A new record is zero-filled but for the
// channel, the host node and the peer address.
struct clientMapEntry {
    char pending;                  // the request waits for remote clusters' data; later
                                   // messages of the channel stay in its receive queue
    int reqCode;                   // code of the request kept on the channel
    unsigned int clusterMask;      // bit clusterNo mod 32 of every remote cluster awaited
    int chanfd;                    // the channel
    hostNode* fromHost;            // the peer's node (not owned)
    struct sockaddr_storage from;  // where the connection came from
    chanBuf* reqBuf;               // the whole request while it is kept; owned, else null
    char replyQueued;              // the answer waits in the channel's send queue; the
                                   // channel is shut once it is written
};

// The client record of each channel, or null. Owned.
extern clientMapEntry* clientMap[DOK_CHANNEL_MAP_SIZE];
// The remote cluster connected on each channel, or null. Not owned: the
// clusters live in targetClusterList.
extern clusterNode* clusterMap[DOK_CHANNEL_MAP_SIZE];

namespace dok {
// Every accepted connection, with or without a record above: whom it came
// from and when it last did something (accepted, completed a message, had
// its reply read further), for the per-address limits, the idle deadline and
// the choice of the connection to push out. Closed here with its channel,
// whoever closes it.
struct AcceptedChannel {
    bool open = false;
    struct sockaddr_storage from {};
    time_t lastDone = 0;
    unsigned long progress = 0;  // order of that last step among all connections' steps
    long unsent = 0;             // bytes of its reply not yet taken by the peer, when last looked at
    bool halfClosed = false;     // its reply is written: nothing more goes out but what waits
    // A sender this host does not know, on an ordinary port, kept only for a
    // change, which the master's word on the sender decides.
    bool changeOnly = false;
    // A sender a host that is not the master does not know (whatever its
    // port), until the master vouches for it: strangers hold a small share of
    // the channels.
    bool stranger = false;
    // The stranger's change, taken off the channel while the master's word on
    // the sender is awaited (nothing more is read meanwhile); owned, freed
    // with the channel.
    chanBuf* held = nullptr;
};
extern AcceptedChannel acceptedChannels[DOK_CHANNEL_MAP_SIZE];

// A remote cluster's master is connected on channel (0 .. 399).
void bindClusterChannel(int channel, clusterNode* cluster);
// The channel no longer carries a remote cluster; the channel itself and the
// cluster are left as they are.
void unbindClusterChannel(int channel);
// Both tables empty, as at start-up before any channel was accepted; nothing
// they held is freed or closed.
void clearChannelMaps(void);
}  // namespace dok

// The events updClients is told of about a remote cluster, and the requests
// whose wait each one ends.
enum {
    UPD_CLUSTER_LOST = 1,  // its connection was closed: every request
    UPD_HOST_INFO = 2,     // its host information (202) arrived: host-information queries
    UPD_LOAD_INFO = 3,     // its load information (204) arrived: placement and load queries
    UPD_SHARED_RSC = 4,    // its shared resources (206) arrived: resource queries
};

// Closes a channel and releases what hangs on it: a client record with its
// kept request, or a remote cluster's connection state (its shadow hosts
// become unavailable, the requests waiting for it are released).
void shutdownChannel(int channel);

namespace dok {
// Closes every client channel whose record names the host, as shutdownChannel
// does: its node is leaving the model, and no record may outlive it. The
// channel answering (when not -1) carries the request that removes its own
// host: it stays open for the answer, which its dispatcher writes before it
// shuts the channel, and only its record forgets the node.
void shutdownChannelsOf(const hostNode* host, int answering = -1);

// Empties the channel maps and the accepted connections' records, as in a new
// process (the channels themselves are the connection table's).
void resetChannelMaps(void);
}  // namespace dok
