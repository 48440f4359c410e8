// Resource maps: the ResourceMap section and its records, location texts
// with their reserved words, the host words of an instance, and the steps
// after the cluster file that size what the hosts' external load programs
// report.
#include "daemon/model/resource_map.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "conf/location_text.h"
#include "conf/neg_notation.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/cluster.h"
#include "daemon/model/ext_resource.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"
#include "daemon/model/shared_sections.h"
#include "daemon/model/yv_network.h"

namespace {

using namespace dok;

// State kept between calls. The host array is reused: each parseHostList4Resource call overwrites
// what the previous one returned, and may free it to make a larger one, so a caller must finish
// with one result before asking for the next.
struct MapState {
    hostNode** hosts = nullptr;  // parseHostList4Resource's array, size entries
    int size = 0;
    int lastBitCount = -1;       // sharedInstanceCount at the last bit-array set-up, -1 before it
};
MapState state;

bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

// A null cluster counts as having no servers.
int countServers(const clusterNode* cluster) {
    int n = 0;
    for (const hostNode* p = cluster != nullptr ? cluster->servers : nullptr; p != nullptr; p = p->next)
        n++;
    return n;
}

// Makes the reused host array hold at least need hosts; false (logged) when
// memory ran out.
bool hostRoom(int need) {
    // A request for 0 entries is raised to 1, because calloc may answer a zero size with null,
    // which would be taken for lack of memory.
    if (need < 1)
        need = 1;
    if (state.hosts != nullptr && need <= state.size)
        return true;
    // The old entries are not carried over, since every parse fills the array from index 0. This
    // also ends the life of pointers handed out earlier.
    free(state.hosts);
    state.hosts = static_cast<hostNode**>(calloc((size_t)need, sizeof(hostNode*)));
    // A failed allocation leaves size 0 beside the null array, so the next call tries again
    // instead of trusting the old size.
    state.size = state.hosts != nullptr ? need : 0;
    if (state.hosts == nullptr)
        kx_syslog(LOG_ERR, "%s: %s() failed.", "parseHostList4Resource", "calloc");
    return state.hosts != nullptr;
}

// Gives the key's value, still owned by the key list, so it must not be used after freeKeyList.
// Null when the key is not in the list or has no value.
const char* keyValue(keyList* keys, const char* key) {
    int i = LiC_checkKeywords(keys, key);
    return i >= 0 ? keys[i].val : nullptr;
}

// The host words of one instance as parseHostList4Resource collects them.
class HostWords {
public:
    // Takes the shared array and its size as they are now, so hostRoom must have succeeded first
    // and must not run again during the reading. myClusterPtr must not be null, because the
    // methods walk its servers unchecked.
    HostWords(hostResource* record, const char* resName, const char* path, int lineNum, const char* instance)
        : record_(record), resName_(resName), path_(path), line_(lineNum), instance_(instance),
          cluster_(myClusterPtr), hosts_(state.hosts), room_(state.size) {}

    // Reads the words; false when the instance is refused outright.
    bool read(const char* hostText) {
        // The word cursor needs writable text, so the words come from a private copy. A null text
        // yields no words and leaves the count at 0.
        std::string copy = hostText != nullptr ? hostText : "";
        char* cursor = copy.data();
        while (char* word = getNextWord_(&cursor)) {
            if (!take(word))
                return false;
        }
        return true;
    }

    int count() const { return n_; }
    int kind() const { return kind_; }
    bool typeUsed() const { return typeUsed_; }

private:
    static constexpr const char* fname = "parseHostList4Resource";

    // Searches the first n_ entries only; whatever an earlier instance left behind them in the
    // reused array does not count.
    bool collected(hostNode* h) const { return findHostInArray(hosts_, n_, h) != nullptr; }
    // In an instance of the record already, or collected for this one.
    bool taken(hostNode* h) const { return isInHostList(record_, h) != nullptr || collected(h); }
    // Words that name hosts add hosts only while this holds.
    bool open() const { return kind_ != RSRCMAP_ALL && n_ < room_; }
    bool hasInstances() const { return record_ != nullptr && record_->numInstances > 0; }

    // Starts again at 0, so hosts collected from earlier words are replaced rather than repeated.
    // It does not ask whether a host is taken; both callers have already made sure that the record
    // has no instances.
    void everyServer() {
        n_ = 0;
        for (hostNode* p = cluster_->servers; p != nullptr && n_ < room_; p = p->next)
            hosts_[n_++] = p;
    }
    // Adds every server that matches and is not taken; true when one was.
    template <typename Match>
    bool addServers(Match match) {
        bool added = false;
        for (hostNode* p = cluster_->servers; p != nullptr && n_ < room_; p = p->next) {
            // The test for taken sees hosts added earlier in this same instance too, so a host
            // named directly and matched again by its type is listed once.
            if (match(p) && !taken(p)) {
                hosts_[n_++] = p;
                added = true;
            }
        }
        return added;
    }

    // Sorts one word into the set. The order decides its meaning: reserved words, then host names,
    // then types, then models, so a word that resolves as a host is never tried as a type. False
    // comes only from a default that is refused; other bad words are reported and skipped.
    bool take(const char* word) {
        // The set is complete after default, so each further word is reported and dropped without
        // being looked up.
        if (defaultSeen_) {
            otherHostsWithDefault();
            return true;
        }
        if (strcmp(word, "all") == 0) {
            // Only the word all is dropped here. Reading goes on with the kind unchanged, so hosts
            // named after it can still form an instance.
            if (hasInstances()) {
                kx_syslog(LOG_ERR,
                          "%s: Shared resource <%s> has more than one instance, reserved word <all> can not be "
                          "specified;ignoring",
                          fname, resName_);
                return true;
            }
            everyServer();
            // This kind makes open() false: later host, type and model words add nothing, though a
            // word that is none of these is still reported as invalid.
            kind_ = RSRCMAP_ALL;
            return true;
        }
        if (strcmp(word, "default") == 0) {
            // default makes instances for all servers, so it can only start a record. With
            // instances present the whole instance is refused, not just the word.
            if (hasInstances()) {
                kx_syslog(LOG_ERR,
                          "%s: %s(%d):  Other instances are specified with the instance <%s%s> for resource <%s>; "
                          "ignoring the instance",
                          fname, path_, line_, instance_, "]", resName_);
                n_ = 0;
                return false;
            }
            // Hosts named before default are reported once and then replaced by the full server
            // list.
            if (n_ > 0)
                otherHostsWithDefault();
            everyServer();
            kind_ = RSRCMAP_DEFAULT;
            defaultSeen_ = true;
            return true;
        }
        if (strcmp(word, "others") == 0) {
            // Takes the servers that are in no instance of the record and not collected yet. With
            // servers a, b and c, and a in an earlier instance, the words "b others" give b and c.
            // The kind becomes RSRCMAP_ALL even when nothing was left to add, which closes the
            // set.
            if (open())
                addServers([](hostNode*) { return true; });
            kind_ = RSRCMAP_ALL;
            return true;
        }
        char official[MAXHOSTNAMELEN];
        // The lookup that follows uses the official name, so an alias and the full name of a host
        // lead to the same node. A name that resolves settles the word here even if the host is
        // not in the cluster.
        if (ns_getHostNameByName_(word, official, sizeof official) != nullptr) {
            takeHost(word, official);
            return true;
        }
        int slot = typeNameToNo(word);
        if (slot >= 1) {
            // A type counts as used as soon as the set is open, even if no server of that type was
            // free. A model, below, counts only when it added a server.
            if (open()) {
                addServers([slot](hostNode* p) { return p->typeNo == slot; });
                typeUsed_ = true;
            }
            return true;
        }
        slot = modelNameToNo(word);
        if (slot >= 1) {
            if (open() && addServers([slot](hostNode* p) { return p->modelNo == slot; }))
                typeUsed_ = true;
            return true;
        }
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Invalid hostname <%s>;ignoring the host", fname, path_, line_, word);
        return true;
    }

    void otherHostsWithDefault() const {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): Other host is specified with reserved word <default> in the instance <%s%s> for "
                       "resource <%s>;ignoring other hosts",
                       fname, path_, line_, instance_, "]", resName_);
    }

    void takeHost(const char* word, const char* official) {
        // A closed set returns before the lookup, so a host named after all or others causes no
        // message about being unused or defined twice.
        if (!open())
            return;
        hostNode* node = findHostbyHash(cluster_, official);
        if (node == nullptr) {
            kx_syslog(LOG_ERR, "%s: Host <%s> is not used by cluster <%s>;ignoring", fname, word,
                      cluster_->name != nullptr ? cluster_->name : "");
            return;
        }
        // Also true for a host repeated within this instance. hiddenLog silences the message only;
        // the host is skipped either way.
        if (taken(node)) {
            if (!hiddenLog)
                kx_syslog(LOG_ERR, "%s: Host <%s> is defined in more than one instance for resource <%s>; ignoring",
                          fname, word, resName_);
            return;
        }
        // Needs no bounds check of its own, because open() has already established that n_ is
        // below room_.
        hosts_[n_++] = node;
    }

    hostResource* record_;
    const char* resName_;
    const char* path_;
    int line_;
    const char* instance_;
    clusterNode* cluster_;
    hostNode** hosts_;
    int room_;
    int n_ = 0;
    int kind_ = RSRCMAP_HOSTS;
    bool typeUsed_ = false;
    bool defaultSeen_ = false;
};

// Adds the instances of one location text to the resource's record.
class LocationReader {
public:
    // row must be a valid index into allInfo.resItems. The record is looked up by name, so a
    // location on a later line extends the instances of an earlier one; it stays null until the
    // resource has its first instance.
    LocationReader(const char* resName, int row, const char* location, const char* path, int lineNum,
                   int* defaultSeen, char** excluded, int numExcluded)
        : name_(resName), row_(row), location_(location), path_(path), line_(lineNum), defaultSeen_(defaultSeen),
          excluded_(excluded), numExcluded_(numExcluded), record_(inHostResourcs(resName)) {
        const resItem& r = allInfo.resItems[row];
        dynamic_ = (r.flags & RSRC_DYNAMIC) != 0;
        numeric_ = r.valueType == VT_NUMERIC;
        boolean_ = r.valueType == VT_BOOLEAN;
    }

    // Takes the text one instance at a time. Returning -1 drops the rest of the text, but
    // instances added before that point remain in the record; faults found inside instance() cost
    // only that instance.
    int run() {
        const char* p = location_;
        for (;;) {
            LocationStep step = nextLocationInstance(&p, &in_);
            if (step == LocationStep::End)
                return 0;
            // Checked before the step is looked at, so a bad value for a numeric resource ends the
            // reading whatever the state of the brackets.
            if (in_.valueGiven && numeric_ && !isdigitstr_(in_.value.c_str())) {
                kx_syslog(LOG_ERR, "%s: %s(%d): Invalid characters (%s) used as NUMERIC resource value; ignoring",
                          fname, path_, line_, in_.value.c_str());
                return -1;
            }
            // Only a report: the instance is still processed with the text that was read.
            if (in_.badChar != '\0')
                CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Bad character <%c> in instance; ignoring", fname, path_, line_,
                               in_.badChar);
            if (step == LocationStep::NoBracket || step == LocationStep::NoBracketEnd) {
                CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): No <[>  for instance in <%s>; ignoring", fname, path_, line_,
                               location_);
                // Without a bracket the reader moves on to the next instance if text is left, and
                // gives up when the text has ended.
                if (step == LocationStep::NoBracketEnd)
                    return -1;
                continue;
            }
            if (step == LocationStep::Unclosed) {
                CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance", fname,
                               path_, line_, in_.text.c_str());
                return -1;
            }
            instance();
        }
    }

private:
    static constexpr const char* fname = "addResourceMap";

    // Handles one well-delimited instance: checks its value against the resource's kind, resolves
    // its hosts, then adds one instance or, for default, one per host.
    void instance() {
        const char* text = in_.text.c_str();
        if (in_.malformed) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Bad format for instance <%s%s>; ignoring the instance", fname, path_,
                           line_, text, "]");
            return;
        }
        std::string& value = in_.value;
        // A Boolean has no value to give: its instances take "-".
        if (!dynamic_ && value.empty() && !boolean_) {
            CONFIG_PROBLEM(LOG_ERR,
                           "%s: %s(%d): Value must be defined for static resource; ignoring resource <%s>, instance "
                           "<%s%s>",
                           fname, path_, line_, name_, text, "]");
            return;
        }
        // The value of a dynamic resource comes from the hosts. The configured one is emptied, and
        // addInstance then stores "-" in its place.
        if (dynamic_ && !value.empty()) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s%s>", fname,
                           path_, line_, value.c_str(), name_, text, "]");
            value.clear();
        }
        int n = 0;
        int kind = RSRCMAP_HOSTS;
        int typeUsed = 0;
        // The result lies in the shared array and is valid until the next instance is parsed. Each
        // resourceInstance therefore needs a host array of its own.
        hostNode** hosts = parseHostList4Resource(record_, in_.hostText.c_str(), name_, path_, line_, text, &n, &kind,
                                                  numExcluded_, &typeUsed);
        // An instance shared by several hosts ends the per-host property. "[hostA]" gives n = 1
        // and keeps the flag, "[hostA hostB]" gives n = 2 and clears it, and default keeps it
        // because each host gets its own instance. A type or model word clears it even with n = 1.
        if (kind != RSRCMAP_DEFAULT && (kind == RSRCMAP_ALL || typeUsed || n > 1))
            dok::clearResourceFlags(row_, RSRC_PER_HOST);
        // hiddenLog hides the warning, but the problem is still noted for the configuration check.
        if (hosts == nullptr) {
            if (!hiddenLog)
                kx_syslog(LOG_WARNING, "%s: %s(%d): parseHostList4Resource(%s) failed; ignoring the instance <%s%s>",
                          fname, path_, line_, in_.hostText.c_str(), text, "]");
            dok::noteCheckError();
            return;
        }
        // Every kind but default makes a single instance over all n hosts together.
        if (kind != RSRCMAP_DEFAULT) {
            add(n, hosts, value.c_str(), kind);
            return;
        }
        if (defaultSeen_ != nullptr)
            *defaultSeen_ = 1;
        if (dynamic_ && !isBuiltInExtRes(name_, nullptr))
            dok::setDefaultRunEdok(true);
        if (dynamic_ && numeric_) {
            // A load index: every host reports its own value, so no instance.
            if (!setrsrcmapEnt(record_, value.c_str(), RSRCMAP_DEFAULT, nullptr, nullptr, name_, nullptr, 0))
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "setrsrcmapEnt");
            return;
        }
        // One instance per host, each over a one-entry slice of the array. With three servers and
        // the value 5 this makes three instances of value 5; the first creates the record if there
        // is none and the others join it.
        for (int i = 0; i < n; i++)
            add(1, &hosts[i], value.c_str(), kind);
    }

    void add(int n, hostNode** hosts, const char* value, int kind) {
        const char* text = in_.text.c_str();
        // The new record is kept in record_, so later instances of this text join it and their
        // host words are checked against its hosts. After a failure it stays null and the next
        // instance tries again.
        if (record_ == nullptr) {
            record_ = addResource(name_, n, hosts, value, kind, excluded_, numExcluded_);
            if (record_ == nullptr)
                CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): addResource() failed; ignoring the instance <%s%s>", fname, path_,
                               line_, text, "]");
            return;
        }
        if (addHostInstance(record_, n, hosts, value, kind, excluded_, numExcluded_) < 0)
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): addHostInstance() failed; ignoring the instance <%s%s>", fname, path_,
                           line_, text, "]");
    }

    const char* name_;
    int row_;
    const char* location_;
    const char* path_;
    int line_;
    int* defaultSeen_;
    char** excluded_;
    int numExcluded_;
    // Null until the resource has an instance; owned by hostResources, not by the reader.
    hostResource* record_;
    bool dynamic_ = false;
    bool numeric_ = false;
    bool boolean_ = false;
    // Refilled by each nextLocationInstance call, so pointers into its strings last for one
    // instance only.
    LocationInstance in_;
};

bool isNetworkResource(const char* name) {
    return strcmp(name, YVNetworkResName) == 0 || strcmp(name, orsk_enabled) == 0;
}

// Rewrites a location of all hosts with exclusions into the explicit hosts
// left; false when memory ran out.
bool rewriteExclusions(char** location, char*** excluded, int* numExcluded, const char* path, int line) {
    static const char fname[] = "checkAndAddResourceMap()";
    int servers = countServers(myClusterPtr);
    // One entry more than there are servers, so the size is never 0. The names belong to the host
    // nodes; only the array is freed.
    auto* names = static_cast<char**>(calloc((size_t)servers + 1, sizeof(char*)));
    if (names == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "doresourcemap", "malloc");
        return false;
    }
    int n = 0;
    for (hostNode* p = myClusterPtr != nullptr ? myClusterPtr->servers : nullptr; p != nullptr && n < servers;
         p = p->next)
        names[n++] = p->name;
    // May put a new text in *location and fills the list of excluded names, which the caller frees
    // with freeSA_. Zero hosts left or a syntax error is only logged, and the caller goes on with
    // the text as it then stands.
    int left = convertNegNotation_(location, names, n, excluded, numExcluded);
    free(names);
    if (left == 0)
        kx_syslog(LOG_WARNING, "%s: %s(%d): convertNegNotation_: all the hosts are to be excluded %s !", fname, path,
                  line, *location);
    else if (left < 0)
        kx_syslog(LOG_WARNING, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'", fname, path, line, *location);
    return true;
}

}  // namespace

// Turns the host words of one instance into nodes in the shared array, which the caller must not
// free. The outputs are reset first, so an early null leaves a count of 0 and RSRCMAP_HOSTS. With
// exclusions the kind is RSRCMAP_ALL whatever the words say, since the rewritten text names the
// remaining hosts one by one.
hostNode** parseHostList4Resource(hostResource* record, const char* hostText, const char* resName,
                                  const char* path, int lineNum, const char* instance, int* numHosts, int* kind,
                                  int numExcluded, int* typeUsed) {
    *numHosts = 0;
    *kind = RSRCMAP_HOSTS;
    if (typeUsed != nullptr)
        *typeUsed = 0;
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr) {
        return nullptr;
    }
    int servers = countServers(cluster);
    // Room for the larger of the two counts lets every server be listed once, which is the most
    // that one instance can collect.
    if (!hostRoom(numHostNodes > servers ? numHostNodes : servers))
        return nullptr;
    HostWords words(record, resName != nullptr ? resName : "", path != nullptr ? path : "NULL", lineNum,
                    instance != nullptr ? instance : "");
    if (!words.read(hostText))
        return nullptr;
    *kind = numExcluded > 0 ? RSRCMAP_ALL : words.kind();
    *numHosts = words.count();
    if (typeUsed != nullptr)
        *typeUsed = words.typeUsed() ? 1 : 0;
    // An instance without hosts is reported as null, but the kind and typeUsed are already set and
    // the caller still acts on them.
    return words.count() > 0 ? state.hosts : nullptr;
}

// Checks the resource and the text as a whole, then leaves the instances to LocationReader. 0 when
// the text was read to its end, even if single instances were ignored; -1 otherwise.
int addResourceMap(const char* resName, const char* location, const char* path, int lineNum, int* defaultSeen,
                   char** excluded, int numExcluded) {
    static const char fname[] = "addResourceMap";
    if (debugOn(LC_TRACE) || logclassFlag(LC2_LIVECONF))
        kx_syslog(LOG_DEBUG, "%s: resName=%s location=%s", fname, resName != nullptr ? resName : "NULL",
                  location != nullptr ? location : "NULL");
    if (path == nullptr)
        path = "NULL";
    if (resName == nullptr || location == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", fname, path, lineNum,
                  resName != nullptr ? resName : "NULL", location != nullptr ? location : "NULL");
        return -1;
    }
    int row = resNameDefined(resName);
    if (row < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> not defined", fname, path, lineNum, resName);
        return -1;
    }
    if (isMasterCandidate && isNetworkResource(resName)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. Ignoring line",
                       fname, path, lineNum, resName);
        return -1;
    }
    // Done before any instance is made, so a text with unbalanced brackets adds nothing at all.
    if (!dok::locationBracketsBalanced(location)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): number of '[' is not match that of ']' in <%s> for resource <%s>; ignoring",
                  fname, path, lineNum, location, resName);
        return -1;
    }
    // The reader works with std::string, which throws when memory runs out; here that has to
    // become the -1 this function's callers test for.
    return failOnNoMemory(-1, [&] {
        return LocationReader(resName, row, location, path, lineNum, defaultSeen, excluded, numExcluded).run();
    });
}

// Handles one row of the section. 0 means the map was added, 1 that the row is finished without
// one and reading can go on, and -1 that memory ran out, which ends the section.
int checkAndAddResourceMap(keyList* keys, const char* path, int* lineNum, int mapSection) {
    static const char fname[] = "checkAndAddResourceMap()";
    int line = lineNum != nullptr ? *lineNum : 0;
    if (path == nullptr)
        path = "NULL";
    const char* name = keyValue(keys, "RESOURCENAME");
    if (name == nullptr)
        name = "";
    const char* location = keyValue(keys, "LOCATION");
    const BuiltInRes* predefined = nullptr;
    // predefined is read only after the lookup has succeeded; otherwise it is still null.
    if (isBuiltInExtRes(name, &predefined) && !(predefined->flags & RSRC_MAPPABLE)) {
        CONFIG_PROBLEM(LOG_WARNING,
                       "%s: %s(%d): Resource <%s> is already specified as a predefined external resource in qal.conf "
                       "or nuv.conf with the parameter NUV_PREDEFINED_RESOURCES; ignoring resource <%s> as a shared "
                       "resource",
                       fname, path, line, name, name);
        return 1;
    }
    int row = resNameDefined(name);
    if (row < 0) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fname, path, line,
                       name);
        return 1;
    }
    int flags = allInfo.resItems[row].flags;
    if ((flags & RSRC_BUILTIN) && !(flags & RSRC_MAPPABLE)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. Ignoring line",
                       fname, path, line, name);
        return 1;
    }
    // A location of just "!" hands the resource to setExtResourcesLoc. No instances are made and
    // the flags below are not touched, hence 1 on success as well.
    if (location != nullptr && strcmp(location, "!") == 0) {
        if (setExtResourcesLoc(name, row) < 0)
            CONFIG_PROBLEM(LOG_ERR, "%s: Ignoring the external resource location <%s>(%d) in section resourceMap of file %s",
                           fname, name, line, path);
        return 1;
    }
    if (!given(location)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line", fname, path,
                       line, name);
        return 1;
    }
    UniqueMalloc<char> text(putstr_(location));
    if (text == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "doresourcemap", "malloc");
        return -1;
    }
    char** excluded = nullptr;
    int numExcluded = 0;
    // Both marks are needed, and "all" must be followed by a blank: "[all ~hostA]" is rewritten,
    // while "[all]" and "[hostA ~hostB]" are passed on as they are.
    if (strstr(text.get(), "all ") != nullptr && strchr(text.get(), '~') != nullptr) {
        // The conversion may replace the text, so ownership is given up for the call. It is taken
        // back before the result is tested, so the text is freed on failure too.
        char* raw = text.release();
        bool ok = rewriteExclusions(&raw, &excluded, &numExcluded, path, line);
        text.reset(raw);
        if (!ok)
            return -1;
    }
    int defaultSeen = 0;
    int rc;
    {
        TimingLine timing("addResourceMap", 1);
        rc = addResourceMap(name, text.get(), path, line, &defaultSeen, excluded, numExcluded);
    }
    // Comes before the test of rc so that both outcomes free the names. Without exclusions the
    // array is null and freeSA_ does nothing.
    freeSA_(excluded, numExcluded);
    if (rc < 0) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", fname, path,
                       line, name);
        return 1;
    }
    resItem& r = allInfo.resItems[row];
    // chkUIdxAndSetDfltRunEdok later looks for this flag, so it must be set only once the map has
    // been accepted.
    if (!(r.flags & RSRC_BUILTIN))
        r.flags |= RSRC_IN_MAP;
    shareMappedResource(row, defaultSeen);
    if (mapSection)
        r.flags |= RSRC_MAP_SECTION;
    return 0;
}

// Reads the section in its vertical form: a line of keywords, then one row of values per resource.
// 0 at the section's end; -1 when the heading is unusable or memory ran out.
int doresourcemap(FILE* fp, const char* path, int* lineNum) {
    static const char fname[] = "doresourcemap()";
    static const char section[] = "resourceMap";
    keyList keys[] = {{"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};
    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, path, *lineNum, section);
        return -1;
    }
    if (isSectionEnd(line, path, lineNum, section)) {
        kx_syslog(LOG_WARNING, "%s: %s(%d): Empty resourceMap, no keywords or resources defined.", fname, path,
                  *lineNum);
        return -1;
    }
    if (strchr(line, '=') != nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Horizontal resourceMap section not supported; use the vertical format", fname,
                  path, *lineNum);
        return -1;
    }
    if (!keyMatch(keys, line, 1)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section resourceMap, ignoring section", fname,
                  path, *lineNum);
        // Moves past the rows of the refused section, so that they are not read as something else
        // afterwards.
        doSkipSection(fp, lineNum, path, section);
        return -1;
    }
    while ((line = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        if (isSectionEnd(line, path, lineNum, section)) {
            freeKeyList(keys);
            return 0;
        }
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for resourceMap section, ignoring line",
                           fname, path, *lineNum);
            continue;
        }
        int rc = checkAndAddResourceMap(keys, path, lineNum, 1);
        // Frees the row's values before the next mapValues fills the list again. Nothing made from
        // the row may point into them; a record keeps its own copy of the name.
        freeKeyList(keys);
        // An ignored row returns 1 and does not stop the section.
        if (rc < 0)
            return -1;
    }
    // A missing section end is reported, but the rows read so far stay in force.
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, path, *lineNum, section);
    return 0;
}

// Must run after the resource maps are read, because it relies on RSRC_IN_MAP. It looks through
// the load indices behind the built-in ones, and the first that is mapped settles the matter.
// Nothing to do when the switch is already on or there are no user indices.
void chkUIdxAndSetDfltRunEdok(void) {
    if (defaultRunEdok || allInfo.numUsrIndx <= 0)
        return;
    for (int i = kBuiltInIndices; i < allInfo.numIndx && i < allInfo.nRes; i++) {
        int flags = allInfo.resItems[i].flags;
        // Either of the two flags in the first group is enough, but RSRC_IN_MAP is required.
        if ((flags & (RSRC_DYNAMIC | RSRC_GLOBAL)) && (flags & RSRC_IN_MAP)) {
            dok::setDefaultRunEdok(true);
            return;
        }
    }
}

namespace {

// Gives the node a cleared array of the words (its old one reallocated).
// No memory ends the daemon.
void giveClearedArray(hostNode* node, size_t words) {
    auto* bits = static_cast<int*>(myrealloc(node->callEdokBits, words * sizeof(int)));
    if (bits == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "setupHostNodeResBitArrays", "realloc");
        dok_Exit("setupHostNodeResBitArrays");
    }
    // Reallocation keeps the old bits, which stood for places in the former list; all words are
    // cleared so that none is taken for a current instance.
    memset(bits, 0, words * sizeof(int));
    node->callEdokBits = bits;
    node->callEdokWords = (int)words;
}

// One bit per instance in words of 32, with at least one word to spare: 0 or 31 instances give 2
// words, 32 give 3, 64 give 4.
size_t wordsFor(int count) {
    return (size_t)(count / 32 + 2);
}

}  // namespace

void setupHostNodeResBitArrays(void) {
    // The bits of an array name instances by their place in the list: a
    // changed count invalidates every array. The same count leaves the
    // arrays (and the marks of the announcement cycle in them) as they are;
    // only a node added since has none yet.
    const bool recount = sharedInstanceCount != state.lastBitCount;
    const size_t words = wordsFor(sharedInstanceCount);
    for (hostNode* p = myClusterPtr != nullptr ? myClusterPtr->servers : nullptr; p != nullptr; p = p->next) {
        if (recount || p->callEdokBits == nullptr)
            giveClearedArray(p, words);
    }
    // Recorded after all nodes are done. The starting value -1 equals no real count, so the first
    // set-up always covers every server.
    state.lastBitCount = sharedInstanceCount;
}

// For a single node that was added. If the count has changed as well, all servers are redone; that
// path walks the cluster's list, so the node must already be on it to get its array.
void dok::setupResBitArrayOf(hostNode* node) {
    if (sharedInstanceCount != state.lastBitCount) {
        setupHostNodeResBitArrays();
        return;
    }
    if (node != nullptr && node->callEdokBits == nullptr)
        giveClearedArray(node, wordsFor(sharedInstanceCount));
}

namespace dok {

// Marks a mapped resource as shared instead of global. All three conditions must hold for the
// exception: a dynamic numeric resource mapped with default keeps its flags, but the same resource
// mapped to "[hostA]" becomes shared, and so does a static one mapped with default.
void shareMappedResource(int row, int defaultSeen) {
    if (row < 0 || row >= allInfo.nRes)
        return;
    resItem& r = allInfo.resItems[row];
    // A load index mapped to every host keeps being one.
    if (!(defaultSeen && (r.flags & RSRC_DYNAMIC) && r.valueType == VT_NUMERIC))
        r.flags = (r.flags & ~RSRC_GLOBAL) | RSRC_SHARED;
}

void resetResourceMaps(void) {
    // MapState has no destructor, so the array is freed before the state is overwritten. The count
    // returns to -1, which makes the next set-up renew every bit array even if the number of
    // instances is the same.
    free(state.hosts);
    state = MapState{};
    freeResourceInstances();
}

}  // namespace dok
