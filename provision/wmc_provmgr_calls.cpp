// The manager's side of the library thread: the queue of library calls and
// the table of their results.
#include <cstdlib>

#include "provision/wmc_provmgr_internal.h"

void wmcPmFreeCallQueue(void) {
    if (wmcPm.callQueue != nullptr) {
        listDestroy(wmcPm.callQueue, [](listEntry_t* e) { free(e); });
        wmcPm.callQueue = nullptr;
    }
    if (wmcPm.queueIndex.slotPtr != nullptr)
        h_freeRefTab_(&wmcPm.queueIndex);
}

void wmcPmFreeResults(void) {
    if (wmcPm.resultTab.slotPtr != nullptr)
        h_freeTab_(&wmcPm.resultTab, free);
}
