// The communication library's explicit init: installs the hooks through which
// the lower libraries reach it.
#pragma once

namespace dok {
// Installs every hook of the communication library into the libraries below
// it (the channel table for osInit_, the client's channel numbers for
// chanCloseAll_, the configuration from the master for initenv_) and the name
// service's part (nsSetUp_); when the configuration was read before, applies
// it at once. Idempotent. The client calls that read the configuration call
// it; a program that uses the library's lower parts alone (the daemon) calls
// it at its start.
void commInit_(void);
}  // namespace dok
