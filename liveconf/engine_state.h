// The engine's process-wide state in one place, and the small helpers every
// part of the engine shares (lock, logging guard, user switch, allocation).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "liveconf/liveconf.h"

namespace dok::lic {

// One raw line of the section being read.
struct RawLine {
    std::string text;
    int flag;
    int kind;
};

// The check sum of a file the engine read or wrote.
struct CheckSum {
    char* fileName;  // base name
    long long size;
    long long mtime;  // whole seconds
    int written;
    int inWorkDir;
};

struct State {
    int mode = 0;
    int enablePersist = 1;
    int enableThread = 0;
    std::string workDir;  // empty: none
    int persistFailFlag = 0;
    char persistFailMsg[4096] = {};
    int checkMode = 0;
    int newStart = 0;
    int (*chToManager)(void) = nullptr;
    int (*chToBase)(void) = nullptr;
    const char* (*whichFile)(const char*) = nullptr;
    int (*getName)(const char*, int*, char*) = nullptr;
    struct AttrCmp {
        std::string key;
        int (*fn)(const char*, const char*);
    };
    std::vector<AttrCmp> attrCmp;
    bool attrCmpReady = false;

    // Update thread and its queue.
    list_t* threadReqList = nullptr;
    pthread_mutex_t queueMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queueCond = PTHREAD_COND_INITIALIZER;
    pthread_t utid{};
    bool threadRunning = false;

    hTab* checkSums = nullptr;

    // Line intake between calls of the listener.
    std::string pending;
    int pendingFlag = 1;
    bool havePending = false;
    bool inSection = false;
    bool firstAfterBegin = false;
    std::string sectionName;
    std::vector<RawLine> rawLines;

    // Results and history.
    LiC_caller* caller = nullptr;
    long long effectiveTime = 0;
    char histVersion[16] = {};
    LiC_logHistFunc_t logHist = nullptr;
    int histFail = 0;
    list_t* resultList = nullptr;
    LiC_resultEntry* resultCursor = nullptr;
    int resultCursorAdvance = 0;

    // Column titles of value tokens, kept once each (tokens point into it).
    std::set<std::string> titles;

    // Files written since the engine started (a count for tools and tests).
    long writes = 0;
    // Why the last action failed, and the comments of the request it served.
    std::string lastError;
    std::string lastErrorComments;
    std::string currentComments;
};

extern State g;

// The engine lock: the model, the item table, the check sums and the results.
std::recursive_mutex& engineLock();
// Writes the file of an object into the live directory, with the backup of
// the file as first read before the first copy. With held (the engine lock,
// which the caller holds exactly once), the lock is released over the disk
// work and taken again to put the copy in place and publish its check sum;
// without, the caller keeps the lock throughout. The update thread is the
// only writer while it runs, so copies land in the order of the model's
// states. 0, or -1 with the persistence failure set.
int writeObjectFile(LiC_operation* operation, std::unique_lock<std::recursive_mutex>* held);
// True in the update thread: it resolves no host names (the caller's thread
// resolved the request's name before queuing it).
bool inUpdateThread();
void setInUpdateThread(bool on);

// The live-configuration debug condition.
bool debugOn();

// Switches to the manager user and back (when hooks are registered). The
// effective user belongs to the process, not to a thread, so one thread at a
// time is between the two calls (a lock innermost to the engine lock: take
// no engine lock between them unless already holding it).
void toManager();
void toBase();

// Logs an action's failure at LOG_ERR and keeps it as the last failure.
void noteFailure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Allocation of model records: zeroed, through the test seam.
void* alloc(size_t size);
char* dupText(const char* text);
char* dupText(const char* text, size_t len);

// The one copy of a column title for tokens; null when memory runs out.
char* internTitle(const char* title);

// Serialises a file's line list into text.
bool serialise(list_t* lineList, std::string& out);

// The item table of the engine (null before initialisation).
hTab* items();

// Official host name of name (name itself when it does not resolve or when
// called from the update thread).
std::string officialName(const char* name, const char* who);

// Frees a whole line list with its sections (items are freed with the table).
void freeLineList(list_t* list);
void freeItem(itemEntry* item);
// Frees the model state of the intake.
void resetIntake();
// Frees the results list.
void freeResults();

// The section of an object type, or null.
const char* sectionOf(int objectType);

// True when a key holds NAME.
bool holdsName(const char* key);
bool isValueToken(const itemInfoEntry* t);
// A token of the kind holding a copy of text (null: no value). A common text
// (a run of blanks or tabs, one character) points into a constant table,
// another is kept in the token's own block: one allocation per token.
itemInfoEntry* newToken(int kind, const char* text);
itemInfoEntry* newToken(int kind, const char* text, size_t len);
// Frees a token's text or sub-list and leaves it empty.
void clearTokenValue(itemInfoEntry* t);
// Gives a token a copy of text in place of its value; -1 when memory runs
// out (the token keeps its value then).
int setTokenText(itemInfoEntry* t, const char* text);
// Moves from's value (text or sub-list) into target, whose own value is
// freed; from is left empty. -1 when memory runs out (nothing moved).
int moveTokenValue(itemInfoEntry* target, itemInfoEntry* from);
// A list of tokens: nameless, which saves a copy of the name in every item.
list_t* newTokenList();
// The tokens of an item, built from its row text on first use; null when
// memory runs out (the item keeps its text then).
list_t* itemTokens(itemEntry* item);
// Builds the tokens of every row of a section (before its titles change, as
// the rows are split by the titles). 0, or -1 when memory runs out.
int buildSectionRows(sectionEntry* section);
// Appends the text of a token list (groups included) to out.
void serialiseTokens(list_t* list, std::string& out);

// A token list's head seen as a token: only its links may be read.
inline itemInfoEntry* tokenHead(list_t* list) {
    return reinterpret_cast<itemInfoEntry*>(list);
}
inline void insertTokenAfter(list_t* list, itemInfoEntry* after, itemInfoEntry* t) {
    listInsertEntryAfter(list, reinterpret_cast<listEntry_t*>(after), reinterpret_cast<listEntry_t*>(t));
}

// Whether a value token is a bracket group that its members are read from
// inside ("(" groups, and "[" groups for FAIRSHARE).
bool isBracketed(const itemInfoEntry* t, bool fairshare);
// Stores a value into a table token: one value as text, several as a group.
int storeTableValue(sectionEntry* section, itemInfoEntry* tok, const char* value);
// The keys whose members are groups that must stay ordered.
bool isGroupKey(const char* key);
// Frees one line entry (a section line with its whole section).
void freeLineEntry(lineEntry* line);
// Gives a line text it owns in place of its data (the data freed unless
// borrowed). An item line whose key is renamed takes its own copy.
void setLineText(lineEntry* l, char* text);
// Makes an item line borrow its key from its item table entry in place of
// its data. The entry must outlive the line, or the line be freed unread.
void shareItemKey(lineEntry* l, hEnt* ent);

// Result plumbing used by the request flow.
LiC_resultEntry* currentResult(bool threadCursor);
void closeResult(LiC_resultEntry* entry, int stage);
int flushHistoryInline(LiC_resultEntry* entry);
int flushHistoryThread();

}  // namespace dok::lic
