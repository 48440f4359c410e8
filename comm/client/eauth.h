// External authentication: the authentication block of a request is filled on
// the client side by the site program "eauth -c <host>" and judged on the
// server side by a long-running "eauth -s", as QAL_AUTH selects.
#pragma once

#include <sys/socket.h>

#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"

// Authentication kinds of qalAuth.
enum {
    EAUTH_KIND_NONE = 0,
    EAUTH_KIND_IDENT = 1,
    EAUTH_KIND_EAUTH = 3,
};

// Fills a zeroed block for the calling user and the host that will receive the
// request: uid, gid, user name and the kind of QAL_AUTH (unset or unknown:
// none, "ident", "eauth"). For "eauth" the credential is everything the client
// program printed (a heap copy followed by a zero byte; the caller frees it).
// 0, or -1 with kxerrno KXE_BAD_USER or KXE_EAUTH_FAILED (also when
// QAL_SERVERDIR is too long for the program's path).
int getAuth_(qalAuth* auth, const char* hostName);

// Asks the server program of this process (started on first use, restarted
// when it ended, after an exchange failed, and in a child after fork) whether
// it accepts the block from the peer: 0 when it answers "1", else -1. Only
// with QAL_AUTH "eauth"; otherwise -1 at once. A user name that holds a
// control character, or that is empty once its domain is stripped, is refused
// without asking, and so is a server directory too long for the program's
// path. The log names the user, uid and peer of a request, never its line
// (the auxiliary data may be a ticket). In start mode "EAUTH_NO_DATA"
// (QAL_EAUTH_STARTMODE) nothing is sent: the block's uid and gid come back
// holding the descriptors that write to and read from the program.
int verifyEAuth_(qalAuth* auth, struct sockaddr_storage* peer);

// The QAL_AUTH setting, or null.
char* getQALAuthKind(void);

// Set QAL_EAUTH_CLIENT, QAL_EAUTH_SERVER, QAL_EAUTH_STARTMODE,
// QAL_EAUTH_AUX_DATA and QAL_EAUTH_AUX_STATUS in the environment (null sets
// ""); 0, or -1.
int putEauthClientEnvVar(const char* value);
int putEauthServerEnvVar(const char* value);
int putEauthStartModeEnvVar(const char* value);
int putEauthAuxDataEnvVar(const char* value);
int putEauthAuxStatusEnvVar(const char* value);

// Blanks to "|" and back, in place, never touching the second byte of a
// Shift-JIS character; null is left alone. ChangeEscape2Space returns null.
void ChangeSpace2Escape(char* text);
char* ChangeEscape2Space(char* text);

// 0 while the program's output has nothing to read at this instant (no stray
// output, no end of file); -1 otherwise.
int areValidPipes(int writeFd, int readFd);

// Starts argv[0] as the server program's user (QAL_EAUTH_USER, else the
// cluster administrator) with a pipe to its standard input and one from its
// standard output, in a process group of its own, and hands out the parent's
// ends. 0; -1 (kxerrno KXE_BAD_USER when the user or its groups are unknown,
// KXE_SOCKET_FAILED, KXE_FORK_FAILED, also when the child could not take on
// the user or run the program: it then exited with status 255, which this
// logs and waits for). The user is looked up before the child is made, which
// makes system calls only.
int createPipes(char** argv, int* writeFd, int* readFd);

// The administrator the server program runs as when QAL_EAUTH_USER is unset:
// the first listed administrator known to the user database, or, when none is
// listed, the primary administrator. Kept for the life of the process once
// found; null when none is known.
const char* getQALAdmin(void);
namespace dok {
// The choice itself, from the cluster's administrator list and its primary
// administrator.
const char* getQALAdminFrom(char** admins, int nAdmins, const char* primary);
// As in a new process: the server program let go (its pipes closed, so that
// it ends), no administrator found yet.
void resetEauth(void);
}  // namespace dok

// Sending side of a live-reconfiguration request: an authentication block for
// the local host (a user talking to the daemon), then the request. Encode
// only; fails when the local host name is unknown or the block cannot be had.
// The block's credential is released before it returns.
bool_t xdr_qalLiveConf_auth(XDR* xdrs, qalLiveConf* conf, NUVHeader* hdr);

// Sending side of an administrator's host removal (DOK_DYN_REMOVE_HOST): the
// caller's authentication block, then the host name. Encode only, as above.
bool_t xdr_qalRemoveHost_auth(XDR* xdrs, qalRemoveHost* host, NUVHeader* hdr);

// Sending side of an administrator's announce-hosts request
// (DOK_ANNOUNCE_HOSTS): the caller's authentication block, then the hosts
// and the number of announcements. Encode only, as above.
bool_t xdr_dokHostAnnReq_auth(XDR* xdrs, dokHostAnnReq* req, NUVHeader* hdr);

// Sending side of a control request whose body is the caller's
// authentication block alone (reconfiguration, shutdown). Encode only, as
// above; the body argument is not read.
bool_t xdr_callerAuth(XDR* xdrs, void* body, NUVHeader* hdr);
