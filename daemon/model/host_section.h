// The cluster file's Host section: one row per host with its model, type,
// resources, run window, server kind and busy thresholds, each row turned
// into a host entry for addHost; the Numeric and String resources a row
// names become resource-map records of that host.
#pragma once

#include <cstdio>
#include <vector>

#include "conf/section.h"
#include "daemon/model/host_entry.h"
#include "daemon/model/cluster.h"

struct link_t;

// Results of checkKeywordLine4Host.
enum {
    HOST_TITLE_OK = 0,
    HOST_TITLE_FORMAT = -1,     // a title no column has, or one named twice
    HOST_TITLE_MISSING = -2,    // HOSTNAME, MODEL, TYPE or RESOURCES not named
    HOST_TITLE_R_IGNORED = -3,  // both R and SERVER: accepted, R ignored
    HOST_TITLE_NO_ARGUMENT = -99,
};

// Reads a Host section from the line after its Begin line through its End
// line and adds its hosts to the cluster. A bad row or resource word costs
// that row or word (dok_CheckError -2); a refused host is added to the
// cluster's checksum by the first character of its name, so that the
// configuration differs from that of hosts where it was accepted. 0; -1 when
// the section is empty, horizontal, has a bad title line or ends early, or
// when a resource map could not be queued or added for lack of memory.
int dohosts(FILE* fp, clusterNode* cluster, const char* fileName, int* lineNum);

// Matches the Host section's title line against its key table and logs
// what is wrong with it; one of the HOST_TITLE_ results.
int checkKeywordLine4Host(char* line, keyList* keys, const char* fileName, int lineNum);

// Stores the entry's busy threshold of a load index: the column's value read
// as a number, or dflt when the column is absent (position -1) or the value
// empty. The CPU utilisation's value is read up to its first "%". An index
// outside the entry's thresholds is ignored.
void setHostThreshold(float dflt, int index, hostEntry* entry, int position, const char* value);

// Appends to list a resource-map record of the shape of a ResourceMap row:
// RESOURCENAME the resource's name, LOCATION "[<host>]", or "<value>@[<host>]"
// when a value is given. The record is a heap array of three keyList rows
// (the last a null key) whose values are heap texts; the taker frees them and
// the array. 0; -1 for a missing argument or when memory ran out (logged).
int queueUpResMapEntry(link_t* list, const char* hostName, const char* resName, const char* value);

namespace dok {
// The busy thresholds of a host entry (its busyThreshold array of
// allInfo.numIndx), from the load-index columns of a key table laid out as
// hostSectionKeys (null: every default). The first seven built-in indices
// default to no threshold upwards, the other built-ins downwards, a
// user-defined index by its order; a CPU utilisation above 1 is a percentage,
// logged once at LOG_INFO with where as the line's start and divided by 100.
void takeHostThresholds(hostEntry* entry, const keyList* keys, const char* where);

// Frees a record queueUpResMapEntry queued: its values and the array. Null is
// ignored.
void freeMapRecord(void* record);

// The Host section's key table for the current load indices: one column per
// load index titled by its resource-table row, then the HC_ columns of
// conf/cluster_section_keys.h, then a null key; no values.
std::vector<keyList> hostSectionKeys(void);
}  // namespace dok
