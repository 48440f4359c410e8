// Under which user the daemon may run: root in advanced mode; the one cluster
// administrator (switched to from root) in simplified workload execution mode.
#pragma once

// Returns when the daemon may run under its current user, or after it has
// switched to the cluster administrator; ends the daemon otherwise. Checks
// nothing at a debug level.
void checkExecutionUser(void);
