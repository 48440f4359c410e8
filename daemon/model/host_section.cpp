// The Host section of the cluster file: its title line, the checks of each
// row, the thresholds and resource words of a host, and the hand-over of the
// host to addHost and of its resource values to the resource maps.
#include "daemon/model/host_section.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/containers/link.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/str_util.h"
#include "comm/wire/load_vector.h"
#include "conf/cluster_section_keys.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/add_host.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"

// Reads the vertical form of the Host section and turns each accepted row into a hostEntry for
// addHost and a queue of resource map records for checkAndAddResourceMap. dohosts checks the title
// line, which fixes the column positions in the key table. For each later line it clears the
// previous row, maps the values onto the keys and runs takeRow. One HostSection holds the key
// table, the reused entry and the buffers the entry points into, so the entry's pointers hold for
// one row only. A faulty row is logged and skipped, while a failure to queue or add a resource map
// ends the section.
void dok::freeMapRecord(void* element) {
    auto* keys = static_cast<keyList*>(element);
    if (keys == nullptr)
        return;
    for (keyList* k = keys; k->key != nullptr; k++)
        free(k->val);
    free(keys);
}

namespace {

using dok::freeMapRecord;

const char kFname[] = "dohosts";
const char kSection[] = "host";

// Limits of the texts of a row (exclusive).
const size_t kTypeLimit = sizeof(hostEntry::hostType);
const size_t kModelLimit = sizeof(hostEntry::hostModel);
const size_t kNameLimit = sizeof(hostEntry::hostName);

// The first seven built-in indices grow with load; a missing threshold of
// an index is the infinite load in the index's direction.
const int kRisingBuiltIns = 7;
const float kNoThreshold = INFINIT_LOAD;

// What makes a host of the vnode resource a virtual node.
const char kVnode[] = "vnode";

// One reading of the section: the key table, the entry reused for every row
// and what the entry's pointers point into.
struct HostSection {
    FILE* fp;
    clusterNode* cluster;
    const char* file;
    int* lineNum;
    // One entry per load index, then one per fixed column, then an entry with a null key that ends
    // the walks over the table.
    std::vector<keyList> keys = dok::hostSectionKeys();
    int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    // False when the title names both R and SERVER; takeRow then leaves R unread.
    bool useR = true;
    hostEntry entry{};
    // The entry's busyThreshold points into this buffer. It gets its size once, in the
    // constructor, and must not be resized while the section is read.
    std::vector<float> thresholds;
    // Owns the text of the row's resource names; namePtrs only points into these strings.
    std::vector<std::string> names;
    std::vector<char*> namePtrs;
    link_t* maps = initLink();

    HostSection(FILE* f, clusterNode* c, const char* name, int* line) : fp(f), cluster(c), file(name), lineNum(line) {
        thresholds.assign((size_t)numIndx, 0.0f);
    }
    // Frees the values of the last row and any map records still queued when an early return ended
    // the section.
    ~HostSection() {
        freeKeyList(keys.data());
        freeLink(maps, freeMapRecord);
    }
    // A copy would free the key values and the queue twice, and its entry would point into the
    // other object's buffers.
    HostSection(const HostSection&) = delete;
    HostSection& operator=(const HostSection&) = delete;

    // The value of a column after the load indices; null when the title line
    // does not name it.
    const char* column(int c) const {
        // The fixed columns start right behind the indices: with 11 load indices, column c is
        // keys[11 + c].
        const keyList& k = keys[(size_t)(numIndx + c)];
        return k.position >= 0 ? k.val : nullptr;
    }
    // The same, null also for an empty value ("-").
    const char* given(int c) const {
        const char* v = column(c);
        return v != nullptr && v[0] != '\0' ? v : nullptr;
    }
};

// Row-level problems: logged, and the configuration marked faulty.
#define ROW_PROBLEM(s, text, ...) \
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): " text, kFname, (s).file, *(s).lineNum __VA_OPT__(, ) __VA_ARGS__)

// Step 1 of a row: the lengths of type, model and name, in this order.
bool lengthsFit(HostSection& s) {
    const char* type = s.column(HC_TYPE);
    const char* model = s.column(HC_MODEL);
    const char* name = s.column(HC_HOSTNAME);
    if (type != nullptr && strlen(type) >= kTypeLimit) {
        ROW_PROBLEM(s, "Host type too long, ignoring line");
        return false;
    }
    if (model != nullptr && strlen(model) >= kModelLimit) {
        ROW_PROBLEM(s, "Host model too long, ignoring line");
        return false;
    }
    if (name == nullptr || strlen(name) >= kNameLimit) {
        ROW_PROBLEM(s, "Host name too long, ignoring line");
        return false;
    }
    return true;
}

// A model or type name: empty when the value asks for automatic detection.
void copySlotName(char* slot, size_t room, const char* value) {
    snprintf(slot, room, "%s", value == nullptr || value[0] == '!' ? "" : value);
}

// Steps 3 and 4: one threshold per load index.
void takeThresholds(HostSection& s) {
    char where[4200];
    snprintf(where, sizeof where, "%s: %s(%d)", kFname, s.file, *s.lineNum);
    dok::takeHostThresholds(&s.entry, s.keys.data(), where);
}

// One word of the RESOURCES column. False when a resource map could not be
// queued, which ends the section.
bool takeResourceWord(HostSection& s, const std::string& word) {
    // Splits at the first equals sign, so "a=4" gives name "a" and value "4", and further equals
    // signs stay in the value. Without one, find returns npos and substr takes the whole word.
    size_t eq = word.find('=');
    std::string name = word.substr(0, eq);
    bool hasValue = eq != std::string::npos;
    std::string value = hasValue ? word.substr(eq + 1) : "";
    // queueUpResMapEntry builds "value@[host]" from the value, so these characters would blur
    // where the value ends and the host list begins. Only this word is dropped; the row goes on.
    if (hasValue && value.find_first_of("@[]") != std::string::npos) {
        ROW_PROBLEM(s, "character \"@\", \"[\", and \"]\" are not allowed in <%s> of resource <%s>; ignoring the resource",
                    value.c_str(), name.c_str());
        return true;
    }
    // The table lookup needs the name without a leading "!", but the name list below keeps the
    // word as written.
    const char* bare = name[0] == '!' ? name.c_str() + 1 : name.c_str();
    int row = resNameDefined(bare);
    int type = row >= 0 ? allInfo.resItems[row].valueType : -1;
    // Numeric and string resources do not enter the host's name list; they reach the host through
    // a resource map. Boolean ones, and names without a table row, go into the list.
    if (type == dok::VT_NUMERIC || type == dok::VT_STRING) {
        if (queueUpResMapEntry(s.maps, s.entry.hostName, bare, hasValue ? value.c_str() : nullptr) < 0)
            return false;
    } else {
        if (type == dok::VT_BOOLEAN && hasValue)
            ROW_PROBLEM(s, "boolean resource <%s> cannot have value <%s>; ignoring the value", name.c_str(),
                        value.c_str());
        s.names.push_back(name);
    }
    if (strcmp(bare, kVnode) == 0 && !(s.entry.flags & HFLAG_VNODE)) {
        DOK_DEBUG_LOG(LC_HPC | LC_TRACE | LC_EXEC, LOG_DEBUG3,
                      "%s: \"vnode\" boolean resource defined on host %s, setting flag HFLAG_VNODE", kFname,
                      s.entry.hostName);
        s.entry.flags |= HFLAG_VNODE;
    }
    return true;
}

// Step 6: the resource words; false when the section must end.
bool takeResources(HostSection& s) {
    const char* text = s.column(HC_RESOURCES);
    std::string words = text != nullptr ? text : "";
    char* cursor = words.data();
    while (char* w = getNextWord_(&cursor)) {
        if (!takeResourceWord(s, w))
            return false;
    }
    // The pointers are collected only after the last name is stored: a growing vector moves its
    // strings, and pointers taken earlier would dangle.
    s.namePtrs.clear();
    for (std::string& n : s.names)
        s.namePtrs.push_back(n.data());
    // The terminator is not counted: two names give three pointers and nRes 2.
    s.namePtrs.push_back(nullptr);
    s.entry.resList = s.namePtrs.data();
    s.entry.nRes = (int)s.names.size();
    return true;
}

// Step 9: the row's resource maps, in the order queued. False when one ran
// out of memory.
bool addQueuedMaps(HostSection& s) {
    while (void* element = popLink(s.maps)) {
        auto* record = static_cast<keyList*>(element);
        int rc = checkAndAddResourceMap(record, s.file, s.lineNum, 0);
        // Freed before the result is looked at, so a failure does not leak the record already
        // taken off the queue. The destructor frees those still queued.
        freeMapRecord(record);
        if (rc < 0)
            return false;
    }
    return true;
}

// One row whose values fit the titles. False when the section must end.
bool takeRow(HostSection& s) {
    if (!lengthsFit(s))
        return true;
    copySlotName(s.entry.hostModel, sizeof s.entry.hostModel, s.column(HC_MODEL));
    copySlotName(s.entry.hostType, sizeof s.entry.hostType, s.column(HC_TYPE));
    // Must be set before takeResources, which writes this name into the location of each queued
    // map.
    snprintf(s.entry.hostName, sizeof s.entry.hostName, "%s", s.column(HC_HOSTNAME));
    s.entry.nd = s.given(HC_ND) != nullptr ? atoi(s.given(HC_ND)) : 0;
    takeThresholds(s);
    if (!takeResources(s))
        return false;
    s.entry.rexPriority = s.given(HC_REXPRI) != nullptr ? atoi(s.given(HC_REXPRI)) : 0;
    // A server kind written "-" keeps the default, as an absent column does.
    s.entry.server = HENTRY_STATIC_SERVER;
    // SERVER is read after R and so wins over it; with neither given, the default set above
    // stands.
    if (s.useR && s.given(HC_R) != nullptr)
        s.entry.server = atoi(s.given(HC_R));
    if (s.given(HC_SERVER) != nullptr)
        s.entry.server = atoi(s.given(HC_SERVER));

    if (addHost(s.cluster, &s.entry, s.given(HC_RUNWINDOW), s.file, s.lineNum, nullptr, 0, 0, nullptr) == nullptr) {
        // The row still counts in the cluster's checksum when addHost returns null. The sum wraps
        // at 16 bits: 65500 plus "h" (104) gives 68. The signed cast gives the same sum whether or
        // not the platform's char is signed.
        s.cluster->checkSum = (unsigned short)(s.cluster->checkSum + (signed char)s.entry.hostName[0]);
        dok::noteCheckError();
    }
    // The maps are added after the addHost call, also when it returned null. This empties the
    // queue, so the next row starts without old records.
    return addQueuedMaps(s);
}

// Clears what one row left in the entry.
void clearRow(HostSection& s) {
    // Has to come before mapValues fills the table again, or the old values would leak.
    // Thresholds, names and numbers need no clearing, since takeRow writes them anew for each row
    // it passes on.
    freeKeyList(s.keys.data());
    s.names.clear();
    s.namePtrs.clear();
    s.entry.resList = nullptr;
    s.entry.nRes = 0;
    s.entry.flags = 0;
}

}  // namespace

namespace dok {

// Fills every threshold in three ranges: built-in indices, user-defined ones, and the rest.
// keys[i] must belong to index i; with null keys each index gets its default.
void takeHostThresholds(hostEntry* entry, const keyList* keys, const char* where) {
    const int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    if (entry == nullptr || entry->busyThreshold == nullptr)
        return;
    auto position = [keys](int i) { return keys != nullptr ? keys[i].position : -1; };
    auto value = [keys](int i) { return keys != nullptr ? keys[i].val : nullptr; };
    const int builtIns = numIndx < kBuiltInIndices ? numIndx : kBuiltInIndices;
    for (int i = 0; i < builtIns; i++) {
        // A blank threshold must never be crossed: index 3 gets plus INFINIT_LOAD, index 8 minus
        // INFINIT_LOAD.
        float dflt = i < kRisingBuiltIns ? kNoThreshold : -kNoThreshold;
        setHostThreshold(dflt, i, entry, position(i), value(i));
    }
    // A CPU utilisation written as a percentage becomes a fraction.
    if (builtIns > UT) {
        float& ut = entry->busyThreshold[UT];
        // A value of 90 becomes 0.9, while 0.9 and 1 stay as they are. The upper bound keeps the
        // default out, which would otherwise be divided by 100 and no longer mean "no threshold".
        if (ut > 1.0f && ut < kNoThreshold) {
            kx_syslog(LOG_INFO, "%s: value for threshold ut <%2.2f> is greater than 1, assumming <%5.1f%%>", where,
                      ut, ut);
            ut /= 100.0f;
        }
    }
    int userEnd = kBuiltInIndices + allInfo.numUsrIndx;
    // Keeps the loop inside the threshold array when the two counts disagree: 11 built-in and 3
    // user indices with numIndx 12 end at 12.
    if (userEnd > numIndx)
        userEnd = numIndx;
    for (int i = kBuiltInIndices; i < userEnd; i++) {
        bool rising = i < allInfo.nRes && allInfo.resItems[i].orderType == ORDER_INCREASING;
        setHostThreshold(rising ? kNoThreshold : -kNoThreshold, i, entry, position(i), value(i));
    }
    // These indices take no value from the row, even if the title names them. The start is held at
    // kBuiltInIndices so that the built-in thresholds are not overwritten.
    for (int i = userEnd > kBuiltInIndices ? userEnd : kBuiltInIndices; i < numIndx; i++)
        entry->busyThreshold[i] = kNoThreshold;
}

std::vector<keyList> hostSectionKeys(void) {
    int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    // Position -1 means that the title does not name the key. The extra last element keeps its
    // null key as the terminator.
    std::vector<keyList> keys((size_t)numIndx + HC_NCOLUMNS + 1, keyList{nullptr, nullptr, -1});
    for (int i = 0; i < numIndx; i++)
        keys[(size_t)i].key = i < allInfo.nRes ? allInfo.resItems[i].name : "";
    for (int c = 0; c < HC_NCOLUMNS; c++)
        keys[(size_t)(numIndx + c)].key = hostSectionColumns[c];
    return keys;
}

}  // namespace dok

int checkKeywordLine4Host(char* line, keyList* keys, const char* fileName, int lineNum) {
    if (line == nullptr || keys == nullptr || fileName == nullptr)
        return HOST_TITLE_NO_ARGUMENT;
    // Records each key's position in the table; column and mapValues depend on it for the rows
    // that follow.
    if (!keyMatch(keys, line, 0)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section host, ignoring section", kFname,
                       fileName, lineNum);
        return HOST_TITLE_FORMAT;
    }
    static const char* const kRequired[] = {"hostname", "model", "type", "resources"};
    int r = -1;
    int server = -1;
    // The walk follows the table's order, not the title's, so the first required key missing in
    // that order is the one reported.
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (k->position < 0) {
            for (const char* required : kRequired) {
                if (strcasecmp(k->key, required) == 0) {
                    CONFIG_PROBLEM(LOG_ERR,
                                   "%s: %s(%d): keyword line: key %s is missing in section host, ignoring section",
                                   kFname, fileName, lineNum, k->key);
                    return HOST_TITLE_MISSING;
                }
            }
        }
        if (strcasecmp(k->key, "R") == 0)
            r = k->position;
        else if (strcasecmp(k->key, "SERVER") == 0)
            server = k->position;
    }
    // Only a warning: the caller goes on with the section and reads SERVER alone.
    if (r >= 0 && server >= 0) {
        CONFIG_PROBLEM(LOG_WARNING,
                       "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both 'R' and "
                       "'SERVER_'. 'R' ignored",
                       kFname, fileName, lineNum);
        return HOST_TITLE_R_IGNORED;
    }
    return HOST_TITLE_OK;
}

void setHostThreshold(float dflt, int index, hostEntry* entry, int position, const char* value) {
    if (entry == nullptr || entry->busyThreshold == nullptr || index < 0 || index >= allInfo.numIndx)
        return;
    std::string text = value != nullptr ? value : "";
    // For "80%" this leaves "80", which takeHostThresholds then turns into 0.8. Without a percent
    // sign the text stays whole.
    if (index == dok::UT)
        text = text.substr(0, text.find('%'));
    // The default stands for an absent column and for an empty value. Text that does not start
    // with a number gives 0, as atof reports no error.
    entry->busyThreshold[index] = position < 0 || text.empty() ? dflt : (float)atof(text.c_str());
}

int queueUpResMapEntry(link_t* list, const char* hostName, const char* resName, const char* value) {
    const char fname[] = "queueUpResMapEntry";
    if (list == nullptr || hostName == nullptr || resName == nullptr)
        return -1;
    // Value "4" on host "hostA" gives "4@[hostA]"; without a value it is "[hostA]".
    std::string location = value != nullptr && value[0] != '\0' ? std::string(value) + "@[" + hostName + "]"
                                                                  : std::string("[") + hostName + "]";
    // calloc, because freeMapRecord releases the array with free. It stops at the null key of the
    // third entry.
    auto* keys = static_cast<keyList*>(calloc(3, sizeof(keyList)));
    if (keys != nullptr) {
        keys[0] = {"RESOURCENAME", putstr_(resName), 0};
        keys[1] = {"LOCATION", putstr_(location.c_str()), 1};
        keys[2] = {nullptr, nullptr, -1};
    }
    // On success the queue owns the record. On any failure it is freed here, and a text that could
    // not be copied is a null val, which free accepts.
    if (keys == nullptr || keys[0].val == nullptr || keys[1].val == nullptr || enqueueLink(list, keys) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        if (keys != nullptr)
            freeMapRecord(keys);
        return -1;
    }
    return 0;
}

// Returns 0 only when the section's end line is reached. With -1, hosts added from earlier rows
// stay in the cluster.
int dohosts(FILE* fp, clusterNode* cluster, const char* fileName, int* lineNum) {
    if (fp == nullptr || cluster == nullptr || lineNum == nullptr)
        return -1;
    HostSection s(fp, cluster, fileName, lineNum);
    if (s.maps == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "malloc");
        return -1;
    }
    s.entry.busyThreshold = s.thresholds.data();

    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFname, fileName, *lineNum, kSection);
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, kSection)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): empty host section", kFname, fileName, *lineNum);
        return -1;
    }
    if (strchr(line, '=') != nullptr) {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): horizontal host section not implemented yet, use vertical format: section ignored",
                       kFname, fileName, *lineNum);
        // Reads past the rest of the section, so that its rows are not taken for the text that
        // follows it.
        doSkipSection(fp, lineNum, fileName, kSection);
        return -1;
    }
    int title = checkKeywordLine4Host(line, s.keys.data(), fileName, *lineNum);
    if (title == HOST_TITLE_FORMAT || title == HOST_TITLE_MISSING) {
        doSkipSection(fp, lineNum, fileName, kSection);
        return -1;
    }
    s.useR = title != HOST_TITLE_R_IGNORED;

    while ((line = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        clearRow(s);
        if (isSectionEnd(line, fileName, lineNum, kSection))
            return 0;
        if (mapValues(s.keys.data(), line) < 0) {
            ROW_PROBLEM(s, "values do not match keys for section host, ignoring line");
            // Values already stored from the bad line are released by the next clearRow, or by the
            // destructor at the end of the file.
            continue;
        }
        if (!takeRow(s))
            return -1;
    }
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFname, fileName, *lineNum, kSection);
    return -1;
}
