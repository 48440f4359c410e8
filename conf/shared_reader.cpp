// The library's reader of the shared file: the walk over its sections and
// include files, and the NewIndex, HostType, HostModel, Resource and Cluster
// sections, filling the library's own records.
#include "conf/shared_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "conf/builtin_res.h"
#include "conf/cluster_reader.h"
#include "conf/config_names.h"
#include "conf/lib_reader_internal.h"
#include "conf/resource_map_reader.h"

// Null until the first kx_readshared with a path; from then on it points at the one static record
// in state. Callers must not free it, and the next read empties and refills the same record.
sharedConf* sConf = nullptr;
// Rows allocated in libInfo.resItems, not rows in use; those are counted by libInfo.nRes. It goes
// back to 0 whenever the table is freed without a new one.
int sizeofRes = 0;

namespace {

using dok::lib::ColumnHooks;
using dok::lib::ColumnSpec;
using dok::lib::libInfo;

// Names of types, models and indices are shorter than this.
const int kNameLimit = 40;
// Architectures are shorter than this.
const int kArchLimit = 128;
// Most host types kept over the main file and its include files together; the 129th is refused.
const int kMaxTypes = 128;
// Counts entries, not model names: a model listed with three architectures uses three of them.
const int kMaxModels = 1024;
// Resource names are shorter than this.
const int kResNameLimit = 39;
// Copies pass one more than this to leave room for the terminating null; longer descriptions are
// cut, not refused.
const int kDescriptionChars = 255;

// There is one such object for the process, and the section readers write to it and to libInfo
// directly. Two reads must therefore not run at the same time, and what one read returned is gone
// once the next begins.
struct SharedState {
    sharedConf conf{};
    // An include file could not be opened during the current read.
    bool includeFailed = false;
};
SharedState state;

// Which kinds of sections proved valid.
struct Seen {
    // These are chars because kx_readIncludeshared takes their addresses as char pointers. They
    // only ever go from 0 to 1 during a read, so one valid section of a kind is enough, whichever
    // file it stood in.
    char hostModel = 0;
    char resource = 0;
    char cluster = 0;
    char hostType = 0;
};

// Treats a column the title does not name (null) and a value written as "-" (stored as the empty
// text) alike, as not given.
bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

// ---- NewIndex ------------------------------------------------------------------

enum { IX_INTERVAL, IX_INCREASING, IX_DESCRIPTION, IX_NAME };

// Called for both forms of the section. Every check comes before the first write to the table, so
// a refused index is logged and leaves the records as they were. The caller is not told, and the
// rest of the section is still read.
void setIndex(keyList* keys, const char* path, int line) {
    static const char fname[] = "setIndex";
    const char* name = keys[IX_NAME].val;
    if (!given(name)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Index without a name; ignoring index", fname, path, line);
        return;
    }
    // A name of 39 characters passes and one of 40 is refused.
    if (strlen(name) >= (size_t)kNameLimit) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index", fname,
                  path, line, name, kNameLimit - 1);
        return;
    }
    if (dok::hasForbiddenNameChar(name)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring index %s", fname, path,
                  line, dok::kForbiddenNameChars, name);
        return;
    }
    // A name that exists already may be redefined only when its row is dynamic. That row is then
    // overwritten in place, unlike in a Resource section, where the first definition stays.
    int row = dok::lib::findResource(name);
    bool isNew = row < 0;
    if (!isNew) {
        if (!(libInfo.resItems[row].flags & RSRC_DYNAMIC)) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Name %s is not a dynamic resource; ignored", fname, path, line,
                      name);
            return;
        }
        kx_syslog(LOG_ERR,
                  "%s: %s(%d): Name %s reserved or previously defined; overriding previous index "
                  "definition",
                  fname, path, line, name);
    } else {
        // Room is made before the reference below is taken, because growing the table may move its
        // rows.
        if (!dok::lib::roomForResource()) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "realloc");
            return;
        }
        // The first row past the counted ones. It is not part of the table until nRes is raised at
        // the end.
        row = libInfo.nRes;
    }
    resItem& r = libInfo.resItems[row];
    r.interval = dok::lib::intValue(keys[IX_INTERVAL].val);
    const char* inc = keys[IX_INCREASING].val;
    // Only "y" or "Y" means increasing. Any other text, even a misspelt one, quietly gives
    // decreasing, whereas a Resource row with such a value is dropped.
    r.orderType = inc != nullptr && strcasecmp(inc, "y") == 0 ? dok::ORDER_INCREASING : dok::ORDER_DECREASING;
    mystrncpy(r.description, keys[IX_DESCRIPTION].val, kDescriptionChars + 1);
    mystrncpy(r.name, name, sizeof r.name);
    r.valueType = dok::VT_NUMERIC;
    // Assigned, not added: a redefined row loses every other flag it had.
    r.flags = RSRC_DYNAMIC | RSRC_GLOBAL;
    // A redefined row was counted when it was first added, so only a new one raises the counters.
    // The index counters rise with nRes because each new row here is a numeric dynamic resource.
    if (isNew) {
        libInfo.nRes++;
        libInfo.numIndx++;
        libInfo.numUsrIndx++;
    }
}

bool do_Index(FILE* fp, int* lineNum, const char* path, int inInclude) {
    static const char fname[] = "do_Index";
    // The order must match the IX_ names, which setIndex uses as row numbers. The null key ends
    // the table.
    keyList keys[] = {{"INTERVAL", nullptr, -1}, {"INCREASING", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1}, {"NAME", nullptr, -1}, {nullptr, nullptr, -1}};
    static const ColumnSpec spec = {
        fname, "newindex", "index", LOG_WARNING, "empty section", "newindex", true, 1,
        "keyword line format error for section newindex; ignoring section", nullptr,
        "values do not match keys for section newindex; ignoring line", "newindex", true};
    ColumnHooks hooks;
    // This form describes one index with KEY = value lines up to the End line, so setIndex runs
    // once for the whole section. The 1 passed to readHvalues makes all four keys required.
    // Messages from setIndex then carry the number of the End line.
    hooks.horizontal = [&](char* line) {
        bool ok = readHvalues(keys, line, fp, path, lineNum, 1, "newindex") == 0;
        if (ok)
            setIndex(keys, path, *lineNum);
        // Released after a failure too, since readHvalues leaves the values stored so far in the
        // table when the file ends early.
        freekeyval(keys);
        return ok;
    };
    // One row of values gives one index. The hook returns true even when setIndex refused the row,
    // so a bad row costs only itself.
    hooks.row = [&](keyList* k) {
        setIndex(k, path, *lineNum);
        return true;
    };
    return dok::lib::readColumnSection(fp, lineNum, path, dok::lib::sharedFileLines(fp, path, inInclude),
                                       keys, spec, hooks);
}

// ---- HostType ------------------------------------------------------------------

void addHostType(const char* name, const char* path, int line) {
    static const char fname[] = "addHostType";
    if (strlen(name) >= (size_t)kNameLimit) {
        kx_syslog(LOG_ERR, "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring host type",
                  fname, path, line, name, kNameLimit - 1);
        return;
    }
    // Tested before the search for duplicates, so once the table is full a repeated name is
    // reported as one too many and not as a duplicate.
    if (libInfo.nTypes >= kMaxTypes) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Too many host types defined in section HostType. You can only "
                  "define up to %d host types; host type %s ignored",
                  fname, path, line, kMaxTypes, name);
        return;
    }
    // The comparison is case-sensitive, so "linux" and "LINUX" are two types. On an exact repeat
    // the first entry stays.
    for (int i = 0; i < libInfo.nTypes; i++) {
        if (strcmp(libInfo.hostTypes[i], name) == 0) {
            kx_syslog(LOG_ERR, "%s: %s around line %d: host type %s multiply defined", fname, path, line, name);
            return;
        }
    }
    mystrncpy(libInfo.hostTypes[libInfo.nTypes++], name, KX_NAMELEN + 1);
}

bool do_HostTypes(FILE* fp, int* lineNum, const char* path, int inInclude) {
    static const char fname[] = "do_HostTypes";
    keyList keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    static const ColumnSpec spec = {
        fname, "HostType", "hostType", 0, nullptr, "HostType", true, 1,
        "keyword line format error for section HostType, ignoring section", nullptr,
        "values do not match keys for section HostType, ignoring line", "hostType", true};
    ColumnHooks hooks;
    // The empty-name test has to come first because the later checks read the text. Each fault
    // drops only its own line, and the hook answers true so that the section goes on.
    hooks.row = [&](keyList* k) {
        const char* name = k[0].val;
        if (!given(name))
            kx_syslog(LOG_ERR, "%s: %s(%d): Host type without a name; ignoring line", fname, path, *lineNum);
        else if (dok::hasForbiddenNameChar(name))
            kx_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s", fname, path,
                      *lineNum, dok::kForbiddenNameChars, name);
        else
            addHostType(name, path, *lineNum);
        return true;
    };
    return dok::lib::readColumnSection(fp, lineNum, path, dok::lib::sharedFileLines(fp, path, inInclude),
                                       keys, spec, hooks);
}

// ---- HostModel -----------------------------------------------------------------

enum { HM_NAME, HM_CPUFACTOR, HM_ARCH };

// Adds one entry for a pair of model and architecture, so a model with several architectures
// appears several times under the same name. A refusal affects just that pair: the other
// architectures of the same row are still tried.
void addHostModel(const char* name, const char* arch, float factor, const char* path, int line) {
    static const char fname[] = "addHostModel";
    if (strlen(name) >= (size_t)kNameLimit) {
        kx_syslog(LOG_ERR, "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring host model",
                  fname, path, line, name, kNameLimit - 1);
        return;
    }
    if (strlen(arch) >= (size_t)kArchLimit) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Host architecture %s is too long (maximum is %d chars); ignoring "
                  "host model %s",
                  fname, path, line, arch, kArchLimit - 1, name);
        return;
    }
    if (libInfo.nModels >= kMaxModels) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Too many host models defined in section HostModel. You can only "
                  "define up to %d host models; host model %s ignored",
                  fname, path, line, kMaxModels, name);
        return;
    }
    // The architecture is what must be unique; repeated model names are not looked for. An empty
    // architecture skips the test, so any number of models may go without one.
    for (int i = 0; *arch != '\0' && i < libInfo.nModels; i++) {
        if (strcmp(libInfo.hostArchs[i], arch) == 0) {
            kx_syslog(LOG_ERR,
                      "%s: %s around line %d: Duplicate host architecture type found in section HostModel. "
                      "Architecture type must be unique; host model %s ignored",
                      fname, path, line, name);
            return;
        }
    }
    // The three arrays are parallel: the entry n of hostModels, hostArchs and cpuFactor must be
    // written together.
    int n = libInfo.nModels++;
    mystrncpy(libInfo.hostModels[n], name, KX_NAMELEN + 1);
    mystrncpy(libInfo.hostArchs[n], arch, KX_ARCHLEN + 1);
    libInfo.cpuFactor[n] = factor;
}

bool do_HostModels(FILE* fp, int* lineNum, const char* path, int inInclude) {
    static const char fname[] = "do_HostModels";
    // The order must match the HM_ names used in the row hook.
    keyList keys[] = {{"MODELNAME", nullptr, -1}, {"CPUFACTOR", nullptr, -1},
                      {"ARCHITECTURE", nullptr, -1}, {nullptr, nullptr, -1}};
    static const ColumnSpec spec = {
        fname, "HostModel", "hostModel", 0, nullptr, "HostModel", true, 0,
        "keyword line format error for section hostmodel, ignoring section", nullptr,
        "values do not match keys for section hostmodel, ignoring line", "HostModel", true};
    ColumnHooks hooks;
    hooks.row = [&](keyList* k) {
        const char* name = k[HM_NAME].val;
        const char* factorText = k[HM_CPUFACTOR].val;
        if (!given(name)) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Host model without a name; ignoring line", fname, path, *lineNum);
            return true;
        }
        // The text is checked to be a number before it is converted, and zero or a negative factor
        // such as "-1.5" is refused along with text that is no number.
        if (!isanumber_(factorText) || strtod(factorText, nullptr) <= 0) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line", fname, path,
                      *lineNum, name);
            return true;
        }
        if (dok::hasForbiddenNameChar(name)) {
            kx_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s", fname, path,
                      *lineNum, dok::kForbiddenNameChars, name);
            return true;
        }
        float factor = (float)strtod(factorText, nullptr);
        // The column may hold a group. For a row with factor 10 and "(archX archY)" the value
        // arrives as "archX archY", and the loop adds two entries, both with factor 10.
        std::string archs = k[HM_ARCH].val != nullptr ? k[HM_ARCH].val : "";
        char* cursor = archs.data();
        bool any = false;
        while (char* word = getNextWord_(&cursor)) {
            std::string arch = word;
            addHostModel(name, arch.c_str(), factor, path, *lineNum);
            any = true;
        }
        // A model with no architecture, whether the column is missing, "-" or blank, is still
        // recorded once, with the empty architecture that addHostModel does not compare.
        if (!any)
            addHostModel(name, "", factor, path, *lineNum);
        return true;
    };
    return dok::lib::readColumnSection(fp, lineNum, path, dok::lib::sharedFileLines(fp, path, inInclude),
                                       keys, spec, hooks);
}

// ---- Resource ------------------------------------------------------------------

enum { RS_NAME, RS_TYPE, RS_INTERVAL, RS_INCREASING, RS_RELEASE, RS_CONSUMABLE, RS_DESCRIPTION };

// The name checks that refuse a row before any table row is touched.
bool resourceNameRefused(const char* name, const char* path, int line) {
    static const char fname[] = "do_Resources";
    // Comes first because every later check reads the name and needs it not to be null.
    if (!given(name)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Resource without a name in section resource; ignoring line", fname,
                  path, line);
        return true;
    }
    if (strlen(name) >= (size_t)kResNameLimit) {
        kx_syslog(LOG_ERR,
                  "%s: %s(%d): Resource name %s too long in section resource. Should be less than %d "
                  "characters,  ignoring line",
                  fname, path, line, name, kResNameLimit);
        return true;
    }
    if (isPredefinedResourceName(name)) {
        kx_syslog(LOG_WARNING, "%s: %s(%d): Predefined external resource <%s> cannot be overridden. Ignoring line",
                  "do_Resource", path, line, name);
        return true;
    }
    // Compared exactly, so "Slots" is not caught here and goes on to the remaining checks.
    if (strcmp(name, "slots") == 0 || strcmp(name, "maxslots") == 0) {
        kx_syslog(LOG_WARNING, "%s: %s(%d): Batch built-in resource <%s> cannot be defined. Ignoring line",
                  "do_Resource", path, line, name);
        return true;
    }
    // These four names are refused whether or not the table has a row for them. The lookup beside
    // them covers the built-in rows and every row added earlier in this read, including those of
    // other files, so the first definition of a name wins.
    bool alias = strcmp(name, "login") == 0 || strcmp(name, "swap") == 0 || strcmp(name, "idle") == 0 ||
                 strcmp(name, "cpu") == 0;
    if (alias || dok::lib::findResource(name) >= 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line", fname,
                  path, line, name);
        return true;
    }
    if (dok::hasForbiddenNameChar(name)) {
        kx_syslog(LOG_ERR,
                  "%s: %s(%d): illegal character (one of %s): in resource name:%s, section resource, ignoring "
                  "line",
                  fname, path, line, dok::kForbiddenNameChars, name);
        return true;
    }
    if (dok::beginsWithDigit(name)) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> begun with a digit is illegal; ignored", fname, path,
                  line, name);
        return true;
    }
    return false;
}

// TYPE, INTERVAL and INCREASING. False when the row is dropped.
bool resourceTyping(keyList* k, resItem& r, const char* path, int line) {
    // Works on a row that is not counted yet, so a false return needs no cleaning up. Without a
    // TYPE the row keeps the Boolean type that resourceRow gave it.
    static const char fname[] = "do_Resources";
    const char* name = r.name;
    const char* type = k[RS_TYPE].val;
    if (given(type)) {
        // The type "!" bypasses the name lookup and gets the value 3 directly. Any other text must
        // be known to resTypeByName, whose negative result drops the row.
        r.valueType = strcmp(type, "!") == 0 ? 3 : resTypeByName(type);
        if (r.valueType < 0) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring resource <%s> in "
                      "section resource",
                      fname, path, line, type, name, name);
            return false;
        }
    }
    const char* interval = k[RS_INTERVAL].val;
    if (given(interval)) {
        if (!dok::positiveInterval(interval, &r.interval)) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater than 0; ignoring "
                      "resource <%s> in section resource",
                      fname, path, line, interval, name, name);
            return false;
        }
        // An interval makes a resource of any type dynamic, but only numeric ones are counted as
        // load indices in resourceRow.
        r.flags |= RSRC_DYNAMIC;
    }
    const char* inc = k[RS_INCREASING].val;
    // A needless INCREASING on another type is only reported: the row is kept, and its order stays
    // ORDER_NONE.
    if (r.valueType != dok::VT_NUMERIC) {
        if (given(inc))
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): INCREASING <%s> is not used by the resource <%s> with type <%s>; ignoring "
                      "INCREASING",
                      fname, path, line, inc, name, r.valueType == dok::VT_BOOLEAN ? "BOOLEAN" : "STRING");
        return true;
    }
    // A numeric resource has no default order. "-" counts as not given, so a numeric row with "-"
    // under INCREASING is dropped.
    if (!given(inc)) {
        kx_syslog(LOG_ERR,
                  "%s: %s(%d): No INCREASING specified for a numeric resource <%s>; ignoring resource <%s> in "
                  "section resource",
                  fname, path, line, name, name);
        return false;
    }
    if (strcasecmp(inc, "Y") == 0) {
        r.orderType = dok::ORDER_INCREASING;
    } else if (strcasecmp(inc, "N") == 0) {
        r.orderType = dok::ORDER_DECREASING;
    } else {
        kx_syslog(LOG_ERR,
                  "%s: %s(%d): INCREASING <%s> for resource <%s> is not valid; ignoring resource <%s> in section "
                  "resource",
                  fname, path, line, inc, name, name);
        return false;
    }
    return true;
}

// RELEASE and CONSUMABLE. False when the row is dropped.
bool resourceUsage(keyList* k, resItem& r, const char* path, int line) {
    const char* name = r.name;
    // Must run after resourceTyping, which settles the type and order that the rules below depend
    // on.
    bool numeric = r.valueType == dok::VT_NUMERIC;
    const char* release = k[RS_RELEASE].val;
    if (given(release)) {
        // Any RELEASE text on a resource that is not numeric drops the row, even "N"; only "-" or
        // a missing column is accepted there.
        if (!numeric) {
            kx_syslog(LOG_ERR,
                      "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which isn't a numeric "
                      "resource; ignoring resource <%s> in section resource",
                      path, line, name, name);
            return false;
        }
        // "N" sets nothing: a numeric resource is kept from releasing by the absence of the flag.
        if (strcasecmp(release, "Y") == 0) {
            r.flags |= RSRC_RELEASE;
        } else if (strcasecmp(release, "N") != 0) {
            kx_syslog(LOG_ERR,
                      "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' not "
                      "<%s>; ignoring resource <%s> in section resource",
                      path, line, name, release, name);
            return false;
        }
    } else if (numeric) {
        // A numeric resource that says nothing about RELEASE gets the flag, the same as with "Y".
        r.flags |= RSRC_RELEASE;
    }
    const char* consumable = k[RS_CONSUMABLE].val;
    if (given(consumable)) {
        if (!numeric) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): CONSUMABLE cannot be defined for resource <%s>. CONSUMABLE must be a numeric "
                      "resource; ignoring resource <%s> in section Resource",
                      "doresources", path, line, name, name);
            return false;
        }
        // The flag has the opposite sense of the column, so "N" sets it and "Y" leaves the row
        // alone.
        if (strcasecmp(consumable, "N") == 0) {
            r.flags |= RSRC_NOT_CONSUMABLE;
        } else if (strcasecmp(consumable, "Y") != 0) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): CONSUMABLE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' not <%s>; "
                      "ignoring resource <%s> in section Resource",
                      "doresources", path, line, name, consumable, name);
            return false;
        }
    } else if (!numeric || r.orderType == dok::ORDER_NONE) {
        // The default when CONSUMABLE is not given. A numeric row that passed resourceTyping has
        // an order and so stays consumable; the others are marked as not consumable.
        r.flags |= RSRC_NOT_CONSUMABLE;
    }
    return true;
}

// One row whose values fit the title. False when the section must end.
bool resourceRow(keyList* k, const char* path, int line) {
    // For example, a numeric row with INTERVAL 60, INCREASING N, RELEASE Y and CONSUMABLE "-"
    // becomes decreasing, gets the global, dynamic and release flags, stays consumable and counts
    // as one more load index. A bad row returns true so that the section goes on; only lack of
    // memory ends it.
    const char* name = k[RS_NAME].val;
    if (resourceNameRefused(name, path, line))
        return true;
    // Must come before the reference below is taken, since growing may move the table.
    if (!dok::lib::roomForResource()) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "do_Resources", "realloc");
        return false;
    }
    // The row stays unused, and free for the next one, until it is counted.
    resItem& r = libInfo.resItems[libInfo.nRes];
    // An earlier row that was dropped halfway may have left its name, flags or interval in this
    // same slot.
    r = resItem{};
    mystrncpy(r.name, name, sizeof r.name);
    // What a row with nothing but a name ends up as: a global Boolean without an order. The two
    // helpers below change this from the other columns.
    r.valueType = dok::VT_BOOLEAN;
    r.orderType = dok::ORDER_NONE;
    r.flags = RSRC_GLOBAL;
    // Returning before the count is raised is what drops the row. The typing step has to come
    // first, and when it fails the usage step is not run.
    if (!resourceTyping(k, r, path, line) || !resourceUsage(k, r, path, line))
        return true;
    if (k[RS_DESCRIPTION].val != nullptr)
        mystrncpy(r.description, k[RS_DESCRIPTION].val, kDescriptionChars + 1);
    // From here on findResource can see the row, and a second definition of the name is refused.
    libInfo.nRes++;
    // Leaves out a Boolean or string resource with an interval: it is dynamic but no load index.
    if (r.valueType == dok::VT_NUMERIC && r.interval > 0) {
        libInfo.numIndx++;
        libInfo.numUsrIndx++;
    }
    return true;
}

bool do_Resources(FILE* fp, int* lineNum, const char* path, int inInclude) {
    // The order must match the RS_ names, by which resourceRow and its helpers pick their values.
    keyList keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},       {"INTERVAL", nullptr, -1},
                      {"INCREASING", nullptr, -1},   {"RELEASE", nullptr, -1},    {"CONSUMABLE", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1}};
    static const ColumnSpec spec = {
        "do_Resources", "resource", "resource", 0, nullptr, "resource", false, 0,
        "keyword line format error for section resource, ignoring section", "do_Resources",
        "values do not match keys for section resource, ignoring line", "resource", true};
    ColumnHooks hooks;
    // The line number is read through the pointer each time a row arrives, so messages name the
    // row at hand and not the line where the section began.
    hooks.row = [&](keyList* k) { return resourceRow(k, path, *lineNum); };
    return dok::lib::readColumnSection(fp, lineNum, path, dok::lib::sharedFileLines(fp, path, inInclude),
                                       keys, spec, hooks);
}

// ---- The walk --------------------------------------------------------------------

// Allocates the resource table afresh with the built-in rows.
bool initResTable() {
    // Does nothing after resetRecords, which leaves the pointer null, but prevents a leak if a
    // table is still there.
    free(libInfo.resItems);
    libInfo.resItems = static_cast<resItem*>(calloc(1000, sizeof(resItem)));
    if (libInfo.resItems == nullptr) {
        sizeofRes = 0;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "initResTable", "malloc");
        kxerrno = KXE_NO_MEMORY;
        return false;
    }
    sizeofRes = 1000;
    // The built-in rows take the first places of the table, which must have room for them all. The
    // dynamic ones are added to numIndx, so that counter has to be 0 on entry; resetRecords sees
    // to that.
    for (int i = 0; i < dok::kBuiltInResCount; i++) {
        dok::fillResItem(&libInfo.resItems[i], dok::builtInRes[i]);
        if (dok::builtInRes[i].flags & RSRC_DYNAMIC)
            libInfo.numIndx++;
    }
    libInfo.nRes = dok::kBuiltInResCount;
    // Only indices from the configuration files count as the user's, so this starts at 0 although
    // numIndx may not.
    libInfo.numUsrIndx = 0;
    return true;
}

// Empties the records of the previous read.
void resetRecords() {
    // For types and models it is enough to set the counters to 0: their entries stay in place but
    // are no longer reached, and the next read writes over them.
    free(libInfo.resItems);
    libInfo.resItems = nullptr;
    libInfo.nRes = 0;
    libInfo.nTypes = 0;
    libInfo.nModels = 0;
    libInfo.numIndx = 0;
    libInfo.numUsrIndx = 0;
    sizeofRes = 0;
    sharedConf& c = state.conf;
    // The texts have to be freed while numCls and the two arrays are still there; the assignment
    // below wipes all three.
    for (int i = 0; i < c.numCls; i++) {
        free(c.clusterNames[i]);
        free(c.servers[i]);
    }
    free(c.clusterNames);
    free(c.servers);
    // Clears the info pointer as well, which is why it is set again right after.
    c = sharedConf{};
    c.info = &libInfo;
    sConf = &c;
}

// The main file and the include files go through the same walk: includeLine calls
// kx_readIncludeshared, which comes back here with inInclude set to 1.
void readSections(FILE* fp, const char* path, int inInclude, Seen& seen);

// An "#include" line met before the first section of the main file.
void includeLine(char* cursor, const char* path, int lineNum, Seen& seen) {
    char include[4096];
    if (!getIncludeFileName(cursor, include, path, lineNum))
        return;
    // The opener checks the path and mode on the descriptor it reads, so a
    // refused file counts as one that cannot be opened.
    kx_readIncludeshared(path, lineNum, include, &seen.hostModel, &seen.resource, &seen.cluster,
                         &seen.hostType);
}

void readSections(FILE* fp, const char* path, int inInclude, Seen& seen) {
    const char* who = inInclude ? "kx_readIncludeshared()" : "kx_readshared";
    // Each file has its own counter and its own memory of a Begin, so reading an include file does
    // not disturb the walk of the file that names it.
    int lineNum = 0;
    int seenBegin = 0;
    int badInclude = 0;
    // The text handed back is either what follows a Begin or a whole "#include" line. That is why
    // the first word is compared with section names and with "#include" in one chain.
    while (char* rest = getBeginLineFilterInclude(fp, &lineNum, &seenBegin, path, inInclude, &badInclude)) {
        char* cursor = rest;
        char* first = getNextWord_(&cursor);
        // The skip is told a name nobody is likely to use, so a named End line is reported as
        // wrong, but it still ends the skip.
        if (first == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section", who, path,
                      lineNum);
            doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        // Copied because the name is needed again after further scanning, for the messages and for
        // doSkipSection.
        std::string word = first;
        const char* w = word.c_str();
        if (strcasecmp(w, "host") == 0) {
            // Its lines are passed over by the search for the next Begin.
            kx_syslog(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored", who, path,
                      lineNum, w);
        } else if (strcasecmp(w, "hosttype") == 0) {
            // Combined with or, so a later section of the same kind that fails does not take back
            // an earlier valid one.
            seen.hostType |= do_HostTypes(fp, &lineNum, path, inInclude) ? 1 : 0;
        } else if (strcasecmp(w, "hostmodel") == 0) {
            seen.hostModel |= do_HostModels(fp, &lineNum, path, inInclude) ? 1 : 0;
        } else if (strcasecmp(w, "resource") == 0) {
            seen.resource |= do_Resources(fp, &lineNum, path, inInclude) ? 1 : 0;
        } else if (strcasecmp(w, "cluster") == 0) {
            seen.cluster |= dok::lib::do_Clusters(fp, &lineNum, path, inInclude) ? 1 : 0;
        } else if (strcasecmp(w, "newindex") == 0) {
            // The result is not kept because this section is optional: kx_readshared does not
            // complain when there is none.
            do_Index(fp, &lineNum, path, inInclude);
        } else if (strcasecmp(w, "#include") == 0) {
            // The cursor already stands behind the "#include" word, at the text that names the
            // file.
            includeLine(cursor, path, lineNum, seen);
        } else {
            kx_syslog(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", who, path, lineNum, w);
            doSkipSection(fp, &lineNum, path, w);
        }
    }
}

}  // namespace

namespace dok::lib {

bool do_Clusters(FILE* fp, int* lineNum, const char* path, int inInclude) {
    static const char fname[] = "do_Clusters";
    enum { CL_NAME, CL_SERVERS };
    // The order must match CL_NAME and CL_SERVERS above.
    keyList keys[] = {{"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};
    static const ColumnSpec spec = {
        fname, "cluster", "cluster", 0, nullptr, "cluster", true, 0,
        "keyword line format error for section cluster; ignoring section", nullptr,
        "values do not match keys for section cluster, ignoring line", "cluster", false};
    sharedConf& c = state.conf;
    ColumnHooks hooks;
    // The name column is the only one required here, as a cluster cannot be recorded or compared
    // without it.
    hooks.titleOk = [&](keyList* k, char*) {
        if (k[CL_NAME].position >= 0)
            return true;
        kx_syslog(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section cluster; ignoring section",
                  fname, path, *lineNum, "CLUSTERNAME");
        return false;
    };
    hooks.row = [&](keyList* k) {
        const char* name = k[CL_NAME].val;
        if (!given(name)) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Cluster without a name in section cluster, ignoring line", fname,
                      path, *lineNum);
            return true;
        }
        // Names are compared exactly, and the first definition stays. For the first cluster the
        // array is still null, which isInlist accepts.
        if (isInlist(c.clusterNames, name, c.numCls)) {
            kx_syslog(LOG_ERR, "%s: %s around line %d: Ignoring duplicate cluster %s", fname, path, *lineNum,
                      name);
            return true;
        }
        // Both arrays grow by one slot for each cluster. Each new pointer is stored at once, so if
        // only one array grew, the record still points at valid blocks, and the spare slot is
        // harmless because numCls has not changed.
        size_t n = (size_t)c.numCls + 1;
        auto* names = static_cast<char**>(myrealloc(c.clusterNames, n * sizeof(char*)));
        if (names != nullptr)
            c.clusterNames = names;
        auto* servers = static_cast<char**>(myrealloc(c.servers, n * sizeof(char*)));
        if (servers != nullptr)
            c.servers = servers;
        if (names == nullptr || servers == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
            return false;
        }
        char* nameCopy = putstr_(name);
        char* serversCopy = putstr_(k[CL_SERVERS].val);
        // Either copy may be the one that failed; freeing a null pointer does nothing, so both can
        // be freed without asking which.
        if (nameCopy == nullptr || serversCopy == nullptr) {
            free(nameCopy);
            free(serversCopy);
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return false;
        }
        c.clusterNames[c.numCls] = nameCopy;
        c.servers[c.numCls] = serversCopy;
        // Raised only when both texts are in place, because resetRecords frees one name and one
        // server text for each counted cluster.
        c.numCls++;
        return true;
    };
    return readColumnSection(fp, lineNum, path, sharedFileLines(fp, path, inInclude), keys, spec, hooks);
}

}  // namespace dok::lib

// Returns null in every case, so the result says nothing about success. What was read goes into
// the shared records, and the four flags, any of which may be null, are raised for valid sections
// and never cleared.
sharedConf* kx_readIncludeshared(const char* parent, int lineNum, const char* path, char* hasHostModel,
                                 char* hasResource, char* hasCluster, char* hasHostType) {
    static const char fname[] = "kx_readIncludeshared()";
    // The file read is the file whose path and mode were checked.
    dok::UniqueFile fp(dok::openCheckedIncludeFile_(parent, path, lineNum));
    if (!fp) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: Cannot open included configuration file <%s>. #include line ignored.",
                  fname, parent != nullptr ? parent : "", lineNum, path != nullptr ? path : "");
        // The error code may be overwritten by later scanning, so the failure is also kept in the
        // state, from which kx_readshared restores it at the end.
        kxerrno = KXE_FILE_OPEN;
        state.includeFailed = true;
        return nullptr;
    }
    int checked = 0;
    char* broken = nullptr;
    // The whole file is checked before any of it is stored, so an include file with a broken
    // section adds nothing at all. This case does not count as a failed open and leaves
    // includeFailed alone.
    if (!checkSectionIntegrity(fp.get(), &checked, &broken)) {
        // Takes over the heap copy of the name so that it is freed on return.
        dok::UniqueMalloc<char> name(broken);
        kx_syslog(LOG_ERR, "%s: %s around line %d: Section %s incomplete in include file.", fname, path, checked,
                  name ? name.get() : "");
        return nullptr;
    }
    // The check has read to the end of the file. Its line counter is separate, and readSections
    // starts its own at 0.
    rewind(fp.get());
    Seen seen;
    readSections(fp.get(), path, 1, seen);
    auto raise = [](char* flag, char seenFlag) {
        if (flag != nullptr && seenFlag)
            *flag = 1;
    };
    raise(hasHostModel, seen.hostModel);
    raise(hasResource, seen.resource);
    raise(hasCluster, seen.cluster);
    raise(hasHostType, seen.hostType);
    return nullptr;
}

sharedConf* kx_readshared(const char* path) {
    static const char fname[] = "kx_readshared";
    kxerrno = KXE_NO_ERROR;
    // Leaves before anything is reset, so the records of an earlier read survive a null path.
    if (path == nullptr) {
        kx_syslog(LOG_ERR, "%s: filename is NULL", fname);
        kxerrno = KXE_FILE_OPEN;
        return nullptr;
    }
    // The old records go before the file is opened. If the open then fails, the previous
    // configuration is gone, and only the built-in resources are in the table.
    resetRecords();
    if (!initResTable())
        return nullptr;
    dok::UniqueFile fp = dok::lib::openConfFile(path);
    if (!fp) {
        kx_syslog(LOG_ERR, "%s: Can't open configuration file <%s>.", fname, path);
        kxerrno = KXE_FILE_OPEN;
        return nullptr;
    }
    // Cleared for each read, so a missing include file of an earlier read does not spoil this one.
    state.includeFailed = false;
    Seen seen;
    readSections(fp.get(), path, 0, seen);
    fp.reset();
    // A missing or invalid section is only logged. The read still succeeds, and the caller gets
    // whatever the other sections provided.
    if (!seen.hostModel)
        kx_syslog(LOG_ERR, "%s: HostModel section missing or invalid", path);
    if (!seen.resource)
        kx_syslog(LOG_ERR, "%s: Resource section missing or invalid", path);
    if (!seen.hostType)
        kx_syslog(LOG_ERR, "%s: HostType section missing or invalid", path);
    if (!seen.cluster)
        kx_syslog(LOG_ERR, "%s: Cluster section missing or invalid", path);
    // Runs after all sections so that resources defined by the site are already in the table and
    // are kept.
    kx_addBuiltInExtRes();
    // The word scanners clear kxerrno as they go: a failed include is said last.
    if (state.includeFailed)
        kxerrno = KXE_FILE_OPEN;
    // The record is returned even when an include file could not be opened, so a caller that cares
    // has to look at kxerrno as well as at the pointer.
    return sConf;
}
