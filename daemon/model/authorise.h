// Who may change this daemon or read its secrets: the port, user and host
// tests that the control, announcement and password requests combine, the
// rule that a claimed identity must be proven, the common preamble of the
// control requests and their header-only reply.
//
// A user id or name in a request is only a claim. It counts when the
// requester proves it: with QAL_AUTH "eauth" by a credential the
// authentication program accepts, otherwise by a request that left a
// privileged source port (below 1024), which only root on a host may bind.
// The daemon port proves as much only when it is itself below 1024: on a
// higher one any user may bind it wherever no daemon holds it. Main thread
// only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "daemon/runtime/daemon_sockets.h"  // dok::fromDaemonPort

struct hostNode;

// 1 when the sender's address passes the port rule: the daemon port, debug
// mode, a virtual-host daemon, or a source port from 512 to 1023 where the
// port policy asks for privileged ports (usePrivilegedPorts for hosts of the
// cluster, jxUsePrivilegedPorts for senders the master does not know);
// otherwise 0. A null address, or one of another family (logged), gives 0.
int dokPortOk(struct sockaddr_storage* from);

// 1 when the user id may administer: root, an empty administrator list, or
// one of the administrators' ids.
int userOk(int uid);

// 1 when the user may administer judged by name: uid 0 or an empty list, or a
// name equal to an administrator's (see dok::sameUserName).
int userNameOk(int uid, const char* name);

// 1 when the user of an authentication block may administer. A block whose
// options word is negative or has bit 0x2 set is judged by userNameOk; any
// other comes from the other platform family: refused when QAL_CROSS_UNIX_NT
// is "NO", else passed for an empty list, an administrator's name, the name
// "NT AUTHORITY\SYSTEM" or uid 18.
int userOkForMixed(qalAuth* auth);

// 1 when the sending host may send control requests: always unless
// NUV_SLAVE_CTRL_REMOTE_HOST is "N"; then only a virtual-host daemon, a master
// candidate or this host. A sender whose address does not resolve is refused
// and logged ("reqHostOk(): Cannot get host name for <address> ").
int reqHostOk(struct sockaddr_storage* from);

namespace dok {

// The comparison of a requester's name with an administrator's: with
// QAL_USER_DOMAIN set, both after stripDomainFromUsrName; in single-user mode
// when exactly one holds a backslash, its part after the last backslash
// against the other whole; otherwise the names whole. Case counts.
bool sameUserName(const char* admin, const char* user);

// 1 when QAL_AUTH is "eauth": credentials are verified by the program.
bool eauthInUse(void);

// Whether the request left a privileged source port (1 to 1023), the daemon
// port included only when it is below 1024: what proves root on the sending
// host, and a claimed identity without external authentication.
bool fromPrivilegedSource(const struct sockaddr_storage* from);

// Whether a request to join the cluster may come from there: the daemon port
// or a privileged source port. A joining daemon runs as root and asks from
// one of them; an ordinary user on a host of the address range has neither
// while a daemon holds the port.
bool fromJoiningDaemon(const struct sockaddr_storage* from);

// Whether a source port (host order) is one of the privileged ports a client
// binds, 512 to 1023: what the port rule asks of senders it does not trust.
bool inPrivilegedPortRange(int port);

// How a request came: a datagram, or over a connection.
enum class Transport { Datagram, Connection };

// Whether the request came from the daemon of a host of the cluster (not a
// floating client): the most the protocol proves of another daemon. A
// datagram left the daemon port: with a daemon port below 1024 only root can
// send it; with a higher one it keeps ordinary ports of other hosts out and
// no more. A connection left a privileged port, which only root binds: a
// daemon never connects from its daemon port, which its own listening socket
// holds, and any user of the host may connect from an ordinary one.
// A node the caller already found for the address spares the look-up.
bool fromPeerDaemon(const struct sockaddr_storage* from, const hostNode* known = nullptr,
                    Transport how = Transport::Datagram);

// The same rule for a host that knows no more of its cluster than the
// master list, as while it waits for the master's first announcement: the
// request left the daemon port of an address a master candidate's name
// resolves to.
bool fromCandidateDaemon(const struct sockaddr_storage* from);

// What a request must prove of its sender.
enum class Standing {
    Root,           // root on the sending host
    Administrator,  // root or an administrator (anybody with an empty list)
    PeerDaemon,     // the daemon of a cluster host
};

// What a request claims of its sender: an authentication block, or without
// one the user id and, where the request carries it, the name.
struct SenderClaim {
    qalAuth* auth = nullptr;
    int uid = -1;
    const char* name = nullptr;
};

// The one rule for "this sender is root, an administrator or a peer
// daemon", which every request that needs one of those asks. Root: a
// privileged source. Administrator: with "eauth" a block whose credential the
// program accepts, then the user tests of the claim (userOkForMixed for a
// block, userNameOk for a name, userOk for a bare uid), and the claim proven
// by a privileged source unless the credential proved it or the list is
// empty. PeerDaemon: fromPeerDaemon.
bool senderIs(Standing standing, const struct sockaddr_storage* from, const SenderClaim& claim = {});

// Whether the sender could pass senderIs for the standing by anything its
// request may claim, judged before the request is read and before anybody
// is asked about the sender's host: root only from a privileged source; an
// administrator from one too, unless a credential can prove a user
// (QAL_AUTH "eauth") or the administrator list is empty (anybody is one); a
// peer daemon over a connection (Transport::Connection) from a privileged
// source, unless the port rule does not apply (a virtual cluster). False:
// the request is refused whoever the master says its host is.
bool mayProveStanding(Standing standing, const struct sockaddr_storage* from);

// The user tests with the proof of the claim. With "eauth" the block's
// credential is verified first (a refusal is a refusal); otherwise a user that
// passes because of who it claims to be (not because the administrator list
// is empty) passes only from a privileged source. Each answers 1 or 0.
int mayAdministerByAuth(qalAuth* auth, struct sockaddr_storage* from);
int mayAdministerByUid(int uid, struct sockaddr_storage* from);
int mayAdministerByName(int uid, const char* name, struct sockaddr_storage* from);

// Hands the administrator list to the authentication layer, which starts its
// program as the first of them. Without it the layer would ask the master's
// daemon, which on the master is this daemon, busy with the very request.
// Called at the end of the configuration step; nothing unless QAL_AUTH is
// "eauth".
void handAdminsToAuth(void);

// What the preamble of a control request learnt of its requester. The block's
// credential is released with the record.
struct ControlRequester {
    bool hasAuth = false;  // version 26 or later: the block below
    qalAuth auth{};
    int uid = -1;          // the block's, or the int of an older peer
    ControlRequester() = default;
    ~ControlRequester();
    ControlRequester(const ControlRequester&) = delete;
    ControlRequester& operator=(const ControlRequester&) = delete;
};

// Checks of the preamble beyond the user test.
enum ControlCheck : unsigned {
    CTRL_PORT = 0x1,       // dokPortOk
    CTRL_HOST = 0x2,       // reqHostOk, refused with 35
    CTRL_NEED_AUTH = 0x4,  // only a block will do: an older peer gets 6
    // The refusal's words leave out "or the current dok port is not correct."
    // (requests without a port rule).
    CTRL_NO_PORT_WORDS = 0x8,
};

// The preamble of a control request, with the decode stream standing after
// the header: reads the requester (an authentication block from header
// version 26 on, else one int, the user id), and unless in debug mode runs
// the port rule (CTRL_PORT), the user test with its proof (the block by
// mayAdministerByAuth, an older peer's uid by mayAdministerByUid) and the host
// test (CTRL_HOST). DOKE_OK when the request may go on; else the reply code
// to answer, the refusal already logged: 6 for a body that does not decode,
// 9 for a refused port or user ("<fname>: Permission denied for a request
// from <address>, username <user>, uid <uid>. This operation must be
// performed by the QAL administrator or the root user, or the current dok
// port is not correct.", without the user name for an older peer), 35 for a
// refused host.
int controlPreamble(const char* fname, XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, unsigned checks,
                    ControlRequester* who);

// The reply of a control request: a header alone with the code and the
// request's refCode, encoded in bufSize bytes, counted and sent to the
// requester through the daemon's UDP socket. A send failure is logged with
// sendFailure when given (a format taking fname, the address text and the
// length), else as "<fname>: chanSendDgramExt_(<address>) failed, <reason>.".
// True when it went out.
bool replyHeaderOnly(const char* fname, NUVHeader* reqHdr, int replyCode, struct sockaddr_storage* to,
                     int bufSize = 8192, const char* sendFailure = nullptr);

}  // namespace dok
