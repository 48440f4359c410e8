// Stand-in of the provisioning inventory refresh (see rvmod_inventory.h).
#include "daemon/runtime/rvmod_inventory.h"

#include "daemon/runtime/debug_log.h"

namespace {

// Being local to the function, the list is built on first use, whatever the order of static
// initialisation.
std::vector<int>& updates() {
    static std::vector<int> flags;
    return flags;
}

}  // namespace

void rvmod_update_inventory(int flags) {
    updates().push_back(flags);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called with flags %d", "rvmod_update_inventory", flags);
}

// The reference is to the live list: later calls and clearing show through it.
const std::vector<int>& dok::inventoryUpdates(void) {
    return updates();
}

void dok::clearInventoryUpdates(void) {
    updates().clear();
}
