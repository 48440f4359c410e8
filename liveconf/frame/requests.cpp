// Copies of a request and its key list, which the update thread's queue
// owns while the caller's own go on.
#include <cstdlib>

#include "base/log.h"
#include "liveconf/frame/frame.h"

using namespace dok::lic;

// Deep-copies a request and its key list, and frees such copies, so that a queued request does not
// depend on what the caller does with its own. queueRequest takes both copies and freeQueueEntry
// releases them. A key list carries no length: copying and freeing both stop at the first null
// key. A copy that fails half way is released through the same free functions and comes back as
// null.
keyList* LiC_copyKeyList(keyList* keys, int n) {
    if (keys == nullptr || n < 0)
        return nullptr;
    // The element beyond n holds the null key that ends the list. Nothing below writes it, so
    // alloc has to return zeroed memory. With n 0 the result is an empty list, not null.
    auto* copy = static_cast<keyList*>(alloc(sizeof(keyList) * static_cast<size_t>(n + 1)));
    if (copy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "copyKeyList", "calloc");
        return nullptr;
    }
    for (int i = 0; i < n && keys[i].key != nullptr; i++) {
        copy[i].key = dupText(keys[i].key);
        copy[i].val = keys[i].val != nullptr ? dupText(keys[i].val) : nullptr;
        copy[i].position = keys[i].position;
        if (copy[i].key == nullptr || (keys[i].val != nullptr && copy[i].val == nullptr)) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "copyKeyList", "calloc");
            LiC_freeKeyList(copy);
            return nullptr;
        }
    }
    return copy;
}

void LiC_freeKeyList(keyList* keys) {
    if (keys == nullptr)
        return;
    for (keyList* k = keys; k->key != nullptr; k++) {
        free(const_cast<char*>(k->key));
        free(k->val);
    }
    free(keys);
}

// Keeps the keys and the array; the nulled values let LiC_freeKeyList run later without freeing a
// value twice.
void LiC_freeVal4KeyList(keyList* keys) {
    if (keys == nullptr)
        return;
    for (keyList* k = keys; k->key != nullptr; k++) {
        free(k->val);
        k->val = nullptr;
    }
}

liveConfReq* LiC_copyLiveConfReq(const liveConfReq* request) {
    if (request == nullptr)
        return nullptr;
    auto* c = static_cast<liveConfReq*>(alloc(sizeof(liveConfReq)));
    if (c == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "copyLiveConfReq", "calloc");
        return nullptr;
    }
    c->action = request->action;
    c->objectType = request->objectType;
    c->identity = dupText(request->identity);
    c->keyValues = dupText(request->keyValues);
    c->comments = dupText(request->comments);
    // A text that is null in the source may be null in the copy; only one lost in copying is a
    // failure.
    if ((request->identity && !c->identity) || (request->keyValues && !c->keyValues) ||
        (request->comments && !c->comments)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "copyLiveConfReq", "calloc");
        LiC_freeLiveConfReq(c);
        return nullptr;
    }
    return c;
}

void LiC_freeLiveConfReq(liveConfReq* request) {
    if (request == nullptr)
        return;
    free(request->identity);
    free(request->keyValues);
    free(request->comments);
    free(request);
}
