// Codecs of the administrative requests and their replies.
#include "comm/wire/admin_msg.h"

#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/user_identity.h"
#include "comm/wire/body_util_internal.h"
#include "comm/names/name_service.h"
#include "comm/wire/counted_array_internal.h"

namespace {

// Accepts a null array whatever the count. Slots that were never filled must be null, since free
// ignores only those. With a negative count the array alone is released.
void freeStrings(char** array, int count) {
    if (array == nullptr)
        return;
    for (int i = 0; i < count; i++)
        free(array[i]);
    free(array);
}

// count strings without a count word, the count coded by the caller.
bool_t codeStrings(XDR* xdrs, int* count, char*** array) {
    // A string is at least its length word.
    return dok::xdr_countedElements(xdrs, count, array, 4, xdr_var_string);
}

// A counted list of key/value pairs. On a failed allocation nothing is left
// allocated and the count is 0; strings decoded before a failure stay for the
// free direction, which releases them and both arrays and sets the count to 0.
bool_t codeKeyValues(XDR* xdrs, int* numPairs, char*** keys, char*** values) {
    // Both arrays share one count, so it is reset only after the two have been released.
    if (xdrs->x_op == XDR_FREE) {
        freeStrings(*keys, *numPairs);
        freeStrings(*values, *numPairs);
        *keys = nullptr;
        *values = nullptr;
        *numPairs = 0;
        return TRUE;
    }
    if (!xdr_int(xdrs, numPairs))
        return FALSE;
    // The pointers are cleared before the count is judged, so a refused count leaves nothing for a
    // later free. A pair of empty strings still takes two length words: 10 pairs need at least 80
    // bytes left in the message.
    if (xdrs->x_op == XDR_DECODE) {
        *keys = nullptr;
        *values = nullptr;
        // Two string lengths a pair.
        if (!dok::xdr_countFits(xdrs, *numPairs, 8, XDR_MAX_COUNT)) {
            *numPairs = 0;
            return FALSE;
        }
        if (!dok::xdr_allocCounted(xdrs, *numPairs, 4, keys) ||
            !dok::xdr_allocCounted(xdrs, *numPairs, 4, values)) {
            // Only the keys can be allocated here: the values either failed or were not tried.
            free(*keys);
            *keys = nullptr;
            *numPairs = 0;
            return FALSE;
        }
    } else if (*numPairs < 0 || (*numPairs > 0 && (*keys == nullptr || *values == nullptr))) {
        // The count word is already in the stream at this point, so the caller must discard the
        // output when this fails.
        return FALSE;
    }
    // Keys and values alternate on the wire: two pairs travel as 2, key 0, value 0, key 1, value
    // 1.
    for (int i = 0; i < *numPairs; i++) {
        if (!xdr_var_string(xdrs, &(*keys)[i]) || !xdr_var_string(xdrs, &(*values)[i]))
            return FALSE;
    }
    return TRUE;
}

// A count word and that many strings; the free direction releases them and
// sets the count to 0.
bool_t codeCountedStrings(XDR* xdrs, int* count, char*** array) {
    if (xdrs->x_op == XDR_FREE) {
        freeStrings(*array, *count);
        *array = nullptr;
        *count = 0;
        return TRUE;
    }
    return xdr_int(xdrs, count) && codeStrings(xdrs, count, array);
}

// A password field: opaque of at most 64 bytes, always 64 when encoding.
bool_t codePasswdField(XDR* xdrs, char* field) {
    // The sender may give fewer than 64 bytes; clearing first leaves zeros after them instead of
    // old contents.
    if (xdrs->x_op == XDR_DECODE)
        memset(field, 0, PASSWD_FIELD_LEN);
    u_int len = PASSWD_FIELD_LEN;
    // Decoding fills the caller's buffer in place because the pointer is not null, and a longer
    // length is refused. This must not run in the free direction, where xdr_bytes would pass the
    // field itself to free.
    return xdr_bytes(xdrs, &field, &len, PASSWD_FIELD_LEN);
}

// A string that a body may leave out: an empty body decodes as null.
bool_t codeOptionalString(XDR* xdrs, char** text) {
    if (xdrs->x_op == XDR_DECODE) {
        *text = nullptr;
        // Works only for fields at the end of a body, as the bytes of a later field would be read
        // as this string.
        if (dok::xdr_bytesLeft(xdrs) == 0)
            return TRUE;
    }
    return xdr_var_string(xdrs, text);
}

}  // namespace

bool_t xdr_dokLock(XDR* xdrs, dokLock* lock, NUVHeader* hdr) {
    if (lock == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The uid has to be decoded before the name, which may be looked up from it below.
    if (!xdr_int(xdrs, &lock->op) || !xdr_time_t(xdrs, &lock->time) || !xdr_int(xdrs, &lock->uid))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE && bodyutil::versionOf(hdr) <= 8) {
        // Older peers send no name: it is the uid's.
        lock->userName[0] = '\0';
        // A uid that cannot be resolved fails the whole decode.
        return getQALUserByUid_((uid_t)lock->uid, lock->userName, sizeof lock->userName) == 0;
    }
    return dok::xdr_fixedString(xdrs, lock->userName, KX_NAMELEN);
}

bool_t xdr_qalConfFile(XDR* xdrs, qalConfFile* file, NUVHeader* hdr) {
    if (file == nullptr)
        return FALSE;
    // Safe to repeat, because both pointers are cleared. A numExtra of -1 or 0 has no strings to
    // release.
    if (xdrs->x_op == XDR_FREE) {
        free(file->contents);
        file->contents = nullptr;
        if (file->numExtra > 0)
            freeStrings(file->extra, file->numExtra);
        file->extra = nullptr;
        return TRUE;
    }
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        // Cleared before the first read that can fail. If decoding stops early, numExtra may not
        // be set yet, but freeStrings returns at the null array without using it.
        file->contents = nullptr;
        file->extra = nullptr;
    }
    if (!dok::xdr_fixedString(xdrs, file->fileName, KX_LINELEN) || !xdr_int(xdrs, &file->length))
        return FALSE;
    // The contents are on the wire only when length is at least 1. For an empty file the next word
    // is already the extra count, and contents stays null.
    if (file->length >= 1 && !xdr_var_string(xdrs, &file->contents))
        return FALSE;

    if (decoding && bodyutil::versionOf(hdr) < 18) {
        // -1 tells a peer that cannot send extras from one that sent a count of 0.
        file->numExtra = -1;
        return TRUE;
    }
    if (!xdr_int(xdrs, &file->numExtra))
        return FALSE;
    if (file->numExtra <= 0) {
        if (decoding)
            file->extra = nullptr;
        return TRUE;
    }
    // The count word was coded above, so this must not be codeCountedStrings, which would code a
    // second one.
    return codeStrings(xdrs, &file->numExtra, &file->extra);
}

bool_t xdr_qalUpdConf(XDR* xdrs, qalUpdConf* conf, NUVHeader*) {
    if (conf == nullptr)
        return FALSE;
    return codeKeyValues(xdrs, &conf->numPairs, &conf->keys, &conf->values);
}

bool_t xdr_qalUpdAdmins(XDR* xdrs, qalUpdAdmins* admins, NUVHeader*) {
    if (admins == nullptr)
        return FALSE;
    return codeCountedStrings(xdrs, &admins->numAdmins, &admins->adminNames);
}

bool_t xdr_qalAddHost(XDR* xdrs, qalAddHost* host, NUVHeader*) {
    if (host == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        xdr_var_string(xdrs, &host->proof);
        xdr_var_string(xdrs, &host->hostName);
        return codeKeyValues(xdrs, &host->numPairs, &host->keys, &host->values);
    }
    // The body may end, or fail, before the proof is reached, and the free direction releases it
    // in either case.
    if (xdrs->x_op == XDR_DECODE)
        host->proof = nullptr;
    if (!xdr_var_string(xdrs, &host->hostName) ||
        !codeKeyValues(xdrs, &host->numPairs, &host->keys, &host->values))
        return FALSE;
    // The proof is an optional last field: a null one is left out when encoding, and when decoding
    // a body that ends after the pairs has none. A field added after it would break this test.
    if (xdrs->x_op == XDR_ENCODE ? host->proof == nullptr : dok::xdr_bytesLeft(xdrs) == 0)
        return TRUE;
    return xdr_var_string(xdrs, &host->proof);
}

bool_t xdr_qalJoinProof(XDR* xdrs, qalJoinProof* proof, NUVHeader*) {
    if (proof == nullptr)
        return FALSE;
    return codeOptionalString(xdrs, &proof->token);
}

bool_t xdr_qalRestartRefusal(XDR* xdrs, qalRestartRefusal* refusal, NUVHeader*) {
    if (refusal == nullptr)
        return FALSE;
    // Cleared first because a failure in program returns before why is touched.
    if (xdrs->x_op == XDR_DECODE)
        refusal->why = nullptr;
    // The number of strings present decides the result: an empty body leaves both null, one string
    // sets program alone, two set both.
    if (!codeOptionalString(xdrs, &refusal->program))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE && refusal->why == nullptr)
        return TRUE;
    return codeOptionalString(xdrs, &refusal->why);
}

bool_t xdr_qalRemoveHost(XDR* xdrs, qalRemoveHost* host, NUVHeader*) {
    if (host == nullptr)
        return FALSE;
    return xdr_var_string(xdrs, &host->hostName);
}

bool_t xdr_userPasswd(XDR* xdrs, userPasswd* pw, NUVHeader*) {
    if (pw == nullptr)
        return FALSE;
    // The password fields are skipped here, since they are part of the struct and codePasswdField
    // must not see a free stream.
    if (xdrs->x_op == XDR_FREE)
        return xdr_var_string(xdrs, &pw->userName);
    return xdr_var_string(xdrs, &pw->userName) && codePasswdField(xdrs, pw->passwdField1) &&
           codePasswdField(xdrs, pw->passwdField2);
}

bool_t xdr_userPasswdWithAuth(XDR* xdrs, userPasswdAuth* pw, NUVHeader* hdr) {
    if (pw == nullptr)
        return FALSE;
    // Run as two statements, so the credentials are released whatever the first call returns.
    if (xdrs->x_op == XDR_FREE) {
        xdr_userPasswd(xdrs, &pw->passwd, hdr);
        return xdr_qalAuth(xdrs, &pw->auth, hdr);
    }
    // If the password part fails, the auth part is never decoded, yet the free direction still
    // visits it; a stale pointer must not be left there.
    if (xdrs->x_op == XDR_DECODE)
        pw->auth.cred.data = nullptr;
    return xdr_userPasswd(xdrs, &pw->passwd, hdr) && xdr_qalAuth(xdrs, &pw->auth, hdr);
}

bool_t xdr_nuvActivate(XDR* xdrs, nuvActivate* act, NUVHeader*) {
    if (act == nullptr)
        return FALSE;
    return xdr_int(xdrs, &act->arg);
}

bool_t xdr_nuvEdokEnv(XDR* xdrs, nuvEdokEnv* env, NUVHeader*) {
    if (env == nullptr)
        return FALSE;
    // Joined by &&, a failure on the name would leave the value unreleased.
    if (xdrs->x_op == XDR_FREE) {
        xdr_var_string(xdrs, &env->name);
        return xdr_var_string(xdrs, &env->value);
    }
    return xdr_var_string(xdrs, &env->name) && xdr_var_string(xdrs, &env->value);
}

bool_t xdr_dokHostAnnReq(XDR* xdrs, dokHostAnnReq* req, NUVHeader*) {
    if (xdrs == nullptr || req == nullptr)
        return FALSE;
    // Releasing reads no words from the stream, so the option that sits between count and names
    // does not matter here.
    if (xdrs->x_op == XDR_FREE)
        return codeCountedStrings(xdrs, &req->numHosts, &req->hostNames);
    // The count and the option come before the names.
    return xdr_int(xdrs, &req->numHosts) && xdr_int(xdrs, &req->option) &&
           codeStrings(xdrs, &req->numHosts, &req->hostNames);
}

namespace {

// shortKxInfo is reached through hostInfo and so must go first. Clearing the pointer makes a
// second call harmless.
void freeHostInfo(liveHostReplay* replay) {
    if (replay->hostInfo != nullptr)
        free(replay->hostInfo->shortKxInfo);
    free(replay->hostInfo);
    replay->hostInfo = nullptr;
}

}  // namespace

bool_t xdr_liveHostReplay(XDR* xdrs, liveHostReplay* replay, NUVHeader* hdr) {
    if (xdrs == nullptr || replay == nullptr || hdr == nullptr)
        return FALSE;
    // Both alternatives are released without looking at status, which is why decoding clears the
    // one that was not sent.
    if (xdrs->x_op == XDR_FREE) {
        freeHostInfo(replay);
        return xdr_var_string(xdrs, &replay->errMsg);
    }
    if (!xdr_int(xdrs, &replay->status))
        return FALSE;
    // status selects the rest of the body: nonzero is followed by the error text alone, 0 by the
    // host information alone.
    if (replay->status != 0) {
        if (xdrs->x_op == XDR_DECODE)
            replay->hostInfo = nullptr;
        return xdr_var_errMsg(xdrs, &replay->errMsg);
    }
    if (xdrs->x_op == XDR_ENCODE)
        return replay->hostInfo != nullptr && xdr_hostInfoReply(xdrs, replay->hostInfo, hdr);

    replay->errMsg = nullptr;
    // Zeroed memory matters: if the second allocation fails, freeHostInfo finds either no struct
    // or a null shortKxInfo.
    replay->hostInfo = static_cast<hostInfoReply*>(calloc(1, sizeof(hostInfoReply)));
    if (replay->hostInfo != nullptr)
        replay->hostInfo->shortKxInfo = static_cast<shortKxInfo*>(calloc(1, sizeof(shortKxInfo)));
    if (replay->hostInfo == nullptr || replay->hostInfo->shortKxInfo == nullptr) {
        freeHostInfo(replay);
        kxerrno = KXE_NO_MEMORY;
        return FALSE;
    }
    // A failed decode releases both blocks here and leaves hostInfo null, so a later free finds
    // nothing to do.
    if (!xdr_hostInfoReply(xdrs, replay->hostInfo, hdr)) {
        freeHostInfo(replay);
        return FALSE;
    }
    return TRUE;
}

int xdrsize_dokHostAnnReq(const dokHostAnnReq* req) {
    if (req == nullptr)
        return 0;
    // The count and option words.
    int size = 8;
    for (int i = 0; req->hostNames != nullptr && i < req->numHosts; i++) {
        const char* name = req->hostNames[i];
        // Length plus one is rounded down to a multiple of four, then 8 is added: 5 characters
        // give 4 + 8 = 12, 7 give 8 + 8 = 16. Compared with a length word and text padded to four,
        // that is exact for 5 and four bytes over for 7. A null name counts 8.
        size += name != nullptr ? (int)((strlen(name) + 1) & ~(size_t)3) + 8 : 8;
    }
    return size;
}

bool_t xdr_qalLiveConf(XDR* xdrs, qalLiveConf* conf, NUVHeader* hdr) {
    if (xdrs == nullptr || conf == nullptr || hdr == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        xdr_var_string(xdrs, &conf->identity);
        return codeKeyValues(xdrs, &conf->numPairs, &conf->keys, &conf->values);
    }
    // If one of these fails while decoding, the pair count and arrays keep the caller's values, so
    // the struct must start zeroed for the free direction to be usable afterwards.
    if (!xdr_int(xdrs, &conf->action) || !xdr_int(xdrs, &conf->objectType) ||
        !xdr_var_string(xdrs, &conf->identity))
        return FALSE;
    return codeKeyValues(xdrs, &conf->numPairs, &conf->keys, &conf->values);
}
