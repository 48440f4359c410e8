// Every case of the module's tests starts from the module and the libraries
// below it as in a new process: their resets are entered before the main
// runs (which runs them before each case, tests/support/suite_main.h), the
// libraries' first.
#include "comm/client/comm_resets.h"
#include "provision/wmc_state_resets.h"

namespace {

[[maybe_unused]] const bool moduleResetsEntered = (dok::enterCommResets(), wmc_enter_state_resets(), true);

}  // namespace
