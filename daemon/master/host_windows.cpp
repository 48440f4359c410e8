// Stand-in of the dispatch-window check.
#include "daemon/master/host_windows.h"

void checkHostWd(void) {}
