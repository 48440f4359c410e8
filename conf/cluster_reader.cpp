// The library's reader of a cluster file: the walk over its sections, the
// administrator sections with their merge, the Host section with its
// thresholds, run windows and resources, and the audit's two readers.
#include "conf/cluster_reader.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/str_util.h"
#include "base/time/time_window.h"
#include "base/toolkit.h"
#include "base/user_identity.h"
#include "conf/audit.h"
#include "conf/builtin_res.h"
#include "conf/cluster_section_keys.h"
#include "conf/lib_reader_internal.h"
#include "conf/resource_map_reader.h"
#include "conf/shared_reader.h"

// Reads one cluster file into a single process-wide record and hands out pointers into it, which
// hold until the next read empties the record. The walk goes from one Begin line to the next and
// passes each section to its own reader; administrator names are merged into the cluster
// description, and Host rows become host records. Load-index columns of a Host section are laid
// out from a private copy of the resource information, which has to outlive the walk. Resources
// that are not Boolean leave the Host row as resource maps. The audit functions at the end
// repackage the same record, so the shared file must have been read before them.
clusterConf* cConf = nullptr;

namespace {

using dok::lib::ColumnHooks;
using dok::lib::ColumnSpec;

const char kReader[] = "kx_readcluster";
// Both limits are powers of two, so a float holds them exactly and the comparison with kHigh in
// readThresholds is reliable.
const float kHigh = 2147483648.0f;   // 2^31: no threshold on a rising index
const float kLow = -2147483648.0f;   // -2^31: no threshold on a falling index
// The limit counts the terminating null: a name is refused when its length reaches this value.
const int kHostNameLimit = KX_HOSTNAMELEN;


// Tells which administrator section was accepted last in the current read; getClusAdmins picks the
// order of the merge from it.
enum class AdminKind { None, Manager, Admins };

// The record owns the heap parts below it. Since it is reused, a result of an earlier read changes
// under its holder when the next read begins.
struct ClusterState {
    clusterConf conf{};
    clusterDesc clinfo{};
    adminList admins{};
    // Room of the lists in admins, kept by putInLists. It must go back to 0 whenever the lists are
    // freed, or the next append would count on memory that is gone.
    int adminRoom = 0;
    AdminKind lastKind = AdminKind::None;
    // Load-index columns first, then the fixed Host columns, then one entry with a null key that
    // ends the table.
    std::vector<keyList> hostKeys;
    // What the audit's reader hands out.
    auditClusterConf audit{};
    // The audit view holds bare pointers to this text and to auditHosts, so both have to stay here
    // after the reader returns.
    std::string auditName;
    std::vector<char*> auditHosts;
};
ClusterState state;

bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

// A null array is accepted whatever the count says, so a record that was only partly built can be
// given back.
void freeTexts(char** texts, int count) {
    for (int i = 0; texts != nullptr && i < count; i++)
        free(texts[i]);
    free(texts);
}

void freeHost(hostDesc& h) {
    free(h.hostType);
    free(h.hostModel);
    freeTexts(h.resources, h.nRes);
    free(h.windows);
    free(h.busyThreshold);
    xtree_destroy(h.tree);
    // Clearing the record leaves null pointers and zero counts, so a second call on it finds
    // nothing to free.
    h = hostDesc{};
}

// Frees what the previous read left in the record.
void emptyRecord() {
    clusterConf& c = state.conf;
    for (int i = 0; i < c.numHosts; i++)
        freeHost(c.hosts[i]);
    free(c.hosts);
    c.hosts = nullptr;
    c.numHosts = 0;
    dok::lib::freeSharedResources();
    clusterDesc& d = state.clinfo;
    freeTexts(d.resources, d.nRes);
    freeTexts(d.hostTypes, d.nTypes);
    freeTexts(d.hostModels, d.nModels);
    freeTexts(d.admins, d.nAdmins);
    free(d.adminIds);
    d = clusterDesc{};
    // The link is set again because the description was just zeroed. cConf is published before the
    // file is even opened, so after a failed read it points at an empty or partly filled record.
    c.clinfo = &d;
    cConf = &c;
}

// ---- Administrators ------------------------------------------------------------------

// The names of an administrator section as a list: plain words, or with
// lookups the users and the members of groups they name.
adminList* getAdmins(const char* names, bool lookups) {
    // The returned list is the shared one in state: the next call frees it, so its content must be
    // used or copied before then.
    adminList& list = state.admins;
    freeTexts(list.names, list.count);
    free(list.uids);
    free(list.gids);
    list = adminList{};
    state.adminRoom = 0;
    // A private copy, since the word scan needs writable text; null names become an empty text and
    // thus an empty list.
    std::string text = names != nullptr ? names : "";
    std::vector<std::string> words;
    char* cursor = text.data();
    while (char* w = getNextWord_(&cursor))
        words.emplace_back(w);
    auto append = [&](const char* name) {
        return putInLists(name, &list, &state.adminRoom, "for QAL administrator") == 0;
    };
    for (const std::string& word : words) {
        std::vector<std::string> members;
        // A user takes precedence: the group database is asked only when no user has that name, so
        // a group named like a user is not expanded.
        if (lookups && getpwqaluser_(word.c_str()) == nullptr) {
            if (struct group* g = getgrnamEnforceRetry(word.c_str())) {
                for (char** m = g->gr_mem; m != nullptr && *m != nullptr; m++)
                    members.emplace_back(*m);
            }
        }
        // A word that is neither a user nor a group with listed members stays in the list as
        // written. Without lookups this is the path of every word.
        if (members.empty())
            members.push_back(word);
        for (const std::string& m : members) {
            // The first name that cannot be added ends the work, and the caller gets the names
            // collected up to there.
            if (!append(m.c_str()))
                return &list;
        }
    }
    return &list;
}

// Puts the list into the cluster record: after the earlier names (earlierFirst)
// or before them, each name once; or in place of them (replace).
bool setAdmins(const adminList& list, bool replace, bool earlierFirst) {
    clusterDesc& d = state.clinfo;
    // In replace mode the earlier names count as none, so the loops below pass over them; their
    // memory is still freed at the end through d.nAdmins.
    int old = replace ? 0 : d.nAdmins;
    // An upper bound, as names present on both sides are stored once. It is above 0 because
    // getClusAdmins turns an empty list away; calloc(0) may return null, which would be taken for
    // lack of memory.
    size_t room = (size_t)(old + list.count);
    dok::UniqueMalloc<int> ids(static_cast<int*>(calloc(room, sizeof(int))));
    dok::UniqueMalloc<char*> names(static_cast<char**>(calloc(room, sizeof(char*))));
    if (!ids || !names) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setAdmins", "malloc");
        return false;
    }
    int n = 0;
    bool failed = false;
    // Once a copy has failed the remaining calls do nothing, so n stays the number of names really
    // made, which the cleanup relies on. The skip list is the other side of the merge.
    auto add = [&](const char* name, int id, char** skipIn, int skipCount) {
        if (failed || isInlist(skipIn, name, skipCount))
            return;
        names.get()[n] = putstr_(name);
        if (names.get()[n] == nullptr) {
            failed = true;
            return;
        }
        ids.get()[n++] = id;
    };
    auto addEarlier = [&](char** skipIn, int skipCount) {
        for (int i = 0; i < old; i++)
            add(d.admins[i], d.adminIds[i], skipIn, skipCount);
    };
    auto addNew = [&](char** skipIn, int skipCount) {
        for (int i = 0; i < list.count; i++)
            add(list.names[i], list.uids[i], skipIn, skipCount);
    };
    // With earlier names a, b and new names b, c, earlierFirst gives a, b, c; otherwise the result
    // is b, c, a. The side that is added second is the one that drops the shared name.
    if (earlierFirst) {
        addEarlier(nullptr, 0);
        addNew(d.admins, old);
    } else {
        addNew(nullptr, 0);
        addEarlier(list.names, list.count);
    }
    if (failed) {
        // The holder would free just the array, so the array is released from it and freed
        // together with the n copied names. The record still has its earlier administrators.
        freeTexts(names.release(), n);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setAdmins", "malloc");
        return false;
    }
    // The old lists may go only now: the loops above read names and ids from them.
    freeTexts(d.admins, d.nAdmins);
    free(d.adminIds);
    d.admins = names.release();
    d.adminIds = ids.release();
    d.nAdmins = n;
    return true;
}

// Collects the names of one section and merges them into the record. False leaves the
// administrators of the record as they were.
bool getClusAdmins(const char* names, const char* path, int lineNum, const char* word, bool lookups) {
    adminList* list = getAdmins(names, lookups);
    if (list->count == 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", "getClusAdmins", path, lineNum, word,
                  names != nullptr ? names : "");
        return false;
    }
    AdminKind kind = strcasecmp(word, "clustermanager") == 0 ? AdminKind::Manager : AdminKind::Admins;
    // Managers come first, whichever section comes first.
    bool managersAfterAdmins = kind == AdminKind::Manager && state.lastKind == AdminKind::Admins;
    bool adminsAfterManagers = kind == AdminKind::Admins && state.lastKind == AdminKind::Manager;
    // Holds for the first accepted section, when there is nothing to merge with.
    bool replace = !managersAfterAdmins && !adminsAfterManagers;
    if (!setAdmins(*list, replace, adminsAfterManagers))
        return false;
    // Set only after success, so a section that was refused does not count as an earlier one in
    // the merge.
    state.lastKind = kind;
    return true;
}

// Accepts both layouts of a section: "KEY = value" lines, or a title line with the key followed by
// a row with the value. True means that the walk may count the section as valid.
bool do_Manager(FILE* fp, int* lineNum, const char* path, const char* word, bool lookups) {
    static const char fname[] = "do_Manager";
    bool manager = strcasecmp(word, "clustermanager") == 0;
    // The null key ends the table for the key functions, and position -1 stands for a column that
    // the title has not named.
    keyList keys[] = {{manager ? "MANAGER" : "ADMINISTRATORS", nullptr, -1}, {nullptr, nullptr, -1}};
    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        dok::lib::prematureEof(fname, path, *lineNum, word);
        return false;
    }
    if (isSectionEnd(line, path, lineNum, word))
        return false;
    // The first line decides the layout for the whole section; it is handed on to readHvalues
    // because it is already read and holds a value itself.
    if (strchr(line, '=') != nullptr) {
        bool ok = readHvalues(keys, line, fp, path, lineNum, 1, word) == 0 &&
                  getClusAdmins(keys[0].val, path, *lineNum, word, lookups);
        // Freed on both outcomes: the names were copied into the record by then, and a failed read
        // may have stored a value already.
        freekeyval(keys);
        return ok;
    }
    if (!keyMatch(keys, line, 1)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section %s, ignoring section", fname,
                  path, *lineNum, word);
        // The rest of the section is consumed, so that its rows are not left in front of the walk.
        doSkipSection(fp, lineNum, path, word);
        return false;
    }
    // Only the first row counts; the rest and the End line are passed over
    // by the search for the next Begin.
    line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr)
        return true;
    // An End line right after the title means that no administrator was given, which makes the
    // section invalid.
    if (isSectionEnd(line, path, lineNum, word))
        return false;
    if (mapValues(keys, line) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section %s, ignoring section", fname,
                  path, *lineNum, word);
        doSkipSection(fp, lineNum, path, word);
        return false;
    }
    bool ok = getClusAdmins(keys[0].val, path, *lineNum, word, lookups);
    freekeyval(keys);
    return ok;
}

// ---- Hosts ----------------------------------------------------------------------------

// One Host section: its key table and the resources of its load-index columns.
struct HostSection {
    FILE* fp;
    const char* path;
    int* lineNum;
    // Points at state.hostKeys. The first numIndx entries are load indices, so a fixed column c
    // sits at numIndx + c; column() and hasColumn() hide that shift.
    keyList* keys;
    int numIndx;
    int numUsrIndx;
    // Parallel to the first numIndx keys: entry i is the resource behind column i. The pointers
    // lead into the resource copy made by readCluster.
    std::vector<const resItem*> indices;
    // Cleared when the title has both R and SERVER, so that only SERVER is read.
    bool useR = true;
    // May be null, for a column that is absent as well as for one without a value; callers test it
    // or rely on the title check.
    const char* column(int c) const { return keys[numIndx + c].val; }
    bool hasColumn(int c) const { return keys[numIndx + c].position >= 0; }
};

// The thresholds of one row, one per load index.
void readThresholds(const HostSection& hs, float* th) {
    // The default is the limit that is never reached in the direction in which the index gets
    // worse: high for the rising built-in indices 0 to 6, low for the falling ones 7 to 10, and by
    // the order type for the site's own indices behind them.
    for (int i = 0; i < hs.numIndx; i++) {
        float fallback;
        if (i < 7)
            fallback = kHigh;
        else if (i < dok::kBuiltInIndices)
            fallback = kLow;
        else if (i < dok::kBuiltInIndices + hs.numUsrIndx && i < (int)hs.indices.size())
            fallback = hs.indices[(size_t)i]->orderType != dok::ORDER_INCREASING ? kLow : kHigh;
        else {
            // Positions beyond the known indices get the high limit, and a value in the row is not
            // looked at.
            th[i] = kHigh;
            continue;
        }
        const char* v = hs.keys[i].val;
        // atof reads text that does not start with a number as 0, so such a value becomes a
        // threshold of 0 and not the default.
        th[i] = given(v) ? (float)atof(v) : fallback;
        // Index 3 is the CPU utilization, kept as a fraction. A value above 1 is read as a
        // percentage, so 90 becomes 0.9; the test against kHigh keeps the default out of this.
        if (i == 3 && th[i] > 1 && th[i] < kHigh) {
            kx_syslog(LOG_INFO, "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, assumming <%5.1f%%>",
                      "do_Hosts", hs.path, *hs.lineNum, th[i], th[i]);
            th[i] /= 100;
        }
    }
}

// Adds a host name or resource name to a heap list of n names.
bool appendCopy(char*** list, int* n, const char* text) {
    // The list grows by one slot for each name. The count goes up only after the copy exists, so
    // on failure the list still has just its n valid names.
    auto* grown = static_cast<char**>(myrealloc(*list, sizeof(char*) * (size_t)(*n + 1)));
    if (grown == nullptr)
        return false;
    *list = grown;
    grown[*n] = putstr_(text);
    if (grown[*n] == nullptr)
        return false;
    (*n)++;
    return true;
}

// Appends the host unless a host of an equal name is there. The record's
// heap parts go to the list or are freed.
void addHost(hostDesc& h, const HostSection& hs, int* index) {
    clusterConf& c = state.conf;
    *index = -1;
    for (int i = 0; i < c.numHosts; i++) {
        // The first definition wins. A repeated host is dropped with a warning, and the index of
        // -1 lets hostRow go on with the next row.
        if (equalHost_(c.hosts[i].hostName, h.hostName)) {
            kx_syslog(LOG_WARNING, "%s: %s(%d): host <%s> redefined, using previous definition", "addHost",
                      hs.path, *hs.lineNum, h.hostName);
            freeHost(h);
            return;
        }
    }
    size_t bytes = sizeof(hostDesc) * (size_t)(c.numHosts + 1);
    auto* grown = static_cast<hostDesc*>(myrealloc(c.hosts, bytes));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", "addHost", "malloc", (int)bytes);
        kxerrno = KXE_NO_MEMORY;
        freeHost(h);
        return;
    }
    // Growing the array may move it, so pointers to host records do not survive this call; that is
    // why the caller gets an index.
    c.hosts = grown;
    c.hosts[c.numHosts] = h;
    // The heap parts now belong to the list. Clearing the caller's record prevents a later
    // freeHost on it from freeing them too.
    h = hostDesc{};
    *index = c.numHosts++;
}

// The host's resource words: Boolean resources stay on the host, the others
// become resource maps of the host. False when memory ran out.
bool hostResources(const HostSection& hs, int index, const std::vector<std::string>& words) {
    static const char fname[] = "do_Hosts";
    for (const std::string& word : words) {
        // Without "=" the position is npos, so the name is the whole word and the value is empty.
        size_t eq = word.find('=');
        std::string name = word.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        // The location below is built as text around these characters, so one inside the value
        // would change what the map entry says.
        if (value.find_first_of("@[]") != std::string::npos) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): character \"@\", \"[\", and \"]\" are not allowed in <%s> of resource <%s>; "
                      "ignoring the resource",
                      fname, hs.path, *hs.lineNum, value.c_str(), name.c_str());
            continue;
        }
        hostDesc& h = state.conf.hosts[index];
        // A leading "!" is left out of the lookup only; the name stored on the host keeps it.
        int row = dok::lib::findResource(name.c_str() + (name[0] == '!' ? 1 : 0));
        // A name that is not in the resource table is not refused here: it takes the same way as
        // numeric and string resources, through the resource map.
        if (row >= 0 && dok::lib::libInfo.resItems[row].valueType == dok::VT_BOOLEAN) {
            if (!value.empty())
                kx_syslog(LOG_ERR, "%s: %s(%d): boolean resource <%s> cannot have value <%s>; ignoring the value",
                          fname, hs.path, *hs.lineNum, name.c_str(), value.c_str());
            if (!appendCopy(&h.resources, &h.nRes, name.c_str())) {
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                return false;
            }
            continue;
        }
        // On host h1 the word "lic=3" becomes resource "lic" at "3@[h1]", while plain "lic"
        // becomes "[h1]".
        std::string location = value.empty() ? "[" + std::string(h.hostName) + "]"
                                             : value + "@[" + std::string(h.hostName) + "]";
        // Imitates a row of a ResourceMap section, with values on the heap and positions 0 and 1,
        // so that doresourcemap can serve both sources.
        keyList row2[] = {{"RESOURCENAME", putstr_(name.c_str()), 0},
                          {"LOCATION", putstr_(location.c_str()), 1},
                          {nullptr, nullptr, -1}};
        if (row2[0].val == nullptr || row2[1].val == nullptr) {
            freekeyval(row2);
            return false;
        }
        if (dok::lib::doresourcemap(row2, hs.path, hs.lineNum) < 0)
            return false;
    }
    return true;
}

// Builds the record of one row. False when memory ran out; the record then
// holds what was made so far.
bool fillHost(const HostSection& hs, hostDesc& h) {
    // Parts are stored in h as soon as they are made, so after a failure the caller can free the
    // whole record with freeHost.
    h.hostType = putstr_(hs.column(HC_TYPE));
    h.hostModel = putstr_(hs.column(HC_MODEL));
    if (h.hostType == nullptr || h.hostModel == nullptr)
        return false;
    h.nDisks = hs.hasColumn(HC_ND) ? dok::lib::intValue(hs.column(HC_ND)) : 2147483647;
    if (hs.numIndx > 0) {
        // Needs the number of indices from hostKeys; without any load index the pointer stays null
        // and the count 0.
        h.busyThreshold = static_cast<float*>(calloc((size_t)hs.numIndx, sizeof(float)));
        if (h.busyThreshold == nullptr)
            return false;
        h.numIndx = hs.numIndx;
        readThresholds(hs, h.busyThreshold);
    }
    h.hostWord1 = hs.hasColumn(HC_REXPRI) ? dok::lib::intValue(hs.column(HC_REXPRI)) : 0;
    // A host is a server unless a column says otherwise. R is read first and SERVER second, so
    // SERVER has the last word.
    int server = 1;
    if (hs.useR && hs.hasColumn(HC_R))
        server = dok::lib::intValue(hs.column(HC_R));
    if (hs.hasColumn(HC_SERVER))
        server = dok::lib::intValue(hs.column(HC_SERVER));
    h.isServer = (char)server;
    return true;
}

// The resource words of a row in order, each once.
std::vector<std::string> resourceWords(const HostSection& hs, const char* hostName) {
    std::vector<std::string> words;
    std::string text = hs.column(HC_RESOURCES) != nullptr ? hs.column(HC_RESOURCES) : "";
    char* cursor = text.data();
    while (char* w = getNextWord_(&cursor)) {
        bool repeated = false;
        // Whole words are compared, with case. "lic=1" and "lic=2" are therefore different and
        // both stay; only an exact repetition is dropped.
        for (const std::string& seen : words)
            repeated = repeated || seen == w;
        if (repeated) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Resource <%s> multiply specified for host %s in section host. Ignored.",
                      "do_Hosts", hs.path, *hs.lineNum, w, hostName);
            continue;
        }
        words.emplace_back(w);
    }
    return words;
}

// Abandons the rest of the section.
bool abandonSection(HostSection& hs) {
    // Moves past the rows that are left, so the walk can go on with the next section. The fixed
    // result lets callers stop and skip in one statement.
    doSkipSection(hs.fp, hs.lineNum, hs.path, "host");
    return false;
}

// One row whose values fit the title. False when the section is abandoned.
bool hostRow(HostSection& hs) {
    static const char fname[] = "do_Hosts";
    const char* written = hs.column(HC_HOSTNAME) != nullptr ? hs.column(HC_HOSTNAME) : "";
    // Length is checked twice, here as written and again after the lookup, because the official
    // name can be longer than the written one.
    if (strlen(written) >= (size_t)kHostNameLimit) {
        kx_syslog(LOG_ERR, "%s: %s(%d): too long host name, ignored.", fname, hs.path, *hs.lineNum);
        return true;
    }
    // The resource column is searched before the name is resolved: a row with the word "vnode"
    // keeps its name as written and needs no lookup. The word must match exactly, with case.
    std::string text = hs.column(HC_RESOURCES) != nullptr ? hs.column(HC_RESOURCES) : "";
    bool vnode = false;
    char* cursor = text.data();
    while (char* w = getNextWord_(&cursor))
        vnode = vnode || strcmp(w, "vnode") == 0;
    std::string name = written;
    // A bad name costs only this row: true is returned and the section goes on.
    if (*written == '\0' || (!vnode && !dok::lib::officialHostName(written, &name))) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host. Ignoring host", fname, hs.path,
                  *hs.lineNum, written);
        return true;
    }
    // The record holds 63 characters: a longer official name is refused, never cut.
    if (name.size() >= (size_t)kHostNameLimit) {
        kx_syslog(LOG_ERR, "%s: %s(%d): too long host name, ignored.", fname, hs.path, *hs.lineNum);
        return true;
    }
    hostDesc h{};
    mystrncpy(h.hostName, name.c_str(), sizeof h.hostName);
    // Collected after the host name is set, as the message about a repeated word prints it.
    std::vector<std::string> words = resourceWords(hs, h.hostName);
    if (!fillHost(hs, h)) {
        freeHost(h);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return abandonSection(hs);
    }
    if (given(hs.column(HC_RUNWINDOW))) {
        // Reset first, so that the code found after a null result comes from parsewindow and tells
        // lack of memory from a bad window.
        kxerrno = KXE_NO_ERROR;
        h.windows = parsewindow(hs.column(HC_RUNWINDOW), hs.path, hs.lineNum, "Host");
        // Null means that not one window word was usable. If some are good, parsewindow returns
        // those and the host is kept.
        if (h.windows == nullptr) {
            freeHost(h);
            if (kxerrno == KXE_NO_MEMORY)
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            else
                kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fname, "validWindow", kx_sysmsg());
            return abandonSection(hs);
        }
    }
    int index = -1;
    addHost(h, hs, &index);
    if (index < 0)
        return true;
    // Done after addHost because Boolean resources are stored on the listed record. On failure h
    // is not freed here: its parts already belong to the list.
    if (!hostResources(hs, index, words)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return abandonSection(hs);
    }
    return true;
}

// Builds the key table of a Host section over the resource copy.
bool hostKeys(HostSection& hs, const kxInfo& work) {
    // Picks the dynamic numeric resources in table order, the same choice that initkeylist makes
    // for the key names, so that indices and keys stay in step.
    for (int i = 0; i < work.nRes; i++) {
        const resItem& r = work.resItems[i];
        if ((r.flags & RSRC_DYNAMIC) && r.valueType == dok::VT_NUMERIC && (int)hs.indices.size() < work.numIndx)
            hs.indices.push_back(&r);
    }
    hs.numIndx = work.numIndx > 0 ? work.numIndx : 0;
    hs.numUsrIndx = work.numUsrIndx;
    // Values that an earlier Host section left in the table are freed before the table is rebuilt,
    // since the assignment would lose their pointers.
    freekeyval(state.hostKeys.empty() ? nullptr : state.hostKeys.data());
    // One entry more than there are columns: its null key ends the table.
    state.hostKeys.assign((size_t)hs.numIndx + HC_NCOLUMNS + 1, keyList{nullptr, nullptr, -1});
    // Must come before the fixed column names are filled in. The const_cast is for the signature
    // alone, as initkeylist only reads the resource information.
    initkeylist(state.hostKeys.data(), hs.numIndx, hs.numIndx + HC_NCOLUMNS + 1, const_cast<kxInfo*>(&work));
    for (int c = 0; c < HC_NCOLUMNS; c++)
        state.hostKeys[(size_t)(hs.numIndx + c)].key = dok::hostSectionColumns[c];
    hs.keys = state.hostKeys.data();
    return true;
}

// Supplies the column reader with the key table and two hooks: one judges the title, the other
// turns a row into a host. The hooks hold references to hs and to the arguments, so they are valid
// only during this call.
bool do_Hosts(FILE* fp, int* lineNum, const char* path, const kxInfo& work) {
    static const char fname[] = "do_Hosts";
    static const ColumnSpec spec = {
        fname, "host", "host", LOG_ERR, "empty host section", "host", true, 0,
        "keyword line format error for section host, ignoring section", nullptr,
        "values do not match keys for section host, ignoring line", "host", true};
    HostSection hs{fp, path, lineNum, nullptr, 0, 0, {}};
    hostKeys(hs, work);
    ColumnHooks hooks;
    hooks.titleOk = [&](keyList*, char*) {
        // Without these four columns no host record can be built, so the title is refused before
        // any row is read. The other columns have defaults in fillHost.
        for (int c : {HC_HOSTNAME, HC_MODEL, HC_TYPE, HC_RESOURCES}) {
            if (!hs.hasColumn(c)) {
                kx_syslog(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section host, ignoring section",
                          fname, path, *lineNum, dok::hostSectionColumns[c]);
                return false;
            }
        }
        hs.useR = true;
        if (hs.hasColumn(HC_R) && hs.hasColumn(HC_SERVER)) {
            kx_syslog(LOG_WARNING,
                      "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both 'R' and "
                      "'SERVER'. 'R' ignored",
                      fname, path, *lineNum);
            hs.useR = false;
        }
        return true;
    };
    hooks.row = [&](keyList*) { return hostRow(hs); };
    return dok::lib::readColumnSection(fp, lineNum, path, dok::lib::clusterFileLines(fp), hs.keys, spec,
                                       hooks);
}

// ---- The walk -----------------------------------------------------------------------------

// A copy of the resource information whose table holds the dynamic rows
// first, then the others, each in table order.
kxInfo* resourceCopy(const kxInfo* info) {
    auto* work = static_cast<kxInfo*>(malloc(sizeof(kxInfo)));
    if (work == nullptr)
        return nullptr;
    *work = *info;
    // The plain assignment above also copied the caller's table pointer. It is dropped at once, so
    // that the copy never frees a table it does not own.
    work->resItems = nullptr;
    if (info->nRes > 0 && info->resItems != nullptr) {
        work->resItems = static_cast<resItem*>(malloc(sizeof(resItem) * (size_t)info->nRes));
        if (work->resItems == nullptr) {
            free(work);
            return nullptr;
        }
        int n = 0;
        // The first pass takes the dynamic rows, the second the rest. Rows r1m (dynamic), type
        // (static), x (dynamic) come out as r1m, x, type.
        for (int pass = 0; pass < 2; pass++) {
            for (int i = 0; i < info->nRes; i++) {
                bool dynamic = (info->resItems[i].flags & RSRC_DYNAMIC) != 0;
                if (dynamic == (pass == 0))
                    work->resItems[n++] = info->resItems[i];
            }
        }
    } else {
        // With no table the count must be 0 too, or loops over the copy would run on a null
        // pointer.
        work->nRes = 0;
    }
    return work;
}

// Frees the row table and the structure alone; whatever else the structure points to is shared
// with the original.
void freeResourceCopy(kxInfo* work) {
    if (work != nullptr)
        free(work->resItems);
    free(work);
}

// What the walk found.
struct Walk {
    // The seen flags note that a section has begun, valid or not, so a second section of the same
    // kind is skipped even if the first was refused.
    bool managerSeen = false;
    bool adminsSeen = false;
    // One valid administrator section of either kind is enough to set this, and nothing in the
    // walk clears it.
    bool adminsValid = false;
    bool failed = false;
};

// Sections may come in any order. A failing section is noted in walk and reading goes on, so one
// read reports the problems of the whole file.
void readSections(FILE* fp, const char* path, const kxInfo& work, bool lookups, Walk& walk, int* lineNum) {
    while (char* rest = getBeginLine(fp, lineNum)) {
        char* cursor = rest;
        char* first = getNextWord_(&cursor);
        if (first == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section", "kx_readclusterfname",
                      path, *lineNum);
            doSkipSection(fp, lineNum, path, "unknown");
            continue;
        }
        // Copied because the name is needed while the section reader fetches further lines.
        std::string word = first;
        const char* w = word.c_str();
        bool manager = strcasecmp(w, "clustermanager") == 0;
        if (manager || strcasecmp(w, "clusteradmins") == 0) {
            // From here on the name has one fixed spelling, which messages and the section readers
            // use instead of the file's own.
            w = manager ? "clustermanager" : "clusteradmins";
            bool& seen = manager ? walk.managerSeen : walk.adminsSeen;
            if (seen) {
                kx_syslog(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", kReader, path, *lineNum,
                          w);
                doSkipSection(fp, lineNum, path, w);
                continue;
            }
            seen = true;
            // The call stands first in the condition so that it is made even when an earlier
            // section was valid. An invalid section after a valid one is therefore not a failure.
            if (do_Manager(fp, lineNum, path, w, lookups) || walk.adminsValid)
                walk.adminsValid = true;
            else
                walk.failed = true;
        } else if (strcasecmp(w, "parameters") == 0) {
            walk.failed |= !dok::lib::do_Clparams(fp, path, lineNum);
        } else if (strcasecmp(w, "remoteclusters") == 0) {
            // The name is known but its content is not used here, so it is skipped without a
            // message.
            doSkipSection(fp, lineNum, path, w);
        } else if (strcasecmp(w, "host") == 0) {
            walk.failed |= !do_Hosts(fp, lineNum, path, work);
        } else if (strcasecmp(w, "resourcemap") == 0) {
            walk.failed |= dok::lib::doResourceMap(fp, path, lineNum) < 0;
        } else {
            // An unknown section is reported and skipped, but it does not make the read fail.
            kx_syslog(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", kReader, path, *lineNum, w);
            doSkipSection(fp, lineNum, path, w);
        }
    }
}

// checkAdmins does two things: it turns on the user and group lookups, and it makes a valid
// administrator section a condition of success.
clusterConf* readCluster(const char* path, kxInfo* info, int checkAdmins) {
    kxerrno = KXE_NO_ERROR;
    if (path == nullptr || info == nullptr) {
        kx_syslog(LOG_ERR, path == nullptr ? "%s: filename is NULL" : "%s: QAL information is NULL", kReader);
        kxerrno = KXE_FILE_OPEN;
        return nullptr;
    }
    // Comes after the argument check, so a call with a null argument leaves the previous record
    // intact. From here on the old result is gone, even if the file cannot be opened.
    emptyRecord();
    state.lastKind = AdminKind::None;
    // Held by a smart pointer, so that each early return below frees the copy.
    std::unique_ptr<kxInfo, dok::CallFree<freeResourceCopy>> work(resourceCopy(info));
    if (!work) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kReader, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    dok::UniqueFile fp = dok::lib::openConfFile(path);
    if (!fp) {
        if (dok::debugOn(LC_EXEC))
            kx_syslog(LOG_DEBUG, "%s: %s(%s) failed.", kReader, "fopen", path);
        kxerrno = KXE_FILE_OPEN;
        return nullptr;
    }
    Walk walk;
    int lineNum = 0;
    readSections(fp.get(), path, *work, checkAdmins != 0, walk, &lineNum);
    fp.reset();
    // The copy can go because the walk is over and the host records keep their own data, not
    // pointers into it.
    work.reset();
    if (checkAdmins && !walk.adminsValid) {
        kx_syslog(LOG_ERR, "%s: %s(%d): ClusterAdmins section missing or not valid", kReader, path, lineNum);
        return nullptr;
    }
    // Tested before walk.failed: a file without hosts gives back the record even when a section
    // failed, so callers must look at numHosts.
    if (state.conf.numHosts == 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d): No hosts configured.", kReader, path, lineNum);
        return cConf;
    }
    if (walk.failed)
        return nullptr;
    // Added only to a read that succeeded with at least one host.
    kx_addBuiltInExtResourceMap();
    return cConf;
}

}  // namespace

clusterConf* dok::lib::readClusterFile(const char* path, kxInfo* info, int checkAdmins) {
    return dok::failOnNoMemory<clusterConf*>(nullptr, [&] { return readCluster(path, info, checkAdmins); });
}

// Names the first numIndex keys and resets value and position of the first numClear entries. Keys
// point at the names inside info or the built-in table, so that table has to live as long as the
// keys are used.
void initkeylist(keyList* keys, int numIndex, int numClear, kxInfo* info) {
    if (keys == nullptr)
        return;
    // Every index key starts as an empty text, not null: if there are fewer dynamic resources than
    // numIndex, a null key would end the table before the fixed columns.
    for (int i = 0; i < numIndex; i++)
        keys[i].key = "";
    int n = 0;
    if (info != nullptr) {
        for (int i = 0; info->resItems != nullptr && i < info->nRes && n < numIndex; i++) {
            const resItem& r = info->resItems[i];
            if ((r.flags & RSRC_DYNAMIC) && r.valueType == dok::VT_NUMERIC)
                keys[n++].key = r.name;
        }
    } else {
        // Without resource information the built-in dynamic rows serve, in the order of their
        // table.
        for (int i = 0; i < dok::kBuiltInResCount && n < numIndex; i++) {
            if (dok::builtInRes[i].flags & RSRC_DYNAMIC)
                keys[n++].key = dok::builtInRes[i].name;
        }
    }
    // Old values are overwritten, not freed; a table that was in use has to go through freekeyval
    // first.
    for (int i = 0; i < numClear; i++) {
        keys[i].val = nullptr;
        keys[i].position = -1;
    }
}

// Runs up to the first null key, so the table must have such an end; a null table is accepted. The
// values are set to null, so a repeated call is harmless, while keys and positions stay.
void freekeyval(keyList* keys) {
    for (keyList* k = keys; k != nullptr && k->key != nullptr; k++) {
        free(k->val);
        k->val = nullptr;
    }
}

// Returns the usable words of the text joined by single blanks, on the heap for the caller to
// free. Null comes back for null text, for text without a usable word and when memory runs out.
char* parsewindow(const char* text, const char* path, int* lineNum, const char* section) {
    if (text == nullptr)
        return nullptr;
    return dok::failOnNoMemory<char*>(nullptr, [&]() -> char* {
        std::string words = text;
        std::string valid;
        // Filled only because addWindow checks a word by adding it; the lists are dropped again
        // below and only the text is kept.
        windowInterval_t* week[8] = {};
        char* cursor = words.data();
        while (char* w = getNextWord_(&cursor)) {
            std::string word = w;
            // addWindow gets a copy of its own that it may change, while the message and the
            // result need the word as written.
            std::string term = word;
            if (addWindow(term.data(), week, section != nullptr ? section : "") < 0) {
                kx_syslog(LOG_ERR, "File %s section %s at line %d: Bad time expression <%s>; ignored.",
                          path != nullptr ? path : "", section != nullptr ? section : "",
                          lineNum != nullptr ? *lineNum : 0, word.c_str());
                // Stays set even if later words are good, so a non-null result can come with this
                // code; a caller should judge by the result.
                kxerrno = KXE_QAL_CONF_SYNTAX;
                continue;
            }
            valid += (valid.empty() ? "" : " ") + word;
        }
        for (windowInterval_t* day : week)
            delWindow(day);
        if (valid.empty())
            return nullptr;
        char* result = putstr_(valid.c_str());
        if (result == nullptr)
            kxerrno = KXE_NO_MEMORY;
        return result;
    });
}

namespace dok::lib {

// The names handed out belong to the shared-file record and are not for the caller to free. On -1
// *clusterNames is left untouched.
int auditReadShared(const char* path, char*** clusterNames) {
    sharedConf* conf = kx_readshared(path);
    if (conf == nullptr)
        return -1;
    *clusterNames = conf->clusterNames;
    return conf->numCls;
}

// Depends on an earlier read of the shared file, such as auditReadShared makes: without sConf the
// resource information is null and readCluster refuses the call.
const auditClusterConf* auditReadCluster(const char* path) {
    clusterConf* conf = readClusterFile(path, sConf != nullptr ? sConf->info : nullptr);
    if (conf == nullptr)
        return nullptr;
    return failOnNoMemory<const auditClusterConf*>(nullptr, [&]() -> const auditClusterConf* {
        // The cluster is the one the file is named after.
        std::string base = path;
        // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the
        // base name. "/conf/qal.cluster.east" gives the cluster name "east"; a name without the
        // prefix is used whole.
        base = base.substr(base.find_last_of('/') + 1);
        const std::string prefix = "qal.cluster.";
        state.auditName = base.compare(0, prefix.size(), prefix) == 0 ? base.substr(prefix.size()) : base;
        // The entries of the last call point at host records that the read above has freed, so
        // they are dropped before the new names go in.
        state.auditHosts.clear();
        for (int i = 0; i < conf->numHosts; i++)
            state.auditHosts.push_back(conf->hosts[i].hostName);
        // Built last, because adding hosts can move the vector's storage and would leave an
        // earlier data() pointer stale.
        state.audit = auditClusterConf{state.auditName.c_str(), conf->numHosts, state.auditHosts.data(),
                                       conf->clinfo->nAdmins, conf->clinfo->admins};
        return &state.audit;
    });
}

}  // namespace dok::lib
