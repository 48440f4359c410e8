// The provisioning module's marking of its hosts in the host table.
#pragma once

struct hostNode;

// Decides HFLAG_VY_SERVER and HFLAG_VY_JOBVM afresh from the host's resources:
// the first when it has "vyhost", the second when it has "jobvm". A host with
// both gets neither, with the warning "rvmod_set_hostflag: host <h> cannot be
// a Quelt server host and a job virtual machine host at the same time, ignore
// this host". Both flags are cleared before the decision, so that a host
// whose resources are applied again loses the flag of a resource it no longer
// has. A null node is ignored.
void rvmod_set_hostflag(hostNode* node);
