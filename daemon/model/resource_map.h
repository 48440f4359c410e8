// Resource maps: location texts that give a resource its values on hosts
// ("5@[h1 h2] 3@[h3]", "[default]", "[all ~h2]"), from the cluster file's
// ResourceMap section, the Host section's name=value words, external and
// built-in resources. Each instance of a location becomes a resourceInstance
// (daemon/model/resource_instance.h). Also the two steps that run after the
// cluster file: the default-run decision of external load programs and the
// hosts' bit arrays over shared-resource nodes.
//
// Main thread only; there is no lock.
#pragma once

#include <cstdio>

#include "conf/section.h"

struct hostNode;
struct hostResource;

// Reads one ResourceMap section of the cluster file from the line after its
// Begin (comment-stripping line reader). 0 when it reached its End or the end
// of the file among its rows; -1 when nothing could be read (end of file or
// End right after Begin, a title line in KEY = value form or one the key
// matcher refuses) or a record ran out of memory.
int doresourcemap(FILE* fp, const char* path, int* lineNum);

// Handles one record whose RESOURCENAME and LOCATION values are in the rows
// of those keys (any position) of a filled keyword list; the values are read,
// not freed. 0 added; 1 line ignored (logged, dok_CheckError -2); -1 out of
// memory. mapSection 1 (the ResourceMap section) also gives the resource
// RSRC_MAP_SECTION.
int checkAndAddResourceMap(keyList* keys, const char* path, int* lineNum, int mapSection = 0);

// Parses a location text and adds its instances. *defaultSeen (when given)
// becomes 1 when a default instance was processed. The excluded names are
// those of a rewritten map of all hosts with exclusions; they go with the
// instances to the resource-map list. 0; -1 when the text cannot be used (a
// reason is logged).
int addResourceMap(const char* resName, const char* location, const char* path, int lineNum,
                   int* defaultSeen = nullptr, char** excluded = nullptr, int numExcluded = 0);

// Resolves the host words of one instance (the text between "[" and "]")
// into servers of the local cluster: host names, host types and models,
// "all", "others" and "default". The record (or null) is the resource's
// existing one, whose hosts are not taken twice; instance is the instance's
// text for messages. Sets *numHosts, *kind (-1 explicit hosts, 1 all hosts,
// 2 default) and *typeUsed (a type or model name added hosts). The hosts are
// in an array reused by the next call; null when no host was found.
hostNode** parseHostList4Resource(hostResource* record, const char* hostText, const char* resName,
                                  const char* path, int lineNum, const char* instance, int* numHosts, int* kind,
                                  int numExcluded, int* typeUsed);

// When defaultRunEdok is not set yet and there are user load indices: the
// first user index (rows 11 to numIndx - 1) that is dynamic or global and
// mapped (RSRC_IN_MAP) sets it.
void chkUIdxAndSetDfltRunEdok(void);

// Gives every server of the local cluster a cleared callEdokBits array of
// sharedInstanceCount / 32 + 2 words (callEdokWords tells how many). When
// the count is the same as at the last call, only servers without an array
// get one and the others keep theirs untouched. No memory ends the daemon.
void setupHostNodeResBitArrays(void);

namespace dok {
// setupHostNodeResBitArrays after one node joined the servers: when the
// count is unchanged only that node gets an array (if it lacks one), so a
// join costs the same whatever the number of hosts; a changed count sets up
// every server.
void setupResBitArrayOf(hostNode* node);

// What a map added for the resource of that row makes of it: unless the map
// was a default one (defaultSeen) of a dynamic Numeric resource, which stays
// a load index, the row becomes RSRC_SHARED instead of RSRC_GLOBAL.
void shareMappedResource(int row, int defaultSeen);

// Frees every resource instance, record and shared-resource node, the
// resource-map list and the host array of parseHostList4Resource, and
// forgets the last bit-array count, as in a new process. For tests.
void resetResourceMaps(void);
}  // namespace dok
