// The age of each host's last load update, published as the built-in load
// index "tlu" before a query reads the load table.
#pragma once

#include <ctime>

#include "comm/wire/load_vector.h"
#include "daemon/load/load_cycle.h"

// Publishes the "tlu" ages of the cluster's hosts (every server on the
// master, this host elsewhere) at the current time.
void updateTLU(void);

namespace dok {

// The load-index number of "tlu", settled at the first call: -1 for good when
// "tlu" is not an enabled built-in external resource then.
int tluIndex(void);
// Forgets the settled number, as in a new process. For tests.
void resetTluIndex(void);

// Seconds from a host's last load update to now; missing (2^31) while the
// host sent none (a time below 1) or when the update lies in the future.
float loadAgeValue(time_t lastUpdateTime, time_t now);

// Publishes the "tlu" value of the hosts: on the master for every node of the
// server list (linked through next), elsewhere for this host only; the value
// goes into both load and rawLoad at the "tlu" index. Until this host's own
// load has been read once (flagLLU), its last update counts as none. Nothing
// while "tlu" is not enabled. Node is the host node (fields next,
// lastUpdateTime, load, rawLoad).
template <typename Node>
void publishLoadAges(Node* servers, Node* self, bool onMaster, time_t now) {
    int index = tluIndex();
    if (index < 0)
        return;
    if (!flagLLU && self != nullptr)
        self->lastUpdateTime = 0;
    auto publish = [&](Node* node) {
        float age = loadAgeValue(node->lastUpdateTime, now);
        node->load[index] = age;
        node->rawLoad[index] = age;
    };
    if (onMaster) {
        for (Node* node = servers; node != nullptr; node = node->next)
            publish(node);
    } else if (self != nullptr) {
        publish(self);
    }
}

}  // namespace dok
