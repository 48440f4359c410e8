// Generic XDR codecs shared by every message body: strings and byte blocks,
// 64-bit values, ports and addresses, elements that carry their own length, the
// authentication block, key/value lists, resource-usage records and size
// estimates.
//
// Conventions of every body codec: codec(stream, record, header) returns 1 or
// 0; the stream's direction is XDR_ENCODE, XDR_DECODE or XDR_FREE; the header
// is read only for its version (a decoder branches on the sender's version, an
// encoder on the receiver's). A decoder clears a fixed text field before it
// decodes into it and bounds every count and length by the bytes left and a
// maximum before it allocates. The free direction (xdr_qalfree) releases what
// a decode allocated and sets those pointers to null; fixed buffers are never
// passed to the library in that direction.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/stat.h>

#include "comm/wire/header.h"
#include "comm/wire/xdr_util.h"
#include "conf/records.h"

// The KX_* text capacities, param_entry and PKVPs are in conf/records.h.

namespace dok {
// Codes a fixed text field of capacity cap characters (buf holds cap + 1
// bytes): decode clears buf first and refuses a longer string; the free
// direction does nothing.
bool_t xdr_fixedString(XDR* xdrs, char* buf, u_int cap);
}  // namespace dok

// ---- Small codecs beside the header ----

// A character buffer and its capacity in characters.
struct stringLen {
    char* name;
    int len;
};

// Debug and log control request (DOK_DEBUGREQ).
struct debugReq {
    int op;                                 // 5: new log class and level; else new timing level
    int level;
    int logClass;
    int options;                            // 1: reopen the log
    char* filename;                         // at most 64 characters
    char hostList[4096 + 1];
    char* classNames;                       // from version 24
};

// Four unsigned words, coded in memory order.
struct qalLimit {
    uint32_t word[4];
};

// Sub-record behind its own length word (the word counts itself and the
// record). The codec is called as codec(xdrs, record, hdr), or with extra as a
// fourth argument when extra is not null. A decoder continues after the
// element's end even when the record holds fields it does not know; a length
// that points backwards or past the end, or a codec that reads past it, fails.
bool_t xdr_arrayElement(XDR* xdrs, void* record, NUVHeader* hdr, xdrproc_t codec,
                        void* extra = nullptr);
// count strings of at most maxLen characters, without a count word. Decode
// stores heap copies; free releases and nulls every entry; encode needs every
// entry non-null. A failed decode frees the copies it made.
bool_t xdr_array_string(XDR* xdrs, char** array, int maxLen, int count);
// XDR string of at most str->len characters in str->name.
bool_t xdr_stringLen(XDR* xdrs, stringLen* str);
// As xdr_stringLen; strings of 256 characters or more travel in an identified
// string set after the field (from version 17). A decoder refuses a long text
// that does not fit the capacity.
bool_t xdr_stringLen2(XDR* xdrs, stringLen* str, NUVHeader* hdr);
// The 65-byte password field (the stored 64-byte text and a zero byte) as XDR
// variable-length opaque of at most 65 bytes. Decode zeroes the buffer first.
// The header is not used.
bool_t xdr_passwd(XDR* xdrs, char* passwd, NUVHeader* hdr = nullptr);
// Port in network order as opaque of at most 2 bytes (8 bytes on the wire).
bool_t xdr_portno(XDR* xdrs, uint16_t* port);
// IPv4 address in network order as opaque of at most 4 bytes.
bool_t xdr_address(XDR* xdrs, struct in_addr* addr);
// A time as one 32-bit XDR word; encoding fails outside the 32-bit range.
bool_t xdr_time_t(XDR* xdrs, time_t* t);
// Two unsigned words, low 32 bits first.
bool_t xdr_ulonglong(XDR* xdrs, unsigned long long* value);
bool_t xdr_qalLimit(XDR* xdrs, qalLimit* limit);
// As xdr_var_string, but encoding a null string sends "".
bool_t xdr_var_errMsg(XDR* xdrs, char** msg);
// Decoding points filename and classNames at storage the codec keeps until its
// next decode; callers never free them.
bool_t xdr_debugReq(XDR* xdrs, debugReq* req, NUVHeader* hdr);
// Runs codec once in the free direction to release what a decode allocated.
void xdr_qalfree(xdrproc_t codec, void* record, NUVHeader* hdr);
// Encoded size of a string: the length word plus the text padded to 4.
int getXdrStrlen(const char* s);

// ---- Generic body codecs ----

// Kinds of authentication block.
enum {
    QAL_AUTH_NONE = 0,
    QAL_AUTH_IDENT = 1,
    QAL_AUTH_EAUTH = 3,     // credential of the external authentication program
};

// Credential of an authentication block: for kinds 2 to 4 length bytes of
// heap data; for the other kinds only length, as a plain int.
struct qalAuthCred {
    int length;
    char* data;
};

// Authentication block in front of some request bodies.
struct qalAuth {
    int uid;
    int gid;
    char user[KX_NAMELEN + 1];
    int kind;
    qalAuthCred cred;
    int options;           // an encoder always sends 2; -1 from a peer before version 6
};

struct lenData {
    int len;
    char* data;            // heap, null when len is 0
};

struct ktext {
    int length;
    unsigned char data[1252];
    uint64_t mbz;          // zeroed by a decode
};

// Nineteen resource-usage counters, coded in this order.
struct qalRusage {
    double counters[19];
};

struct pidInfo {
    int value[4];
};

struct jRusage {
    int counters[4];
    int pidCount;
    struct pidInfo* pidInfo;  // heap, pidCount records
    int idCount;
    int* ids;              // heap, idCount ints
    int extra;             // only in the extended form (xdr_jRusage2)
};

#define MAX_VARSTRINGSET 30

struct id_VarString {
    int id;
    char* str;
};

// Up to 30 identified heap strings.
struct id_VarStringSet {
    int count;
    id_VarString strs[MAX_VARSTRINGSET];
};

// XDR string of any length (up to XDR_MAX_VAR_LEN when decoding). Encode fails
// for a null string; decode allocates; free releases and nulls.
bool_t xdr_var_string(XDR* xdrs, char** str);
bool_t xdr_var_string4CallDok(XDR* xdrs, char** str);
bool_t xdr_lenData(XDR* xdrs, lenData* ld);
// Sign word and low 32 bits; decoding saturates to the 32-bit range.
bool_t xdr_QALlong(XDR* xdrs, long long* value);
bool_t xdr_ktext(XDR* xdrs, ktext* kt);
bool_t xdr_stat(XDR* xdrs, struct stat* st);
bool_t xdr_qalRusage(XDR* xdrs, qalRusage* ru);
bool_t my_xdr_float(XDR* xdrs, float* f);
bool_t xdr_qalAuth(XDR* xdrs, qalAuth* auth, NUVHeader* hdr);
int xdr_qalAuthSize(const qalAuth* auth);
bool_t xdr_pidInfo(XDR* xdrs, pidInfo* pi);
bool_t xdr_jRusage(XDR* xdrs, jRusage* ru, NUVHeader* hdr);
bool_t xdr_jRusage2(XDR* xdrs, jRusage* ru, NUVHeader* hdr);
int xdrsize_pidInfo(const pidInfo* pi);
int xdrsize_jRusage2(const jRusage* ru);
// Appends {id, copy of str}. 0 when the set is full or the copy fails (the set
// is then unchanged), else 1.
int add_VarStringSet(id_VarStringSet* set, int id, const char* str);
bool_t xdr_id_VarStringSet(XDR* xdrs, id_VarStringSet* set);
// Frees every entry's string and nulls it; the count stays.
void freeId_VarStringSet(id_VarStringSet* set);
bool_t xdr_param_entry(XDR* xdrs, param_entry* pe);
int xdrsize_param_entry(const param_entry* pe);
bool_t xdr_PKVPs(XDR* xdrs, PKVPs* kvps, NUVHeader* hdr);
int xdrsize_PKVPs(const PKVPs* kvps);
