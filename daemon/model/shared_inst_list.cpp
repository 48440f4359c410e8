// The temporary list of shared-resource instance names (see
// shared_inst_list.h).
#include "daemon/model/shared_inst_list.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/model/cluster.h"
#include "daemon/model/resource_instance.h"

// Builds a linked list of instance names from the shared-resource instances and keeps it, together
// with its encoded size, for later calls. packSharedResInst returns the kept list as long as there
// is one, so changes to the instances show only after freeTmpSharedResInst. The links borrow the
// names, so the list must be dropped before the instances it was built from.
int sharedInstSize = 0;

namespace {

sdokNameLink* tmpList = nullptr;

void freeLinks(sdokNameLink* link) {
    while (link != nullptr) {
        sdokNameLink* next = link->next;
        free(link);
        link = next;
    }
}

bool keepsNamesApart() {
    const char* text = dokParams[DP_QAL_USE_SLAVE_PLUGIN].value;
    return text != nullptr && (text[0] == 'y' || text[0] == 'Y');
}

}  // namespace

sdokNameLink* packSharedResInst(void) {
    if (sharedResourceHead == nullptr)
        return nullptr;
    if (tmpList != nullptr)
        return tmpList;
    // Without a local cluster the count is -1, which no real host count equals, so no instance is
    // left out for covering every host.
    const int allHosts = myClusterPtr != nullptr ? myClusterPtr->numServers : -1;
    const bool apart = keepsNamesApart();
    std::unordered_set<std::string_view> taken;
    sdokNameLink* head = nullptr;
    sdokNameLink** tail = &head;
    for (sharedResourceInstance* s = sharedResourceHead; s != nullptr; s = s->next) {
        if (s->resName == nullptr || s->numHosts == allHosts)
            continue;
        if (!apart && !taken.insert(s->resName).second)
            continue;
        auto* link = static_cast<sdokNameLink*>(malloc(sizeof(sdokNameLink)));
        if (link == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed.", "packSharedResInst", "malloc", 32);
            freeLinks(head);
            return nullptr;
        }
        link->next = nullptr;
        link->name = s->resName;
        *tail = link;
        tail = &link->next;
    }
    tmpList = head;
    sharedInstSize = 0;
    // The rounding leaves room for a terminating zero: a name of 3 characters adds 4 + 4 = 8, one
    // of 4 adds 4 + 8 = 12.
    for (sdokNameLink* l = tmpList; l != nullptr; l = l->next)
        sharedInstSize += 4 + (int)((strlen(l->name) + 4) & ~(size_t)3);
    return tmpList;
}

void freeTmpSharedResInst(void) {
    freeLinks(tmpList);
    tmpList = nullptr;
    sharedInstSize = 0;
}
