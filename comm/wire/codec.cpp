// Generic XDR codecs: strings, byte blocks, numbers, elements, the
// authentication block, identified string sets, key/value lists and
// resource-usage records.
#include "comm/wire/codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/str_util.h"

namespace {

const int LONG_STRING = 256;       // from this length xdr_stringLen2 uses the set
const int LONG_STRING_ID = 20;     // id of the long text in that set
const u_int PASSWD_FIELD = 65;

// Treating a missing header as the newest version means a caller that passes null gets the newer
// branch at the gates that use this helper.
int versionOf(const NUVHeader* hdr) {
    return hdr != nullptr ? hdr->version : NUV_XDR_VERSION;
}

// Codes one int whose wire form is 32 bits; the record may hold a wider value.
template <class T>
bool_t codeLow32(XDR* xdrs, T* field) {
    int v = 0;
    // Only the low 32 bits travel: 4294967301 (2^32 + 5) is sent as 5. The unsigned casts keep the
    // narrowing a plain bit cut for both signed and unsigned field types.
    if (xdrs->x_op == XDR_ENCODE)
        v = (int)(uint32_t)(uint64_t)*field;
    if (!xdr_int(xdrs, &v))
        return FALSE;
    // The word is widened with its sign, so 0xffffffff comes back as -1, or as the largest value
    // when the field is unsigned.
    if (xdrs->x_op == XDR_DECODE)
        *field = (T)(int64_t)v;
    return TRUE;
}

// Variable-length opaque of at most maxLen bytes into (decode) or from
// (encode) a fixed buffer of maxLen bytes. Never used in the free direction,
// where the library would free the buffer.
bool_t fixedOpaque(XDR* xdrs, char* buf, u_int maxLen) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Encoding sends all maxLen bytes, whatever the buffer holds. Decoding accepts a shorter block
    // and drops its length, so a caller that needs a known tail must clear the buffer beforehand.
    u_int n = maxLen;
    char* p = buf;
    return xdr_bytes(xdrs, &p, &n, maxLen);
}

}  // namespace

// The capacity excludes the terminator: a decode of cap characters writes cap + 1 bytes, so the
// buffer must have that extra byte.
bool_t dok::xdr_fixedString(XDR* xdrs, char* buf, u_int cap) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (buf == nullptr)
        return FALSE;
    // If the length word cannot be read or exceeds cap, the caller finds an empty string and not
    // the previous text.
    if (xdrs->x_op == XDR_DECODE)
        buf[0] = '\0';
    // The library allocates when it is handed a null pointer; a non-null local pointer makes it
    // decode in place.
    char* p = buf;
    return xdr_string(xdrs, &p, cap);
}

// ---- Small codecs beside the header ----

bool_t xdr_arrayElement(XDR* xdrs, void* record, NUVHeader* hdr, xdrproc_t codec, void* extra) {
    // Wraps one element in a leading length word. Encoding skips that word, runs the codec, then
    // goes back to fill it in, so the stream must support repositioning. A 16-byte body gets the
    // length 20, because the word counts itself.
    u_int start = xdr_getpos(xdrs);
    int len = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (!xdr_setpos(xdrs, start + 4))
            return FALSE;
    } else if (xdrs->x_op == XDR_DECODE) {
        if (!xdr_int(xdrs, &len))
            return FALSE;
        // The length counts its own word and is a whole number of XDR units.
        if (len < 4 || len % 4 != 0 || (u_int)(len - 4) > dok::xdr_bytesLeft(xdrs))
            return FALSE;
    }

    // The fourth argument is passed only when it is non-null, so a codec that expects it must cope
    // with being called without it, or its callers must supply it.
    bool_t ok = extra != nullptr ? (*codec)(xdrs, record, hdr, extra) : (*codec)(xdrs, record, hdr);
    if (!ok)
        return FALSE;

    if (xdrs->x_op == XDR_ENCODE) {
        len = (int)(xdr_getpos(xdrs) - start);
        if (!xdr_setpos(xdrs, start) || !xdr_int(xdrs, &len))
            return FALSE;
    } else if (xdrs->x_op == XDR_DECODE) {
        // A codec that read past its element's stated end has eaten into the next element, so the
        // decode is refused.
        if (xdr_getpos(xdrs) > start + (u_int)len)
            return FALSE;
    }
    // Encoding returns to the end of the element after the length was written at its start.
    // Decoding jumps to the stated end, which skips trailing fields this codec does not know: with
    // length 24 and a codec that reads 16 bytes, the last 4 are passed over.
    return xdr_setpos(xdrs, start + (u_int)len);
}

bool_t xdr_array_string(XDR* xdrs, char** array, int maxLen, int count) {
    if (maxLen < 0)
        return FALSE;
    // An empty list succeeds before the pointer is looked at, so a null array is fine with count
    // 0.
    if (count <= 0)
        return TRUE;
    if (array == nullptr)
        return FALSE;

    switch (xdrs->x_op) {
    case XDR_FREE:
        // Releases the strings but not the array that holds them, which stays with the caller.
        for (int i = 0; i < count; i++) {
            free(array[i]);
            array[i] = nullptr;
        }
        return TRUE;
    case XDR_ENCODE:
        for (int i = 0; i < count; i++) {
            char* p = array[i];
            if (p == nullptr || !xdr_string(xdrs, &p, (u_int)maxLen))
                return FALSE;
        }
        return TRUE;
    case XDR_DECODE:
        break;
    }

    // One scratch buffer serves the whole list, and each text is then duplicated, so an entry
    // occupies its own length and not maxLen.
    std::vector<char> buf((size_t)maxLen + 1);
    for (int i = 0; i < count; i++) {
        array[i] = nullptr;
        buf[0] = '\0';
        char* p = buf.data();
        char* copy = nullptr;
        if (xdr_string(xdrs, &p, (u_int)maxLen))
            copy = strdup(buf.data());
        if (copy == nullptr) {
            // All or nothing: the strings decoded so far are released and entry i is already null.
            // Entries after i have not been written, so they must not be freed unless the caller
            // cleared them.
            for (int j = 0; j < i; j++) {
                free(array[j]);
                array[j] = nullptr;
            }
            return FALSE;
        }
        array[i] = copy;
    }
    return TRUE;
}

bool_t xdr_stringLen(XDR* xdrs, stringLen* str) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The length is the longest text allowed without its terminator, so name needs len + 1 bytes.
    if (str == nullptr || str->len < 0)
        return FALSE;
    return dok::xdr_fixedString(xdrs, str->name, (u_int)str->len);
}

bool_t xdr_stringLen2(XDR* xdrs, stringLen* str, NUVHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (str == nullptr || str->name == nullptr || str->len < 0)
        return FALSE;

    id_VarStringSet set{};
    // A text of 256 characters or more is sent as an empty string here and in full as an entry of
    // the set that follows. With 255 characters it goes inline and the set is sent empty.
    if (xdrs->x_op == XDR_ENCODE && strlen(str->name) >= (size_t)LONG_STRING) {
        char empty[1] = "";
        char* p = empty;
        if (!xdr_string(xdrs, &p, LONG_STRING))
            return FALSE;
        if (!add_VarStringSet(&set, LONG_STRING_ID, str->name))
            return FALSE;
    } else if (!dok::xdr_fixedString(xdrs, str->name, (u_int)str->len)) {
        return FALSE;
    }

    // Up to version 16 nothing follows the inline string. The set is still released, because
    // encoding may have put a heap copy in it.
    if (versionOf(hdr) <= 16) {
        freeId_VarStringSet(&set);
        return TRUE;
    }
    bool_t ok = xdr_id_VarStringSet(xdrs, &set);
    // Only the first entry is examined. When it holds the long text, it replaces the empty inline
    // string decoded above.
    if (ok && xdrs->x_op == XDR_DECODE && set.count > 0 && set.strs[0].id == LONG_STRING_ID &&
        set.strs[0].str != nullptr) {
        // A text longer than the caller's buffer is refused, not cut.
        if (strlen(set.strs[0].str) > (size_t)str->len)
            ok = FALSE;
        else
            strcpy(str->name, set.strs[0].str);
    }
    // In both directions the set owns heap copies, and the text has been copied out by now. After
    // a failed decode the set is already empty, so this is harmless.
    freeId_VarStringSet(&set);
    return ok;
}

bool_t xdr_passwd(XDR* xdrs, char* passwd, NUVHeader*) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (passwd == nullptr)
        return FALSE;
    // Zeroing the whole field, which must be 65 bytes, leaves zeros after a block that arrives
    // shorter.
    if (xdrs->x_op == XDR_DECODE)
        memset(passwd, 0, PASSWD_FIELD);
    return fixedOpaque(xdrs, passwd, PASSWD_FIELD);
}

bool_t xdr_portno(XDR* xdrs, uint16_t* port) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (port == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *port = 0;
    // The port travels as raw bytes, so its byte order is kept as stored and not converted. On the
    // wire it takes 8 bytes: a length word, two bytes of data and two of padding.
    return fixedOpaque(xdrs, reinterpret_cast<char*>(port), sizeof *port);
}

bool_t xdr_address(XDR* xdrs, struct in_addr* addr) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (addr == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        addr->s_addr = 0;
    // As with the port, the address bytes go out in their stored order, behind a length word that
    // must not exceed 4.
    return fixedOpaque(xdrs, reinterpret_cast<char*>(&addr->s_addr), sizeof addr->s_addr);
}

bool_t xdr_time_t(XDR* xdrs, time_t* t) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (t == nullptr)
        return FALSE;
    // One 32-bit word. The library's xdr_long would cut a wider time silently.
    int v = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        // Times from January 2038 on no longer fit the signed word and make the encode fail.
        if (*t < INT32_MIN || *t > INT32_MAX)
            return FALSE;
        v = (int)*t;
    }
    if (!xdr_int(xdrs, &v))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *t = v;
    return TRUE;
}

bool_t xdr_ulonglong(XDR* xdrs, unsigned long long* value) {
    if (xdrs == nullptr || value == nullptr)
        return FALSE;
    // The low word goes first, the reverse of the standard XDR hyper integer, so the library's
    // 64-bit codec cannot stand in for this one. 0x100000002 is sent as 2, then 1.
    u_int low = (u_int)(*value & 0xffffffffu);
    u_int high = (u_int)(*value >> 32);
    if (!xdr_u_int(xdrs, &low) || !xdr_u_int(xdrs, &high))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *value = ((unsigned long long)high << 32) | low;
    return TRUE;
}

bool_t xdr_qalLimit(XDR* xdrs, qalLimit* limit) {
    if (limit == nullptr)
        return FALSE;
    for (uint32_t& w : limit->word) {
        u_int v = w;
        if (!xdr_u_int(xdrs, &v))
            return FALSE;
        w = v;
    }
    return TRUE;
}

bool_t xdr_var_errMsg(XDR* xdrs, char** msg) {
    if (msg == nullptr)
        return FALSE;
    // xdr_var_string refuses a null string when encoding, so a missing message is sent as an empty
    // one. The receiver cannot tell the two apart.
    if (xdrs->x_op == XDR_ENCODE && *msg == nullptr) {
        char empty[1] = "";
        char* p = empty;
        return xdr_var_string(xdrs, &p);
    }
    return xdr_var_string(xdrs, msg);
}

bool_t xdr_debugReq(XDR* xdrs, debugReq* req, NUVHeader* hdr) {
    // The decoded file name and class names live here until the next decode.
    static char* filenameBuf = nullptr;
    static char* classNamesKept = nullptr;

    // The decoded strings belong to the static buffers, so the free direction must leave them
    // alone.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (req == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        req->hostList[0] = '\0';
        // This buffer is allocated once and reused, so records decoded one after another share the
        // same filename pointer.
        if (filenameBuf == nullptr) {
            filenameBuf = static_cast<char*>(calloc(64 + 1, 1));
            if (filenameBuf == nullptr)
                return FALSE;
        }
        filenameBuf[0] = '\0';
        req->filename = filenameBuf;
    }
    if (!xdr_int(xdrs, &req->op) || !xdr_int(xdrs, &req->level) ||
        !xdr_int(xdrs, &req->logClass) || !xdr_int(xdrs, &req->options))
        return FALSE;
    if (!dok::xdr_fixedString(xdrs, req->filename, 64) ||
        !dok::xdr_fixedString(xdrs, req->hostList, 4096))
        return FALSE;

    if (versionOf(hdr) >= 24) {
        // Encoding sends the caller's own string and leaves the kept one untouched; a null
        // classNames fails the encode.
        if (xdrs->x_op == XDR_ENCODE)
            return xdr_var_string(xdrs, &req->classNames);
        // The previous decode's names are released here, which ends the life of the pointer an
        // earlier record still holds. If the new decode fails, both the kept pointer and the
        // record's are null.
        free(classNamesKept);
        classNamesKept = nullptr;
        bool_t ok = xdr_var_string(xdrs, &classNamesKept);
        req->classNames = classNamesKept;
        return ok;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Older senders carry no class names. The record gets an empty heap string, so that after
        // a successful decode classNames is non-null and the next decode can free it like the
        // others.
        free(classNamesKept);
        classNamesKept = putstr_("");
        req->classNames = classNamesKept;
        return classNamesKept != nullptr;
    }
    return TRUE;
}

// Runs the codec in its free direction on a stream that carries no data. What gets released is
// decided by the codec.
void xdr_qalfree(xdrproc_t codec, void* record, NUVHeader* hdr) {
    XDR xdrs;
    dok::xdr_createFreeStream(&xdrs);
    (*codec)(&xdrs, record, hdr);
}

int getXdrStrlen(const char* s) {
    if (s == nullptr)
        return 4;
    // A length word plus the text padded to four bytes: "abc" gives 3 + 7 = 10, rounded down to 8,
    // and "abcde" gives 12. An empty string takes 4, the same as null.
    return (int)((strlen(s) + 7) & ~(size_t)3);
}

// ---- Generic body codecs ----

bool_t xdr_var_string(XDR* xdrs, char** str) {
    if (str == nullptr)
        return FALSE;
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(*str);
        *str = nullptr;
        return TRUE;
    case XDR_ENCODE:
        if (*str == nullptr)
            return FALSE;
        // No limit is applied when sending, but the decode branch refuses lengths above
        // XDR_MAX_VAR_LEN.
        return xdr_string(xdrs, str, ~0u);
    case XDR_DECODE:
        break;
    }

    // Size the buffer from the length word, bounded by what the stream holds.
    *str = nullptr;
    u_int len = 0;
    // Peeking leaves the stream where it is, because xdr_string below reads the same length word
    // again.
    if (!dok::xdr_peekUInt(xdrs, &len) || len > XDR_MAX_VAR_LEN)
        return FALSE;
    // The padded text and its length word must still be in the stream before anything is
    // allocated: a length of 5 needs 8 + 4 = 12 bytes. The 64-bit sum keeps the rounding from
    // wrapping.
    if ((((uint64_t)len + 3) & ~(uint64_t)3) + 4 > dok::xdr_bytesLeft(xdrs))
        return FALSE;
    char* buf = static_cast<char*>(calloc((size_t)len + 1, 1));
    if (buf == nullptr)
        return FALSE;
    char* p = buf;
    // The extra zeroed byte holds the terminator. The caller's pointer is set only after success,
    // so a failed decode leaves it null.
    if (!xdr_string(xdrs, &p, len)) {
        free(buf);
        return FALSE;
    }
    *str = buf;
    return TRUE;
}

bool_t xdr_var_string4CallDok(XDR* xdrs, char** str) {
    return xdr_var_string(xdrs, str);
}

bool_t xdr_lenData(XDR* xdrs, lenData* ld) {
    if (ld == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(ld->data);
        ld->data = nullptr;
        return TRUE;
    }
    // The length is sent twice for non-empty data: once here and once by xdr_bytes. Both words are
    // part of the wire form.
    if (!xdr_int(xdrs, &ld->len))
        return FALSE;
    // Empty data is the single zero word, with no second length behind it.
    if (ld->len == 0) {
        if (xdrs->x_op == XDR_DECODE)
            ld->data = nullptr;
        return TRUE;
    }
    if (ld->len < 0)
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        if (ld->data == nullptr)
            return FALSE;
        u_int n = (u_int)ld->len;
        return xdr_bytes(xdrs, &ld->data, &n, (u_int)ld->len);
    }

    ld->data = nullptr;
    // The added 4 covers the second length word that precedes the data.
    if (!dok::xdr_lengthFits(xdrs, (u_int)ld->len + 4, XDR_MAX_VAR_LEN))
        return FALSE;
    char* data = static_cast<char*>(malloc((size_t)ld->len));
    if (data == nullptr)
        return FALSE;
    u_int n = (u_int)ld->len;
    char* p = data;
    if (!xdr_bytes(xdrs, &p, &n, (u_int)ld->len)) {
        free(data);
        return FALSE;
    }
    ld->data = data;
    return TRUE;
}

bool_t xdr_QALlong(XDR* xdrs, long long* value) {
    if (value == nullptr)
        return FALSE;
    int sign = 0;
    int low = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        // The first word carries just the sign, 0 or -1, and the second the low 32 bits.
        sign = *value < 0 ? -1 : 0;
        low = (int)(uint32_t)((unsigned long long)*value & 0xffffffffu);
    }
    if (!xdr_int(xdrs, &sign) || !xdr_int(xdrs, &low))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // The two words must agree for the value to fit 32 bits; otherwise it is clamped.
        // 3000000000 arrives as sign 0 with a negative low word and becomes INT32_MAX; -3000000000
        // arrives as -1 with 1294967296 and becomes INT32_MIN.
        if (sign > 0 || (sign == 0 && low < 0))
            *value = INT32_MAX;
        else if (sign < -1 || (sign == -1 && low >= 0))
            *value = INT32_MIN;
        else
            *value = low;
    }
    return TRUE;
}

bool_t xdr_ktext(XDR* xdrs, ktext* kt) {
    if (kt == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_int(xdrs, &kt->length))
        return FALSE;
    // The data carries its own length word after this one; a zero length ends the text here.
    if (kt->length != 0) {
        // The data must fit the record's buffer, whatever the length word says.
        if (kt->length < 0 || (size_t)kt->length > sizeof kt->data ||
            !fixedOpaque(xdrs, reinterpret_cast<char*>(kt->data), (u_int)kt->length)) {
            fprintf(stderr, "xdr_ktext: failed length %d\n", kt->length);
            return FALSE;
        }
    }
    // This field is not on the wire, so the decoder sets it itself.
    if (xdrs->x_op == XDR_DECODE)
        kt->mbz = 0;
    return TRUE;
}

bool_t xdr_stat(XDR* xdrs, struct stat* st) {
    if (st == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Eleven words, 44 bytes, in a fixed order that is the wire form. Times travel as whole
    // seconds, and decoding leaves the other members of the structure as they were.
    return codeLow32(xdrs, &st->st_dev) && codeLow32(xdrs, &st->st_ino) &&
           codeLow32(xdrs, &st->st_mode) && codeLow32(xdrs, &st->st_nlink) &&
           codeLow32(xdrs, &st->st_uid) && codeLow32(xdrs, &st->st_gid) &&
           codeLow32(xdrs, &st->st_rdev) && codeLow32(xdrs, &st->st_size) &&
           codeLow32(xdrs, &st->st_atime) && codeLow32(xdrs, &st->st_mtime) &&
           codeLow32(xdrs, &st->st_ctime);
}

bool_t xdr_qalRusage(XDR* xdrs, qalRusage* ru) {
    if (ru == nullptr)
        return FALSE;
    for (double& c : ru->counters) {
        if (!xdr_double(xdrs, &c))
            return FALSE;
    }
    return TRUE;
}

bool_t my_xdr_float(XDR* xdrs, float* f) {
    return xdr_float(xdrs, f);
}

namespace {

// Kinds 2 to 4 carry a block of bytes on the heap; other kinds carry one integer. Coding, freeing
// and sizing must all agree on this split.
bool isOpaqueKind(int kind) {
    return kind >= 2 && kind <= 4;
}

bool_t codeAuthCredential(XDR* xdrs, qalAuth* auth, NUVHeader* hdr) {
    // The integer form goes through the element wrapper, so it takes 8 bytes: the length word 8
    // and the value.
    if (!isOpaqueKind(auth->kind))
        return xdr_arrayElement(xdrs, &auth->cred.length, hdr, (xdrproc_t)xdr_int);

    if (!xdr_int(xdrs, &auth->cred.length) || auth->cred.length < 0)
        return FALSE;
    u_int len = (u_int)auth->cred.length;
    if (xdrs->x_op == XDR_ENCODE) {
        if (len > 0 && auth->cred.data == nullptr)
            return FALSE;
        u_int n = len;
        return xdr_bytes(xdrs, &auth->cred.data, &n, len);
    }
    if (!dok::xdr_lengthFits(xdrs, len + 4, XDR_MAX_VAR_LEN))
        return FALSE;
    // Asking for at least one byte keeps an empty credential from looking like a failed
    // allocation, since malloc(0) may return null.
    char* data = static_cast<char*>(malloc(len > 0 ? len : 1));
    if (data == nullptr)
        return FALSE;
    u_int n = len;
    char* p = data;
    if (!xdr_bytes(xdrs, &p, &n, len)) {
        free(data);
        return FALSE;
    }
    auth->cred.data = data;
    return TRUE;
}

}  // namespace

bool_t xdr_qalAuth(XDR* xdrs, qalAuth* auth, NUVHeader* hdr) {
    if (auth == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        // The kind decides whether there is a block to release, so it must not be changed between
        // decoding and freeing.
        if (isOpaqueKind(auth->kind)) {
            free(auth->cred.data);
            auth->cred.data = nullptr;
        }
        return TRUE;
    }
    // Cleared before the first read, so that a failure at an early field leaves no stray pointer
    // to free.
    if (xdrs->x_op == XDR_DECODE)
        auth->cred.data = nullptr;

    if (!xdr_int(xdrs, &auth->uid) || !xdr_int(xdrs, &auth->gid) ||
        !dok::xdr_fixedString(xdrs, auth->user, KX_NAMELEN) || !xdr_int(xdrs, &auth->kind) ||
        !codeAuthCredential(xdrs, auth, hdr))
        return FALSE;

    if (xdrs->x_op == XDR_ENCODE) {
        // Encoding overwrites the record's own options and sends the word whatever the header's
        // version is.
        auth->options = 2;
    } else if (versionOf(hdr) < 6) {
        // Before version 6 the word is absent from the stream; -1 records that.
        auth->options = -1;
        return TRUE;
    }
    if (!xdr_int(xdrs, &auth->options)) {
        if (xdrs->x_op == XDR_DECODE) {
            // For the integer kinds the pointer is still null from the start of the decode, so
            // this frees nothing.
            free(auth->cred.data);
            auth->cred.data = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

int xdr_qalAuthSize(const qalAuth* auth) {
    if (auth == nullptr)
        return 0;
    // An upper estimate, not the exact size: user "root" with an integer credential encodes to 32
    // bytes, while this returns 4 + 28 + 8 + 8 = 48. The bounded strnlen copes with a name that
    // fills its array.
    int size = (int)(strnlen(auth->user, sizeof auth->user) & ~(size_t)3) + 28;
    if (isOpaqueKind(auth->kind))
        size += (auth->cred.length & ~3) + 12;
    else
        size += 8;
    return size + 8;
}

bool_t xdr_pidInfo(XDR* xdrs, pidInfo* pi) {
    if (pi == nullptr)
        return FALSE;
    for (int& v : pi->value) {
        if (!xdr_int(xdrs, &v))
            return FALSE;
    }
    return TRUE;
}

namespace {

// A counted array of elements inside xdr_jRusage: allocation on decode, each
// element through the wrapper, the array dropped again when an element fails.
template <class T>
bool_t codeElementArray(XDR* xdrs, int* count, T** array, u_int minElementBytes,
                        NUVHeader* hdr, xdrproc_t codec) {
    if (!xdr_int(xdrs, count))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // A zero count leaves the array pointer as it was, so the caller must null it before
        // decoding.
        if (*count != 0) {
            if (!dok::xdr_countFits(xdrs, *count, minElementBytes, XDR_MAX_COUNT)) {
                *count = 0;
                return FALSE;
            }
            *array = static_cast<T*>(calloc((size_t)*count, sizeof(T)));
            if (*array == nullptr) {
                *count = 0;
                return FALSE;
            }
        }
    } else if (*count < 0 || (*count > 0 && *array == nullptr)) {
        return FALSE;
    }
    for (int i = 0; i < *count; i++) {
        if (!xdr_arrayElement(xdrs, &(*array)[i], hdr, codec)) {
            if (xdrs->x_op == XDR_DECODE) {
                // Only the array is released, so this helper suits element types that own no
                // memory themselves.
                free(*array);
                *array = nullptr;
                *count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

bool_t xdr_jRusage(XDR* xdrs, jRusage* ru, NUVHeader* hdr) {
    if (ru == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(ru->pidInfo);
        ru->pidInfo = nullptr;
        free(ru->ids);
        ru->ids = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Both pointers are cleared before the first read. If the second array fails after the
        // first succeeded, pidInfo stays in the record and the free direction releases it.
        ru->pidInfo = nullptr;
        ru->ids = nullptr;
    }
    for (int& c : ru->counters) {
        if (!xdr_int(xdrs, &c))
            return FALSE;
    }
    // The minimum sizes include each element's length word: 20 bytes for a process entry and 8 for
    // an id.
    return codeElementArray(xdrs, &ru->pidCount, &ru->pidInfo, 4 + 16, hdr,
                            (xdrproc_t)xdr_pidInfo) &&
           codeElementArray(xdrs, &ru->idCount, &ru->ids, 4 + 4, hdr, (xdrproc_t)xdr_int);
}

bool_t xdr_jRusage2(XDR* xdrs, jRusage* ru, NUVHeader* hdr) {
    if (!xdr_jRusage(xdrs, ru, hdr))
        return FALSE;
    // The extra word exists from version 13 on. Unlike the gate in xdr_qalAuth, this one applies
    // to encoding too, so the header must carry the version being written.
    if (hdr != nullptr && hdr->version <= 12)
        return TRUE;
    return xdr_int(xdrs, &ru->extra);
}

int xdrsize_pidInfo(const pidInfo* pi) {
    return pi != nullptr ? 16 : 0;
}

int xdrsize_jRusage2(const jRusage* ru) {
    if (ru == nullptr)
        return 0;
    // Process entries all have one size, so measuring the first is enough; the added 4 and half of
    // the 8 are the length words. Two processes and three ids give 28 + 40 + 24 = 92.
    return 28 + ru->pidCount * (xdrsize_pidInfo(ru->pidInfo) + 4) + ru->idCount * 8;
}

int add_VarStringSet(id_VarStringSet* set, int id, const char* str) {
    // The set must start zeroed, since count picks the slot to fill. On a full set or a failed
    // copy, 0 is returned and the set is unchanged.
    if (set == nullptr || set->count < 0 || set->count >= MAX_VARSTRINGSET)
        return 0;
    char* copy = putstr_(str);
    if (copy == nullptr)
        return 0;
    set->strs[set->count].id = id;
    set->strs[set->count].str = copy;
    set->count++;
    return 1;
}

bool_t xdr_id_VarStringSet(XDR* xdrs, id_VarStringSet* set) {
    if (set == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeId_VarStringSet(set);
        return TRUE;
    }
    if (!xdr_int(xdrs, &set->count))
        return FALSE;
    // The set has room for 30 entries; a larger count is refused before any
    // entry is written.
    if (set->count < 0 || set->count > MAX_VARSTRINGSET ||
        !dok::xdr_countFits(xdrs, set->count, 8, MAX_VARSTRINGSET)) {
        // Zeroing the refused count keeps later users from walking entries that were never filled.
        if (xdrs->x_op == XDR_DECODE)
            set->count = 0;
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // All pointers are cleared before the first entry is read, so a failure midway frees the
        // decoded strings and passes null for the rest.
        for (int i = 0; i < set->count; i++)
            set->strs[i].str = nullptr;
    }
    for (int i = 0; i < set->count; i++) {
        if (!xdr_int(xdrs, &set->strs[i].id) || !xdr_var_string(xdrs, &set->strs[i].str)) {
            if (xdrs->x_op == XDR_DECODE) {
                freeId_VarStringSet(set);
                set->count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

void freeId_VarStringSet(id_VarStringSet* set) {
    if (set == nullptr)
        return;
    // The count is capped at the array's size. It is not reset, but the pointers are nulled, so a
    // second call does no harm.
    int n = set->count < MAX_VARSTRINGSET ? set->count : MAX_VARSTRINGSET;
    for (int i = 0; i < n; i++) {
        free(set->strs[i].str);
        set->strs[i].str = nullptr;
    }
}

bool_t xdr_param_entry(XDR* xdrs, param_entry* pe) {
    if (pe == nullptr)
        return FALSE;
    switch (xdrs->x_op) {
    case XDR_FREE:
        free(pe->key);
        free(pe->value);
        free(pe->value2);
        pe->key = pe->value = pe->value2 = nullptr;
        return TRUE;
    case XDR_ENCODE:
        // The flags are rebuilt from the strings present, overwriting the record's own: value
        // alone gives 1, value2 alone 2, both 3. The key has no flag because it is required; a
        // null key fails the encode.
        pe->flags = (pe->value != nullptr ? 1 : 0) | (pe->value2 != nullptr ? 2 : 0);
        break;
    case XDR_DECODE:
        *pe = param_entry{};
        break;
    }
    if (!xdr_int(xdrs, &pe->flags) || !xdr_var_string(xdrs, &pe->key))
        return FALSE;
    // An absent string takes no space on the wire, and after a decode its pointer stays null from
    // the reset above.
    if ((pe->flags & 1) && !xdr_var_string(xdrs, &pe->value))
        return FALSE;
    if ((pe->flags & 2) && !xdr_var_string(xdrs, &pe->value2))
        return FALSE;
    return TRUE;
}

namespace {

int stringSize(const char* s) {
    // An upper estimate of length word plus padded text: 3 characters give 4 + 8 = 12 where 8 are
    // sent, and 5 characters give exactly 12.
    return s != nullptr ? (int)((strlen(s) + 1) & ~(size_t)3) + 8 : 8;
}

// The number of entries is passed separately from the record's count, so a failed decode can
// release just those it reached.
void freePKVPs(PKVPs* kvps, int entries, NUVHeader* hdr) {
    for (int i = 0; kvps->params != nullptr && i < entries; i++)
        xdr_qalfree((xdrproc_t)xdr_param_entry, &kvps->params[i], hdr);
    free(kvps->name);
    kvps->name = nullptr;
    free(kvps->params);
    kvps->params = nullptr;
}

}  // namespace

int xdrsize_param_entry(const param_entry* pe) {
    // Absent values are counted at 8 bytes each although they are not sent. A one-letter key alone
    // gives 4 + 8 + 8 + 8 = 28 for the 12 bytes encoded.
    return 4 + stringSize(pe->key) + stringSize(pe->value) + stringSize(pe->value2);
}

bool_t xdr_PKVPs(XDR* xdrs, PKVPs* kvps, NUVHeader* hdr) {
    if (kvps == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freePKVPs(kvps, kvps->count, hdr);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        *kvps = PKVPs{};
    if (!xdr_int(xdrs, &kvps->count) || !xdr_var_string(xdrs, &kvps->name))
        return FALSE;

    if (xdrs->x_op == XDR_DECODE) {
        // Each entry is at least its length word, the flags and the key's length.
        if (!dok::xdr_countFits(xdrs, kvps->count, 12, XDR_MAX_COUNT)) {
            // No entries exist yet, so this releases just the name decoded above.
            freePKVPs(kvps, 0, hdr);
            kvps->count = 0;
            return FALSE;
        }
        if (kvps->count > 0) {
            kvps->params = static_cast<param_entry*>(calloc((size_t)kvps->count, sizeof(param_entry)));
            if (kvps->params == nullptr) {
                freePKVPs(kvps, 0, hdr);
                kvps->count = 0;
                return FALSE;
            }
        }
    } else if (kvps->count > 0 && kvps->params == nullptr) {
        return FALSE;
    }

    for (int i = 0; i < kvps->count; i++) {
        if (!xdr_arrayElement(xdrs, &kvps->params[i], hdr, (xdrproc_t)xdr_param_entry)) {
            if (xdrs->x_op == XDR_DECODE) {
                // The failing entry is included because it may hold a key or value decoded before
                // the failure. Entries are zeroed on allocation, so freeing one that was never
                // started is harmless.
                freePKVPs(kvps, i + 1, hdr);
                kvps->count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

int xdrsize_PKVPs(const PKVPs* kvps) {
    if (kvps == nullptr)
        return 0;
    int size = 4 + stringSize(kvps->name);
    // The added 4 is the length word xdr_arrayElement puts before each entry.
    for (int i = 0; kvps->params != nullptr && i < kvps->count; i++)
        size += xdrsize_param_entry(&kvps->params[i]) + 4;
    return size;
}
