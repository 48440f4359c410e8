// This host's run windows: the locked-by-window state bit follows the
// windows of the local host's node as they open and close during the day.
#pragma once

// Looks at this host's run windows once their next edge has come
// (myHostPtr->windowEdge; 0 means the host has none, and nothing is done):
// sets HOST_STAT_WIND when no window of today holds the current time (also
// when today has no list at all) and clears it inside one; the next edge
// becomes the nearest window edge of today, or the next midnight. The
// periodic work calls it every 60 seconds; a host outside the master list
// also after its configuration arrives, and every host after its cluster
// file is read.
void checkHostWd(void);
