// Names of the parallel environment's network resources.
#include "daemon/model/yv_network.h"

const char* orsk_enabled = "orsk";
const char* YVNetworkResName = "yv_network";
