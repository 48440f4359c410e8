// The parser of this host's own resource list (NUV_LOCAL_RESOURCES), which
// the join request, the comparison with the master's view of this host and
// the start-up harvesting check use.
#pragma once

// A harvesting host: set by parseLocalResources from this host's own resource
// list (a host outside the master list). 0 otherwise.
extern int isScvgHost;

// The NAME/VALUE pairs of NUV_LOCAL_RESOURCES ("[NAME VALUE] ...", a value
// may hold blanks), then ("HOSTNAME", host name) and ("server", "1"); an
// unset or empty list gives ("server", "1") and ("HOSTNAME", host name). An
// item without a blank is skipped with a warning; a value "scvg" or
// "svrscvg" makes this a harvesting host (isScvgHost 1). 0 with *count and
// two heap arrays of heap strings the caller frees; -1 (logged) when the host
// name is unknown, memory ran out or an item lacks its "]".
int parseLocalResources(int* count, char*** keywords, char*** values);

// 1 when at most one harvesting type ("resource" entries of "scvg",
// "svrscvg" or "vmscvg") is configured, 0 otherwise or when the list cannot
// be parsed.
int checkHarvestConflict(void);

namespace dok {
// Puts the harvest-host flag back as in a new process.
void resetLocalResources(void);
}  // namespace dok
