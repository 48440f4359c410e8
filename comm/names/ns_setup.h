// The communication layer's part of reading the configuration: once initenv_
// has filled the parameter table, the name service, the preferred address
// masks, the address families and the log's host name follow it.
#pragma once

namespace dok {
// Installs the hooks through which the configuration library hands its values
// to this layer (the end of initenv_'s first read, the IPv6 switch); when the
// configuration was read before, applies it at once. Idempotent: commInit_ and
// the name-service entry points that read the configuration call it.
void nsSetUp_(void);
}  // namespace dok
