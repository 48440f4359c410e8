// The administrator sections of the cluster file and the administrator list
// of the process.
#include "daemon/model/cluster_admins.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "base/user_identity.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/section_reading.h"

// Turns the manager and administrator sections of the cluster file into one list, kept in parallel
// arrays with the managers in front. domanager reads a section, getClusAdmins decides whether it
// may count, getAdmins expands its words to users, and setAdmins merges them with the list so far.
// The local cluster borrows these arrays rather than copying them, so each replacement or release
// has to update its pointers too. The order of the two sections in the file does not matter,
// because the last accepted name selects how the merge is done.
int nClusAdmins = 0;
// Entry i of the ids, group ids and names is one administrator. The address of this array also
// serves as the mark by which a cluster is known to share the list.
int* clusAdminIds = nullptr;
int* clusAdminGids = nullptr;
char** clusAdminNames = nullptr;

namespace {

const char kManager[] = "clustermanager";
const char kAdmins[] = "clusteradmins";

// Lives as long as the process and ties the sections together: the second is judged and merged by
// what the first one left here.
struct AdminState {
    // Sections getClusAdmins handled, and the name of the last one accepted.
    int handled = 0;
    std::string lastAccepted;
    // The list getAdmins hands out, and its room.
    adminList list{};
    int room = 0;
};
AdminState state;

void freeTexts(char** texts, int count) {
    for (int i = 0; texts != nullptr && i < count; i++)
        free(texts[i]);
    free(texts);
}

// list.count must equal the number of names stored, as it bounds the freeing. Resetting the list
// to zeros allows this to run again on an empty one.
void emptyList(adminList& list, int& room) {
    freeTexts(list.names, list.count);
    free(list.uids);
    free(list.gids);
    list = adminList{};
    room = 0;
}

// The invoking user as the only administrator.
int takeInvoker(const char* path, int lineNum) {
    static const char fname[] = "domanager";
    char user[256];
    if (getQALUser_(user, sizeof user) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fname, "getQALUser_", kx_sysmsg());
        return -1;
    }
    int uid = (int)getuid();
    int gid = (int)getgid();
    char* name = user;
    // The one-element list points to local variables, which is enough because setAdmins copies the
    // name and ids. Mode 3 replaces whatever list there was.
    adminList invoker = {1, &uid, &gid, &name};
    if (setAdmins(&invoker, 3) < 0)
        return -1;
    if (dok_CheckMode)
        kx_syslog(LOG_INFO, "%s: %s(%d): The cluster manager is the invoker <%s> in debug mode", fname, path, lineNum,
                  user);
    return 0;
}

}  // namespace

int domanager(FILE* fp, const char* path, int* lineNum, const char* sectionName) {
    static const char fname[] = "domanager";
    const bool manager = strcasecmp(sectionName, kManager) == 0;
    const char* section = manager ? kManager : kAdmins;
    // In these debug modes the section's content is skipped and getClusAdmins is not called, so
    // the section is not counted; a second section merely sets the same invoker again.
    if (dok_debug == 1 || dok_debug == 2) {
        doSkipSection(fp, lineNum, path, section);
        return takeInvoker(path, *lineNum);
    }
    keyList keys[] = {{manager ? "MANAGER" : "ADMINISTRATORS", nullptr, -1}, {nullptr, nullptr, -1}};
    // readHvalues leaves the row's position alone, so its value is freed here.
    auto freeValue = [&keys] {
        free(keys[0].val);
        keys[0].val = nullptr;
    };
    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, path, *lineNum, section);
        return -1;
    }
    // An empty section counts as success and leaves the administrators as they are.
    if (isSectionEnd(line, path, lineNum, section))
        return 0;
    // An equals sign selects the form "ADMINISTRATORS = u1 u2". Without one, this line must hold
    // the keyword as a column title and the values are taken from the next line.
    if (strchr(line, '=') != nullptr) {
        if (readHvalues(keys, line, fp, path, lineNum, 1, section) < 0) {
            // A value may already have been stored before the failure, so it is freed on this path
            // as well.
            freeValue();
            return -1;
        }
    } else {
        if (!keyMatch(keys, line, 1)) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section %s, ignoring section", fname,
                           path, *lineNum, section);
            // Skipping the rest lets the caller go on reading after this section instead of inside
            // it.
            doSkipSection(fp, lineNum, path, section);
            return -1;
        }
        line = getNextLineC_(fp, lineNum, 1);
        if (line == nullptr || isSectionEnd(line, path, lineNum, section))
            return 0;
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for section %s, ignoring section", fname,
                           path, *lineNum, section);
            doSkipSection(fp, lineNum, path, section);
            return -1;
        }
    }
    // The value is only read from during the call, since getAdmins works on its own copy, so it
    // can be freed straight afterwards.
    int rc = getClusAdmins(keys[0].val, path, lineNum, section);
    freeValue();
    return rc;
}

int getClusAdmins(char* value, const char* path, int* lineNum, const char* sectionName) {
    static const char fname[] = "getClusAdmins";
    // The count rises for each section that gets past this test, even if it is refused further
    // down, so a refused section still uses one of the two turns.
    if (state.handled >= 2) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", fname, path, *lineNum,
                       sectionName);
        return -1;
    }
    state.handled++;
    // Comparing with the last accepted name is enough, because no more than two sections get this
    // far.
    if (state.lastAccepted == sectionName) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): section <%s> is multiply specified; ignoring the section", fname, path,
                       *lineNum, sectionName);
        return -1;
    }
    kxerrno = KXE_NO_ERROR;
    adminList* list = getAdmins(value, path, lineNum, sectionName);
    // Words that yield no user are tolerated as long as at least one user was found.
    if (list->count == 0) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", fname, path, *lineNum, sectionName,
                       value != nullptr ? value : "");
        return -1;
    }
    // The managers come first, whichever section came first.
    int mode = 3;
    if (strcmp(sectionName, kManager) == 0 && state.lastAccepted == kAdmins)
        mode = 2;
    else if (strcmp(sectionName, kAdmins) == 0 && state.lastAccepted == kManager)
        mode = 1;
    if (setAdmins(list, mode) < 0)
        return -1;
    state.lastAccepted = sectionName;
    return 0;
}

// Builds complete new arrays, then swaps them in, so a failure leaves the current list untouched.
// Mode 1 puts the current entries first, mode 2 the new ones, and any other mode drops the current
// ones. With managers a, b and administrators b, c, either section order gives a, b, c.
int setAdmins(adminList* list, int mode) {
    static const char fname[] = "setAdmins";
    // Sized for the case without duplicates: 2 current and 3 new entries give 6 slots. The extra
    // one keeps the request above zero, as calloc may return null for a size of 0.
    const size_t room = (size_t)(nClusAdmins + list->count) + 1;
    dok::UniqueMalloc<int> ids(static_cast<int*>(calloc(room, sizeof(int))));
    dok::UniqueMalloc<int> gids(static_cast<int*>(calloc(room, sizeof(int))));
    dok::UniqueMalloc<char*> names(static_cast<char**>(calloc(room, sizeof(char*))));
    int n = 0;
    bool failed = !ids || !gids || !names;
    // After the first failure further calls do nothing, so the loops need no checks. n moves on
    // only when all three fields are set and thus counts the names to free.
    auto add = [&](const char* name, int uid, int gid) {
        if (failed)
            return;
        names.get()[n] = putstr_(name);
        if (names.get()[n] == nullptr) {
            failed = true;
            return;
        }
        ids.get()[n] = uid;
        gids.get()[n++] = gid;
    };
    auto addCurrent = [&](bool skipListed) {
        for (int i = 0; i < nClusAdmins; i++) {
            if (!skipListed || !isInlist(list->names, clusAdminNames[i], list->count))
                add(clusAdminNames[i], clusAdminIds[i], clusAdminGids[i]);
        }
    };
    // Names are compared with the current list only; a name repeated within the new list is not
    // filtered here.
    auto addListed = [&](bool skipCurrent) {
        for (int i = 0; i < list->count; i++) {
            if (!skipCurrent || !isInlist(clusAdminNames, list->names[i], nClusAdmins))
                add(list->names[i], list->uids[i], list->gids[i]);
        }
    };
    if (mode == 1) {
        addCurrent(false);
        addListed(true);
    } else if (mode == 2) {
        addListed(false);
        addCurrent(true);
    } else {
        addListed(false);
    }
    if (failed) {
        // The smart pointer would free only the array, so it is released to freeTexts, which also
        // frees the n names copied so far.
        if (names)
            freeTexts(names.release(), n);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    int* oldIds = clusAdminIds;
    // The local cluster that shares the list follows it to its new arrays.
    bool shared = myClusterPtr != nullptr && oldIds != nullptr && myClusterPtr->adminIds == oldIds;
    // The old names are freed by the old count, so this must come before nClusAdmins is changed.
    freeTexts(clusAdminNames, nClusAdmins);
    free(clusAdminIds);
    free(clusAdminGids);
    clusAdminNames = names.release();
    clusAdminIds = ids.release();
    clusAdminGids = gids.release();
    nClusAdmins = n;
    // The cluster still points to the arrays just freed and has to be given the new ones before
    // anything reads them.
    if (shared)
        dok::shareAdminsWithCluster(myClusterPtr);
    return 0;
}

// The returned list belongs to this module and lasts until the next call or resetClusterAdmins. It
// is not null even on failure; the caller has to look at its count.
adminList* getAdmins(char* value, const char* path, int* lineNum, const char* sectionName) {
    static const char fname[] = "getAdmins";
    (void)path, (void)lineNum, (void)sectionName;
    adminList& list = state.list;
    emptyList(list, state.room);
    std::vector<std::string> words;
    std::string text = value != nullptr ? value : "";
    char* cursor = text.data();
    while (char* w = getNextValueQ_(&cursor, '"', '"'))
        words.emplace_back(w);
    // An empty value still gets one slot, so a null from calloc can only mean that memory ran out.
    const int room = words.empty() ? 1 : (int)words.size();
    list.uids = static_cast<int*>(calloc((size_t)room, sizeof(int)));
    list.gids = static_cast<int*>(calloc((size_t)room, sizeof(int)));
    list.names = static_cast<char**>(calloc((size_t)room, sizeof(char*)));
    if (list.uids == nullptr || list.gids == nullptr || list.names == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        emptyList(list, state.room);
        kxerrno = KXE_NO_MEMORY;
        return &list;
    }
    state.room = room;
    for (const std::string& word : words) {
        std::vector<std::string> names;
        // A user takes precedence over a group of the same name. A word that is neither goes on as
        // it stands to putInLists, while a group without listed members adds nobody.
        struct group* g = getpwqaluser_(word.c_str()) == nullptr ? getgrnam(word.c_str()) : nullptr;
        if (g != nullptr) {
            // The members are copied before the user look-ups below reuse
            // the system's records.
            for (char** m = g->gr_mem; m != nullptr && *m != nullptr; m++)
                names.emplace_back(*m);
        } else {
            names.push_back(word);
        }
        for (const std::string& name : names) {
            // The room is passed by address along with the list, so that both stay in step if the
            // arrays grow. On failure the users gathered so far are returned.
            if (putInLists(name.c_str(), &list, &state.room, "for QAL administrator") < 0)
                return &list;
        }
    }
    return &list;
}

namespace dok {

// Only managerName is a copy owned by the cluster, so the old one is freed here. The arrays are
// borrowed, and any the cluster held before are not freed. The manager is entry 0, which is why
// setAdmins keeps managers in front.
void shareAdminsWithCluster(clusterNode* cluster) {
    if (cluster == nullptr)
        return;
    free(cluster->managerName);
    cluster->managerName = nClusAdmins > 0 ? putstr_(clusAdminNames[0]) : nullptr;
    cluster->managerId = nClusAdmins > 0 ? clusAdminIds[0] : -1;
    cluster->nAdmins = nClusAdmins;
    cluster->adminIds = clusAdminIds;
    cluster->admins = clusAdminNames;
}

void resetClusterAdmins(void) {
    // Must come first: the cluster is recognised by the address in clusAdminIds, and it must let
    // go before the arrays are freed.
    dok::dropLocalAdmins(clusAdminIds);
    freeTexts(clusAdminNames, nClusAdmins);
    free(clusAdminIds);
    free(clusAdminGids);
    clusAdminNames = nullptr;
    clusAdminIds = nullptr;
    clusAdminGids = nullptr;
    nClusAdmins = 0;
    // The list is emptied before state is overwritten, or its arrays would be lost without being
    // freed.
    emptyList(state.list, state.room);
    state = AdminState{};
}

}  // namespace dok
