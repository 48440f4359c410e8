// String, list and lookup helpers of the provisioning module.
#include "provision/wmc_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <syslog.h>

#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "provision/rv_zur.h"
#include "provision/wmc_log.h"

namespace {
// Copies, splits and compares text, and builds and releases lists of it. Strings handed back from
// strdup, malloc or realloc belong to the caller. Lists come in two kinds and the release call
// must fit: wmc_freeup_link_t also frees the elements, while wmc_freeup_ref_link_t drops only the
// list. Splitting text and adding names both store heap copies, so those lists need the first
// call. The id and word conversions return static buffers instead, which the next call of the same
// function overwrites.
const char* const kOpcodeNames[kWmcOpcodeCount] = {
    "PROV_REQ_NEWVM",     "PROV_REQ_IDLEVM",       "PROV_REQ_POWEROFF",     "PROV_REQ_SWITCHPM",
    "PROV_REQ_SAVEVM",    "PROV_REQ_RESTOREVM",    "PROV_REQ_POWEROFF_FORCEFULLY",
    "PROV_REQ_POWERON",   "PROV_REQ_USEPM",        "PROV_REQ_INSTALL_VM",   "PROV_REQ_UNINSTALL_VM",
    "PROV_REQ_SWITCHHV",  "PROV_REQ_MOVEVM",       "PROV_REQ_LIVEMIGRATEVM", "PROV_REQ_CHECKPOINTVM",
    "PROV_REQ_RESTARTVM", "PROV_REQ_DELETE_CHECKPOINT",
};

char idBuf[kWmcWordBufSize];
char wordBuf[kWmcWordBufSize];
}  // namespace

char* _wmc_strdup(const char* s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// Takes over s: the caller must go on with the returned pointer, since realloc may move the block.
// If realloc fails, the old string comes back without the addition. text must not point into s.
char* _wmc_appendstring(char* s, const char* text) {
    if (text == nullptr)
        return s;
    if (s == nullptr)
        return strdup(text);
    size_t a = strlen(s), b = strlen(text);
    auto* grown = static_cast<char*>(realloc(s, a + b + 1));
    if (grown == nullptr)
        return s;
    memcpy(grown + a, text, b + 1);
    return grown;
}

char* _wmc_get_hname(const char* host) {
    if (host == nullptr || *host == '\0')
        return nullptr;
    // Room for any host name: a name cut to fit would name another host.
    char name[NI_MAXHOST];
    if (ns_getHostNameByName_(host, name, sizeof name) == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: failed ns_getHostNameByName_(%s)", "_wmc_get_hname", host);
        return nullptr;
    }
    return strdup(name);
}

// Splits at spaces and newlines only, so a tab stays inside a token. "a b\n" gives two items,
// while blank text gives null rather than an empty list. If memory runs out midway, the tokens
// gathered so far are returned.
link_t* _wmc_convert_stringitems(const char* text) {
    if (text == nullptr)
        return nullptr;
    link_t* list = initLink();
    if (list == nullptr)
        return nullptr;
    const char* p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\n')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\n')
            p++;
        // Reached after trailing separators: the text ended before a token began, and an empty
        // item must not be added.
        if (p == start)
            break;
        char* token = strndup(start, static_cast<size_t>(p - start));
        if (token == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: strdup() failed", "_wmc_convert_resgroups");
            break;
        }
        if (pushLink(list, token) != 0) {
            free(token);
            break;
        }
    }
    if (list->count == 0) {
        wmc_freeup_link_t(list);
        return nullptr;
    }
    return list;
}

int _wmc_is_in_stringitems(link_t* list, const char* name) {
    if (name == nullptr)
        return 0;
    // A missing or empty list means no restriction, so it matches every name that is not null.
    if (list == nullptr || list->count == 0)
        return 1;
    linkiter_t it;
    traverseInit(list, &it);
    while (void* e = traverseLink(&it))
        if (strcmp(static_cast<const char*>(e), name) == 0)
            return 1;
    return 0;
}

// For equality tests only: a null on either side gives -1, so even two nulls differ and the result
// is no sort order.
int _cmp_string(const void* a, const void* b) {
    if (a == nullptr || b == nullptr)
        return -1;
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Returns 0 when added, -2 for a duplicate and -1 for bad arguments or a failed push. Unless it
// returns 0, the element still belongs to the caller.
int add_element_into_link(link_t* list, void* element, int (*cmp)(const void*, const void*)) {
    if (list == nullptr || element == nullptr || cmp == nullptr)
        return -1;
    linkiter_t it;
    traverseInit(list, &it);
    while (void* e = traverseLink(&it))
        if (cmp(e, element) == 0)
            return -2;
    return pushLink(list, element) == 0 ? 0 : -1;
}

int add_a_name_into_a_link(link_t* list, const char* name) {
    if (list == nullptr || name == nullptr)
        return -1;
    char* copy = strdup(name);
    if (copy == nullptr)
        return -1;
    int rc = add_element_into_link(list, copy, _cmp_string);
    // A duplicate or a failed push leaves the copy outside the list, so it is released here.
    if (rc != 0)
        free(copy);
    return rc;
}

void wmc_freeup_link_t(link_t* list) {
    if (list == nullptr)
        return;
    while (void* e = dequeueLink(list))
        free(e);
    finLink(list);
}

void wmc_freeup_ref_link_t(link_t* list) {
    if (list == nullptr)
        return;
    wmc_empty_ref_link_t(list);
    finLink(list);
}

// Unlinks the elements without freeing them, because others own them. The list itself stays
// usable.
void wmc_empty_ref_link_t(link_t* list) {
    if (list == nullptr)
        return;
    while (popLink(list) != nullptr) {
    }
    list->count = 0;
}

// Trims in place and moves *s past the leading blanks, so a caller that owns the heap block must
// keep its original pointer for free.
int trimWhiteSpaces(char** s) {
    if (s == nullptr)
        return -1;
    if (*s == nullptr)
        return 0;
    while (**s != '\0' && isspace(static_cast<unsigned char>(**s))) {
        **s = '\0';
        (*s)++;
    }
    size_t n = strlen(*s);
    while (n > 0 && isspace(static_cast<unsigned char>((*s)[n - 1])))
        (*s)[--n] = '\0';
    return 0;
}

int rmWhiteSpaces(const char* s, char** out) {
    if (s == nullptr || out == nullptr)
        return -1;
    // The result is never longer than the input, because characters are only copied or dropped.
    auto* copy = static_cast<char*>(malloc(strlen(s) + 1));
    if (copy == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", "rmWhiteSpaces");
        return -1;
    }
    bool inSingle = false, inDouble = false;
    const char* p = s;
    char* q = copy;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        p++;
    while (*p != '\0') {
        if (*p != '\\') {
            if (*p == '\'')
                inSingle = !inSingle;
            if (*p == '"')
                inDouble = !inDouble;
        }
        if (!inSingle && !inDouble && isspace(static_cast<unsigned char>(*p))) {
            *q++ = *p++;
            // Only the first blank of a run is kept, as it stands: "a \t b" becomes "a b".
            while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
                p++;
        }
        if (*p != '\0')
            *q++ = *p++;
    }
    *q = '\0';
    while (q > copy && isspace(static_cast<unsigned char>(q[-1])))
        *--q = '\0';
    *out = copy;
    return 0;
}

// Takes the first word whatever its characters, without checking for digits. Blank text gives an
// empty string, not null.
const char* wmc_get_numeric_string(const char* text) {
    if (text == nullptr)
        return nullptr;
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text)))
        text++;
    size_t n = 0;
    while (text[n] != '\0' && !isspace(static_cast<unsigned char>(text[n])))
        n++;
    // A word the buffer cannot hold is refused rather than cut: a cut number
    // is a different number.
    if (n >= sizeof wordBuf)
        return nullptr;
    memcpy(wordBuf, text, n);
    wordBuf[n] = '\0';
    return wordBuf;
}

const char* conv_id_to_string(int64_t id) {
    snprintf(idBuf, sizeof idBuf, "%lld", static_cast<long long>(id));
    return idBuf;
}

// The opcode is the index into kOpcodeNames, so the names must stay in opcode order. Out of range
// gives null.
const char* wmc_opcode_to_str(int opcode) {
    return opcode >= 0 && opcode < kWmcOpcodeCount ? kOpcodeNames[opcode] : nullptr;
}

// The highest wanted bit among 0x4, 0x2 and 0x1 decides alone. With wanted 0x3, mtype 0x8 fits but
// mtype 0x1 does not, since the 0x2 test returns first.
int is_mtype_compat(int wanted, int mtype) {
    if ((wanted & 0x4) != 0)
        return (mtype & 0x4) != 0;
    if ((wanted & 0x2) != 0)
        return (mtype & (0x2 | 0x8)) != 0;
    if ((wanted & 0x1) != 0)
        return (mtype & (0x1 | 0x8)) != 0;
    return 0;
}

void _wmc_free_zurMachine(int count, zurMachine_t** machines) {
    rv_freeup_machines(count, machines);
}

void _wmc_free_zurTemplates(int count, zurTemplate_t** templates) {
    rv_freeup_templates(count, templates);
}

void wmc_freeup_zurAction(zurAction_t* action) {
    // Passes the address of the local parameter, so the caller's own pointer is not cleared and
    // must not be used again.
    if (action != nullptr)
        rv_freeup_action(&action);
}

namespace {
constexpr int64_t kLow20 = 0xFFFFF;
}  // namespace

// Compares ids by their low 20 bits, with direction telling which side is short. Asked "5" matches
// stored "1048581" (0x100005) in the short direction; the other direction matches the same pair
// with the roles swapped.
int wmc_workinfo_low20_match(const char* asked, const char* stored, int direction) {
    if (asked == nullptr || stored == nullptr)
        return 0;
    int64_t a = atoi64_(asked);
    int64_t s = atoi64_(stored);
    if (direction == WMC_LOW20_ASKED_SHORT) {
        // A short id asked for finds the stored ids that end in it.
        if (!(a == -1 || (a >= 0 && a <= kLow20)))
            return 0;
        // -1 matches only itself; masked, it would equal any id whose low 20 bits are all set.
        if (a == -1 || s == -1)
            return a == s ? 1 : 0;
        return (a & kLow20) == (s & kLow20) ? 1 : 0;
    }
    // A long id read finds the short ids wanted.
    if (a <= kLow20)
        return 0;
    return s <= kLow20 && s == (a & kLow20) ? 1 : 0;
}
