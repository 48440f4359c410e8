// The communication layer's part of reading the configuration: once initenv_
// has filled the parameter table, the name service, the preferred address
// masks, the address families and the log's host name follow it.
#pragma once

namespace dok {
// Installs the hooks through which the configuration library hands its values
// to this layer (the end of initenv_'s first read, the IPv6 switch) and asks
// it for official host names (its readers of the cluster file); when the
// configuration was read before, applies it at once, the log's host name too.
// Idempotent: commInit_ and the name-service entry points that read the
// configuration call it, so a program that runs commInit_, before or after
// initenv_, has the readers resolve names from the start.
void nsSetUp_(void);
}  // namespace dok
