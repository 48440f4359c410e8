// Channel sockets and connections (see channel_sock.h).
#include "comm/channel/channel_sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "conf/mode.h"
#include "conf/ports.h"
#include "comm/channel/channel_internal.h"
#include "comm/net/io.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"
#include "comm/channel/socket.h"

namespace {

// Next privileged port of the client channels, one per creator.
struct ClientPortState {
    // A placeholder until the first privileged bind: bindClient loads kPrivHigh here while
    // firstUse is still true, so 0 is never handed on as a port.
    uint16_t next = 0;
    bool firstUse = true;
};

// Kept apart so that the countdown of chanClientSocketExt_ does not move the one of
// chanClientSocket_. Each lasts for the life of the process and carries on from one channel to the
// next.
ClientPortState extPorts;
ClientPortState v4Ports;

// Resets an entry whose creation failed after its number was taken.
void resetEntry(chanEntry& e) {
    // The socket is only forgotten here, not closed. A caller that still owns an open descriptor
    // has to close it first, because its number is gone afterwards.
    e.state = CH_DISCONNECTED;
    e.socket = -1;
    e.events = 0;
    dok::chanFreeQueues(e);
}

// Gives log lines a printable string in every case: when the address cannot be put into text, the
// caller's own fallback is returned, so a null never reaches a %s.
const char* peerText(const struct sockaddr_storage* a, char* buf, int size, const char* unknown) {
    const char* t = sockaddr_ntop_address(a, buf, size, 1);
    return t != nullptr ? t : unknown;
}

// Fills a service channel's entry and registers it for readability.
int addService(int ch, int fd, int type, int flags) {
    // Takes over a socket that is already bound (and listening, for a stream). The given flags are
    // kept for datagram sockets only; a stream entry gets 0, which is why chanServSocket_ writes
    // its flags again afterwards.
    chanEntry& e = chanTable_[ch];
    e.socket = fd;
    e.state = CH_LISTENING;
    if (type == SOCK_DGRAM) {
        e.type = CH_TYPE_UDP;
        e.flags = flags;
    } else {
        // This type is what acceptOn tests, so only stream service channels can accept
        // connections.
        e.type = CH_TYPE_PASSIVE;
        e.flags = 0;
    }
    e.events = 0;
    epoll_add(fd, ch);
    epoll_mod(fd, ch, CHAN_READABLE);
    return ch;
}

// Binds a client channel's socket to the wildcard address: privileged ports
// count down from 1023 and skip those in use (reuseWaiting: see
// chanBindPrivilegedPort); otherwise the system chooses, with one fallback
// port when it has none left. 0, or -1 with the channel closed.
int bindClient(int ch, int family, bool privileged, bool reuseWaiting, ClientPortState& st) {
    chanEntry& e = chanTable_[ch];
    if (privileged) {
        if (st.firstUse) {
            st.next = kPrivHigh;
            st.firstUse = false;
        }
        // There is no fallback to an unprivileged port: when this fails, control drops to the
        // common failure path below and the channel is closed.
        if (dok::chanBindPrivilegedPort(e.socket, family, st.next, reuseWaiting) == 0)
            return 0;
    } else {
        struct sockaddr_storage addr;
        socklen_t len = dok::chanWildcardAddress(family, &addr);
        if (bind(e.socket, reinterpret_cast<struct sockaddr*>(&addr), len) == 0)
            return 0;
        if (errno == EADDRINUSE) {
            // The modulus keeps the low 16 bits of the OR, and low results are lifted out of the
            // privileged range. Low bits 0x0200 from the process id and 0x0041 from the time give
            // 0x0241 = 577, which becomes 1601. The outcome lies in 1024 to 65535 and is tried
            // once.
            unsigned port = ((unsigned)getpid() | (unsigned)time(nullptr)) % 65536;
            if (port <= 1023)
                port += 1024;
            sockaddr_setport(&addr, htons((uint16_t)port));
            if (bind(e.socket, reinterpret_cast<struct sockaddr*>(&addr), len) == 0)
                return 0;
        }
    }
    // The channel is closed here, so clientSocket returns without any cleanup of its own. The
    // error code is set after the close so that nothing done while closing can replace it.
    chanClose_(ch);
    kxerrno = KXE_SOCKET_FAILED;
    return -1;
}

// Common body of the two client creators. The options arrive with the port policy already applied;
// st supplies the creator's own port countdown, and streamMask the events a stream socket is
// registered for. Datagram sockets are registered for reading whatever the mask.
int clientSocket(int family, int type, int protocol, int options, ClientPortState& st, int streamMask) {
    const bool privileged = (options & CHAN_OPT_PRIVILEGED) != 0;
    int ch = findFreeChan();
    if (ch < 0) {
        kxerrno = KXE_NO_CHANNELS;
        return -1;
    }
    chanEntry& e = chanTable_[ch];
    e.type = type == SOCK_STREAM ? CH_TYPE_TCP : CH_TYPE_UDP;
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    // The descriptor may come back under another number, so the result replaces fd before anything
    // is stored or registered.
    fd = get_nonstd_desc_(fd);
    if (fd < 0) {
        resetEntry(e);
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    e.socket = fd;
    e.state = CH_DISCONNECTED;
    e.events = 0;
    if (bindClient(ch, family, privileged, (options & CHAN_OPT_REUSEADDR) != 0, st) < 0)
        return -1;
    epoll_add(fd, ch);
    epoll_mod(fd, ch, type == SOCK_STREAM ? streamMask : CHAN_READABLE);
    return ch;
}

// Returns the bare descriptor and leaves the table unchanged, so that the two callers can treat it
// differently before it becomes a channel.
int acceptOn(int ch, struct sockaddr* from, socklen_t fromLen) {
    if (!dok::chanInTable(ch) || chanTable_[ch].type != CH_TYPE_PASSIVE) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }
    // accept4 overwrites the length, so it works on a local copy; the real address length is not
    // passed back. With a null from, the length pointer must be null too.
    socklen_t len = fromLen;
    int fd = accept4(chanTable_[ch].socket, from, from != nullptr ? &len : nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    return fd;
}

int acceptChannel(int ch, struct sockaddr* from, socklen_t fromLen) {
    int fd = acceptOn(ch, from, fromLen);
    if (fd < 0)
        return -1;
    // Puts the connection into a table entry of its own with queues; the listening channel ch
    // stays as it was and can accept again.
    int nch = chanOpenSock_(fd, CHAN_ADOPT_NONBLOCK);
    if (nch < 0) {
        close(fd);
        return -1;
    }
    epoll_add(fd, nch);
    epoll_mod(fd, nch, CHAN_READABLE);
    return nch;
}

// Moves an accepted descriptor to a free high number recorded in the
// accepted-descriptor map, keeping it where it is when none can be had.
int acceptChannelHigh(int ch, struct sockaddr* from, socklen_t fromLen) {
    // Set before the accept, so it stays on even when no connection could be taken.
    chanAcceptedFlag_ = 1;
    int fd = acceptOn(ch, from, fromLen);
    if (fd < 0)
        return -1;
    int slot = -1;
    for (int i = 0; i < chanMaxSize_; i++) {
        if (chanAcceptedMap_[i] != -1)
            continue;
        // The candidate depends on the free slot as well as the descriptor: with fd 10 and slots 0
        // and 1 taken, slot 2 gives 10 + 32 + 2 = 44. If 44 is open, slot 3 is tried with 45.
        int cand = fd + 32 + i;
        // F_GETFD failing with EBADF shows that the number is not open. Without this test dup3
        // would silently close whatever descriptor was using it.
        if (fcntl(cand, F_GETFD) != -1 || errno != EBADF)
            continue;
        chanAcceptedMap_[i] = cand;
        // A number beyond the process limit also passes the EBADF test and fails only here. The
        // slot is then given back and the connection keeps its first descriptor; no second
        // candidate is tried.
        if (dup3(fd, cand, O_CLOEXEC) < 0) {
            chanAcceptedMap_[i] = -1;
        } else {
            close(fd);
            fd = cand;
            slot = i;
        }
        break;
    }
    int nch = chanOpenSock_(fd, CHAN_ADOPT_NONBLOCK);
    if (nch < 0) {
        // Nobody else would ever close the connection or free its slot.
        close(fd);
        if (slot >= 0)
            chanAcceptedMap_[slot] = -1;
    }
    return nch;
}

// Connect step shared by the open operations on a non-blocking socket stored
// in the entry: the channel when connected at once (queues made), the
// in-progress value while connecting, -1 (entry reset, cherrno CHANE_CONNECT)
// on failure, logged with the two given lines.
int startConnect(int ch, const struct sockaddr_storage& peer, int inProgress, bool registerIt, const char* ccLine,
                 const char* addrLine, bool v4Text) {
    // The socket must already be non-blocking, otherwise connect would wait here and the
    // in-progress branch would not be reached.
    chanEntry& e = chanTable_[ch];
    int rc = connect(e.socket, reinterpret_cast<const struct sockaddr*>(&peer), (socklen_t)sockaddr_size(&peer));
    if (rc == 0) {
        e.state = CH_CONNECTED;
        e.events = 0;
        // Running out of memory is reported in kxerrno, while a failed connect sets cherrno, so a
        // caller that wants the reason has to look at both.
        if (!dok::chanMakeQueues(e)) {
            close(e.socket);
            resetEntry(e);
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
        if (registerIt)
            epoll_add_(e.socket, ch, CHAN_READABLE);
        return ch;
    }
    if (errno == EINPROGRESS) {
        // No queues are made on this branch. The socket turns writable once the connect has
        // finished, well or badly, hence the writable registration.
        e.state = CH_CONNECTING;
        if (registerIt)
            epoll_add_(e.socket, ch, CHAN_WRITABLE);
        // A negative inProgress asks for the channel number itself: openChannel passes -1 and gets
        // ch, while chanOpen2Ext_ passes 0 and gets 0.
        return inProgress < 0 ? ch : inProgress;
    }
    // Saved at once, because the logging and getsockname calls that follow may change errno.
    int err = errno;
    kx_syslog(LOG_ERR, ccLine, rc, err);
    struct sockaddr_storage local;
    socklen_t llen = sizeof local;
    if (getsockname(e.socket, reinterpret_cast<struct sockaddr*>(&local), &llen) == 0) {
        char lbuf[64], pbuf[64];
        const char* l;
        const char* p;
        if (v4Text) {
            l = dok::chanIPv4Text(reinterpret_cast<struct sockaddr_in*>(&local), lbuf, sizeof lbuf, true);
            p = dok::chanIPv4Text(reinterpret_cast<const struct sockaddr_in*>(&peer), pbuf, sizeof pbuf, true);
        } else {
            l = peerText(&local, lbuf, sizeof lbuf, "<unknown>");
            p = peerText(&peer, pbuf, sizeof pbuf, "<unknown>");
        }
        kx_syslog(LOG_ERR, addrLine, l, p);
    }
    // This also applies to a channel the caller created earlier and passed to chanOpen2Ext_: after
    // a failed connect its socket is gone and a new channel is needed.
    close(e.socket);
    resetEntry(e);
    cherrno = CHANE_CONNECT;
    return -1;
}

int openChannel(struct sockaddr_storage& peer, int flags, const char* ccLine, const char* addrLine, bool v4) {
    int ch = findFreeChan();
    if (ch < 0) {
        cherrno = CHANE_NOCHAN;
        return -1;
    }
    chanEntry& e = chanTable_[ch];
    e.type = CH_TYPE_TCP;
    // The options are a setting outside this function that CreateSock_ works under. The former
    // value is put back before fd is checked, so the failure path restores it as well.
    int saved = setQALChanSockOpt_((flags & CHAN_OPEN_PPORT) ? CHAN_SOCKOPT_CHANNEL | CHAN_SOCKOPT_PPORT
                                                             : CHAN_SOCKOPT_CHANNEL);
    int fd = CreateSock_(peer.ss_family, SOCK_STREAM);
    setQALChanSockOpt_(saved);
    if (fd < 0) {
        cherrno = CHANE_CONNECT;
        return -1;
    }
    e.socket = fd;
    if (io_nonblock_(fd) < 0) {
        close(fd);
        resetEntry(e);
        cherrno = CHANE_CONNECT;
        return -1;
    }
    return startConnect(ch, peer, -1, true, ccLine, addrLine, v4);
}

// For a datagram socket connect only fixes the peer and exchanges nothing, so the time-out plays
// no part. On failure the socket stays open and the state stays CH_DISCONNECTED; closing the
// channel is left to the caller.
int connectChannel(int ch, const struct sockaddr* peer, socklen_t len, int timeout) {
    chanEntry& e = chanTable_[ch];
    if (e.type == CH_TYPE_UDP) {
        if (connect(e.socket, peer, len) < 0) {
            kxerrno = KXE_CONNECT_FAILED;
            return -1;
        }
    } else {
        // Whole seconds bound the connect; below one second it takes as long
        // as the system allows, as does a negative time-out.
        int seconds = timeout >= 0 ? timeout / 1000 : 0;
        // The division drops the remainder: 2500 ms gives a limit of 2 seconds, and 999 ms gives
        // 0, which means no limit of its own.
        if (b_connect_(e.socket, peer, len, seconds) < 0) {
            kxerrno = errno == ETIMEDOUT ? KXE_TIME_OUT : KXE_CONNECT_FAILED;
            return -1;
        }
    }
    e.state = CH_CONNECTED;
    return 0;
}

}  // namespace

int chanServSocketExt_(int type, int port, int backlog, int options) {
    int ch = findFreeChan();
    if (ch < 0) {
        kxerrno = KXE_NO_CHANNELS;
        return -1;
    }
    // Passed by address to learn which family the socket really got. Only a datagram socket on
    // AF_INET6 receives the two flags below; every other combination gets 0.
    int family = AF_INET;
    int fd = dok::bindServiceSocket(type, port, backlog, options, "chanServSocketExt_", &family);
    if (fd < 0)
        return fd;
    // bindServiceSocket marked an IPv6 datagram socket.
    return addService(ch, fd, type,
                      type == SOCK_DGRAM && family == AF_INET6 ? CHAN_FLAG_IPV6_DGRAM | CHAN_FLAG_IPV4_MARKED : 0);
}

int chanServSocket_(int type, unsigned short port, int backlog, int options) {
    int ch = findFreeChan();
    if (ch < 0) {
        kxerrno = KXE_NO_CHANNELS;
        return -1;
    }
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    // Has to come before bind to have any effect on it. The result is not checked: if the option
    // cannot be set, the bind below decides.
    if (options & CHAN_OPT_REUSEADDR) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        close(fd);
        kxerrno = KXE_SOCKET_FAILED;
        return -2;
    }
    // listen fails on a datagram socket, so datagram callers must pass a backlog of 0 or less.
    if (backlog > 0 && listen(fd, backlog) < 0) {
        close(fd);
        kxerrno = KXE_SOCKET_FAILED;
        return -3;
    }
    // addService clears the flags of a stream entry, so the value the entry held before is read
    // here and written back after the call.
    int flags = chanTable_[ch].flags;
    addService(ch, fd, type, flags);
    chanTable_[ch].flags = flags;
    return ch;
}

// Never closes fd: when -1 comes back, the descriptor still belongs to the caller. A negative fd
// is refused without setting kxerrno.
int chanAddServSocket_(int fd, int type, int flags) {
    if (fd < 0)
        return -1;
    int ch = findFreeChan();
    if (ch < 0) {
        kxerrno = KXE_NO_CHANNELS;
        return -1;
    }
    return addService(ch, fd, type, flags);
}

int chanClientSocketExt_(int family, int type, int protocol, int options) {
    if (family != AF_INET && family != AF_INET6) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }
    const bool forced = options & CHAN_OPT_FORCE_PPORT;
    // The order of the two tests matters. The first may drop the caller's wish for a privileged
    // port, and the second can put it back, so enforcement and the force option both win over the
    // non-privileged setting.
    if (nonPrivilegedPorts() == 1 && overrideNonPriPortsSetting() == 0 && !forced)
        options &= ~CHAN_OPT_PRIVILEGED;
    if (enforcePPort() == 1 || forced)
        options |= CHAN_OPT_PRIVILEGED;
    return clientSocket(family, type, protocol, options, extPorts, CHAN_READABLE | CHAN_WRITABLE);
}

int chanClientSocket_(int family, int type, int options) {
    if (family != AF_INET) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }
    if (nonPrivilegedPorts() == 1)
        options &= ~CHAN_OPT_PRIVILEGED;
    // The mask lets only the privileged bit through, so address reuse and the force option have no
    // effect in this form, and its streams are registered for reading only.
    return clientSocket(family, type, 0, options & CHAN_OPT_PRIVILEGED, v4Ports, CHAN_READABLE);
}

// The size passed on limits what accept may write, so each IPv4 form gives the smaller
// sockaddr_in. A null from is allowed when the peer's address is not wanted.
int chanAcceptExt_(int chfd, struct sockaddr_storage* from) {
    return acceptChannel(chfd, reinterpret_cast<struct sockaddr*>(from), sizeof(struct sockaddr_storage));
}

int chanAccept_(int chfd, struct sockaddr_in* from) {
    return acceptChannel(chfd, reinterpret_cast<struct sockaddr*>(from), sizeof(struct sockaddr_in));
}

int chanAccept2Ext_(int chfd, struct sockaddr_storage* from) {
    return acceptChannelHigh(chfd, reinterpret_cast<struct sockaddr*>(from), sizeof(struct sockaddr_storage));
}

int chanAccept2_(int chfd, struct sockaddr_in* from) {
    return acceptChannelHigh(chfd, reinterpret_cast<struct sockaddr*>(from), sizeof(struct sockaddr_in));
}

int chanOpenSock_(int fd, int flags) {
    int ch = findFreeChan();
    if (ch < 0) {
        kxerrno = KXE_NO_CHANNELS;
        return -1;
    }
    // Done before the entry is touched, so a failure here leaves no table state to undo, and fd is
    // still open for the caller to deal with.
    if ((flags & CHAN_ADOPT_NONBLOCK) && io_nonblock_(fd) < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    chanEntry& e = chanTable_[ch];
    e.type = CH_TYPE_TCP;
    e.socket = fd;
    e.state = CH_CONNECTED;
    e.events = 0;
    // Returns before any queue exists. Neither this path nor the buffered one registers the
    // descriptor with epoll; acceptChannel does that itself afterwards.
    if (flags & CHAN_ADOPT_UNBUFFERED)
        return ch;
    if (!dok::chanMakeQueues(e)) {
        close(fd);
        resetEntry(e);
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    return ch;
}

int chanConnectExt_(int chfd, struct sockaddr_storage* peer, int timeout, int) {
    // Requiring CH_DISCONNECTED keeps a listening, connecting or connected channel from being
    // connected again.
    if (!dok::chanInTable(chfd) || chanTable_[chfd].state != CH_DISCONNECTED || peer == nullptr) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }
    if (dok::debugOn(LC_TRACE | LC_COMM)) {
        char buf[64];
        kx_syslog(LOG_DEBUG2, "chanConnectExt_: Connecting chan=%d to peer %s timeout %d", chfd,
                  peerText(peer, buf, sizeof buf, ""), timeout);
    }
    // A negative size means the address family is not usable. It must be caught before the cast,
    // since socklen_t is unsigned and -1 would turn into a huge length.
    int len = sockaddr_size(peer);
    if (len < 0) {
        kxerrno = KXE_CONNECT_FAILED;
        return -1;
    }
    return connectChannel(chfd, reinterpret_cast<struct sockaddr*>(peer), (socklen_t)len, timeout);
}

int chanConnect_(int chfd, struct sockaddr_in* peer, int timeout) {
    if (!dok::chanInTable(chfd) || chanTable_[chfd].state != CH_DISCONNECTED || peer == nullptr) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }
    if (dok::debugOn(LC_TRACE | LC_COMM)) {
        char buf[64];
        kx_syslog(LOG_DEBUG2, "chanConnect_: Connecting chan=%d to peer %s timeout %d", chfd,
                  dok::chanIPv4Text(peer, buf, sizeof buf, true), timeout);
    }
    return connectChannel(chfd, reinterpret_cast<struct sockaddr*>(peer), sizeof(struct sockaddr_in), timeout);
}

int chanOpenExt_(struct sockaddr_storage* peer, unsigned short port, int flags) {
    if (peer == nullptr || sockaddr_size(peer) < 0) {
        cherrno = CHANE_NOPEER;
        return -1;
    }
    // Works on a copy so that setting the port does not alter the caller's address.
    struct sockaddr_storage addr = *peer;
    sockaddr_setport(&addr, port);
    return openChannel(addr, flags, "chanOpenExt_: connect() failed, cc=%d, errno=%d",
                       "chanOpen: connect() failed, laddr=%s, addr=%s", false);
}

int chanOpen_(unsigned char* addr4, unsigned short port, int flags) {
    if (addr4 == nullptr) {
        cherrno = CHANE_NOPEER;
        return -1;
    }
    struct sockaddr_storage addr;
    // Clears the whole storage, as only the IPv4 fields are filled in below and openChannel
    // receives it as a general address.
    memset(&addr, 0, sizeof addr);
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, addr4, 4);
    // Stored without conversion because the port is already in network byte order: a caller that
    // wants 8080 passes htons(8080). chanServSocket_ differs, taking host order and converting it.
    in->sin_port = port;
    return openChannel(addr, flags, "chanOpen: connect() failed, cc=%d, errno=%d",
                       "chanOpen: connect() failed, laddr=%s, addr=%s", true);
}

int chanOpen2Ext_(int chfd, struct sockaddr_storage* peer, int) {
    if (!dok::chanInTable(chfd) || chanTable_[chfd].state != CH_DISCONNECTED || peer == nullptr) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }
    if (dok::debugOn(LC_TRACE | LC_COMM)) {
        char buf[64];
        kx_syslog(LOG_DEBUG2, "chanOpen2Ext_: Connecting chan=%d to peer %s ", chfd, peerText(peer, buf, sizeof buf, ""));
    }
    chanEntry& e = chanTable_[chfd];
    // Channels from clientSocket are still blocking, so the mode is switched here before
    // connecting. If that fails the channel's socket is closed and the entry reset, just as after
    // a failed connect.
    if (io_nonblock_(e.socket) < 0) {
        close(e.socket);
        resetEntry(e);
        cherrno = CHANE_CONNECT;
        return -1;
    }
    return startConnect(chfd, *peer, 0, false, "chanOpen2Ext_: connect() failed, cc=%d, errno=%d",
                        "chanOpen2Ext_: connect() failed, laddr=%s, peer=%s", false);
}
