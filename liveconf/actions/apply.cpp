// The action a request names, applied to the model, and the comparisons of
// attribute values the caller registers for the member actions.
#include <cstdio>
#include <cstring>
#include <string>

#include "liveconf/actions/actions.h"

using namespace dok::lic;

// The request's action code picks one handler, whose result is passed back; a null request or
// unknown action gives -1. The comparison functions are kept in g.attrCmp under
// "attribute@section" keys: registering appends, look-up scans in order, and LiC_compareAttr
// applies what was found.
int LiC_applyAction(keyList* keys, liveConfReq* request, char actionArg) {
    if (request == nullptr)
        return -1;
    g.currentComments = request->comments != nullptr ? request->comments : "";
    switch (request->action) {
    case Lic_ACTION_ADDMEMBER:
        return LiC_addMember(keys, request);
    case Lic_ACTION_RMMEMBER:
        return LiC_RmMember(keys, request);
    case Lic_ACTION_UPDATE:
        return LiC_Update(keys, request);
    case Lic_ACTION_CREATE:
        return LiC_create(keys, request, actionArg);
    case Lic_ACTION_DELETE:
        return LiC_Delete(keys, request);
    default:
        noteFailure("%s: action <%d> is not handled", "LiC_applyAction", request->action);
        return -1;
    }
}

char* LiC_getAttrKey(int objectType, const char* attribute) {
    // Shared by all calls: the next successful one overwrites the returned key.
    static char key[LIC_MAXNAMELEN];
    if (attribute == nullptr)
        return nullptr;
    // Types from LIC_OBJECT_NUM up get an empty section: attribute "A" gives "A@".
    const char* section = objectType >= LIC_OBJECT_NUM ? "" : sectionOf(objectType);
    if (section == nullptr)
        return nullptr;
    // Counts the "@" and the terminating null, so a key is refused rather than cut.
    if (strlen(attribute) + 1 + strlen(section) + 1 > sizeof key)
        return nullptr;
    snprintf(key, sizeof key, "%s@%s", attribute, section);
    return key;
}

void LiC_registerAttrCmpFunc(int objectType, const char* attribute, int (*fn)(const char*, const char*)) {
    // A key too long for a look-up's key could never be looked up.
    const char* key = fn != nullptr ? LiC_getAttrKey(objectType, attribute) : nullptr;
    if (key != nullptr)
        g.attrCmp.push_back({key, fn});
}

namespace {
int plainEqual(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0 ? 1 : 0;
}
}  // namespace

// A registered key matches as a prefix, so "A@" serves "A" in every section. The first registered
// match wins; a null or unmatched key gets plainEqual.
int (*LiC_getAttrCmpFunc(const char* key))(const char*, const char*) {
    if (key != nullptr)
        for (const State::AttrCmp& c : g.attrCmp)
            if (strncmp(c.key.c_str(), key, c.key.size()) == 0)
                return c.fn;
    return plainEqual;
}

// Only a result of exactly 1 counts as equal.
int LiC_compareAttr(const char* key, const char* a, const char* b) {
    return LiC_getAttrCmpFunc(key)(a, b) == 1 ? 0 : -1;
}
