// Every case of the runtime library's tests starts from the library's state as
// in a new process: its modules' resets are entered before the main runs
// (which runs them before each case, tests/support/suite_main.h).
#include "base/base_resets.h"

namespace {

[[maybe_unused]] const bool baseResetsEntered = (dok::enterBaseResets(), true);

}  // namespace
