// Where a group's name is used: every value of every item of the model that
// names the group, in any of the forms a configuration file may write it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/log.h"
#include "liveconf/actions/actions.h"

using namespace dok::lic;

namespace {

// Two nulls are equal, but null and an empty string are not.
bool sameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// Two records are duplicates only when all five fields agree, so the same member under another key
// or item is kept.
bool sameRecord(const LiC_refInfoEntry* a, const LiC_refInfoEntry* b) {
    return a->objectType == b->objectType && sameText(a->name, b->name) && sameText(a->key, b->key) &&
           sameText(a->member, b->member) && sameText(a->value, b->value);
}

// Copies the text of the tokens from first up to, but not including, end, and frees the C string
// it came from. A null result becomes an empty string.
std::string textOf(itemInfoEntry* first, itemInfoEntry* end) {
    char* t = LiC_getStringFromItemInfoEntry(first, end);
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
}

// The template's value: the key's current value, as a query gives it.
void setTemplateKey(LiC_refInfoEntry* tpl, const char* key) {
    // The template owns both strings, so the old ones are released first. The object type and name
    // must already be those of the current item, because the query below uses them.
    free(tpl->key);
    free(tpl->value);
    tpl->key = dupText(key);
    tpl->value = LiC_queryItemAttrValue(tpl->objectType, tpl->name, key);
}

// Searches one value token: inside its group when it is one.
int searchToken(list_t* refs, itemInfoEntry* t, LiC_refInfoEntry* tpl, char** patterns, int count) {
    // A group is searched from its first child round to its list head, which serves as the end
    // mark. A single token is searched as the span from itself to its neighbour, so exactly one
    // token is visited.
    if (t->isMulti) {
        auto* sub = static_cast<list_t*>(t->value);
        return LiC_reGetRefInfo(refs, tokenHead(sub)->forw, tokenHead(sub), tpl, patterns, count);
    }
    return LiC_reGetRefInfo(refs, t, t->forw, tpl, patterns, count);
}

}  // namespace

// Builds a record with its own copies of the strings, to be released with LiC_freeRefInfoEntry.
// Returns null when memory runs out.
LiC_refInfoEntry* LiC_createTempRefInfoEntry(int objectType, const char* name, const char* key, const char* member,
                                             const char* value) {
    auto* r = static_cast<LiC_refInfoEntry*>(alloc(sizeof(LiC_refInfoEntry)));
    if (r == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_createTempRefInfoEntry", "calloc");
        return nullptr;
    }
    r->objectType = objectType;
    r->name = dupText(name);
    r->key = dupText(key);
    r->member = dupText(member);
    r->value = dupText(value);
    // A null copy is a failure only where the argument was not null, as a field may rightly be
    // absent. All four fields are set before this test, so the half-filled record can be freed.
    if ((name && !r->name) || (key && !r->key) || (member && !r->member) || (value && !r->value)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_createTempRefInfoEntry", "putstr_");
        LiC_freeRefInfoEntry(r);
        return nullptr;
    }
    // Upper case makes keys that differ only in case compare equal when duplicates are sought.
    LiC_toUpper(r->key);
    return r;
}

// Does not unlink the record, so one that is in a list must be taken out first.
void LiC_freeRefInfoEntry(LiC_refInfoEntry* entry) {
    if (entry == nullptr)
        return;
    free(entry->name);
    free(entry->key);
    free(entry->member);
    free(entry->value);
    free(entry);
}

// Searches the tokens from first up to end, which is excluded, and appends a record for each new
// match. Returns 0 even when nothing matches and -1 on an error; records added before the error
// stay in refs for the caller to release.
int LiC_reGetRefInfo(list_t* refs, itemInfoEntry* first, itemInfoEntry* end, LiC_refInfoEntry* tpl,
                     char** patterns, int count) {
    if (refs == nullptr || first == nullptr || end == nullptr || tpl == nullptr || patterns == nullptr)
        return -1;
    // For these two keys a match is recorded with the text of the whole span instead of the single
    // member.
    bool shares = tpl->key != nullptr &&
                  (strcasecmp(tpl->key, "FAIRSHARE") == 0 || strcasecmp(tpl->key, "USER_SHARES") == 0);
    for (itemInfoEntry* t = first; t != end; t = t->forw) {
        if (!isValueToken(t))
            continue;
        if (t->isMulti) {
            auto* sub = static_cast<list_t*>(t->value);
            // The recursion narrows the span to the inner group, so a share match there records
            // that group's text, not the outer one's.
            if (LiC_reGetRefInfo(refs, tokenHead(sub)->forw, tokenHead(sub), tpl, patterns, count) != 0)
                return -1;
            continue;
        }
        if (t->value == nullptr)
            continue;
        // Compared without its "," part and its "+" part; written without the "," part.
        std::string word = static_cast<char*>(t->value);
        // For "grp+2,5" the member is "grp+2" and the name compared is "grp". Without a comma or
        // plus, find gives npos and substr keeps the whole text.
        std::string member = word.substr(0, word.find(','));
        std::string name = member.substr(0, member.find('+'));
        for (int i = 0; i < count; i++) {
            if (name != patterns[i])
                continue;
            std::string written = shares ? textOf(first, end) : member;
            LiC_refInfoEntry* r =
                LiC_createTempRefInfoEntry(tpl->objectType, tpl->name, tpl->key, written.c_str(), tpl->value);
            if (r == nullptr) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_reGetRefInfo", "LiC_createTempRefInfoEntry");
                return -1;
            }
            bool known = false;
            // The list is circular and its head marks the end. The casts rely on LiC_refInfoEntry
            // keeping its links where the list's own entries have them.
            for (auto* e = reinterpret_cast<LiC_refInfoEntry*>(refs->forw);
                 e != reinterpret_cast<LiC_refInfoEntry*>(refs) && !known; e = e->forw)
                known = sameRecord(e, r);
            // A duplicate is freed here; otherwise the list takes over the record. Two matches in
            // one share span give the same text and so end up as one record.
            if (known)
                LiC_freeRefInfoEntry(r);
            else
                listInsertEntryAtBack(refs, reinterpret_cast<listEntry_t*>(r));
            // One matching form is enough, so a token adds at most one record.
            break;
        }
    }
    return 0;
}

// Returns a list the caller owns, empty when the group is not used. Null means a null name or a
// failure, so callers must tell the two results apart.
list_t* LiC_getRefInfo(const char* groupName) {
    const char* f = "LiC_getReferenceInfo";
    if (groupName == nullptr) {
        kx_syslog(LOG_ERR, "%s: null groupName", f);
        return nullptr;
    }
    std::string trimmed = groupName;
    // The trimming works on a private copy, leaving the caller's string unchanged.
    std::string name = LiC_trimBlanks(trimmed.data());
    // One leading "~" and one trailing "@" are removed, so "~grp@" is reduced to "grp" before the
    // forms are built. The search then looks for "grp", "grp@", "grp!" and "~grp".
    if (!name.empty() && name[0] == '~')
        name.erase(0, 1);
    if (!name.empty() && name.back() == '@')
        name.pop_back();
    std::string forms[4] = {name, name + "@", name + "!", "~" + name};
    // These pointers refer to the buffers in forms, which must stay unchanged until the search is
    // over.
    char* patterns[4];
    for (int i = 0; i < 4; i++)
        patterns[i] = forms[i].data();
    list_t* refs = listCreate("refList");
    if (refs == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "listCreate");
        return nullptr;
    }
    // A name of nothing but blanks names no group.
    if (name.empty() || items() == nullptr)
        return refs;
    // Held until the function returns, so the whole walk over the items runs under one lock.
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    // Starts zeroed, which makes the first round of free() calls harmless. It is reused for every
    // item and its strings are copied into each record.
    LiC_refInfoEntry tpl{};
    bool failed = false;
    hTabIter iter;
    for (hEnt* e = h_firstEnt_(items(), &iter); e != nullptr && !failed; e = h_nextEnt_(&iter)) {
        auto* it = static_cast<itemEntry*>(e->hData);
        // The scan queries each value of the row, which builds its tokens anyway.
        list_t* toks = it != nullptr ? itemTokens(it) : nullptr;
        if (toks == nullptr)
            continue;
        std::string key = e->keyname;
        // Cuts at the last "@", so a name that contains "@" itself stays whole: "a@b@1" gives
        // "a@b".
        std::string itemName = key.substr(0, key.rfind('@'));
        free(tpl.name);
        free(tpl.key);
        free(tpl.value);
        // Clearing the key stops one item's key from being applied to the next, and keeps
        // setTemplateKey from freeing the old strings twice.
        tpl.key = tpl.value = nullptr;
        tpl.name = dupText(itemName.c_str());
        tpl.objectType = LiC_getObjectType(it->section->name);
        char format = it->section->format;
        // Any other format ends the whole search, and the records found so far are discarded.
        if (format != 'H' && format != 'V') {
            kx_syslog(LOG_ERR, "%s: section type<%c> is wrong", f, format);
            failed = true;
            break;
        }
        for (itemInfoEntry* t = tokenHead(toks)->forw; t != tokenHead(toks) && !failed; t = t->forw) {
            // In an 'H' section a key token comes before its values, so the template keeps that
            // key for the value tokens that follow until the next key.
            if (format == 'H' && t->kind == LIC_TOK_KEY && !t->isMulti) {
                setTemplateKey(&tpl, static_cast<char*>(t->value));
                continue;
            }
            if (t->kind != LIC_TOK_VALUE)
                continue;
            // In a 'V' section each value carries its key in its title, so the template is set
            // anew per value. An 'H' value with no key before it is skipped.
            if (format == 'V')
                setTemplateKey(&tpl, t->title);
            else if (tpl.key == nullptr)
                continue;
            failed = searchToken(refs, t, &tpl, patterns, 4) != 0;
        }
    }
    // Reached on success and on failure alike, this releases the strings left from the last item.
    free(tpl.name);
    free(tpl.key);
    free(tpl.value);
    if (failed) {
        // The records own their strings, so the list is destroyed with a callback that frees each
        // one completely.
        listDestroy(refs, [](listEntry_t* r) { LiC_freeRefInfoEntry(reinterpret_cast<LiC_refInfoEntry*>(r)); });
        return nullptr;
    }
    return refs;
}
