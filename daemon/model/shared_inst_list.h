// The master's temporary list of shared-resource instance names that goes
// to hosts outside the master list with their minimal configuration: built
// once from the shared-resource instances, kept between requests, freed
// whenever those instances are rebuilt.
#pragma once

struct sdokNameLink;

// The list, built at the first call after the last free: one link per
// shared-resource instance in order, leaving out an instance whose host
// count is the local cluster's host count (it covers every host) and, unless
// QAL_USE_SLAVE_PLUGIN begins with 'y', a name already listed. The links
// refer to the instances' names (no copies). Null when there are no
// instances, none is left, or memory ran out ("packSharedResInst:
// malloc(32) failed.", nothing kept).
sdokNameLink* packSharedResInst(void);

// Frees the links of the temporary list (never the names) and sets
// sharedInstSize to 0.
void freeTmpSharedResInst(void);

// The encoded size the list adds to a record: per name 4 + (length + 4)
// rounded down to a multiple of 4.
extern int sharedInstSize;
