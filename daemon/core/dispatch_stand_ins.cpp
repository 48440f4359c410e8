// Start-up values the request dispatch reads, defined here until start-up
// itself defines them: the daemon's UDP port and the readiness of the
// configuration. Start-up sets both; this file goes when it does.
#include <cstdint>

#include "daemon/core/daemon_sockets.h"
#include "daemon/core/startup_values.h"

uint16_t dok_port = 0;
int dokConfReady = 0;
