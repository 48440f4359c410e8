// This host's dispatch windows: the locked-by-window state bit follows the
// run windows of the local host's node.
//
// Stand-in until the master's services are built: nothing is followed yet.
#pragma once

// Sets or clears HOST_STAT_WIND of the local host at its windows' edges.
// Here it does nothing.
void checkHostWd(void);
