// The daemon's information record allInfo (resource table, host types and
// models, CPU factors, index counts), the short record shortInfo that replies
// and remote clusters carry, the resource flags and the built-in resources.
#pragma once

#include "comm/wire/hinfo_msg.h"
#include "comm/wire/query_msg.h"
// The resource flags, value and order types, the built-in rows and their
// readers are the configuration library's, shared with the daemon.
#include "conf/builtin_res.h"

// The resource table is allInfo.resItems with allInfo.nRes rows in use and
// room for sizeOfResTable rows (300 at first, doubled when full).
extern kxInfo allInfo;
extern shortKxInfo shortInfo;
extern int sizeOfResTable;

// Makes the table afresh: 300 rows, the 23 built-in resources, numIndx the
// eleven built-in load indices, numUsrIndx 0. No memory ends the daemon.
void initResTable(void);
// Row of the first of the nRes rows named exactly name (with case), or -1.
int resNameDefined(const char* name);
// Doubles the table's room (the new rows zeroed). 0; -1 when the room is not
// positive or memory ran out (logged).
int doubleResTable(const char* path, int lineNum);
// A new row's defaults: empty name and description, value type -1, no order,
// RSRC_GLOBAL, interval 0.
void initResItem(resItem* row);

namespace dok {

// The name of the default host type and model, slot 1 of each table.
inline constexpr char kDefaultSlotName[] = "DEFAULT";

// Frees shortInfo's resource names and bit arrays and sets its count to 0.
void freeShortResNames(void);
// A copy of name joins shortInfo's resource names, marked numeric; its bit
// arrays grow with the names. False when memory ran out (the names as they
// were, perhaps with more room).
bool appendShortNumericName(const char* name);
// shortInfo's names made afresh from the table's rows: the Boolean and String
// rows that are not built in, in row order, with the String bits. False when
// memory ran out (the names made so far stay).
bool buildShortResNames(void);

// Frees the table and the short record's names, as in a new process.
void freeResTable(void);

// The changes other modules make to allInfo, each named for what it means.
// The row at allInfo.nRes, filled by the caller, joins the table.
void countNewResourceRow(void);
// A row in use moves to the end of the table, the later rows up by one.
void moveResourceRowToEnd(int row);
// Sets or clears flag bits of a row in use.
void setResourceFlags(int row, int bits);
void clearResourceFlags(int row, int bits);
// The table as the master handed it: nRes rows in use, of which numIndx load
// indices, numUsrIndx of them the users'.
void takeResourceCounts(int nRes, int numIndx, int numUsrIndx);
// A user load index joins or leaves the index counts.
void countUserLoadIndex(void);
void uncountUserLoadIndex(void);
// One more host of model modelNo; a number outside the model table counts
// nothing.
void countHostOfModel(int modelNo);
// Rows of the host-type and host-model tables, kept in step with the short
// record's; the callers checked the name, the room and for duplicates.
void addHostTypeRow(const char* name);
void addHostModelRow(const char* name, const char* arch, float cpuFactor);
// The default model's (slot 1) architecture and CPU factor.
void setDefaultModelRow(const char* arch, float cpuFactor);
// Puts the two fixed type slots in place (and the counts at 2 when below 1).
void prepareTypeSlots(void);
// Puts the two fixed model slots in place with factor 1.0 (the counts at 2
// when below 1).
void prepareModelSlots(void);
// Every model slot's CPU factor 1.0 and host count 0.
void resetModelFactors(void);
// The short record's models and factors copied from the table's.
void copyModelsToShortInfo(void);
// The table's rows put in their order: load indices, other numeric, Boolean,
// then String rows; rows of no known type leave the table. numIndx becomes
// the load indices' count and the short record's names are made afresh.
// False when memory ran out (the table perhaps half made).
bool orderResourceRows(void);
// A host outside the master list keeps no host types or models of its own,
// in the table and in the short record.
void forgetHostTypesAndModels(void);

}  // namespace dok
