// The minimal configuration the master hands to a host outside the master
// list: what such a host needs to sample and report its load, packed from
// the master's own configuration for one host, and its size bound.
#pragma once

struct hostNode;
struct minSDokConfData;

// Fills the record for the host from the master's configuration, referring
// to the master's texts and arrays rather than copying them (only the rows of
// the resource table beyond the built-in ones and the host's instances are
// laid out in arrays this module keeps until its next call), so the record
// is encoded and never freed. 0; -1 when either is null.
int packMinSDokConfData(minSDokConfData* data, hostNode* host);

// An upper bound of the record's encoded size in bytes.
int estimateMinSDokConfSize(minSDokConfData* data);

namespace dok {
// How many times packMinSDokConfData was called, and forgetting it. For
// tests.
int minConfPacks(void);
void clearMinConfPacks(void);
}  // namespace dok
