// The resource-map list: per resource name, the map's value, location kind
// and excluded hosts with its newest instance and shared-resource node, from
// which hosts that join later are given their resources.
#pragma once

struct hostNode;
struct hostResource;
struct resourceInstance;
struct sharedResourceInstance;

// Location kinds of resource maps.
enum {
    RSRCMAP_HOSTS = -1,   // explicit hosts
    RSRCMAP_ALL = 1,      // all hosts, or all hosts except some
    RSRCMAP_DEFAULT = 2,  // one instance per host
};

// One resource's entry. The instance and the node are not owned.
struct rsrcmapEnt {
    char* resName;                      // heap copy
    char* value;                        // heap copy; "-" for none
    int kind;                           // RSRCMAP_*
    char** excludedHosts;               // heap copies, numExcluded of them
    int numExcluded;
    resourceInstance* instance;         // newest instance; null when none
    sharedResourceInstance* sharedNode; // newest shared-resource node; null when none
};

extern rsrcmapEnt* rsrcmapKeyList;
extern int numrsrcmapEnt;

// Finds the entry of the resource (the record's name, or resName without a
// record) or appends a new one with these values ("-" for an empty value).
// An existing entry takes the instance and the node, and, unless kind is -1,
// the kind and copies of the excluded names. 1; 0 when memory ran out, the
// whole list then discarded.
int setrsrcmapEnt(hostResource* record, const char* value, int kind, resourceInstance* instance,
                  sharedResourceInstance* node, const char* resName, char** excluded, int numExcluded);

// Gives a host that joins at run time its share of the maps over every host
// (RSRCMAP_ALL: the newest instance and shared-resource node, unless the map
// excludes the host) and of the default maps (RSRCMAP_DEFAULT: an instance of
// its own, the resource created when nobody has it yet and its value is a
// plain number; a failure there is logged and the walk goes on). 0; -1 for a
// null node or when a host list could not grow (the maps before stay applied).
int addToPredefinedRsrcmap(hostNode* node);

// 1 when the maps over every host or the default maps already give the host
// an instance of the resource (a null resource counts as given), else 0.
int isInPredefinedRsrcmap(const char* resName, const char* hostName);

// An instance that goes with its last host: the entry of explicit hosts that
// names it leaves the list (later entries move up, numrsrcmapEnt drops, the
// entry's texts are freed). An entry over every host or of a default map
// stays, since it still gives hosts that join later their share; it only
// forgets the instance. 0 when an entry named the instance, else -1.
int removeRsrcmapEntOfInstance(const resourceInstance* instance);

// Frees the entry's name, value and excluded names, not the entry.
void freeRsrcmapKeys(rsrcmapEnt* entry);

namespace dok {
// The entry of the resource name, or null.
rsrcmapEnt* findRsrcmapEnt(const char* resName);
// Entries that name the instance (the node) forget it: it is going away.
void forgetRsrcmapInstance(const resourceInstance* instance);
void forgetRsrcmapNode(const sharedResourceInstance* node);
// Frees the list.
void freeRsrcmapList(void);
}  // namespace dok
