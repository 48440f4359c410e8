// Stand-ins, with their final signatures, for what start-up calls of parts of
// the daemon that are not built yet: live reconfiguration and
// provisioning. Each tells a test of its call and does the least that lets start-up go on;
// each is replaced in place by the part that builds it.
#pragma once

#include <string>
#include <vector>

struct hostNode;

// ---- Live reconfiguration and provisioning ---------------------------------
// The provisioning glue's set-up. 0 here.
int rvmod_init(void);
