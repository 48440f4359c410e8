// The records through which the requirement evaluators learn the cluster's
// index and resource names (tclKxInfo) and one host's values (tclHostData).
#pragma once

#include <cstdlib>

#include "comm/wire/load_vector.h"

// The index and resource names an evaluator is built from. A resource's
// position in resName is its resource number; a resource with neither bit is
// a Boolean resource.
struct tclKxInfo {
    int numIndx;             // load indices, built-in and configured
    char** indexNames;       // numIndx names in index order
    int nRes;                // resources (load indices not included)
    char** resName;          // nRes names
    int* stringResBitMaps;   // nRes / 32 + 1 words: bit r, resource r has text values
    int* numericResBitMaps;  // nRes / 32 + 1 words: bit r, resource r has numeric values
};

// The values of one host for one evaluation. The caller fills and owns it;
// the evaluators read it and write only attrUsed.
struct tclHostData {
    char* hostName;             // an "@" in it marks a host of another cluster
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    short hostInactivityCount;  // -1 marks a client host
    int* status;                // the status words; may be null
    float* loadIndex;           // one value per load index
    int rexPriority;
    char* hostType;
    char* hostModel;
    char* fromHostType;         // the requester's: what "local" means for type
    char* fromHostModel;        // the requester's: what "local" means for model
    float cpuFactor;
    int ignDedicatedResource;   // nonzero: dedicated resources do not restrict
    int* resBitMaps;            // bit per resource number the host has; may be null
    int* DResBitMaps;           // bit per resource number the host dedicates; may be null
    int numResPairs;
    resPair* resPairs;          // the host's resource values as texts
    int strictValues;           // 1: a candidate host; 0: the requester's own pre-check
    int attrUsed;               // output: the selection read a host attribute
    int nProcs;
    int nCores;
    int nThreads;
    int slot;                   // evaluation slot of the strict interpreter
    int maxSlots;
    int usedSlots;
};

// Frees a tclKxInfo: with withNames 1 every name first, then the two name
// arrays, the two bitmaps and the record. A null record is ignored.
inline void freeTclKxInfo(tclKxInfo* info, int withNames) {
    if (info == nullptr)
        return;
    if (withNames == 1) {
        for (int i = 0; info->indexNames != nullptr && i < info->numIndx; i++)
            free(info->indexNames[i]);
        for (int i = 0; info->resName != nullptr && i < info->nRes; i++)
            free(info->resName[i]);
    }
    free(info->indexNames);
    free(info->resName);
    free(info->stringResBitMaps);
    free(info->numericResBitMaps);
    free(info);
}
