// Stand-in of the parser of the host's local resource definition
// (NUV_LOCAL_RESOURCES), with its final signature; the part that builds it
// replaces it in place.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The keyword/value pairs of NUV_LOCAL_RESOURCES, with ("HOSTNAME", host
// name) and ("server", "1"): 0 with *count and two heap arrays of heap
// strings owned by the caller, or -1. Here -1 until a test gives pairs.
int parseLocalResources(int* count, char*** keywords, char*** values);

namespace dok {
// What the stand-in answers: the pairs, or (with failed) -1. For tests.
void setLocalResourcesAnswer(std::vector<std::pair<std::string, std::string>> pairs, bool failed);
}  // namespace dok
