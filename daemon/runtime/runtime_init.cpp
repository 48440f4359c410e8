// The runtime floor's resets (see runtime_init.h).
#include "daemon/runtime/runtime_init.h"

#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/state_resets.h"
#include "daemon/runtime/udp_listener.h"

void dok::initRuntimeFloor(void) {
    addStateReset("dok_params", resetDokParams);
    addStateReset("startup_values", resetStartupValues);
    addStateReset("req_stats", resetPerfTable);
    addStateReset("refusal_lines", resetRefusalLines);
    // The listener thread stops before anything it reads goes.
    addStateReset("udp_listener", resetUdpListener);
}
