// The Resource section of the shared file: its title line, the checks of each
// resource's name and columns, and the rows it adds to the resource table.
#include "daemon/model/resource_section.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "base/lines.h"
#include "conf/section.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/builtin_ext_res.h"
#include "daemon/model/config_names.h"
#include "daemon/model/ext_resource.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"
#include "daemon/model/yv_network.h"

namespace {

using namespace dok;

const char fname[] = "doresources()";
const char kSection[] = "resource";
// A resource name must be shorter than this.
const int kNameLimit = 39;

// These values index the keys array in doresources, so both must list the columns in the same
// order. Moving one entry alone would make, for example, value(RELEASE) return the text of another
// column without any error.
enum Column { NAME, TYPE, INTERVAL, INCREASING, RELEASE, CONSUMABLE, DESCRIPTION };

// Taken means a new row was counted. Dropped means no row was added and reading goes on with the
// next line, and it also covers a built-in index that redefine accepted. Stop makes doresources
// give up the section and return 0.
enum class LineResult { Taken, Dropped, Stop };

// A null value and an empty one both count as not set, which is what lets the optional columns
// fall back to their defaults.
bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

// Matches the single letter in either case, so "yes" is neither yes nor no, and callers that test
// both treat it as an invalid value. The text must not be null, hence the given() test that comes
// first.
bool isYes(const char* text) {
    return strcasecmp(text, "Y") == 0;
}

bool isNo(const char* text) {
    return strcasecmp(text, "N") == 0;
}

// What a line tells about one resource, with where it was read.
struct ResourceLine {
    // Borrowed from doresources, which frees the values once the line has been handled, so a
    // ResourceLine must not be kept beyond that.
    keyList* keys;
    const char* file;
    int line;
    const char* value(Column c) const { return keys[c].val; }
    const char* name() const { return keys[NAME].val; }
};

// The name checks that refuse a line before any row is touched.
bool nameRefused(const ResourceLine& l) {
    const char* name = l.name();
    // The limit itself is already too long: a name of 38 characters passes and one of 39 is
    // refused.
    if (strlen(name) >= (size_t)kNameLimit) {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): Resource name %s too long in section resource. Should be less than %d "
                       "characters. Ignoring line",
                       fname, l.file, l.line, name, kNameLimit);
        return true;
    }
    if (isBuiltInExtRes(name, nullptr)) {
        CONFIG_PROBLEM(LOG_WARNING, "%s: %s(%d): Predefined external resource <%s> cannot be overridden. Ignoring line",
                       fname, l.file, l.line, name);
        return true;
    }
    if (strcmp(name, "slots") == 0 || strcmp(name, "maxslots") == 0) {
        CONFIG_PROBLEM(LOG_WARNING, "%s: %s(%d): Batch built-in resource <%s> cannot be defined. Ignoring line", fname,
                       l.file, l.line, name);
        return true;
    }
    // The comparison is exact and case-sensitive: "swap" stops here, while "Swap" goes on to the
    // later checks.
    for (const char* alias : {"login", "swap", "idle", "cpu"}) {
        if (strcmp(name, alias) == 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line", fname,
                           l.file, l.line, name);
            return true;
        }
    }
    // These two names are refused whatever the other columns say. The test runs before the table
    // lookup, so redefine never gets to accept them, even with a matching type and direction.
    if (strcmp(name, YVNetworkResName) == 0 || strcmp(name, orsk_enabled) == 0) {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): Built-in resource %s can't be overrided with different type or increasing. "
                       "Ignoring line",
                       fname, l.file, l.line, name);
        return true;
    }
    return false;
}

// A line naming a resource the table holds: a built-in load index given again
// with its own type and direction only stops counting as built-in.
void redefine(const ResourceLine& l, int row) {
    resItem& r = allInfo.resItems[row];
    // Both flags are required. Once a line has been accepted RSRC_BUILTIN is gone, so a second
    // line for the same index ends in the "previously defined" message.
    bool builtInIndex = (r.flags & RSRC_BUILTIN) && (r.flags & RSRC_DYNAMIC);
    if (!builtInIndex) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line", fname,
                       l.file, l.line, l.name());
        return;
    }
    const char* type = l.value(TYPE);
    const char* increasing = l.value(INCREASING);
    // A missing TYPE counts as a mismatch here, although for a new resource it would mean boolean.
    bool sameType = given(type) && resTypeByName(type) == r.valueType;
    // INCREASING has to be given as well. A decreasing index is matched by N only; with another
    // order, N is the one value that fails.
    bool sameDirection =
        given(increasing) && (r.orderType == ORDER_DECREASING ? isNo(increasing) : !isNo(increasing));
    if (sameType && sameDirection) {
        // Only the flag changes. The interval, description and other columns of the line are not
        // copied to the existing row.
        r.flags &= ~RSRC_BUILTIN;
        return;
    }
    CONFIG_PROBLEM(LOG_ERR,
                   "%s: %s(%d): Built-in resource %s can't be overrided with different type or increasing. Ignoring "
                   "line",
                   fname, l.file, l.line, l.name());
}

// TYPE, INTERVAL and INCREASING. False when the line is dropped.
bool typeAndTiming(const ResourceLine& l, resItem& row) {
    const char* name = l.name();
    const char* type = l.value(TYPE);
    if (given(type)) {
        // A negative result marks an unknown type. It may stay in the row, because the row is not
        // counted and is initialised again for the next line.
        row.valueType = resTypeByName(type);
        if (row.valueType < 0) {
            CONFIG_PROBLEM(LOG_ERR,
                           "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring resource <%s> "
                           "in section resource",
                           fname, l.file, l.line, type, name, name);
            return false;
        }
    } else {
        // This default also decides what the later columns may hold: a line without TYPE but with
        // RELEASE set is dropped by releaseAndConsumable, since its row is not numeric.
        row.valueType = VT_BOOLEAN;
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3,
                      "doresources: %s(%d): Resource type is not defined for resource <%s>; The resource will be "
                      "assigned type <boolean>",
                      l.file, l.line, name);
    }

    const char* interval = l.value(INTERVAL);
    if (given(interval)) {
        if (!positiveInterval(interval, &row.interval)) {
            CONFIG_PROBLEM(LOG_ERR,
                           "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater than 0; ignoring "
                           "resource <%s> in section resource",
                           fname, l.file, l.line, interval, name, name);
            return false;
        }
        // Giving an interval is what makes a resource dynamic; without one the row keeps the
        // interval set by initResItem. For a numeric type it also leads resourceLine to add a load
        // index.
        row.flags |= RSRC_DYNAMIC;
    }

    const char* increasing = l.value(INCREASING);
    // For a type other than numeric a given INCREASING is reported but the line is kept, unlike
    // RELEASE and CONSUMABLE, which drop it. The row's orderType is left as initialised.
    if (row.valueType != VT_NUMERIC) {
        if (given(increasing))
            CONFIG_PROBLEM(LOG_ERR,
                           "%s: %s(%d): INCREASING <%s> is not used by the resource <%s> with type <%s>; ignoring "
                           "INCREASING",
                           fname, l.file, l.line, increasing, name, valueTypeWord(row.valueType));
        return true;
    }
    // A numeric resource has no default direction, so leaving the column empty costs the whole
    // line.
    if (!given(increasing)) {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): No INCREASING specified for a numeric resource <%s>; ignoring resource <%s> in "
                       "section resource",
                       fname, l.file, l.line, name, name);
        return false;
    }
    if (isYes(increasing)) {
        row.orderType = ORDER_INCREASING;
    } else if (isNo(increasing)) {
        row.orderType = ORDER_DECREASING;
    } else {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): INCREASING <%s> for resource <%s> is not valid; ignoring resource <%s> in section "
                       "resource",
                       fname, l.file, l.line, increasing, name, name);
        return false;
    }
    return true;
}

// RELEASE and CONSUMABLE, which only numeric resources may set. False when the
// line is dropped.
bool releaseAndConsumable(const ResourceLine& l, resItem& row) {
    const char* name = l.name();
    bool numeric = row.valueType == VT_NUMERIC;
    const char* release = l.value(RELEASE);
    if (given(release)) {
        if (!numeric) {
            CONFIG_PROBLEM(LOG_ERR,
                           "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which isn't a numeric "
                           "resource; ignoring resource <%s> in section resource",
                           l.file, l.line, name, name);
            return false;
        }
        if (isYes(release)) {
            row.flags |= RSRC_RELEASE;
        } else if (!isNo(release)) {
            CONFIG_PROBLEM(LOG_ERR,
                           "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' not "
                           "<%s>; ignoring resource <%s> in section resource",
                           l.file, l.line, name, release, name);
            return false;
        }
    } else if (numeric) {
        // An unset RELEASE means yes for a numeric resource, so only an explicit N leaves the flag
        // off. Other types never get it here.
        row.flags |= RSRC_RELEASE;
    }

    const char* consumable = l.value(CONSUMABLE);
    if (given(consumable)) {
        if (!numeric) {
            CONFIG_PROBLEM(LOG_ERR,
                           "%s: %s(%d): CONSUMABLE cannot be defined for resource <%s>. CONSUMABLE must be a numeric "
                           "resource; ignoring resource <%s> in section Resource",
                           fname, l.file, l.line, name, name);
            return false;
        }
        // The flag is a negative one: N sets it, and Y needs no action because a row without it is
        // consumable.
        if (isNo(consumable)) {
            row.flags |= RSRC_NOT_CONSUMABLE;
        } else if (!isYes(consumable)) {
            CONFIG_PROBLEM(LOG_ERR,
                           "%s: %s(%d): CONSUMABLE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' not <%s>; "
                           "ignoring resource <%s> in section Resource",
                           fname, l.file, l.line, name, consumable, name);
            return false;
        }
    } else if (!numeric || row.orderType == ORDER_NONE) {
        // With CONSUMABLE unset, a non-numeric resource is flagged, while a numeric one with
        // INCREASING Y or N stays consumable. This relies on typeAndTiming having set valueType
        // and orderType first.
        row.flags |= RSRC_NOT_CONSUMABLE;
    }
    return true;
}

// One data line whose values match the title.
LineResult resourceLine(const ResourceLine& l) {
    const char* name = l.name();
    if (nameRefused(l))
        return LineResult::Dropped;
    // The lookup comes before the checks on forbidden characters and leading digits, so those
    // apply only to names that are new to the table.
    int existing = resNameDefined(name);
    if (existing >= 0) {
        redefine(l, existing);
        return LineResult::Dropped;
    }
    if (hasForbiddenNameChar(name)) {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): illegal character (one of %s): in resource name:%s, section resource, ignoring "
                       "line",
                       fname, l.file, l.line, kForbiddenNameChars, name);
        return LineResult::Dropped;
    }
    if (beginsWithDigit(name)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Resource name <%s> begun with a digit is illegal; ignored", fname, l.file,
                       l.line, name);
        return LineResult::Dropped;
    }

    // The new row is written at index nRes, so a full table must grow first. The reference to the
    // row is taken only afterwards, since growing may move the table.
    if (allInfo.nRes >= sizeOfResTable && doubleResTable(l.file, l.line) < 0) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s() failed.", fname, "doubleResTable");
        return LineResult::Stop;
    }
    // The row stays unused, and free for the next line, until it is counted.
    resItem& row = allInfo.resItems[allInfo.nRes];
    // Needed even for an uncounted row, because a dropped line may have left values in it. A
    // numeric line with an interval but no INCREASING, for instance, leaves its type and
    // RSRC_DYNAMIC behind, and the next line uses the same row.
    initResItem(&row);
    mystrncpy(row.name, name, sizeof row.name);

    const char* type = l.value(TYPE);
    // The type "!" marks an external resource, set up by setExtResourcesDef. It must be caught
    // before typeAndTiming, which would look it up as an ordinary type name. The remaining columns
    // of the line are not examined on this path.
    if (type != nullptr && strcmp(type, "!") == 0) {
        if (setExtResourcesDef(name, l.file, l.line) < 0) {
            CONFIG_PROBLEM(LOG_ERR,
                           "%s: %s around line %d: Ignoring the external resource <%s>(%d) in section resource of "
                           "file %s",
                           fname, l.file, l.line, name, l.line, l.file);
            return LineResult::Dropped;
        }
        countNewResourceRow();
        return LineResult::Taken;
    }

    if (!typeAndTiming(l, row) || !releaseAndConsumable(l, row))
        return LineResult::Dropped;
    // Descriptions keep their first 255 characters.
    mystrncpy(row.description, l.value(DESCRIPTION), sizeof row.description - 1);

    // Only numeric resources with an interval become load indices. This step comes before the row
    // is counted, so a failure here leaves no counted resource that lacks its index.
    if (row.valueType == VT_NUMERIC && row.interval > 0) {
        size_t failed = 0;
        if (addUserLoadIndex(name, row.orderType == ORDER_INCREASING, &failed) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", (int)failed);
            return LineResult::Stop;
        }
    }
    row.flags |= RSRC_PER_HOST;
    countNewResourceRow();
    return LineResult::Taken;
}

// The title line: 1 when the section may be read, else 0 with the section
// handled as its kind of error requires.
bool titleAccepted(keyList* keys, char* line, FILE* fp, int* lineNum, const char* fileName) {
    // An equals sign anywhere in the title marks the horizontal form, so this test has to come
    // before the line is matched as a list of column names.
    if (strchr(line, '=') != nullptr) {
        // Its lines are passed over by the search for the next Begin.
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): horizontal resource section not implemented yet", fname, fileName,
                       *lineNum);
        return false;
    }
    if (!keyMatch(keys, line, 0)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section resource, ignoring section", fname,
                       fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, kSection);
        return false;
    }
    // A negative position means the title did not name the column. Only these two are mandatory;
    // the others may be absent and then take the defaults applied per line.
    if (keys[NAME].position < 0 || keys[DESCRIPTION].position < 0) {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): keyword line without RESOURCENAME or DESCRIPTION in section resource, ignoring "
                       "section",
                       fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, kSection);
        return false;
    }
    return true;
}

}  // namespace

// Returns 1 only when a usable title was followed by the section's End, even if every data line
// was dropped. An empty section, a refused title, the end of the file or a Stop gives 0, and rows
// counted before that stay in the table.
int doresources(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile) {
    // The entry with a null key ends the list. Positions start at -1 so that a column missing from
    // the title can be told from one at position 0.
    keyList keys[] = {
        {"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},       {"INTERVAL", nullptr, -1},
        {"INCREASING", nullptr, -1},   {"RELEASE", nullptr, -1},    {"CONSUMABLE", nullptr, -1},
        {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1},
    };
    // Runs before the title is read, so it takes effect even when the section turns out to be
    // empty or is refused.
    markPredefinedResources();

    auto nextLine = [&]() { return nextSectionLine(fp, lineNum, fileName, inIncludedFile); };
    auto prematureEnd = [&]() {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fname, fileName, *lineNum, kSection);
        return 0;
    };

    char* line = nextLine();
    if (line == nullptr)
        return prematureEnd();
    // An End in place of the title returns 0 rather than 1; no values have been mapped yet, so
    // there is nothing to free.
    if (isSectionEnd(line, fileName, lineNum, kSection))
        return 0;
    if (!titleAccepted(keys, line, fp, lineNum, fileName))
        return 0;

    while ((line = nextLine()) != nullptr) {
        if (isSectionEnd(line, fileName, lineNum, kSection)) {
            freeKeyList(keys);
            return 1;
        }
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for section resource, ignoring line", fname,
                           fileName, *lineNum);
            continue;
        }
        LineResult result = resourceLine(ResourceLine{keys, fileName, *lineNum});
        // Freed before the result is examined, so that the return on Stop releases the line's
        // values too.
        freeKeyList(keys);
        if (result == LineResult::Stop)
            return 0;
    }
    return prematureEnd();
}
