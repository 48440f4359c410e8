// Host types and host models: the adders that fill their slots in allInfo and
// shortInfo, the model-name table of CPU factors, and the look-up that turns
// an architecture text a host reports into a model slot.
#pragma once

#include "base/containers/hash_table.h"

// Model name -> heap float CPU factor; the last line for a name wins.
extern hTab hostModelTbl;

// Adds a host type. 1 when added or ignored as too long (logged); 0 when the
// 128 slots are full or the name is already defined (logged). The first
// duplicate "DEFAULT" makes a slot of its own.
int addHostType(const char* name, const char* file, int line);
// Adds one (model, architecture) slot; a null architecture adds the model
// without one. "DEFAULT" sets slot 1 instead. 0 only when the 1026 slots are
// full; duplicates and over-long texts are logged and answered 1.
int addHostModel(const char* name, const char* arch, const char* file, int line, float cpuFactor);

// The best-matching model slot of an architecture (never slot 0), or -1.
int archNameToNo(const char* arch);
// An exact match in slot 2 or higher, else the best match, else 1 with an
// error line; -1 without a message when the text does not start with a letter.
int doarchNameToNo(const char* arch);
// First slot whose architecture equals arch (with case), or -1.
int exactHostModelMatch(const char* arch);
// First slot whose model name equals name (with case), or -1.
int validHostModel(const char* name);
// The same look-up, under the name the host table uses.
int modelNameToNo(const char* name);
// First host-type slot of allInfo whose name equals name (with case), or -1.
int typeNameToNo(const char* name);
// True when the first character is an ASCII letter.
int isarchNameLeague(const char* arch);
// 1 plus the number of "_" in the text.
int getFieldsCount(const char* text);

namespace dok {

// The first call of the process sets every model slot's factor to 1.0,
// clears the host counts and creates hostModelTbl; later calls do nothing.
void prepareModelTable(void);
// Sets the CPU factor of a model name in hostModelTbl. False when memory ran out.
bool setModelFactor(const char* name, float cpuFactor);
// Forgets every type and model and the table, as in a new process. For tests.
void resetHostTypesAndModels(void);

}  // namespace dok
