// The readiness wait of the channel layer and the buffered transfer between
// sockets and queues (see channel_io.h).
#include <cstdlib>

#include "comm/channel_impl.h"

void chanFreeWaitArrays(void) {}
