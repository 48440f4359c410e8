// The provisioning module's marking of its hosts in the host table.
//
// Stand-in until the provisioning module comes, built as the host table
// relies on it.
#pragma once

struct hostNode;

// Sets HFLAG_VY_SERVER when the host has the resource "vyhost" and
// HFLAG_VY_JOBVM when it has "jobvm"; a host with both gets neither and the
// warning "rvmod_set_hostflag: host <h> cannot be a Quelt server host and a job
// virtual machine host at the same time, ignore this host". A null node is
// ignored.
void rvmod_set_hostflag(hostNode* node);
