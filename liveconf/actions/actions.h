// What the actions share among themselves: the reading of bracket groups,
// the storing of a table value and the keys of group members. Built on the
// file model (liveconf/model/model.h).
#pragma once

#include "liveconf/model/model.h"

namespace dok::lic {

// Whether a value token is a bracket group that its members are read from
// inside ("(" groups, and "[" groups for FAIRSHARE).
bool isBracketed(const itemInfoEntry* t, bool fairshare);
// Stores a value into a table token: one value as text, several as a group.
int storeTableValue(sectionEntry* section, itemInfoEntry* tok, const char* value);
// The keys whose members are groups that must stay ordered.
bool isGroupKey(const char* key);

}  // namespace dok::lic
