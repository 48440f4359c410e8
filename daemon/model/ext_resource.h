// External resource definitions: resources whose type, interval, direction,
// description, location or value an external resource object would give. This
// platform has no such object, so its accessors say so and the defaults apply.
#pragma once

namespace dok {

// The object's definition of one resource, as texts: type ("Boolean",
// "Numeric" or "String", any case), update interval, direction ("Y" or "N")
// and description. Null or empty texts are not given.
struct ExtResourceDef {
    const char* type;
    const char* interval;
    const char* increasing;
    const char* description;
};

// Applies a definition (null: none) to the resource row being added, the row at
// allInfo.nRes, as setExtResourcesDef does with the object's answer.
int applyExtResourceDef(const ExtResourceDef* def, const char* name, const char* path, int lineNum);

}  // namespace dok

// The object's accessors. Each logs that the object is not supported here:
// open -1, close 0, version -1, definition null (a configuration problem:
// dok_CheckError -2), location null, value "-".
int openExtResourcesObject(void);
int closeExtResourcesObject(void);
int getExtResourcesVer(void);
const dok::ExtResourceDef* getExtResourcesDef(const char* name, const char* path, int lineNum);
const char* getExtResourcesLoc(const char* name);
const char* getExtResourcesVal(const char* name);

// Fills the row at allInfo.nRes (the caller counts it afterwards) from the
// object's definition, or with the default one when there is none or it is
// invalid. A dynamic numeric resource also becomes a user load index. 0; -1
// when the load-index table cannot grow.
int setExtResourcesDef(const char* name, const char* path, int lineNum);

// Fills the row at allInfo.nRes with the default definition: a dynamic String
// resource, external, updated every 60 seconds.
void setExtResourcesDefDefault(const char* name, const char* path, int lineNum);

// Gives the resource of that row its location from the object, or "[default]"
// when there is none (logged at information level): the row gets
// RSRC_EXTERNAL, the map is added, and unless it gave a load index (a
// default map of a dynamic Numeric resource) the row becomes RSRC_SHARED
// instead of RSRC_GLOBAL. 0; -1 when the map could not be added
// (dok_CheckError -2).
int setExtResourcesLoc(const char* name, int row);
