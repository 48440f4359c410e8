// The host-type report of "dok -t" (with the topology for "-T"): what this
// host was detected as, its processor counts, and on a master candidate what
// the configuration matched it to.
#pragma once

// Writes the report to standard output. A host outside the master list ends
// it with "Current host is a slave-only DOK host"; a master candidate adds the
// matched type, architecture, model and CPU factor, and explains the DEFAULT
// entry when it was matched.
void printHostTypeInfo(int withTopology);
