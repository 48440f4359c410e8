// The provisioning manager's life cycle and parameters.
#include "provision/wmc_provmgr.h"

// One flag, set by init and cleared by fini, tells both whether a manager is running.
int wmc_provisioning_max_requests_finished = 5000;

namespace {

bool initialised = false;

}  // namespace

int wmc_init_provision_parameters(void) {
    return 60;
}

int wmc_provmgr_init(void) {
    if (initialised)
        wmc_provmgr_fini();
    // The returned 60 is dropped, so this call cannot make init fail.
    wmc_init_provision_parameters();
    initialised = true;
    return 0;
}

int wmc_provmgr_fini(void) {
    if (!initialised)
        return -1;
    initialised = false;
    return 0;
}
