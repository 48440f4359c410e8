// A datagram handed to the daemon's UDP queues as the listener hands one
// over, without a socket: for the tests of what the queues keep and serve.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "daemon/runtime/udp_listener.h"

namespace daemontest {

// Queues the bytes as a datagram from the sender (udpEnqueueClientMsg).
inline void queueDatagram(const struct sockaddr_storage& from, const void* bytes, size_t size) {
    auto* entry = static_cast<udpClientMsg*>(calloc(1, sizeof(udpClientMsg)));
    entry->data = static_cast<char*>(malloc(size));
    memcpy(entry->data, bytes, size);
    entry->size = (int)size;
    entry->address = static_cast<struct sockaddr_storage*>(malloc(sizeof(struct sockaddr_storage)));
    *entry->address = from;
    udpEnqueueClientMsg(entry);
}

}  // namespace daemontest
