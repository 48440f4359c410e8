// Readers of the shared file's newindex, Cluster, HostType and HostModel
// sections: their title lines, the checks of each row, and what a good row
// adds to the load-index table, the cluster list and the type and model slots.
#include "daemon/model/shared_sections.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/lexer.h"
#include "base/str_util.h"
#include "conf/section.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/config_names.h"
#include "daemon/model/host_types.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"

// Turns four kinds of shared-file section into table entries. Each reader matches the section's
// first line against its key list, then maps every further line to values, checks them and passes
// them to the table functions until the end line. A bad row is logged and passed over, while a bad
// title line gives up the whole section. The cluster, type and model readers return 1 only when a
// title line was accepted and the end line reached; doindex returns 0 only when the resource table
// cannot grow. The two flags below are raised on the way and outlast the section.
int jxServersSet = 0;
int defaultRunEdok = 0;

namespace {

using namespace dok;

// Index names must be shorter than this.
const int kNameLimit = 40;

// A title line in the KEY = value form.
bool horizontal(const char* line) {
    return strchr(line, '=') != nullptr;
}

// ---- newindex ----------------------------------------------------------------

enum IndexKey { IDX_INTERVAL, IDX_INCREASING, IDX_DESCRIPTION, IDX_NAME };

// Defines or redefines one index. False only when the resource table is full
// and cannot grow; every other problem ignores the record.
bool setIndex(keyList* keys, const char* fileName, int lineNum) {
    const char fname[] = "setIndex()";
    const char* name = keys[IDX_NAME].val;
    // A name of 39 characters passes and one of 40 is refused, hence the limit less one in the
    // message.
    if (strlen(name) >= (size_t)kNameLimit) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index", fname,
                       fileName, lineNum, name, kNameLimit - 1);
        return true;
    }
    if (hasForbiddenNameChar(name)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): illegal character (one of %s)", fname, fileName, lineNum,
                       kForbiddenNameChars);
        return true;
    }
    if (beginsWithDigit(name)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Index name <%s> begun with a digit is illegal; ignored", fname,
                       fileName, lineNum, name);
        return true;
    }

    int row = resNameDefined(name);
    bool redefined = row >= 0;
    if (redefined) {
        int flags = allInfo.resItems[row].flags;
        if (!(flags & RSRC_DYNAMIC)) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Name <%s> is not a dynamic resource; ignored", fname, fileName,
                           lineNum, name);
            return true;
        }
        // A built-in index can be redefined once: the row is rewritten below with only the dynamic
        // and global flags, so a second definition of the same name ends here. The same holds for
        // a new index defined twice.
        if (!(flags & RSRC_BUILTIN)) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Name <%s> reserved or previously defined;ignoring", fname,
                           fileName, lineNum, name);
            return true;
        }
        // This is only a notice; unlike the two cases above, the definition goes on and replaces
        // the built-in row.
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Name <%s> reserved or previously defined;", fname, fileName, lineNum,
                       name);
    } else {
        // Growth is tried only when the table is full, for example with 64 rows used out of 64.
        // The new row is the one just after the last used.
        if (allInfo.nRes >= sizeOfResTable && doubleResTable(fileName, lineNum) < 0)
            return false;
        row = allInfo.nRes;
    }

    // Only "y" or "Y" means increasing; any other text, "yes" included, means decreasing.
    bool increasing = strcasecmp(keys[IDX_INCREASING].val, "y") == 0;
    if (redefined) {
        // The index already has a load-index entry, so only its direction changes. Built-in
        // entries come first and user entries follow; li_len keeps the search inside the table.
        for (int i = 0; i < kBuiltInIndices + allInfo.numUsrIndx && i < li_len; i++) {
            if (li[i].name != nullptr && strcasecmp(li[i].name, name) == 0)
                setIndexDirection(i, increasing);
        }
    } else if (addUserLoadIndex(name, increasing, nullptr) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        // True, because only this index is lost; the caller goes on with the next row.
        return true;
    }

    // The reference is taken only after the table may have grown, so none is held across
    // doubleResTable.
    resItem& r = allInfo.resItems[row];
    initResItem(&r);
    mystrncpy(r.name, name, sizeof r.name);
    // Descriptions keep their first 255 characters.
    mystrncpy(r.description, keys[IDX_DESCRIPTION].val, sizeof r.description - 1);
    // Text that is no number gives an interval of 0; it does not refuse the index.
    r.interval = atoi(keys[IDX_INTERVAL].val);
    r.orderType = increasing ? ORDER_INCREASING : ORDER_DECREASING;
    r.valueType = VT_NUMERIC;
    r.flags = RSRC_DYNAMIC | RSRC_GLOBAL;
    // A redefined row is already part of the count, and a new one is counted only after it has
    // been filled.
    if (!redefined)
        dok::countNewResourceRow();
    defaultRunEdok = 1;
    return true;
}

}  // namespace

// A result of 0 makes dispatchSection clear newIndices, which finalChecks reports as too many new
// indices without failing the file. Format errors and a premature end of file therefore still
// return 1.
int doindex(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile) {
    const char fname[] = "doindex()";
    const char section[] = "newindex";
    keyList keys[] = {
        {"INTERVAL", nullptr, -1},    {"INCREASING", nullptr, -1}, {"DESCRIPTION", nullptr, -1},
        {"NAME", nullptr, -1},        {nullptr, nullptr, -1},
    };
    char* line = nextSectionLine(fp, lineNum, fileName, inIncludedFile);
    if (line == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF", fname, fileName, *lineNum);
        return 1;
    }
    if (isSectionEnd(line, fileName, lineNum, section)) {
        CONFIG_PROBLEM(LOG_WARNING, "%s: %s(%d): empty section", fname, fileName, *lineNum);
        return 1;
    }
    // In the keyword form the whole section defines a single index; in the column form below each
    // row defines one.
    if (horizontal(line)) {
        bool ok = true;
        if (readHvalues(keys, line, fp, fileName, lineNum, 1, section) == 0)
            ok = setIndex(keys, fileName, *lineNum);
        // Keyword values are not tied to columns: free every one.
        for (keyList* k = keys; k->key != nullptr; k++) {
            free(k->val);
            k->val = nullptr;
        }
        return ok ? 1 : 0;
    }
    if (!keyMatch(keys, line, 1)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section newindex; ignoring section",
                       fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return 1;
    }
    // The column positions found by keyMatch serve every row; only the values are replaced from
    // row to row.
    while ((line = nextSectionLine(fp, lineNum, fileName, inIncludedFile)) != nullptr) {
        if (isSectionEnd(line, fileName, lineNum, section))
            return 1;
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for section newindex; ignoring line",
                           fname, fileName, *lineNum);
            continue;
        }
        bool ok = setIndex(keys, fileName, *lineNum);
        freeKeyList(keys);
        if (!ok) {
            // With the resource table full, the remaining rows are passed over so that the walk
            // can go on with the next section.
            doSkipSection(fp, lineNum, fileName, section);
            return 0;
        }
    }
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF", fname, fileName, *lineNum);
    return 1;
}

// ---- Cluster -------------------------------------------------------------------

int doclist(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile) {
    const char fname[] = "doclist()";
    const char section[] = "cluster";
    // These values index keys, so their order must follow that of the array below.
    enum { NAME, SERVERS };
    keyList keys[] = {{"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};

    char* line = nextSectionLine(fp, lineNum, fileName, inIncludedFile);
    if (line == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): section cluster: Premature EOF", fname, fileName, *lineNum);
        return 0;
    }
    // A section without a title line does not count as read. finalChecks then reports the Cluster
    // section unless another one, perhaps in an include file, returned 1.
    if (isSectionEnd(line, fileName, lineNum, section))
        return 0;
    if (horizontal(line)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): horizontal cluster section not implemented yet, ignoring section", fname,
                       fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return 0;
    }
    if (!keyMatch(keys, line, 0)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section cluster; ignoring section", fname,
                       fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return 0;
    }
    // keyMatch is called with 0 here and may accept a title line lacking a key, so the required
    // name column is tested separately. SERVERS may be absent.
    if (keys[NAME].position < 0) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section cluster; ignoring section",
                       fname, fileName, *lineNum, keys[NAME].key);
        doSkipSection(fp, lineNum, fileName, section);
        return 0;
    }
    while ((line = nextSectionLine(fp, lineNum, fileName, inIncludedFile)) != nullptr) {
        // Reaching the end line is enough for success, even when every row before it was ignored.
        if (isSectionEnd(line, fileName, lineNum, section))
            return 1;
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for section cluster, ignoring line", fname,
                           fileName, *lineNum);
            continue;
        }
        const char* servers = nullptr;
        // The column alone raises the flag, whatever its value and even if addCluster then refuses
        // the row. Without the column, addCluster gets a null server list.
        if (keys[SERVERS].position >= 0) {
            servers = keys[SERVERS].val;
            jxServersSet = 1;
        }
        if (addCluster(keys[NAME].val, servers, fileName, *lineNum) == nullptr)
            CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Ignoring cluster %s", fname, fileName, *lineNum,
                           keys[NAME].val);
        freeKeyList(keys);
    }
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, fileName, *lineNum, section);
    return 0;
}

// ---- HostType ------------------------------------------------------------------

namespace {

// Words of QAL_WINDOWS_HOST_TYPES that name no defined type, checked once the
// HostType section is read.
void checkWindowsTypes(const char* fname, const char* fileName) {
    // Takes the setting word by word and collects the names that match no type defined so far,
    // comparing case exactly, so that one message reports them together.
    const char* setting = dokParams[DP_QAL_WINDOWS_HOST_TYPES].value;
    if (setting == nullptr || *setting == '\0')
        return;
    // getNextWord_ works through a writable cursor, so it is given a copy and the parameter's own
    // text stays as it is.
    char* copy = putstr_(setting);
    if (copy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        dok_Exit(fname);
    }
    const size_t kMaxText = 511;
    std::string missing;
    char* cursor = copy;
    char* word;
    while ((word = getNextWord_(&cursor)) != nullptr) {
        // These three names are accepted without being defined in the HostType section.
        if (strcmp(word, "NTX86") == 0 || strcmp(word, "NTX64") == 0 || strcmp(word, "NTIA64") == 0)
            continue;
        bool defined = false;
        for (int i = 0; i < allInfo.nTypes && !defined; i++)
            defined = strcmp(allInfo.hostTypes[i], word) == 0;
        // Each word costs its length plus one blank. With 500 characters collected, a word of 10
        // still fits (511) and one of 11 is left out, though a shorter one after it may still be
        // added.
        if (!defined && missing.size() + strlen(word) + 1 <= kMaxText)
            missing.append(word).append(" ");
    }
    free(copy);
    if (!missing.empty())
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s: the host type defined by QAL_WINDOWS_HOST_TYPES %s should also be defined in "
                       "qal.shared.",
                       fname, fileName, missing.c_str());
}

}  // namespace

int dotypelist(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile) {
    const char fname[] = "dotypelist()";
    const char section[] = "HostType";
    keyList keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};

    char* line = nextSectionLine(fp, lineNum, fileName, inIncludedFile);
    if (line == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, fileName, *lineNum, section);
        return 0;
    }
    if (isSectionEnd(line, fileName, lineNum, section))
        return 0;
    // Runs before the title line is checked, so even a section refused below has prepared the
    // slots; an empty section has not.
    prepareTypeSlots();
    if (horizontal(line)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): horizontal HostType section not implemented yet, ignoring section",
                       fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return 0;
    }
    if (!keyMatch(keys, line, 1)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section HostType, ignoring section", fname,
                       fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return 0;
    }
    while ((line = nextSectionLine(fp, lineNum, fileName, inIncludedFile)) != nullptr) {
        if (isSectionEnd(line, fileName, lineNum, section)) {
            // Done only at a proper end line, when all rows of this section have been added; a
            // section cut short by the end of the file is not checked.
            checkWindowsTypes(fname, fileName);
            return 1;
        }
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for section HostType, ignoring line", fname,
                           fileName, *lineNum);
            continue;
        }
        const char* name = keys[0].val;
        // The first test that fails decides the message, and only a name passing both reaches
        // addHostType. A refusal there is noted as a check error, and reading goes on with the
        // next row.
        if (hasForbiddenNameChar(name))
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s", fname, fileName,
                           *lineNum, kForbiddenNameChars, name);
        else if (beginsWithDigit(name))
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Type name <%s> begun with a digit is illegal; ignored", fname,
                           fileName, *lineNum, name);
        else if (!addHostType(name, fileName, *lineNum))
            dok::noteCheckError();
        freeKeyList(keys);
    }
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, fileName, *lineNum, section);
    return 0;
}

// ---- HostModel -----------------------------------------------------------------

namespace {

// Indexes the key list in dohostmodel, so the order must stay the same in both.
enum ModelKey { MODEL_NAME, MODEL_FACTOR, MODEL_ARCH };

// The CPU factor of a row, or a value not above 0 when it is no number.
float cpuFactorOf(const char* text) {
    // Absent or non-numeric text becomes 0, which the caller refuses along with real zeros and
    // negative numbers.
    if (text == nullptr || !isanumber_(text))
        return 0;
    double v = strtod(text, nullptr);
    // A number too large for strtod comes back as infinity and is turned into 0, so it is refused
    // as well.
    return std::isfinite(v) ? (float)v : 0;
}

// Adds the slots of one row. False when the model table is full.
bool addModelRow(keyList* keys, const char* fname, const char* fileName, int lineNum, float factor) {
    const char* name = keys[MODEL_NAME].val;
    // ARCHITECTURE is optional; a missing column and an empty value both give the model one slot
    // without an architecture.
    const char* arch = keys[MODEL_ARCH].position >= 0 ? keys[MODEL_ARCH].val : nullptr;
    bool added = true;
    if (arch == nullptr || *arch == '\0') {
        added = addHostModel(name, nullptr, fileName, lineNum, factor) != 0;
    } else {
        char* copy = putstr_(arch);
        char* cursor = copy;
        char* word;
        // Each word of the architecture value becomes a slot of its own, so two words give two
        // calls with the same name and factor. The loop stops at the first refusal, and slots
        // added before it stay.
        while (added && cursor != nullptr && (word = getNextWord_(&cursor)) != nullptr)
            added = addHostModel(name, word, fileName, lineNum, factor) != 0;
        // The start of the copy is freed, not the cursor, which has moved along the text.
        free(copy);
    }
    if (!added)
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Too many host models, ignoring model %s", fname, fileName, lineNum, name);
    return added;
}

}  // namespace

int dohostmodel(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile) {
    const char fname[] = "dohostmodel()";
    keyList keys[] = {
        {"MODELNAME", nullptr, -1}, {"CPUFACTOR", nullptr, -1}, {"ARCHITECTURE", nullptr, -1}, {nullptr, nullptr, -1},
    };
    // Comes before the first line is read, so the table is prepared even for an empty section,
    // whereas the slots are prepared only once a title line is there.
    prepareModelTable();
    char* line = nextSectionLine(fp, lineNum, fileName, inIncludedFile);
    if (line == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, fileName, *lineNum, "hostmodel");
        return 0;
    }
    if (isSectionEnd(line, fileName, lineNum, "hostmodel"))
        return 0;
    prepareModelSlots();
    if (horizontal(line)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): horizontal HostModel section not implemented yet, ignoring section",
                       fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, "HostModel");
        return 0;
    }
    if (!keyMatch(keys, line, 0)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section hostmodel, ignoring section",
                       fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, "HostModel");
        return 0;
    }
    if (keys[MODEL_NAME].position < 0 || keys[MODEL_FACTOR].position < 0) {
        // Every row would lack its name or factor.
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): keyword line without MODELNAME or CPUFACTOR in section hostmodel, ignoring "
                       "section",
                       fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, "HostModel");
        return 0;
    }
    while ((line = nextSectionLine(fp, lineNum, fileName, inIncludedFile)) != nullptr) {
        if (isSectionEnd(line, fileName, lineNum, "HostModel"))
            return 1;
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for section hostmodel, ignoring line",
                           fname, fileName, *lineNum);
            continue;
        }
        const char* name = keys[MODEL_NAME].val;
        float factor = cpuFactorOf(keys[MODEL_FACTOR].val);
        // Written as a negation so that a value that compares with nothing, such as NaN, would be
        // refused too.
        if (!(factor > 0)) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line", fname, fileName,
                           *lineNum, name);
        } else if (hasForbiddenNameChar(name)) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s", fname, fileName,
                           *lineNum, kForbiddenNameChars, name);
        } else if (beginsWithDigit(name)) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Model name <%s> begun with a digit is illegal; ignored", fname,
                           fileName, *lineNum, name);
        } else if (addModelRow(keys, fname, fileName, *lineNum, factor) && !setModelFactor(name, factor)) {
            // Reached when the slots were added but the factor could not be stored. This ends the
            // section as invalid, while a full model table only drops the row, since
            // setModelFactor is then not called.
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", 4);
            freeKeyList(keys);
            doSkipSection(fp, lineNum, fileName, "HostModel");
            return 0;
        }
        freeKeyList(keys);
    }
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, fileName, *lineNum, "HostModel");
    return 0;
}

namespace dok {

// Overwrites the flag, so false also cancels the 1 left by an index that setIndex stored.
void setDefaultRunEdok(bool run) {
    defaultRunEdok = run ? 1 : 0;
}

// The section readers only ever raise these flags, so a new reading that should not see earlier
// results needs them cleared first.
void resetSharedSectionFlags(void) {
    jxServersSet = 0;
    defaultRunEdok = 0;
}

}  // namespace dok
