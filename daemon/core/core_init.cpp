// The core floor's hooks into the floors below and its resets, and the one
// call that runs every floor's init (see core_init.h).
#include "daemon/core/core_init.h"

#include "base/seams.h"
#include "daemon/core/client_queries.h"
#include "daemon/core/daemon_stop.h"
#include "daemon/core/desktop_window.h"
#include "daemon/core/heartbeat.h"
#include "daemon/core/kservice.h"
#include "daemon/core/liveness.h"
#include "daemon/core/main_loop.h"
#include "daemon/core/periodic.h"
#include "daemon/core/signals.h"
#include "daemon/core/slave_only.h"
#include "daemon/core/supervision.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/load/load_init.h"
#include "daemon/master/master_init.h"
#include "daemon/membership/membership_init.h"
#include "daemon/model/model_init.h"
#include "daemon/runtime/runtime_init.h"
#include "daemon/runtime/state_resets.h"
#include "resreq/eval_stop.h"

namespace {

// wyrtax runs on the master only: it ends when this host gives the role away.
void stopMasterServices() {
    termkservice(&wyrtax);
    resetkservice(&wyrtax);
}

}  // namespace

void dok::initCoreFloor(void) {
    dokCoreHooks = {
        .exchangeLiveness = dok::countExchangeLiveness,
        .updClients = updClients,
        .serveTaken = dok::serveTakenDatagrams,
        .shutdown = dok::shutdownForRestart,
        .giveIn = stopMasterServices,
        .slavePostConf = slaveOnlyPostConf,
    };
    resreqStopHook = dok::termSignalWaiting;
    initUdpServiceOrder();

    addStateReset("kservice", resetKservices);
    addStateReset("liveness", resetLiveness);
    addStateReset("periodic", resetPeriodic);
    addStateReset("slave_only", resetSlaveOnly);
    addStateReset("heartbeat", resetHeartbeat);
    addStateReset("supervision", resetSupervision);
    addStateReset("signals", resetSignals);
    addStateReset("daemon_stop", resetDaemonStop);
    addStateReset("desktop_window", resetDesktopWindow);
    addStateReset("main_loop", resetMainLoop);
    addStateReset("client_queries", resetClientQueries);
    addStateReset("evaluation_stop", resetEvaluationStop);
    addStateReset("udp_dispatch", resetUdpDispatch);
    // Its channels close before the clusters they serve go.
    addStateReset("tcp_dispatch", resetTcpDispatch);
}

void dok::initDaemonFloors(void) {
    initRuntimeFloor();
    initModelFloor();
    initLoadFloor();
    initMasterFloor();
    initMembershipFloor();
    initCoreFloor();
}
