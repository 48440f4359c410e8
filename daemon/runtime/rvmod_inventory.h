// The provisioning module's inventory refresh, which applies changed machine
// figures to their host nodes.
//
// Stand-in until the provisioning module comes: it records its call.
#pragma once

#include <vector>

// When the inventory interval has passed, refreshes the provisioning
// inventory and applies changed machine figures to their host nodes with
// these flags (0 from a new master, 2 from the periodic work). Here it
// records its flags.
void rvmod_update_inventory(int flags);

namespace dok {
// The flags of every call of rvmod_update_inventory so far, in order, and
// forgetting them. For tests.
const std::vector<int>& inventoryUpdates(void);
void clearInventoryUpdates(void);
}  // namespace dok
