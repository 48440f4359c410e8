// Iterators over event records for a host program that wants to look at the
// history of provisioning requests: copies of the records loaded in, handed
// back one by one, filtered by request, workinfo, final state and request
// time. A later record can hold back the earlier ones of its request (a
// failed request's FINI), so the filter is applied when records are handed
// back.
#pragma once

#include <cstdint>

#include "base/containers/hash_table.h"
#include "base/containers/obs_list.h"
#include "provision/wmc_event.h"

// Final states a filter's state mask can hold back.
enum { WMC_EVFILTER_DONE = 1, WMC_EVFILTER_FAILED = 2, WMC_EVFILTER_DELETED = 4, WMC_EVFILTER_CLEANED = 8 };

// A filter; the caller fills it, keeps it and frees its tables with
// wmc_event_iter_filter_descturctor. Tables are keyed by text, without data;
// a table whose slotPtr is null counts as absent.
struct wmc_event_iter_filter_t {
    hTab requests;
    hTab workinfos;
    uint32_t stateMask;
    int64_t fromTime;  // 0: no time window
    int64_t toTime;
    hTab excluded;
    int (*workinfoCallback)(const char* workinfo, wmc_eventrec_t* rec);
};

struct wmc_event_iter_t {
    char* name;
    list_t* records;  // of record proxies, in load order
    listIterator_t position;
    wmc_event_iter_filter_t* filter;  // the caller's
};

struct wmc_event_recordproxy_t {
    listEntry_t links;
    wmc_eventrec_t* record;
};

// Null for an empty name (logged).
wmc_event_iter_t* wmc_event_iter_init(const char* name, wmc_event_iter_filter_t* filter);
// Stores a copy of the record unless the filter skips it: 0, or -1.
int wmc_event_iter_load(wmc_event_iter_t* it, const wmc_eventrec_t* rec);
// The next record that passes the filter, or null; the iterator keeps it.
// The record is as large as its own type's body (dok::eventRecordSize):
// read it by its type.
wmc_eventrec_t* wmc_event_iter_next(wmc_event_iter_t* it);
void wmc_event_iter_rewind(wmc_event_iter_t* it);
void wmc_event_iter_destructor(wmc_event_iter_t* it);
void wmc_event_iter_filter_descturctor(wmc_event_iter_filter_t* f);
void wmc_event_recordproxy_descturctor(wmc_event_recordproxy_t* p);
