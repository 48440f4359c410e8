// Putting the resource table into the shape the rest of the daemon relies on
// once the shared file has been read.
#pragma once

// Orders the resource table load indices first, then the other Numeric rows,
// the Boolean rows and the String rows (each group in its old order), counts
// the load indices, and rebuilds shortInfo's resource names, String bits and
// model list. Exhausted memory ends the daemon.
void reCheckRes(void);
