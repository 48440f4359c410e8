// Records the resource-map records handed over before the resource maps land.
#include "daemon/model/resource_map_stand_in.h"

namespace dok {

std::vector<ResourceMapCall>& resourceMapCalls(void) {
    static std::vector<ResourceMapCall> calls;
    return calls;
}

}  // namespace dok

int checkAndAddResourceMap(keyList* keys, const char* fileName, int* lineNum, int mapSection) {
    (void)fileName;
    (void)lineNum;
    if (keys == nullptr)
        return 1;
    const char* name = nullptr;
    const char* location = nullptr;
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (std::string(k->key) == "RESOURCENAME")
            name = k->val;
        else if (std::string(k->key) == "LOCATION")
            location = k->val;
    }
    dok::resourceMapCalls().push_back({name != nullptr ? name : "", location != nullptr ? location : "", mapSection});
    // Nothing is added until the resource maps exist.
    return 1;
}
