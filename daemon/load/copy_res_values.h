// Resource values that reach a host's resource instances from outside the
// sampling cycle: the shared-resource pairs of a received load vector, and the
// values that the external static load programs report, locally or from
// another host's static information.
#pragma once

struct hostNode;
struct loadVector;
struct resPair;

// Applies the vector's resource pairs to the host's shared-resource
// instances, in order. The host listed first among those that share an
// instance owns its value; a later host fills it only while nobody reports
// one, and the owner reporting its current value again changes nothing. A
// pair whose resource or instance the host lacks is skipped (logged under
// LC_TRACE). When a copy cannot be made (logged) no further pair is applied.
void copyResValues(hostNode* host, const loadVector* vector);

// Applies count pairs that the host's static programs reported: a pair whose
// resource has an instance that includes the host sets that instance's value
// (through copyResValues; a numeric value must be made of decimal digits
// alone); any other pair becomes a resource map "<value>@[<host>]" of the
// host, added as the cluster file's maps are. A value holding "@", "[", "]"
// or white space, which would change what hosts the map names, is refused
// (logged). Each resource taken gets RSRC_STATIC_REPORTED. 0; -1 for a null
// host or when memory ran out (logged). The pairs stay the caller's.
int updateStaticResPairs(hostNode* host, int count, resPair* pairs);
