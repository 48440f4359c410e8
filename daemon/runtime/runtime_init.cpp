// The runtime floor's resets (see runtime_init.h).
#include "daemon/runtime/runtime_init.h"

#include "comm/client/comm_resets.h"

#include "daemon/runtime/config_handover.h"
#include "daemon/runtime/conn_notices.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/edok_restart.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/link_neighbours.h"
#include "daemon/runtime/local_resources.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/reply_room.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/state_resets.h"
#include "daemon/runtime/udp_listener.h"

// Sets the order in which the runtime modules' state is torn down, by entering one named reset
// function for each. Resets run in the reverse of the order entered here: udp_listener, entered
// last, goes first, and the comm libraries' state goes last. A module that reads another's state
// while it is being reset, or from a thread of its own, therefore has to be entered after that
// other one.
void dok::initRuntimeFloor(void) {
    // The libraries below first: their modules' state goes last, after the
    // floors' that refer to it.
    enterCommResets();
    addStateReset("dok_params", resetDokParams);
    addStateReset("startup_values", resetStartupValues);
    addStateReset("req_stats", resetPerfTable);
    addStateReset("refusal_lines", resetRefusalLines);
    addStateReset("config_handover", resetConfigHandover);
    addStateReset("dynamic_host_range", resetDynamicHostRange);
    addStateReset("edok_restart", resetEdokRestart);
    addStateReset("expired_dynamic_hosts", resetExpiredHostCount);
    addStateReset("local_resources", resetLocalResources);
    addStateReset("daemon_sockets", resetDaemonSockets);
    addStateReset("reply", resetReplyQueue);
    addStateReset("reply_room", resetReplyRoom);
    addStateReset("link_neighbours", resetLinkNeighbours);
    addStateReset("round_sends", resetRoundSends);
    // This reset does not wait for look-ups already on a thread. It closes the pools and drops
    // them; such a thread holds its own reference to its pool, finishes, and its answer is never
    // taken.
    addStateReset("sender_names", resetSenderNames);
    addStateReset("conn_notices", resetConnNotices);
    // The listener thread stops before anything it reads goes.
    addStateReset("udp_listener", resetUdpListener);
}
