// Channel sockets and connections (see channel_sock.h).
#include "comm/channel_sock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "comm/channel_impl.h"
#include "comm/socket.h"

namespace {

// Resets an entry whose creation failed after its number was taken.
void resetEntry(chanEntry& e) {
    e.state = CH_DISCONNECTED;
    e.socket = -1;
    e.events = 0;
    chanFreeQueues(e);
}

}  // namespace

// Returns the index of the table entry that now holds fd, or -1. A negative fd is turned away
// without setting kxerrno; a full table sets KXE_NO_CHANNELS and leaves fd open.
int chanAddServSocket_(int fd, int type, int flags) {
    if (fd < 0)
        return -1;
    int ch = findFreeChan();
    if (ch < 0) {
        kxerrno = KXE_NO_CHANNELS;
        return -1;
    }
    chanEntry& e = chanTable_[ch];
    e.socket = fd;
    e.state = CH_LISTENING;
    // Only a datagram socket keeps the caller's flags; any other type becomes a passive channel
    // with flags 0.
    if (type == SOCK_DGRAM) {
        e.type = CH_TYPE_UDP;
        e.flags = flags;
    } else {
        e.type = CH_TYPE_PASSIVE;
        e.flags = 0;
    }
    e.events = 0;
    epoll_add(fd, ch);
    epoll_mod(fd, ch, CHAN_READABLE);
    return ch;
}

int chanOpenSock_(int fd, int flags) {
    int ch = findFreeChan();
    if (ch < 0) {
        kxerrno = KXE_NO_CHANNELS;
        return -1;
    }
    // This runs before the entry is touched, so a failure here leaves the table unchanged and fd
    // open.
    if ((flags & CHAN_ADOPT_NONBLOCK) && io_nonblock_(fd) < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    chanEntry& e = chanTable_[ch];
    e.type = CH_TYPE_TCP;
    e.socket = fd;
    e.state = CH_CONNECTED;
    e.events = 0;
    if (flags & CHAN_ADOPT_UNBUFFERED)
        return ch;
    if (!chanMakeQueues(e)) {
        // Unlike the earlier failures, this one closes fd, so the caller must not use it again.
        close(fd);
        resetEntry(e);
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    return ch;
}
