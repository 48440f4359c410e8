// Every case of the engine's tests starts from the engine as in a new
// process: the engine's reset is entered before the main runs (which runs it
// before each case, tests/support/suite_main.h).
#include "liveconf/liveconf.h"

namespace {

[[maybe_unused]] const bool engineResetEntered = (LiC_enterStateResets(), true);

}  // namespace
