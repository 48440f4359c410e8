// The engine's lowest floor: its process-wide state in one place and the
// services every floor above shares (the engine lock, the logging guard, the
// user switch, allocation, the interned column titles, the failure notes and
// the persistence-failure state, host names). It calls nothing of the engine
// above it.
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

// The item table of the engine (null before initialisation).
hTab* items();

// Official host name of name (name itself when it does not resolve or when
// called from the update thread).
std::string officialName(const char* name, const char* who);

}  // namespace dok::lic
