// Plain sockets, port ranges and server sockets (see socket.h).
#include "comm/socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"

namespace {

// Moves descriptors off the three standard numbers, switches blocking mode and swaps a stored
// option word.
int sockOptWord = 0;

}  // namespace

int get_nonstd_desc_(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int passed[3] = {0, 0, 0};
    int copy = fd;
    // dup takes the lowest free number, so low copies stay open until one lands above 2: from 1,
    // with 0 and 2 free, come 0, 2, 3.
    while (copy >= 0 && copy <= 2) {
        passed[copy] = 1;
        copy = dup(copy);
    }
    for (int i = 0; i <= 2; i++)
        if (passed[i])
            close(i);
    return copy;
}

int io_nonblock_(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK); }

int io_block_(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return flags;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int setQALChanSockOpt_(int opt) {
    int old = sockOptWord;
    sockOptWord = opt;
    return old;
}
