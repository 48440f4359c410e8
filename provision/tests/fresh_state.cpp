// Every case of the module's tests starts from the module as in a new
// process: its resets are entered before the main runs (which runs them
// before each case, tests/support/suite_main.h).
#include "provision/wmc_state_resets.h"

namespace {

[[maybe_unused]] const bool moduleResetsEntered = (wmc_enter_state_resets(), true);

}  // namespace
