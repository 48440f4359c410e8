// The records the configuration readers fill and the client library and the
// daemon exchange: resource rows and the resource, type and model tables,
// static host and cluster descriptions, shared resources with their instances,
// key/value parameter lists, and the capacities of their fixed texts.
#pragma once

#include "base/topology.h"

// Capacities (in characters, without the terminator) of the fixed text fields
// that travel in message bodies.
#define KX_NAMELEN 40       // cluster, user, type, model, index and resource names
#define KX_ADDRLEN 46       // address texts
#define KX_HOSTNAMELEN 64   // host names
#define KX_ARCHLEN 128      // host architectures
#define KX_LINELEN 256      // descriptions and file names
#define KX_RESREQLEN 512    // resource requirements, window expressions

// Sizes of the host-type and host-model tables.
#define KX_MAXTYPES 128
#define KX_MAXMODELS 1026

// One row of a resource table.
struct resItem {
    char name[KX_NAMELEN + 1];
    char description[KX_LINELEN + 1];
    int valueType;
    int orderType;
    int flags;
    int interval;
};

// A resource table with the host types and models it goes with.
struct kxInfo {
    int nRes;
    resItem* resItems;                 // heap, nRes rows
    int nTypes;
    char hostTypes[KX_MAXTYPES][KX_NAMELEN + 1];
    int nModels;
    char hostModels[KX_MAXMODELS][KX_NAMELEN + 1];
    char hostArchs[KX_MAXMODELS][KX_ARCHLEN + 1];
    int modelCounts[KX_MAXMODELS];
    float cpuFactor[KX_MAXMODELS];
    int numIndx;
    int numUsrIndx;
};

// One instance of a shared resource: a value over a set of hosts.
struct resInstanceEntry {
    char* value;                       // heap string
    int numHosts;
    char** hostNames;                  // heap names of at most 64 characters
};

// A shared resource with its instances.
struct resInfoEntry {
    char* resourceName;                // heap string
    int numInstances;
    resInstanceEntry* instances;
};

// Static information about one host.
struct hostInfo {
    char hostName[KX_HOSTNAMELEN + 1];
    char* hostType;          // into the reply's name table; "unknown" for none
    char* hostModel;         // into the reply's name table; "unknown" for none
    float cpuFactor;         // 1.0 when the model is unknown
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    int nRes;
    char** resources;        // the record's array; names in the name table
    int nRes2;
    char** resources2;
    char* windows;           // into the decoded reply
    int numIndx;
    float* busyThreshold;    // into the decoded reply, numIndx values
    char isServer;           // 2: bit 3 of the host flags, else bit 0
    int hostWord1;
    int statusWord;
    int pct0;
    int pct1;
    char addrText[KX_ADDRLEN + 1];
    int procs;
    int pct2;
    int pct3;
    xtree* tree;             // the record's copy; null when the host has none
};

// One cluster's description.
struct clusterInfo {
    char clusterName[KX_NAMELEN + 1];
    int status;
    char masterName[KX_HOSTNAMELEN + 1];
    char clusterLabel[KX_NAMELEN + 1];
    int adminUid;
    int numServers;
    int numClients;
    int nRes;
    char** resources;        // the record's arrays; names in the name table
    int nTypes;
    char** hostTypes;
    int nModels;
    char** hostModels;
    int nAdmins;
    int* adminIds;           // the record's copies
    char** admins;
    int clusterWord6;
    char clusterText[KX_RESREQLEN + 1];
    char clusterLabel2[KX_NAMELEN + 1];
    char clusterLabel3[KX_NAMELEN + 1];
};

// One key of a key/value parameter list.
struct param_entry {
    int flags;             // bit 0: value present, bit 1: value2 present
    char* key;
    char* value;
    char* value2;
};

// Key/value parameter list.
struct PKVPs {
    int count;
    char* name;
    param_entry* params;
};
