// Critical sections that cost nothing outside thread mode.
#include "base/crit_sect.h"

#include "base/log.h"

void critSectInit_(pthread_mutex_t*) {}

int critSectEnter_(pthread_mutex_t* mutex) {
    return kx_isthreadmode() ? pthread_mutex_lock(mutex) : 0;
}

int critSectLeave_(pthread_mutex_t* mutex) {
    return kx_isthreadmode() ? pthread_mutex_unlock(mutex) : 0;
}
