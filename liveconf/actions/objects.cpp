// The objects and actions of live reconfiguration: which action each object
// supports, the check that refuses the others, the request dump and the
// printable table of supported operations.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "liveconf/actions/actions.h"

using namespace dok::lic;

namespace {

// Rows: object types 0..14; columns: actions 0..6 (column 5 is never read).
const int LiC_objectActionTable[LIC_OBJECT_NUM][LIC_ACTION_NUM] = {
    {0, 0, 1, 0, 0, 0, 0},  // user
    {1, 1, 1, 1, 1, 0, 0},  // usergroup
    {0, 0, 1, 1, 0, 0, 0},  // host
    {1, 1, 1, 0, 0, 0, 0},  // hostgroup
    {0, 0, 0, 0, 0, 0, 0},  // hostpartition
    {1, 1, 1, 0, 0, 0, 0},  // queue
    {1, 1, 1, 1, 1, 0, 0},  // limit
    {0, 0, 0, 0, 0, 0, 0},  // application
    {0, 0, 0, 0, 0, 0, 0},  // computeunit
    {1, 1, 1, 0, 0, 0, 0},  // gpool
    {1, 1, 1, 1, 1, 0, 0},  // serviceclass
    {0, 0, 1, 1, 1, 0, 0},  // advance reservation
    {1, 1, 1, 1, 1, 0, 0},  // resourceMap
    {1, 1, 1, 1, 1, 0, 0},  // resource reservation
    {1, 1, 1, 1, 1, 0, 0},  // host (key=value)
};

// Indexed by object type, so the order must follow the rows of the action table. Types 2 and 14
// both read "host", so the text alone does not tell which of the two was meant.
const char* const kObjectText[LIC_OBJECT_NUM] = {
    "user",  "usergroup",    "host",         "hostgroup",           "hostpartition",
    "queue", "limit",        "application",  "computeunit",         "gpool",
    "serviceclass", "advance reservation", "resourceMap", "resource reservation", "host",
};

// Indexed by action number. Entry 5 must stay, even as "unknown", because it keeps "disable" at
// index 6.
const char* const kActionText[] = {"addmember", "rmmember", "update", "create", "delete", "unknown", "disable"};

}  // namespace

// Returns the table cell, where 0 means not supported. Numbers out of range also give 0, so
// callers may pass unchecked values.
int LiC_getObjectActions(int objectType, int action) {
    if (objectType < 0 || objectType >= LIC_OBJECT_NUM || action < 0)
        return 0;
    // Action 5 is answered from the delete column: for a usergroup (1), action 5 becomes 4 and
    // gives 1.
    if (action == 5)
        action = 4;
    // Action 5 has already become 4 here, so this turns away 6 and above, whatever column 6 holds.
    if (action > 5)
        return 0;
    return LiC_objectActionTable[objectType][action];
}

int LiC_isObjectSupportAction(int objectType, int action) {
    return LiC_getObjectActions(objectType, action);
}

// Returns constant text that the caller must not free, also for a type out of range.
const char* LiC_dumpObjectType(int objectType) {
    if (objectType < 0 || objectType >= LIC_OBJECT_NUM)
        return "unknown";
    return kObjectText[objectType];
}

// The object type matters only for create, which reads "add" for a host; otherwise the text comes
// straight from the action number.
const char* LiC_dumpActions(int action, int objectType) {
    if (action == Lic_ACTION_CREATE && objectType == LiC_OBJECT_HOST)
        return "add";
    if (action < 0 || action >= LIC_ACTION_NUM)
        return "unknown";
    return kActionText[action];
}

void LiC_dump_liveconfigReq(liveConfReq* request) {
    // Leaving early avoids building the log texts when debug logging is off.
    if (!debugOn())
        return;
    const char* f = "dump_liveconfigReq";
    if (request == nullptr) {
        kx_syslog(LOG_DEBUG, "%s: recieving a NULL Live Reconfig request", f);
        return;
    }
    kx_syslog(LOG_DEBUG, "%s: recieving a Live Reconfig request", f);
    // Null strings are logged as empty, because passing null for %s is undefined.
    kx_syslog(LOG_DEBUG, "%s: identity = %s (%s)", f, request->identity ? request->identity : "",
              LiC_dumpObjectType(request->objectType));
    kx_syslog(LOG_DEBUG, "%s: action = %s", f, LiC_dumpActions(request->action, request->objectType));
    kx_syslog(LOG_DEBUG, "%s: key-value string = %s", f, request->keyValues ? request->keyValues : "");
    kx_syslog(LOG_DEBUG, "%s: comments string = %s", f, request->comments ? request->comments : "");
    kx_syslog(LOG_DEBUG, "%s: seq number = [%d]", f, request->seqNo);
}

// Returns the table cell, so 0 means refused. A refusal is explained in msgBuf when there is one;
// with a null msgBuf the answer is the same but nothing is reported.
int LiC_checkObjectActions(liveConfReq* request, char* msgBuf) {
    // The null test must come first, since the others read the request. The unsigned casts turn a
    // negative number into a huge one, so a single comparison rejects both ends of the range.
    if (request == nullptr || static_cast<unsigned>(request->action) > 6 ||
        static_cast<unsigned>(request->objectType) > 14) {
        if (msgBuf != nullptr) {
            LiC_msglog(LOG_DEBUG, "LiC_checkObjectActions", msgBuf, "invalid Live Reconfig Request");
            // The request may be null on this path; the dump handles that itself.
            LiC_dump_liveconfigReq(request);
        }
        return 0;
    }
    int cell = LiC_getObjectActions(request->objectType, request->action);
    // For example, create (3) on a user (0) finds cell 0 and reports <create> for the object
    // <user>. Action 6 passes the range check above and is refused here.
    if (cell == 0 && msgBuf != nullptr)
        LiC_msglog(LOG_DEBUG, "LiC_checkObjectActions", msgBuf,
                   "Live reconfiguration does not support <%s> for the object <%s> ",
                   LiC_dumpActions(request->action, request->objectType), LiC_dumpObjectType(request->objectType));
    return cell;
}

namespace {

// Appends one line of at most 127 characters to text.
void appendLine(char** text, const char* line) {
    // A null *text counts as empty, so the first call starts a new string.
    size_t old = *text != nullptr ? strlen(*text) : 0;
    auto* grown = static_cast<char*>(malloc(old + strlen(line) + 1));
    // On failure the line is dropped and the text gathered so far stays valid.
    if (grown == nullptr)
        return;
    if (old > 0)
        memcpy(grown, *text, old);
    strcpy(grown + old, line);
    // The old buffer is released only after its content has been copied. It must therefore be null
    // or come from malloc.
    free(*text);
    *text = grown;
}

// The headings follow table columns 0 to 4, each ten wide to match the cells below them. Only the
// name of the create column varies.
void appendHeader(char** text, const char* prefix, const char* createName) {
    char line[128];
    snprintf(line, sizeof line, "%s%-10s%-10s%-10s%-10s%-10s\n", prefix, "addmember", "rmmember", "update",
             createName, "delete");
    appendLine(text, line);
}

}  // namespace

// Adds one row to *text, which is replaced by a longer buffer, so callers must not keep the old
// pointer.
void LiC_strcatActionsPerObject(int objectType, const char* prefix, char** text) {
    if (objectType < 0 || objectType >= LIC_OBJECT_NUM || text == nullptr)
        return;
    char line[128];
    int n = snprintf(line, sizeof line, "%s", prefix != nullptr ? prefix : "");
    // snprintf returns the length it wanted, so n can pass 128 when the prefix is long. The test
    // on n ends the loop before the remaining size would wrap around. A user row gives "-", "-",
    // "Y", "-", "-".
    for (int a = 0; a <= 4 && n < static_cast<int>(sizeof line); a++)
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%-10s",
                      LiC_objectActionTable[objectType][a] == 1 ? "Y" : "-");
    if (n < static_cast<int>(sizeof line))
        snprintf(line + n, sizeof line - static_cast<size_t>(n), "\t#%s\n", LiC_dumpObjectType(objectType));
    appendLine(text, line);
}

// The caller owns the returned text and releases it with free().
char* LiC_generateOperationTableString(const char* prefix) {
    if (prefix == nullptr)
        prefix = "";
    char* text = nullptr;
    appendHeader(&text, prefix, "create");
    // These rows are chosen by hand, not derived from the table: another object type is printed
    // only once its number is added here.
    for (int o : {0, 1, 3, 5, 6, 9})
        LiC_strcatActionsPerObject(o, prefix, &text);
    // An empty line sets the host table apart, which needs its own header because create is called
    // "add" there.
    appendLine(&text, "\n");
    appendHeader(&text, prefix, "add");
    LiC_strcatActionsPerObject(LiC_OBJECT_HOST, prefix, &text);
    return text;
}
