// The password requests a master candidate serves on the stored-password
// table: get (27), check (28), remove (29), reload (30) and set (31); the
// effective-uid switch around the file operations, which run as the primary
// administrator; the reply code of a library error; and the reload request
// the other candidates get after a change.
//
// Nothing here logs a password field, stored or plain.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "comm/wire/header.h"
#include "daemon/runtime/effective_user.h"

// Each takes the decode stream after the header, the sender's address and the
// request header, and answers the sender with one datagram (none to a daemon
// port, which would take it for a request: dok::sendReply).
//
// Get: only from a privileged source port (root's), else 9. The user's
// stored field as 65 bytes after DOKE_OK; a user without a stored password
// (or with an empty one) gets DOKE_UNKNOWN_USER without a body.
void dokGetPasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// Check: 31 when the field is a stored form the password cipher decodes, 6
// when not (or when the body does not decode). Nothing else is checked.
void dokCheckPasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// Remove: for an administrator (or in debug mode), else 9. Removes the entry
// (30 when there is none, the file is saved all the same), saves the file and
// tells the other candidates; 1 or the error's reply code.
void dokRemovePasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// Reload: in debug mode, from a sender the port rule passes, or for an
// administrator, else 9. Reloads the file; 1.
void dokReloadPasswdFile(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// Set: only from the daemon port or a privileged source port, else 9; 32 on a
// host that is not a master candidate; 9 unless the block's user owns the
// password or administers the cluster. Stores and saves the field and tells
// the other candidates; 1 or the error's reply code.
void dokSetPasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);


// The reply code of kxerrno: 25 gives 33, 80 gives 34, 98 gives 21, 119 gives
// 30, 139 gives 47; any other number is returned as it is.
int mapKxerrno(void);

// Asks every other master candidate, from the last to the first, to reload
// its password file (request 30 with an authentication block for it), unless
// its node is known and unavailable. The requests are sent without waiting
// for replies. 0, or -1 when no master list is configured.
int send_announce(void);
