// Every case of the requirement language's tests starts from the libraries
// below it as in a new process: their modules' resets are entered before the
// main runs (which runs them before each case, tests/support/suite_main.h).
#include "comm/client/comm_resets.h"

namespace {

[[maybe_unused]] const bool libraryResetsEntered = (dok::enterCommResets(), true);

}  // namespace
