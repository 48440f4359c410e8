// The load floor's hooks into the floors below and its resets (see
// load_init.h).
#include "daemon/load/load_init.h"

#include "base/seams.h"
#include "daemon/load/cpu_detect.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/load/guest_probe.h"
#include "daemon/load/host_attr_plugin.h"
#include "daemon/load/idle_time.h"
#include "daemon/load/kernel_stats.h"
#include "daemon/load/load_age.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_exchange.h"
#include "daemon/load/load_receipt.h"
#include "daemon/load/ncpus.h"
#include "daemon/load/network_windows.h"
#include "daemon/load/static_edok.h"
#include "daemon/load/vmware_host.h"
#include "daemon/load/xen_host.h"
#include "daemon/runtime/state_resets.h"

// Hands the load code's clean-up and reset functions to the code that calls them later: one exit
// hook, and one named reset for each part that keeps state. Nothing is reset or stopped here, only
// function pointers are passed on. A part that gains state of its own needs its reset registered
// here too, or that state outlives a reset of the rest.
void dok::initLoadFloor(void) {
    // The whole hook structure is assigned, so a hook set in it earlier and not named here does
    // not survive this call.
    dokLoadHooks = {
        .exitCleanup = dok::stopNetworkWindows,
    };

    addStateReset("load_age", resetTluIndex);
    addStateReset("ncpus", resetNcpus);
    addStateReset("kernel_stats", resetKernelStats);
    addStateReset("vmware_host", resetVmwareState);
    addStateReset("xen_host", resetXenHost);
    addStateReset("guest_probe", resetGuestProbe);
    addStateReset("cpu_detect", resetCpuDetect);
    addStateReset("idle_time", resetIdleTime);
    addStateReset("load_cycle", resetLoadCycle);
    addStateReset("host_attr_plugin", resetSimSlices);
    addStateReset("edok_values", resetEdokValues);
    addStateReset("static_edok", resetStaticEdok);
    addStateReset("ext_load", resetExtLoad);
    // Its thread ends before the values it writes go.
    addStateReset("network_windows", resetNetworkWindows);
    addStateReset("load_exchange", resetLoadExchange);
    addStateReset("load_receipt", resetLoadReceipt);
}
