// The resource-map record handler the Host section hands its name=value
// words to.
//
// Stand-in until the resource maps land (daemon/model/resource_map.h then
// declares it and this file goes): it records each call and adds nothing.
#pragma once

#include <string>
#include <vector>

#include "conf/section.h"

// Handles one record whose RESOURCENAME and LOCATION values are in keys; a
// record of the ResourceMap section is marked by mapSection. 0 added, 1 line
// ignored, -1 out of memory.
int checkAndAddResourceMap(keyList* keys, const char* fileName, int* lineNum, int mapSection);

namespace dok {
// One call of the stand-in: the two values and the flag.
struct ResourceMapCall {
    std::string name;
    std::string location;
    int mapSection;
};
// Every call since the last clear, oldest first.
std::vector<ResourceMapCall>& resourceMapCalls(void);
}  // namespace dok
