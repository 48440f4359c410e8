// Bodies of the administrative requests and their replies: host locks,
// configuration files and updates, the administrator list, adding and removing
// hosts, stored user passwords, activation and the external load programs'
// environment, host announcements, and live reconfiguration.
//
// Decoders allocate what sits behind the records' pointers; the free direction
// (xdr_qalfree) releases it. No codec here logs, so neither password fields
// nor authentication blocks ever reach a log line.
#pragma once

#include <ctime>
#include <rpc/xdr.h>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/hinfo_msg.h"

// Length of each enciphered password field of a password request.
#define PASSWD_FIELD_LEN 64

// Lock or unlock a host (op: 0 unlock, 1 lock, 2 unlock by the master, 3 lock
// by the master).
struct dokLock {
    int uid;
    int op;
    time_t time;
    char userName[KX_NAMELEN + 1];
};

// A configuration file sent to or from the daemon.
struct qalConfFile {
    char fileName[KX_LINELEN + 1];
    char* contents;           // heap; null when length is below 1
    int length;
    int numExtra;             // -1 from a peer before version 18
    char** extra;             // heap strings; null when numExtra is below 1
};

struct qalUpdConf {
    int numPairs;
    char** keys;
    char** values;
};

struct qalUpdAdmins {
    int numAdmins;
    char** adminNames;
};

// A host to add at run time, with its attributes, and the proof that the
// join comes from its sender's address: the token the master answered an
// earlier join with (DOKE_PROVE_ADDRESS), "" on a first join. Null: the join
// carries no proof field at all, as a daemon that never learnt of it sends.
struct qalAddHost {
    char* hostName;
    int numPairs;
    char** keys;
    char** values;
    char* proof;
};

// The master's answer to a join that has not proved its sender's address
// (DOKE_PROVE_ADDRESS): the token to send back in the join.
struct qalJoinProof {
    char* token;
};

// The refusal of a restart whose program cannot run (DOKE_FILE_OPEN to
// DOK_REBOOT): the path of the program the daemon would have run, then why
// it cannot run. The reason is optional on the wire: an older daemon sends
// the path alone (why decodes as null), and an older reader stops after the
// path.
struct qalRestartRefusal {
    char* program;
    char* why;
};

struct qalRemoveHost {
    char* hostName;
};

// A stored-password request. Which field a request uses is the handler's.
struct userPasswd {
    char* userName;
    char passwdField1[PASSWD_FIELD_LEN];
    char passwdField2[PASSWD_FIELD_LEN];
};

// A password request that proves who sent it (removal).
struct userPasswdAuth {
    userPasswd passwd;
    qalAuth auth;
};

// The argument of an activation request.
struct nuvActivate {
    int arg;
};

// One variable of the external load programs' environment.
struct nuvEdokEnv {
    char* name;
    char* value;
};

// Ask the master to announce itself to the listed hosts.
struct dokHostAnnReq {
    int numHosts;
    char** hostNames;
    int option;
};

// Reply of a live-reconfiguration request that adds hosts: with status 0 the
// added hosts' information, otherwise an error message.
struct liveHostReplay {
    int status;
    hostInfoReply* hostInfo;  // status 0; heap, with its name table (the host
                              // records stay the host-information decoder's)
    char* errMsg;             // any other status; heap
};

// A live-reconfiguration request. action and objectType hold the live
// configuration engine's codes (liveConfAction, liveConfObject).
struct qalLiveConf {
    int action;
    int objectType;
    char* identity;
    int numPairs;
    char** keys;
    char** values;
};

bool_t xdr_dokLock(XDR* xdrs, dokLock* lock, NUVHeader* hdr);
bool_t xdr_qalConfFile(XDR* xdrs, qalConfFile* file, NUVHeader* hdr);
bool_t xdr_qalUpdConf(XDR* xdrs, qalUpdConf* conf, NUVHeader* hdr);
bool_t xdr_qalUpdAdmins(XDR* xdrs, qalUpdAdmins* admins, NUVHeader* hdr);
// The name and the pairs, then the proof when there is one: a decoder that
// finds the body ends after the pairs leaves proof null, and a daemon that
// never learnt of the field reads the pairs and ignores the rest.
bool_t xdr_qalAddHost(XDR* xdrs, qalAddHost* host, NUVHeader* hdr);
// The token; an empty body (the answer to a join that was admitted or
// refused) decodes as a null token.
bool_t xdr_qalJoinProof(XDR* xdrs, qalJoinProof* proof, NUVHeader* hdr);
// The path; an empty body (an acknowledgement, or the refusal of a daemon
// that names nothing) decodes as a null path.
bool_t xdr_qalRestartRefusal(XDR* xdrs, qalRestartRefusal* refusal, NUVHeader* hdr);
bool_t xdr_qalRemoveHost(XDR* xdrs, qalRemoveHost* host, NUVHeader* hdr);
// The user name, then both fields as opaque of at most 64 bytes; an encoder
// always sends 64 bytes each. Decoding zeroes the fields first.
bool_t xdr_userPasswd(XDR* xdrs, userPasswd* pw, NUVHeader* hdr);
bool_t xdr_userPasswdWithAuth(XDR* xdrs, userPasswdAuth* pw, NUVHeader* hdr);
bool_t xdr_nuvActivate(XDR* xdrs, nuvActivate* act, NUVHeader* hdr);
bool_t xdr_nuvEdokEnv(XDR* xdrs, nuvEdokEnv* env, NUVHeader* hdr);
bool_t xdr_dokHostAnnReq(XDR* xdrs, dokHostAnnReq* req, NUVHeader* hdr);
// Byte estimate of an encoded dokHostAnnReq (at least its size).
int xdrsize_dokHostAnnReq(const dokHostAnnReq* req);
// Decoding status 0 allocates hostInfo and its table (kxerrno KXE_NO_MEMORY
// when it cannot) and frees both again when the reply fails; the free
// direction releases hostInfo, its table and errMsg.
bool_t xdr_liveHostReplay(XDR* xdrs, liveHostReplay* replay, NUVHeader* hdr);
bool_t xdr_qalLiveConf(XDR* xdrs, qalLiveConf* conf, NUVHeader* hdr);
