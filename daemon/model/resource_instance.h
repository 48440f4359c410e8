// A resource instance: one value of a resource over a set of hosts, as
// resource maps create them; host nodes list the instances that include them.
#pragma once

#include <ctime>

struct hostNode;

struct resourceInstance {
    char* resName;       // the owning record's name (shared, not a copy)
    int numHosts;        // entries of hosts
    hostNode** hosts;    // the instance's host set (not owned)
    char* orgValue;      // configured value text; "-" when the map gave none
    char* value;         // current value text, replaced when a host reports one
    time_t updateTime;   // when value was last updated; 0 until then
    hostNode* updHost;   // host that last updated value; null until then
};

// Frees the instance's host array, both value texts and the instance; the
// resource name belongs to its record. Null is ignored.
void freeInstance(resourceInstance* instance);
