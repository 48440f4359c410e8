// Every case of the engine's tests starts from the engine and the libraries
// below it as in a new process: their resets are entered before the main
// runs (which runs them before each case, tests/support/suite_main.h), the
// libraries' first.
#include "comm/client/comm_resets.h"
#include "liveconf/liveconf.h"

namespace {

[[maybe_unused]] const bool engineResetEntered = (dok::enterCommResets(), LiC_enterStateResets(), true);

}  // namespace
