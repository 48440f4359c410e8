// Critical sections that cost nothing outside thread mode, and the thread-mode
// flag they follow.
#include "base/crit_sect.h"

namespace {
bool threadMode = false;
}  // namespace

namespace dok {
void markThreadMode() {
    threadMode = true;
}
}  // namespace dok

int kx_isthreadmode(void) {
    return threadMode ? 1 : 0;
}

void critSectInit_(pthread_mutex_t*) {}

int critSectEnter_(pthread_mutex_t* mutex) {
    return threadMode ? pthread_mutex_lock(mutex) : 0;
}

int critSectLeave_(pthread_mutex_t* mutex) {
    return threadMode ? pthread_mutex_unlock(mutex) : 0;
}
