// Stand-ins of the load-information services the
// daemon core calls (see neighbour_services.h).
#include "daemon/core/neighbour_services.h"

int edok_pid = -1;
int flagLLU = 0;
