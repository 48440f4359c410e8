// The minimal configuration the master hands to a host outside the master
// list, as the announcements take it.
//
// Stand-in until that configuration comes: nothing is packed, so an
// announcement carries the slave-configuration block alone and the host
// fetches its configuration by TCP.
#pragma once

struct hostNode;
struct minSDokConfData;

// Fills the record for the host from the master's configuration, referring
// to the master's texts and arrays rather than copying them. 0; -1 when
// either is null. Here -1 always: not available yet.
int packMinSDokConfData(minSDokConfData* data, hostNode* host);

// An upper bound of the record's encoded size in bytes. Here larger than any
// message, so that it never goes inside an announcement.
int estimateMinSDokConfSize(minSDokConfData* data);

namespace dok {
// How many times packMinSDokConfData was called, and forgetting it. For
// tests.
int minConfPacks(void);
void clearMinConfPacks(void);
}  // namespace dok
