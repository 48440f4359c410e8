// Every case of the configuration library's tests starts from its state and
// the runtime library's as in a new process: their modules' resets are
// entered before the main runs (which runs them before each case,
// tests/support/suite_main.h).
#include "conf/conf_resets.h"

namespace {

[[maybe_unused]] const bool confResetsEntered = (dok::enterConfResets(), true);

}  // namespace
