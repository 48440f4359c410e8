// External resource definitions on a platform without the external resource
// object: the accessors report that, and the rows get the default definition.
#include "daemon/model/ext_resource.h"

#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"

namespace {

// Gives an external resource a usable row and map although the accessors here have nothing to
// offer. setExtResourcesDef hands the accessor's null answer to applyExtResourceDef, which falls
// back to the default definition; setExtResourcesLoc falls back to "[default]". Both work on the
// shared table allInfo but at different moments: the definition fills the row at nRes before the
// caller counts it, while the location needs a row already counted.
const char kNotSupported[] = "external resource object is current not support in this platform";
const char kDefaultDescription[] = "Fail to get external defined value, set to default";
const int kDefaultInterval = 60;

bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

}  // namespace

int openExtResourcesObject(void) {
    kx_syslog(LOG_WARNING, "%s: %s", "openExtResourcesObject", kNotSupported);
    return -1;
}

int closeExtResourcesObject(void) {
    kx_syslog(LOG_ERR, "%s: %s", "closeExtResourcesObject", kNotSupported);
    return 0;
}

int getExtResourcesVer(void) {
    kx_syslog(LOG_WARNING, "%s: %s", "getExtResourcesVer", kNotSupported);
    return -1;
}

// Besides returning null it records a configuration problem, so asking for a definition marks the
// check even though the row then gets usable defaults.
const dok::ExtResourceDef* getExtResourcesDef(const char*, const char* path, int lineNum) {
    kx_syslog(LOG_ERR, "%s: %s around line %d: %s", "getExtResourcesDef", path, lineNum, kNotSupported);
    dok::noteCheckError();
    return nullptr;
}

const char* getExtResourcesLoc(const char*) {
    kx_syslog(LOG_ERR, "%s: %s", "getExtResourcesLoc", kNotSupported);
    return nullptr;
}

const char* getExtResourcesVal(const char*) {
    kx_syslog(LOG_ERR, "%s: %s", "getExtResourcesVal", kNotSupported);
    return "-";
}

int setExtResourcesLoc(const char* name, int row) {
    static const char fname[] = "setExtResourcesLoc";
    // Row nRes itself is refused, so the row must have been counted after its definition was
    // filled in. With nRes 5, rows 0 to 4 are accepted.
    if (name == nullptr || row < 0 || row >= allInfo.nRes)
        return -1;
    const char* location = getExtResourcesLoc(name);
    if (!given(location)) {
        kx_syslog(LOG_INFO, "%s: Failed to get LOCATION specified for external resource <%s>; Set to default", fname,
                  name);
        location = "[default]";
    }
    dok::setResourceFlags(row, RSRC_EXTERNAL);
    // addResourceMap reports through this variable and shareMappedResource takes the answer, so
    // the map has to be added first.
    int defaultSeen = 0;
    if (addResourceMap(name, location, "setExtResourcesLoc()", 0, &defaultSeen) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "addResourceMap", name);
        dok::noteCheckError();
        return -1;
    }
    dok::shareMappedResource(row, defaultSeen);
    return 0;
}

int setExtResourcesDef(const char* name, const char* path, int lineNum) {
    return dok::applyExtResourceDef(getExtResourcesDef(name, path, lineNum), name, path, lineNum);
}

// Overwrites type, interval and description, so it also serves after a definition was applied in
// part: an interval of 30 taken before a bad direction goes back to 60. Flags are only added to,
// and nRes is left for the caller to advance.
void setExtResourcesDefDefault(const char* name, const char* path, int lineNum) {
    resItem& row = allInfo.resItems[allInfo.nRes];
    row.valueType = dok::VT_STRING;
    row.flags |= RSRC_EXTERNAL | RSRC_DYNAMIC;
    row.interval = kDefaultInterval;
    mystrncpy(row.description, kDefaultDescription, sizeof row.description);
    kx_syslog(LOG_INFO, "%s: %s around line %d: Fail to get external resource %s definition, set to default",
              "setExtResourcesDefDefault", path, lineNum, name);
}

namespace dok {

// An unusable definition is replaced by the default and still returns 0; -1 comes only from the
// load-index table. "Numeric", "30" and "N" give a dynamic row with interval 30 and
// ORDER_DECREASING, and a load index added with its increasing argument false.
int applyExtResourceDef(const ExtResourceDef* def, const char* name, const char* path, int lineNum) {
    static const char fname[] = "setExtResourcesDef";
    if (def == nullptr) {
        setExtResourcesDefDefault(name, path, lineNum);
        return 0;
    }
    resItem& row = allInfo.resItems[allInfo.nRes];
    int type = resTypeByName(def->type);
    if (type < 0) {
        kx_syslog(LOG_ERR, "%s: %s around line %d: type <%s> for external resource <%s> is not valid", fname,
                  path, lineNum, def->type != nullptr ? def->type : "", name);
        setExtResourcesDefDefault(name, path, lineNum);
        return 0;
    }
    row.valueType = type;
    row.flags |= RSRC_EXTERNAL;

    if (given(def->interval)) {
        // Parsed into a local, so a rejected text never reaches the row. This is the one rejection
        // in this function that also notes a check error.
        int interval = 0;
        if (!positiveInterval(def->interval, &interval)) {
            kx_syslog(LOG_ERR, "%s: %s around line %d: interval <%s> for external resource <%s> should be a integer greater than 0",
                      fname, path, lineNum, def->interval, name);
            dok::noteCheckError();
            setExtResourcesDefDefault(name, path, lineNum);
            return 0;
        }
        row.interval = interval;
        row.flags |= RSRC_DYNAMIC;
    }

    // A numeric resource must state its direction, since the load index below needs it. orderType
    // is written only once the text is accepted, so the default row takes no direction from a
    // rejected definition.
    if (type == VT_NUMERIC) {
        if (!given(def->increasing)) {
            kx_syslog(LOG_ERR, "%s: %s around line %d: No increasing specified for a numeric resource <%s>", fname,
                      path, lineNum, name);
            setExtResourcesDefDefault(name, path, lineNum);
            return 0;
        }
        if (strcasecmp(def->increasing, "N") == 0) {
            row.orderType = ORDER_DECREASING;
        } else if (strcasecmp(def->increasing, "Y") == 0) {
            row.orderType = ORDER_INCREASING;
        } else {
            kx_syslog(LOG_ERR, "%s: %s around line %d: increasing <%s> for resource <%s> is not valid", fname, path,
                      lineNum, def->increasing, name);
            setExtResourcesDefDefault(name, path, lineNum);
            return 0;
        }
    } else if (given(def->increasing)) {
        kx_syslog(LOG_ERR,
                  "%s: %s around line %d: increasing <%s> is not used by the resource <%s> with type <%s>; ignoring INCREASING",
                  fname, path, lineNum, def->increasing, name, valueTypeWord(type));
    }

    mystrncpy(row.description, def->description, sizeof row.description);

    // Reached only after the last fallback, so a rejected definition leaves no load index behind.
    // On -1 the row is filled but nRes has not moved.
    if (type == VT_NUMERIC && row.interval > 0 &&
        addUserLoadIndex(name, row.orderType == ORDER_INCREASING, nullptr) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    return 0;
}

}  // namespace dok
