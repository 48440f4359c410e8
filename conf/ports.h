// Port policy of client sockets (privileged or not) and the daemon port as
// configured.
#pragma once

#include <cstdint>

// The decision of nonPrivilegedPorts: -1 not yet made, 1 non-privileged ports,
// 0 privileged ports. Made at the first call after genParams_ was filled.
extern int nonPriPortsCache;
// The daemon port once read, in network byte order (0: not yet).
extern uint16_t dokPortCache;
// The process is the administration command (setKxadminUsed).
extern int kxadminCalled;
// Privileged ports are enforced for the process (setEnforcePPort).
extern int enforcePPortFlag;

// The daemon port (QAL_DOK_PORT/NUV_DOK_PORT, a decimal number from 1 to
// 65535) in network byte order; 0 while none is configured, and then read
// again at the next call.
uint16_t getDokPort(void);
// Replaces NUV_DOK_PORT in genParams_ by a copy of the text; returns the copy,
// or null when memory ran out (the old value stays).
char* setGenParamsDokPort(const char* port);

void setKxadminUsed(void);
void setEnforcePPort(void);

namespace dok {
// Restores the first state of the policy above. For tests.
void resetPortPolicy(void);
}  // namespace dok

// Port policy of client sockets: 1 when they bind non-privileged ports.
int nonPrivilegedPorts(void);
// 1 when the administration command runs as real root (keeps privileged ports).
int overrideNonPriPortsSetting(void);
// 1 when privileged ports are enforced and the real user is root.
int enforcePPort(void);
