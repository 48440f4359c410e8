// Every case of the communication library's tests starts from its state and
// that of the libraries below as in a new process: their modules' resets are
// entered before the main runs (which runs them before each case,
// tests/support/suite_main.h).
#include "comm/client/comm_resets.h"

namespace {

[[maybe_unused]] const bool commResetsEntered = (dok::enterCommResets(), true);

}  // namespace
