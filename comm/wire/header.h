// The message header in front of every request and reply, the request and reply
// codes it carries, reference numbers, and the framing of a whole message
// (header, optional authentication block, body) through a read or write call.
#pragma once

#include <cstdint>
#include <rpc/xdr.h>

struct qalAuth;

// Protocol version written into every header this system encodes. Body codecs
// compare a received header's version with their version gates.
#define NUV_XDR_VERSION 26

// Bit 0 of the framing options: keep the caller's length instead of the
// encoded body size.
#define NUV_KEEP_LENGTH 0x1

// Request codes (the opCode of a request). 1 to 58 come from clients and
// administrators, 100 to 105 pass between daemons, 200 to 206 between the
// masters of clusters. One list makes both the enum and the daemon's table of
// request names, so a code and its name cannot drift apart: X(name, code,
// logged), where logged is 0 for the codes whose name the logs leave empty.
#define DOK_REQ_CODES(X) \
    X(DOK_PLACEMENT, 1, 1) \
    X(DOK_LOAD_REQ, 2, 1) \
    X(DOK_LOAD_ADJ, 3, 1) \
    X(DOK_GET_CLUSNAME, 4, 1) \
    X(DOK_GET_MASTINFO, 5, 1) \
    X(DOK_GET_HOSTINFO, 6, 1) \
    X(DOK_GET_CPUF, 7, 1) \
    X(DOK_GET_INFO, 8, 1) \
    X(DOK_GET_CLUSINFO, 9, 1) \
    X(DOK_PING, 10, 1) \
    X(DOK_CHK_RESREQ, 11, 1) \
    X(DOK_GET_CLUSNAMES, 12, 1) \
    X(DOK_DEBUGREQ, 13, 1) \
    X(DOK_GET_RESOUINFO, 14, 1) \
    X(DOK_VALID_HOST, 16, 1) \
    X(DOK_SDOKCONF_REQ, 17, 1) \
    X(DOK_GET_CONF, 19, 1) \
    X(DOK_UPDATE_CONF, 20, 1) \
    X(DOK_UPDATE_ADMINS, 21, 1) \
    X(DOK_ADD_HOST, 22, 1) \
    X(DOK_REMOVE_HOST, 23, 1) \
    X(DOK_GET_ALLHOSTS, 24, 1) \
    X(DOK_GET_CLUSNAME1, 25, 1) \
    X(DOK_GET_MASTINFO1, 26, 1) \
    X(DOK_GET_PASSWD, 27, 1) \
    X(DOK_CHECK_PASSWD, 28, 1) \
    X(DOK_REMOVE_PASSWD, 29, 1) \
    X(DOK_RELOAD_PASSWD, 30, 1) \
    X(DOK_SET_PASSWD, 31, 1) \
    X(DOK_CMD_SHOWCONF, 32, 1) \
    X(DOK_GET_SHUTDOWNCODE, 33, 1) \
    X(DOK_LIVE_CONF, 35, 1) \
    X(DOK_EDOK_RESTART_NO_CHECK_PORT, 36, 1) \
    X(DOK_REG_HOST, 39, 1) \
    X(DOK_REBOOT, 50, 1) \
    X(DOK_LOCK_HOST, 51, 1) \
    X(DOK_SERV_AVAIL, 52, 1) \
    X(DOK_SHUTDOWN, 53, 1) \
    X(DOK_DYN_REMOVE_HOST, 54, 1) \
    X(DOK_ACTIVE_MODE, 55, 1) \
    X(DOK_INACTIVE_MODE, 56, 1) \
    X(DOK_EDOK_RESTART, 57, 1) \
    X(DOK_ANNOUNCE_HOSTS, 58, 1) \
    X(DOK_LOAD_UPD, 100, 1) \
    X(DOK_JOB_XFER, 101, 1) \
    X(DOK_MASTER_WHO, 102, 1) \
    X(DOK_MASTER_ANN, 103, 1) \
    X(DOK_CONF_INFO, 104, 1) \
    X(DOK_CLUSTER_ANN, 105, 1) \
    X(DOK_CLUST_INFO, 200, 1) \
    X(DOK_HINFO_REQ, 201, 1) \
    X(DOK_HINFO_REPLY, 202, 1) \
    X(DOK_LINFO_REQ, 203, 1) \
    X(DOK_LINFO_REPLY, 204, 1) \
    X(DOK_SRSC_INFO_REQ, 205, 0) \
    X(DOK_SRSC_INFO_REPLY, 206, 0)

enum dokReqCode {
#define DOK_REQ_CODE_ENUM(name, code, logged) name = code,
    DOK_REQ_CODES(DOK_REQ_CODE_ENUM)
#undef DOK_REQ_CODE_ENUM
};

// The highest request code; counters and timing rows indexed by request code
// have DOK_MAX_REQ_CODE + 1 rows.
#define DOK_MAX_REQ_CODE 206

// Reply codes (the opCode of a reply). A body follows only DOKE_OK,
// DOKE_WRONG_MASTER (whose body names the master), DOKE_PROVE_ADDRESS (the
// token to send back) and DOKE_FILE_OPEN to a restart (DOK_REBOOT; the
// program that cannot run, qalRestartRefusal).
enum dokReplyCode {
    DOKE_OK = 1,
    DOKE_WRONG_MASTER = 2,
    DOKE_BAD_RESREQ = 3,
    DOKE_NOT_ENOUGH_HOSTS = 4,
    DOKE_NO_ELIGIBLE_HOST = 5,
    DOKE_BAD_DATA = 6,
    DOKE_BAD_REQCODE = 7,
    DOKE_MASTER_UNKNOWN = 8,
    DOKE_DENIED = 9,
    DOKE_IGNORED = 10,
    DOKE_UNKNOWN_HOST = 11,
    DOKE_UNKNOWN_MODEL = 12,
    DOKE_LOCKED = 13,
    DOKE_NOT_LOCKED = 14,
    DOKE_BAD_SERVID = 15,
    DOKE_NON_CLUSTER_HOST = 16,
    DOKE_UNKNOWN_RESNAME = 17,
    DOKE_UNKNOWN_RESVALUE = 18,
    DOKE_NO_CLUSTER = 20,
    DOKE_NO_MEM = 21,
    DOKE_BAD_INDEX_NAMES = 22,
    DOKE_NOT_ADMITTED = 23,
    DOKE_BAD_RESNAME = 24,
    DOKE_NO_SHARED_RES = 25,
    DOKE_CONF_NOT_READY = 26,
    DOKE_ADDHOST_DENIED = 28,
    DOKE_BAD_PASSWD = 29,
    DOKE_UNKNOWN_USER = 30,
    DOKE_NOT_WINDOWS_HOST = 31,
    DOKE_NOT_CANDIDATE = 32,
    DOKE_BAD_CONF_ENV = 33,
    DOKE_FILE_OPEN = 34,
    DOKE_BAD_STRING = 35,
    DOKE_SHOWCONF_FAILED = 36,
    DOKE_NOT_TRUSTED_HOST = 37,
    DOKE_UNRESOLVABLE_HOST = 38,
    DOKE_NOT_CONSUMABLE = 39,
    DOKE_LIVECONF_PERSIST = 40,
    DOKE_LIVECONF_FAILED = 41,
    DOKE_CONTAINER_REMOVE = 44,
    DOKE_HOST_REGISTERED = 45,
    DOKE_REG_CACHE_FAILED = 46,
    DOKE_NO_SPACE = 47,
    // The answer does not fit a datagram: the request is to be asked again
    // over TCP, where every answer fits. A library that does not know the
    // code still fails the call (error 10048) rather than wait in silence.
    DOKE_REPLY_TOO_LARGE = 48,
    // A join is admitted only from a sender that proves its address: the
    // join is to be sent again with the token this answer carries
    // (qalJoinProof), which only the address the answer went to receives.
    // A daemon that does not know the code fails the join (error 10049).
    DOKE_PROVE_ADDRESS = 49,
    // A name the request gives (a joining host's, a host to add, a remote
    // master's) is being looked up off the daemon's main loop: the request
    // is to be sent again shortly, and is served once the answer is in (at
    // most the look-up deadline later). A library that does not know the
    // code fails the call (error 10050).
    DOKE_NAME_PENDING = 50,
    // The daemon runs as many query children as it may (for all senders, or
    // for those of ordinary ports): the request is to be sent again shortly.
    // A library that does not know the code fails the call (error 10051).
    DOKE_BUSY = 51,
};

// The most a client reads of a datagram reply: a longer answer goes over
// TCP (DOKE_REPLY_TOO_LARGE tells a client that asked by datagram).
#define DOK_REPLY_DATAGRAM_MAX 8192

// The header in memory. On the wire: four XDR unsigned ints, (opCode << 16 |
// refCode), (version << 24 | subCode << 16 | reserved), length, reqFlags, and
// with strict checking two more, checkSeed and checkWord.
struct NUVHeader {
    int16_t opCode = 0;       // request code in a request, reply code in a reply
    uint16_t refCode = 0;     // reference number; a reply echoes its request's
    uint8_t version = 0;      // sender's protocol version
    uint8_t subCode = 0;      // request-specific byte
    uint16_t reserved = 0;    // request-specific word, 0 unless a request defines it
    uint32_t length = 0;      // bytes after the header (authentication block and body)
    uint32_t reqFlags = 0;    // request-specific flags
    uint32_t checkSeed = 0;   // strict checking: any value the sender chooses
    uint32_t checkWord = 0;   // strict checking: check word over the other words
};

// Shapes of the read and write calls the framing operations use: b_read_fix and
// b_write_fix, or the channel layer's read and write. They return the count
// transferred, or a negative value.
typedef int (*readFunc_t)(int fd, char* buf, int len);
typedef int (*writeFunc_t)(int fd, const char* buf, int len);

// 1 when strict checking is on: QAL_STRICT_CHECKING, or when it has no value
// QAL_SECURE_COMM, is "y" in any case. Decided at the first call after the
// configuration has been read (confInitDone) and never again; calls before
// that look at the parameters as they are.
int isStrictChecking_(void);
// Encoded header length: 16, or 24 with strict checking.
int getQalHeaderLen(void);

// Sets refCode, subCode, reserved, length and reqFlags to 0 and version to 26;
// opCode and the strict-checking words are left as they are.
void initNUVHeader_(NUVHeader* hdr);
// Next reference number of the process: never 0, at most 32759, then 1 again.
// The first one of a process is random (getrandom).
int getRefNum_(void);
// ORs a second process-wide counter, shifted left by 16 bits, into *word,
// advances that counter (wrapping as getRefNum_), and returns the new word.
uint32_t packRefNum_(uint32_t* word);

// Check word over the packed words 1 to 4 of the header and its checkSeed.
uint32_t calcHeaderCheckWord_(const NUVHeader* hdr);

// Header codec. Encoding writes version 26 (also into *hdr); decoding with
// strict checking refuses a header whose check word does not match.
bool_t xdr_NUVHeader(XDR* xdrs, NUVHeader* hdr);
// Encodes the header into dest (getQalHeaderLen bytes). 1, or 0 with kxerrno
// KXE_XDR_ERROR.
bool_t xdr_packNUVHeader(char* dest, NUVHeader* hdr);

// Encodes a whole message into an encode stream that starts at the beginning of
// its buffer: the header's room, the authentication block when auth is not null,
// the body through codec(xdrs, body, hdr) when body is not null, then the header
// with length = the bytes after it (kept as the caller set it when options has
// NUV_KEEP_LENGTH). The stream is left at the end of the message. 1 or 0.
bool_t xdr_encodeMsg_NUV(XDR* xdrs, void* body, NUVHeader* hdr, xdrproc_t codec,
                         int options, qalAuth* auth);

// Encodes header and body into buf (bufSize bytes) and writes the message with
// one call of writeFunc. 0 when the whole message went out; -1 (kxerrno
// KXE_XDR_ERROR) when encoding failed; -2 (kxerrno KXE_MSG_FAILED) when the
// call wrote another count.
int writeEncodeMsg_(int fd, char* buf, int bufSize, NUVHeader* hdr, void* body,
                    writeFunc_t writeFunc, xdrproc_t codec, int options);
// Writes a header-only message (sets hdr->length to 0). Results as above.
int writeEncodeHdr_NUV_(int fd, NUVHeader* hdr, writeFunc_t writeFunc);

// Reads exactly getQalHeaderLen bytes into buf with one call of readFunc and
// decodes them from xdrs (a decode stream over buf) into *hdr. 0; -2 (kxerrno
// KXE_MSG_FAILED) on another count; -1 (kxerrno KXE_XDR_ERROR) when the header
// does not decode.
int readDecodeHdr_(int fd, char* buf, readFunc_t readFunc, XDR* xdrs, NUVHeader* hdr);
// Reads exactly hdr->length bytes into buf with one call of readFunc, then
// decodes the authentication block (when auth is not null) and the body (when
// codec is not null) from those bytes only. xdrs is a decode stream over buf; a
// length that does not fit its buffer is refused. Results as readDecodeHdr_.
int readDecodeMsg_(int fd, char* buf, NUVHeader* hdr, readFunc_t readFunc, XDR* xdrs,
                   void* body, xdrproc_t codec, qalAuth* auth);
