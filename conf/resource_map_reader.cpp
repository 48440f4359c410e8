// The library's cluster-file sections beside the hosts: Parameters (read and
// not applied) and ResourceMap, whose row handler records location texts as
// shared resources with their instances; and the library's side of the
// built-in external resources.
#include "conf/resource_map_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/str_util.h"
#include "conf/builtin_res.h"
#include "conf/cluster_reader.h"
#include "conf/cluster_section_keys.h"
#include "conf/lib_reader_internal.h"
#include "conf/location_text.h"
#include "conf/neg_notation.h"

namespace {

using dok::lib::libInfo;

// The key is read into a work buffer of 4096 bytes.
const size_t kPredefinedChars = 4095;
// Turns resource locations into records in cConf->shareRes and keeps the flags of the matching
// rows in libInfo in step. A ResourceMap row goes through doResourceMap, doresourcemap and
// addResourceMap, which splits the location text into instances; built-in resources join the same
// path at addResourceMap. The built-in rows are enabled from NUV_PREDEFINED_RESOURCES once per
// process, at the first query or when the rows are added. Resources must be in libInfo before they
// are mapped, with "!" as the one location addResourceMap takes unchecked. The records own their
// strings until freeSharedResources releases them.
const int kPredefinedWords = 256;

// Remembers that NUV_PREDEFINED_RESOURCES has been looked at, so that readPredefinedOnce does its
// work a single time until resetPredefinedRead clears the mark.
struct MapState {
    bool predefinedRead = false;
};
MapState state;

bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

// Also used on half-built instances: hostNames may still be null, and numHosts counts only the
// names already copied. The record is emptied at the end so that no freed pointer stays in it.
void freeInstance(resInstanceEntry& in) {
    free(in.value);
    for (int i = 0; in.hostNames != nullptr && i < in.numHosts; i++)
        free(in.hostNames[i]);
    free(in.hostNames);
    in = resInstanceEntry{};
}

// Adds an instance (a copy of the value and of every host word) to a record.
// 0, or -1 when there are no hosts or memory ran out.
int addHostInstance(sharedResDesc& rec, const std::string& value, const std::vector<std::string>& hosts) {
    static const char fname[] = "addHostInstance";
    if (hosts.empty())
        return -1;
    size_t n = (size_t)rec.numInstances + 1;
    auto* grown = static_cast<resInstanceEntry*>(myrealloc(rec.instances, n * sizeof(resInstanceEntry)));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        return -1;
    }
    // Stored at once because the old block may have moved. numInstances is not raised yet, so a
    // later failure merely leaves a spare slot at the end that the next call uses.
    rec.instances = grown;
    resInstanceEntry in{};
    in.value = putstr_(value.c_str());
    if (in.value == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "putstr_");
        return -1;
    }
    size_t bytes = hosts.size() * sizeof(char*);
    in.hostNames = static_cast<char**>(malloc(bytes));
    if (in.hostNames == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", (int)bytes);
        freeInstance(in);
        return -1;
    }
    // numHosts goes up only after a copy succeeds, because malloc leaves the other slots unset. If
    // the third of five names fails, numHosts is 2 and freeInstance releases exactly those two.
    for (const std::string& h : hosts) {
        in.hostNames[in.numHosts] = putstr_(h.c_str());
        if (in.hostNames[in.numHosts] == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "putstr_");
            freeInstance(in);
            return -1;
        }
        in.numHosts++;
    }
    // The structure copy hands the value and the host names over to the record, so the local
    // instance must not be freed after this.
    rec.instances[rec.numInstances++] = in;
    return 0;
}

// A new shared-resource record with its first instance; its index, or -1.
int addHostResource(const char* name, const std::string& value, const std::vector<std::string>& hosts) {
    static const char fname[] = "addHostResource";
    clusterConf& c = *cConf;
    size_t n = (size_t)c.numShareRes + 1;
    auto* grown = static_cast<sharedResDesc*>(myrealloc(c.shareRes, n * sizeof(sharedResDesc)));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        return -1;
    }
    c.shareRes = grown;
    sharedResDesc& rec = c.shareRes[c.numShareRes];
    // The new slot starts out empty, since addHostInstance relies on a zero count and a null array
    // when it adds the first instance.
    rec = sharedResDesc{};
    rec.resourceName = putstr_(name);
    if (rec.resourceName == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    if (addHostInstance(rec, value, hosts) < 0) {
        free(rec.resourceName);
        rec = sharedResDesc{};
        return -1;
    }
    // The count is raised last, so a failed record never becomes visible. With 4 records before
    // the call, the result is 4 and the count becomes 5. Callers keep the index rather than a
    // pointer because a later addition may move the array.
    return c.numShareRes++;
}

// The blank-separated host words of an instance, as written.
std::vector<std::string> parseHostList(const std::string& text) {
    std::vector<std::string> words;
    // getNextWord_ works through a writable cursor, so the words are taken from a private copy.
    // Each is copied again into the result, as the buffer ends with this function.
    std::string copy = text;
    char* cursor = copy.data();
    while (char* w = getNextWord_(&cursor))
        words.emplace_back(w);
    return words;
}

// Reads the instances of a location text into records; 0, or -1 when the
// text cannot be read on.
int readInstances(const char* name, const char* location, bool dynamic, const char* file, int line) {
    static const char fname[] = "addResourceMap";
    const char* p = location;
    // Stays -1 until an instance has been stored. The first good one creates the record and later
    // ones are appended to it: of three instances whose second has no hosts, the first creates the
    // record, the second is skipped and the third becomes its second instance.
    int record = -1;
    dok::LocationInstance in;
    for (;;) {
        dok::LocationStep step = dok::nextLocationInstance(&p, &in);
        if (step == dok::LocationStep::End)
            return 0;
        // A bad character is only reported; whether the instance is used depends on the checks
        // below.
        if (in.badChar != '\0')
            kx_syslog(LOG_ERR, "%s: %s(%d): Bad character <%c> in instance; ignoring", fname, file, line, in.badChar);
        if (step == dok::LocationStep::NoBracket || step == dok::LocationStep::NoBracketEnd) {
            kx_syslog(LOG_ERR, "%s: %s(%d): No <[>  for instance in <%s>; ignoring", fname, file, line, location);
            // Nothing is left to read here, whereas a plain NoBracket lets the loop try the rest
            // of the text. Instances stored before the failure stay in the record.
            if (step == dok::LocationStep::NoBracketEnd)
                return -1;
            continue;
        }
        if (step == dok::LocationStep::Unclosed) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance", fname, file,
                      line, in.text.c_str());
            return -1;
        }
        const char* instance = in.text.c_str();
        if (in.malformed) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Bad format for instance <%s]>; ignoringthe instance", fname, file,
                      line, instance);
            continue;
        }
        std::string& value = in.value;
        // A static resource gets its value from the location text alone, so an instance without
        // one is dropped. For a dynamic resource the rule is reversed: a given value is cleared
        // and the instance is kept with an empty one.
        if (value.empty() && !dynamic) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): Value must be defined for static resource; ignoring resource <%s>, instance "
                      "<%s%s>",
                      fname, file, line, name, instance, "]");
            continue;
        }
        if (!value.empty() && dynamic) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s%s>", fname,
                      file, line, value.c_str(), name, instance, "]");
            value.clear();
        }
        std::vector<std::string> hosts = parseHostList(in.hostText);
        if (hosts.empty()) {
            kx_syslog(LOG_ERR, "%s: %s(%d): %s(%s) failed; ignoring the instance <%s%s>", fname, file, line,
                      "parseHostList", in.hostText.c_str(), instance, "]");
            continue;
        }
        if (record < 0) {
            // On failure record is still -1, so the next usable instance tries to create the
            // record again instead of indexing with -1.
            record = addHostResource(name, value, hosts);
            if (record < 0)
                kx_syslog(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", fname, file, line,
                          "addResource", instance, "]");
        } else if (addHostInstance(cConf->shareRes[record], value, hosts) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", fname, file, line,
                      "addHostInstance", instance, "]");
        }
    }
}

// Rewrites "all ~host" in *location into the hosts read so far from the
// file's Host sections. 0; -1 when memory ran out.
int expandAllHosts(char** location, const char* path, int line) {
    const clusterConf& c = *cConf;
    // The extra slot leaves a null after the last name and keeps the size above zero when no host
    // has been read, so that a null result means lack of memory.
    auto* hosts = static_cast<char**>(calloc((size_t)c.numHosts + 1, sizeof(char*)));
    if (hosts == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "doresourcemap", "malloc");
        return -1;
    }
    // These pointers are borrowed from the host records, which is why only the array is freed
    // below, while the excluded names are freed one by one.
    for (int i = 0; i < c.numHosts; i++)
        hosts[i] = c.hosts[i].hostName;
    char** excluded = nullptr;
    int numExcluded = 0;
    int left = convertNegNotation_(location, hosts, c.numHosts, &excluded, &numExcluded);
    free(hosts);
    for (int i = 0; i < numExcluded; i++)
        free(excluded[i]);
    free(excluded);
    // With hosts A, B and C, excluding B leaves two and no message. Zero or a negative result is
    // only warned about, and the caller goes on with the text now in *location.
    if (left == 0)
        kx_syslog(LOG_WARNING, "%s: %s(%d): convertNegNotation_: all the hosts are to be excluded %s !",
                  "checkAndAddResourceMap()", path, line, *location);
    else if (left < 0)
        kx_syslog(LOG_WARNING, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'", "checkAndAddResourceMap()",
                  path, line, *location);
    return 0;
}

}  // namespace

namespace dok::lib {

// Does nothing when there is no configuration, and resets the array and count, so calling it twice
// does no harm.
void freeSharedResources() {
    if (cConf == nullptr)
        return;
    for (int i = 0; i < cConf->numShareRes; i++) {
        sharedResDesc& rec = cConf->shareRes[i];
        free(rec.resourceName);
        for (int j = 0; j < rec.numInstances; j++)
            freeInstance(rec.instances[j]);
        free(rec.instances);
    }
    free(cConf->shareRes);
    cConf->shareRes = nullptr;
    cConf->numShareRes = 0;
}

int addResourceMap(const char* name, const char* location, const char* file, int lineNum) {
    static const char fname[] = "addResourceMap";
    if (name == nullptr || location == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", fname, file, lineNum,
                  name != nullptr ? name : "NULL", location != nullptr ? location : "NULL");
        return -1;
    }
    if (cConf == nullptr)
        return -1;
    // The strings and vectors used inside can throw when memory runs out; -1 is the result handed
    // over for that case.
    return failOnNoMemory(-1, [&] {
        // The text "!" is stored as it stands, as one instance with an empty value and the single
        // host word "!". It skips the resource lookup and the bracket check, so a caller that
        // needs the name to be defined must check that itself.
        if (strcmp(location, "!") == 0) {
            if (addHostResource(name, "", {"!"}) < 0) {
                kx_syslog(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", fname, file, lineNum,
                          "addResource", "!");
                return -1;
            }
            return 0;
        }
        int row = findResource(name);
        if (row < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fname, file,
                      lineNum, name);
            return -1;
        }
        // Decides in readInstances whether an instance must carry a value or must not.
        bool dynamic = (libInfo.resItems[row].flags & RSRC_DYNAMIC) != 0;
        if (!dok::locationBracketsBalanced(location)) {
            kx_syslog(LOG_ERR, "%s: %s(%d): number of '[' is not match that of ']' in <%s> for resource <%s>; ignoring",
                      fname, file, lineNum, location, name);
            return -1;
        }
        return readInstances(name, location, dynamic, file, lineNum);
    });
}

// Handles one row: 0 when it was mapped, 1 when it was reported and skipped, -1 when memory ran
// out during host expansion. The values in keys are released on each of these returns.
int doresourcemap(keyList* keys, const char* path, int* lineNum) {
    static const char fname[] = "checkAndAddResourceMap()";
    int line = lineNum != nullptr ? *lineNum : 0;
    // name and location point into keys, so messages that print them have to come before this
    // call.
    auto done = [keys](int rc) {
        freekeyval(keys);
        return rc;
    };
    const char* name = keys[0].val != nullptr ? keys[0].val : "";
    const char* location = keys[1].val;
    // Mappable built-in resources are not caught here, since isPredefinedResourceName answers 0
    // for them; they may be placed by a row of the file.
    if (isPredefinedResourceName(name)) {
        kx_syslog(LOG_WARNING,
                  "%s: %s(%d): Resource <%s> is already specified as a predefined external resource in qal.conf "
                  "or nuv.conf with the parameter NUV_PREDEFINED_RESOURCES; ignoring resource <%s> as a shared "
                  "resource",
                  fname, path, line, name, name);
        return done(1);
    }
    int row = findResource(name);
    if (row < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fname, path, line,
                  name);
        return done(1);
    }
    int flags = libInfo.resItems[row].flags;
    if ((flags & RSRC_BUILTIN) && !(flags & RSRC_MAPPABLE)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. Ignoring line",
                  fname, path, line, name);
        return done(1);
    }
    if (!given(location)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line", fname, path,
                  line, name);
        return done(1);
    }
    // A cheap test for the exclusion form; both the word "all" with a blank after it and a "~"
    // must occur somewhere in the text.
    if (strstr(location, "all ") != nullptr && strchr(location, '~') != nullptr) {
        if (expandAllHosts(&keys[1].val, path, line) < 0)
            return done(-1);
        // The expansion works on the slot in keys and may have replaced the string, so the old
        // pointer must not be used any more.
        location = keys[1].val;
    }
    if (addResourceMap(name, location, path, line) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", fname, path,
                  line, name);
        return done(1);
    }
    // Changed only after the mapping succeeded, so a skipped row leaves the resource global if it
    // was so before.
    libInfo.resItems[row].flags = (flags & ~RSRC_GLOBAL) | RSRC_SHARED;
    return done(0);
}

bool do_Clparams(FILE* fp, const char* path, int* lineNum) {
    static const char fname[] = "do_Clparams";
    dok::ClusterParamKeys table = dok::clusterParamKeys();
    keyList* keys = table.data();
    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        prematureEof(fname, path, *lineNum, "parameters");
        return false;
    }
    // A section that ends right after its start is accepted as empty.
    if (isSectionEnd(line, path, lineNum, "parameters"))
        return true;
    // An equals sign in the first line marks the key = value form, the only one read. Any other
    // layout is skipped up to the section's end and reported as a failure.
    if (strchr(line, '=') != nullptr) {
        // Read for its messages; nothing of it is kept.
        bool ok = readHvalues(keys, line, fp, path, lineNum, 0, "parameters") == 0;
        freekeyval(keys);
        return ok;
    }
    kx_syslog(LOG_ERR, "%s: %s(%d): vertical section not supported, ignoring section", fname, path, *lineNum);
    doSkipSection(fp, lineNum, path, "parameters");
    return false;
}

int doResourceMap(FILE* fp, const char* path, int* lineNum) {
    static const ColumnSpec spec = {
        "doResourceMap", "resourceMap", "resourceMap", LOG_WARNING,
        "Empty resourceMap, no keywords or resources defined.", "resource", false, 1,
        "keyword line format error for section resource, ignoring section", nullptr,
        "values do not match keys for resourceMap section, ignoring line", "resourceMap", true};
    // The order matters: doresourcemap takes the name from the first entry and the location from
    // the second.
    keyList keys[] = {{"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};
    ColumnHooks hooks;
    // A skipped row returns 1 and so counts as handled; only -1 makes the hook report failure.
    hooks.row = [&](keyList* k) { return doresourcemap(k, path, lineNum) >= 0; };
    return readColumnSection(fp, lineNum, path, clusterFileLines(fp), keys, spec, hooks) ? 0 : -1;
}

void readPredefinedOnce() {
    if (state.predefinedRead)
        return;
    // Set before the parameter is read, so an empty or invalid value is not tried again. A call
    // made before genParams_ is filled also uses up the single read.
    state.predefinedRead = true;
    const char* value = genParams_[GP_NUV_PREDEFINED_RESOURCES].value;
    if (value != nullptr && !enableBuiltInRows(value, kPredefinedChars, kPredefinedWords) &&
        dok::debugOn(LC_EXEC))
        kx_syslog(LOG_DEBUG, "There is no valid predefined resource in NUV_PREDEFINED_RESOURCES");
}

}  // namespace dok::lib

int isPredefinedResourceName(const char* name) {
    dok::lib::readPredefinedOnce();
    const dok::BuiltInRes* row = nullptr;
    // The flags are looked at only after a match, because row is still null otherwise.
    return isBuiltInExtRes(name, &row) && !(row->flags & RSRC_MAPPABLE) ? 1 : 0;
}

int kx_addBuiltInExtRes(void) {
    static const char fname[] = "kx_addBuiltInExtRes";
    dok::lib::readPredefinedOnce();
    for (int i = 0; builtInExtRes[i].name != nullptr; i++) {
        const dok::BuiltInRes& def = builtInExtRes[i];
        // Both tables are walked with one index, so builtInMap must keep its rows in the order of
        // builtInExtRes.
        if (!builtInMap[i].enabled)
            continue;
        // A resource already in the list keeps its row; adding a second one would leave two rows
        // with the same name.
        if (dok::lib::findResource(def.name) >= 0) {
            kx_syslog(LOG_WARNING,
                      "%s: resource %s has defined in external resource, edok will override predefined external "
                      "resource",
                      fname, def.name);
            continue;
        }
        // Must come before the row is taken, as it provides the slot that nRes++ then claims. On
        // failure the rows added so far stay and the result is still 1.
        if (!dok::lib::roomForResource()) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "realloc");
            break;
        }
        resItem& r = libInfo.resItems[libInfo.nRes++];
        dok::fillResItem(&r, def);
        // Replaces whatever flags fillResItem set; only the dynamic bit may be added below.
        r.flags = RSRC_GLOBAL;
        // A numeric resource with an interval of 60 becomes dynamic and raises both index counts
        // by one; with an interval of 0 it stays static and uncounted.
        if (def.interval > 0 && def.valueType == dok::VT_NUMERIC) {
            r.flags |= RSRC_DYNAMIC;
            libInfo.numUsrIndx++;
            libInfo.numIndx++;
        }
    }
    return 1;
}

// Maps the enabled built-in rows that have a location. It does not read NUV_PREDEFINED_RESOURCES
// itself, so kx_addBuiltInExtRes should run first: it triggers that read and adds the rows looked
// up here.
void kx_addBuiltInExtResourceMap(void) {
    static const char fname[] = "kx_addBuiltInExtResourceMap";
    for (int i = 0; builtInMap[i].name != nullptr; i++) {
        const dok::BuiltInMapRow& m = builtInMap[i];
        if (!m.enabled || m.location == nullptr)
            continue;
        int row = dok::lib::findResource(m.name);
        if (row < 0) {
            kx_syslog(LOG_WARNING, "%s: no built-in resource <%s> defined in resource list", fname, m.name);
            continue;
        }
        // The path and line number serve only the messages. A failure ends the loop, so later rows
        // stay unmapped, while a resource missing from the list costs only its own row.
        if (dok::lib::addResourceMap(m.name, m.location, "built-in", 0) < 0) {
            kx_syslog(LOG_WARNING, "%s: addResourceMap() failed for built-in resource <%s>", fname, m.name);
            break;
        }
        libInfo.resItems[row].flags = (libInfo.resItems[row].flags & ~RSRC_GLOBAL) | RSRC_SHARED;
    }
}

namespace dok {

// Makes the next query read the parameter again; rows already enabled are not switched off here.
void resetPredefinedRead(void) {
    state.predefinedRead = false;
}

}  // namespace dok
