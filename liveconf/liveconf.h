// The live-configuration engine: a model of every registered configuration
// file that keeps each character of it, the actions that edit one item of it,
// and the write-back of the changed file into the live-configuration
// directory, with backups and check sums that detect anybody else's edit.
//
// Ownership: the engine owns every record below once it is handed over (line
// lists, operations); texts are heap copies. Threads: without the update
// thread everything runs in the caller's thread; with it, the caller only
// queues requests, and one engine lock guards the model, the item table, the
// check sums and the results.
#pragma once

#include <ctime>

#include "base/containers/hash_table.h"
#include "base/containers/obs_list.h"
#include "conf/section.h"

struct condConf;
struct confBlock;

// Capacity of a requester's message buffer, in bytes.
#define LIC_MSGBUF_SIZE 8192
// Longest item name, and the bound of an item key.
#define LIC_MAXNAMELEN 4352

// ---- Line and token kinds -----------------------------------------------------
enum {
    LIC_LINE_COMMENT = 0,
    LIC_LINE_EMPTY = 1,
    LIC_LINE_SECTION = 2,
    LIC_LINE_BEGIN = 3,
    LIC_LINE_TITLE = 4,
    LIC_LINE_ITEM = 5,
    LIC_LINE_END = 6,
    LIC_LINE_OUTOFTIME = 7,
};
enum {
    LIC_TOK_BLANK = 1,
    LIC_TOK_TAB = 2,
    LIC_TOK_CONT = 3,
    LIC_TOK_COMMENT = 4,
    LIC_TOK_BRACKET = 5,
    LIC_TOK_NEWLINE = 6,
    LIC_TOK_EQUAL = 8,
    LIC_TOK_WORD = 9,
    LIC_TOK_KEY = 10,
    LIC_TOK_VALUE = 11,
};

// ---- Object types and actions ---------------------------------------------------
enum liveConfObject {
    LiC_OBJECT_USER = 0,
    LiC_OBJECT_USERGROUP = 1,
    LiC_OBJECT_HOST = 2,
    LiC_OBJECT_HOSTGROUP = 3,
    LiC_OBJECT_HOSTPARTITION = 4,
    LiC_OBJECT_QUEUE = 5,
    LiC_OBJECT_LIMIT = 6,
    LiC_OBJECT_APPLICATION = 7,
    LiC_OBJECT_COMPUTEUNIT = 8,
    LiC_OBJECT_GPOOL = 9,
    LiC_OBJECT_SERVICECLASS = 10,
    LiC_OBJECT_ADVRSV = 11,
    LiC_OBJECT_RESOURCEMAP = 12,
    LiC_OBJECT_RESOURCE_RSV = 13,
    LiC_OBJECT_HOST2 = 14,
};
#define LIC_OBJECT_NUM 15
#define LIC_ACTION_NUM 7
enum liveConfAction {
    Lic_ACTION_ADDMEMBER = 0,
    Lic_ACTION_RMMEMBER = 1,
    Lic_ACTION_UPDATE = 2,
    Lic_ACTION_CREATE = 3,
    Lic_ACTION_DELETE = 4,
    Lic_ACTION_DISABLE = 6,
};

// ---- Model records ---------------------------------------------------------------
struct sectionEntry;

// One line, or one group of lines, of a file or a section. data: the text
// (kinds 0, 1, 3, 4, 6), the sectionEntry (2) or the item key (5). A row read
// from a file borrows its key from its item table entry (sharedKey 1): the
// line never frees it, and the entry outlives the line.
struct lineEntry {
    lineEntry* forw;
    lineEntry* back;
    int kind;
    int sharedKey;  // sits in what would be padding: the entry stays 32 bytes
    void* data;
};

struct sectionEntry {
    char* name;
    char format;           // 'V' table, 'H' key=value
    list_t* titleList;     // title tokens ('V')
    list_t* lineList;      // "section->lineList"
    int numItems;
    int numTitles;
    list_t* fileLineList;  // the file's list holding sectionLine
    lineEntry* sectionLine;
};

// One token of an item. value: the text, or with isMulti 1 the list_t of the
// tokens inside the brackets (opening and closing marks included). A text is
// read only: the engine keeps common ones (blank runs, single characters) in
// constant tables and others in the token's own block, so a text is changed
// through the engine (set, moved or cleared), never written or freed directly.
// The two ints sit together: a Host row holds a dozen tokens.
struct itemInfoEntry {
    itemInfoEntry* forw;
    itemInfoEntry* back;
    int kind;
    int isMulti;
    char* title;
    void* value;
};

// An item. A table row read from a file keeps only its text (rowText) until a
// request needs its tokens: a cluster file holds one such row per host. The
// engine builds them on first use (itemInfoList, rowText null from then on):
// read them through itemTokens (engine_state.h), never itemInfoList directly.
// The text lies behind the item in the item's own block (one allocation a
// row), so it is never freed by itself: dropping it only nulls rowText.
struct itemEntry {
    sectionEntry* section;
    lineEntry* itemLine;
    list_t* itemInfoList;
    char* rowText;
};

struct lineListReg {
    lineListReg* forw;
    lineListReg* back;
    int fileId;
    list_t* lineList;
    int timeBased;
};

struct LiC_operation {
    LiC_operation* forw;
    LiC_operation* back;
    int objectType;
    char* sectionName;
    int fileId;
    char* fileName;
};

struct confMappingFile {
    hTab itemTable;
    list_t* lineLists;
    list_t* operations;
};

// A request: action, object type, the object's name, its key and value pairs
// as text, comments, sequence number.
struct liveConfReq {
    int action;
    int objectType;
    char* identity;
    char* keyValues;
    char* comments;
    int seqNo;
};

// ---- Results ------------------------------------------------------------------------
struct LiC_resultRow {
    int objectType;
    char* identity;
    int action;
    char* keyValues;
    char* fileName;
};

struct LiC_resultEntry {
    LiC_resultEntry* forw;
    LiC_resultEntry* back;
    long long time;
    liveConfReq request;
    char* caller;
    int flags;
    int rowCount;
    LiC_resultRow* rows;
};

// The caller record: a 64-bit field the engine does not read, then the name.
struct LiC_caller {
    long long reserved;
    char name[64];
};

typedef int (*LiC_logHistFunc_t)(liveConfReq* req, const char* caller, long long time,
                                 const char* version, LiC_resultRow* rows, int rowCount,
                                 int status);

extern confMappingFile* LiC_Psis_confMappingFile;
extern int LiC_OnlyParenthesesValue;

// ---- Model (file intake) -------------------------------------------------------------
int LiC_registerLineList(int fileId, list_t* lineList);
int LiC_registerOperation(LiC_operation* operation);
// Feeds one raw physical line (no newline); flag 1 in force, 0 out of time.
int LiC_lineListenerFunc(int fileId, const char* line, int flag);
// Ends the feed of a file: a block still pending (no End, or a continued last
// line) is kept verbatim as comment entries, so no text is lost.
int LiC_flushLineListener(int fileId);
// Feeds a file the conditional reader parsed: each block's then-part, its
// else-part, its own lines, then the block after it (lines out of force get
// flag 0).
int LiC_readFileByConf(int fileId, condConf* conditions, confBlock* block, int flag);
void LiC_trimCommentsOneCond(char* text);
void LiC_trimCommentsInConds(condConf* conditions);
void LiC_setTimebaseFlag(int fileId);
int LiC_getTimebaseFlag(int fileId);
LiC_operation* LiC_getObjectConf(int objectType);
int LiC_getObjectType(const char* sectionName);
lineListReg* LiC_getLineListReg(int fileId);
list_t* LiC_getLineList(int fileId);
int LiC_set2DefaultValue(sectionEntry* section, itemInfoEntry* token, const char* column);
int LiC_isDefaultValue(itemInfoEntry* token);
int LiC_replaceChar(char* text, char c);
char* LiC_trimBlanks(char* text);
char* LiC_trimParentheses(char* text, int* length);
void LiC_toUpper(char* text);
char** LiC_getKeyList4LinesOfObjectSection(int objectType, int* count);
int LiC_getLineType(const char* text);
// Splits text into tokens appended to list (see the model's token kinds).
int LiC_fillListWithOneItem(const char* text, list_t* list, sectionEntry* section, int subList,
                            char* nameBuf);
void LiC_freeItemInfoList(list_t* list);
void LiC_freeItemInfoEntry(itemInfoEntry* token);

// ---- Frame ----------------------------------------------------------------------------
int LiC_confMappingInit(const char* workDir, int threadFlag, const char* callerName);
void LiC_disablePersist(void);
void LiC_setPersistCheckMode(int mode);
int LiC_registerChUserFunc(int (*toManager)(void), int (*toBase)(void));
int LiC_registerwhichFileReadingFunc(const char* (*fn)(const char* fileName));
int LiC_registerGetNameFunc(int (*fn)(const char* section, int* newStart, char* nameBuf));
char* LiC_getAttrKey(int objectType, const char* attribute);
void LiC_registerAttrCmpFunc(int objectType, const char* attribute,
                             int (*fn)(const char* a, const char* b));
int (*LiC_getAttrCmpFunc(const char* key))(const char*, const char*);
int LiC_compareAttr(const char* key, const char* a, const char* b);
int LiC_confMappingReq(keyList* keys, int count, liveConfReq* request, char actionArg, int stage);
int LiC_waitForLiveUpdateFinish(void);
void LiC_confMappingFree(void);
// Enters the engine's reset in the list of every library's resets
// (base/state_resets.h): the model, the update thread, the results and the
// caller's hooks put back as in a new process. For the test programs' main,
// through the inits of the libraries that use the engine.
void LiC_enterStateResets(void);
void LiC_setPersistFail(int code, const char* path);
void LiC_setPersistFailString(const char* text);
const char* LiC_getPersistFailString(void);
int LiC_checkPersistFail(void);
int LiC_isPersistDisabled(void);
void LiC_msglog(int level, const char* fname, char* msgBuf, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void LiC_mySleep(double seconds);
keyList* LiC_copyKeyList(keyList* keys, int n);
void LiC_freeKeyList(keyList* keys);
void LiC_freeVal4KeyList(keyList* keys);
liveConfReq* LiC_copyLiveConfReq(const liveConfReq* request);
void LiC_freeLiveConfReq(liveConfReq* request);
int LiC_applyAction(keyList* keys, liveConfReq* request, char actionArg);

// ---- Write-back and check sums ---------------------------------------------------------
int LiC_dumpObjectConf(LiC_operation* operation);
int LiC_backupFile(const char* fileName);
int LiC_writeLineList(const char* path, list_t* lineList);
void LiC_CreateObjectConfControlSum(void);
void* LiC_CreateAConfControlSum(const char* path, const char* fileName, int written);
int LiC_CheckObjectConfControlSum(void);
// Takes the file's present size and time into its check-sum row, for a
// rewrite of a registered file by its own program (not a foreign edit). 0;
// -1 when the file has no row or cannot be seen.
int LiC_refreshConfControlSum(const char* path);
void LiC_displayFileLineList(int fileId);
int LiC_checkWorkingDir(const char* dir);
int LiC_isFileExist(const char* path);
int LiC_isFileWritable(const char* path);
int LiC_isDirWritable(const char* dir);
int LiC_mkDir(const char* path);
int LiC_mkDirRecursive(const char* path);
int LiC_copyFile(const char* source, const char* target);

// ---- Objects and checks -----------------------------------------------------------------
int LiC_getObjectActions(int objectType, int action);
int LiC_isObjectSupportAction(int objectType, int action);
int LiC_checkObjectActions(liveConfReq* request, char* msgBuf);
const char* LiC_dumpObjectType(int objectType);
const char* LiC_dumpActions(int action, int objectType);
void LiC_dump_liveconfigReq(liveConfReq* request);
void LiC_strcatActionsPerObject(int objectType, const char* prefix, char** text);
char* LiC_generateOperationTableString(const char* prefix);

// ---- Look-ups and value queries -------------------------------------------------------------
int LiC_getKeyID4Section(const char* name, const char* sectionName, char* out);
hEnt* LiC_findEntryFromHashTbl(int objectType, const char* name);
itemEntry* LiC_findItem(int objectType, const char* name);
int LiC_itemExist(liveConfReq* request);
char LiC_getItemFormat(const char* name, int objectType);
int LiC_keyExistInItem(liveConfReq* request, const char* key);
int LiC_findEntryFromItem(itemEntry* item, const char* key, itemInfoEntry** first,
                          itemInfoEntry** last);
char* LiC_getStringFromItemInfoEntry(itemInfoEntry* first, itemInfoEntry* end);
char* LiC_getStringFromItemInfoList(list_t* list);
char* LiC_queryItemAttrValue(int objectType, const char* name, const char* key);
char* LiC_queryItemAttrValue4Hist(int objectType, const char* name, const char* key);
list_t* LiC_createBracketValue(sectionEntry* section, const char* value);
int LiC_getFirstValidValue(itemInfoEntry* target, list_t* list);

// ---- Update and layout ------------------------------------------------------------------------
int LiC_Update(keyList* keys, liveConfReq* request);
int LiC_updateOneKeyInItem(itemEntry* item, const char* key, const char* value);
int LiC_addNewKeyToSection(itemEntry* item, const char* key, const char* value);
itemInfoEntry* LiC_findTopPos4AttrPair(list_t* list);
int LiC_calcPopularNumber(itemInfoEntry* first, itemInfoEntry* end);
int LiC_calcIndentWidth(itemInfoEntry* first, itemInfoEntry* end);
int LiC_layoutValues(list_t* list, itemInfoEntry* first, itemInfoEntry* end, int perLine,
                     int indent);
itemInfoEntry* LiC_insertLineBreak(list_t* list, itemInfoEntry* after, int indent);
void LiC_removeTokenRange(list_t* list, itemInfoEntry* first, itemInfoEntry* end);
void LiC_removeKeyLine(list_t* list, const char* key);

// ---- Create and delete ------------------------------------------------------------------------
// format 'V' or 'H' forces the new section's format; any other value lets the object type choose.
int LiC_create(keyList* keys, liveConfReq* request, char format);
int LiC_Delete(keyList* keys, liveConfReq* request);
// The table section between lower (inclusive) and upper (exclusive) that
// takes a new item, or null.
sectionEntry* LiC_findMatchSection(const char* itemKey, lineEntry* lower, lineEntry* upper,
                                   const char* sectionName, keyList* keys);
itemEntry* LiC_CreateEmptyItemInSection(sectionEntry* section, const char* itemKey);
// The tokens of a new item; for a table section also its title list, and the
// title line's text in *titleText (the caller frees it).
list_t* LiC_createItemInfoFromKeyList(keyList* keys, sectionEntry* section, char** titleText);
list_t* LiC_createEntireSectionLineList(const char* sectionName, const char* itemKey, const char* titleText,
                                        lineEntry** itemLine);
sectionEntry* LiC_createTempSection(const char* name, char format, int numItems, list_t* fileLineList);
itemEntry* LiC_createTempItem(sectionEntry* section, lineEntry* itemLine, list_t* itemInfoList);
lineEntry* LiC_putTempLineEntry(int kind, const char* text, list_t* list);
itemInfoEntry* LiC_putTempItemEntry(int kind, const char* text, list_t* list);

// ---- Add-member and remove-member -------------------------------------------------------------
int LiC_addMember(keyList* keys, liveConfReq* request);
int LiC_RmMember(keyList* keys, liveConfReq* request);
int LiC_rmOneKeyInItem(itemEntry* item, const char* attrKey, const char* key, const char* value);
itemInfoEntry* LiC_itemInfoListExist(const char* attrKey, itemInfoEntry* first, itemInfoEntry* end,
                                     itemInfoEntry* member);
// 0 when the two tokens are the same member, -1 otherwise.
int LiC_sameMember(const char* attrKey, itemInfoEntry* existing, itemInfoEntry* fresh);
itemInfoEntry* LiC_createMuliValueList(list_t* list, itemInfoEntry* first, itemInfoEntry* last);
void LiC_rmDftElem4AddMember(list_t* group);
int LiC_appendMember(list_t* list, itemInfoEntry* first, itemInfoEntry* end, int perLine, int indent,
                     itemInfoEntry* member);
void LiC_tidyEmptiedLine(list_t* list, itemInfoEntry* before, itemInfoEntry* rangeFirst);

// ---- Reference information ----------------------------------------------------------------------
// One use of a group's name: the referring item (object type, -1 when not
// registered, and name), the key in upper case, the member as written, the key's value.
struct LiC_refInfoEntry {
    LiC_refInfoEntry* forw;
    LiC_refInfoEntry* back;
    int objectType;
    char* name;
    char* key;
    char* member;
    char* value;
};
// The uses of a group's name ("refList"), or null; free each record with
// LiC_freeRefInfoEntry and the list with listDestroy.
list_t* LiC_getRefInfo(const char* groupName);
LiC_refInfoEntry* LiC_createTempRefInfoEntry(int objectType, const char* name, const char* key, const char* member,
                                             const char* value);
void LiC_freeRefInfoEntry(LiC_refInfoEntry* entry);
int LiC_reGetRefInfo(list_t* refs, itemInfoEntry* first, itemInfoEntry* end, LiC_refInfoEntry* tpl,
                     char** patterns, int count);

// ---- Group ordering ---------------------------------------------------------------------------
int LiC_orderGroup(const char* group, const char* members, int objectType, int quiet);
int LiC_checkOrderGroup(const char* group, const char* members, char kind);

// ---- Results and history -------------------------------------------------------------------------
int LiC_createResultList(const char* name);
LiC_resultEntry* LiC_recordReq(liveConfReq* request);
int LiC_collectResults(LiC_resultEntry* entry, liveConfReq* request, keyList* keys,
                       long long effectiveTime, const char* caller);
void LiC_clearResult(LiC_resultRow* row);
void LiC_rmReqFromResultSet(LiC_resultEntry* entry);
void LiC_rmLastReqFromResultSet(void);
int LiC_setKeyValues(char** text, const char* key, const char* value);
int LiC_registerLogHistFunc(LiC_logHistFunc_t hook);
int LiC_setCaller(LiC_caller* caller);
LiC_caller* LiC_getPsisCaller(void);
int LiC_setEffectiveTime(long long t);
long long LiC_getPsisEffectiveTime(void);
int LiC_setHistVersion(const char* version);
void LiC_setHistFailed(int flag);
int LiC_checkHistFailed(void);
void LiC_checkHistFilePermission(const char* path);
void LiC_getHistFailedString(char* buf, int size, const char* path);
