// Event iterators and their filters (see wmc_event_iter.h).
#include "provision/wmc_event_iter.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "provision/wmc_log.h"
#include "provision/wmc_util.h"

namespace {

bool present(const hTab& t) {
    return t.slotPtr != nullptr && t.numEnts > 0;
}

bool inTable(hTab& t, const char* key) {
    return present(t) && key != nullptr && h_getEnt_(&t, key) != nullptr;
}

// Adds a key (no data); false when the table cannot take it.
bool addKey(hTab& t, int buckets, const char* key) {
    if (key == nullptr)
        return true;
    if (t.slotPtr == nullptr)
        h_initTab_(&t, buckets);
    return h_addEnt_(&t, key, nullptr) != nullptr;
}

int filterState(const wmc_eventrec_t* rec) {
    switch (rec->type) {
        case WMC_EVENT_PROVREQ_FINI:
            return rec->provreqFini.failed ? WMC_EVFILTER_FAILED : WMC_EVFILTER_DONE;
        case WMC_EVENT_PROVREQ_DEL:
            return WMC_EVFILTER_DELETED;
        case WMC_EVENT_PROVREQ_CLEAN:
            return WMC_EVFILTER_CLEANED;
        default:
            return 0;
    }
}

bool matchWorkinfo(hTab& workinfos, const char* w) {
    if (inTable(workinfos, w))
        return true;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&workinfos, &it); e != nullptr; e = h_nextEnt_(&it))
        if (wmc_workinfo_low20_match(w, e->keyname, WMC_LOW20_ASKED_LONG))
            return true;
    return false;
}

bool usable(wmc_event_iter_t* it, const char* fn) {
    if (it != nullptr && it->records != nullptr)
        return true;
    _wmc_syslog(LOG_ERR, "%s: Invalid input argument: the iterator must be initialized", fn);
    return false;
}

bool passes(wmc_event_iter_filter_t* f, wmc_eventrec_t* rec) {
    if (f == nullptr)
        return true;
    if (rec->type == WMC_EVENT_SWITCH_LOG || rec->type == WMC_EVENT_HOSTCTRL)
        return false;
    if (rec->type == WMC_EVENT_PROVREQ_SETWORKINFO)
        return f->workinfoCallback != nullptr && f->workinfoCallback(rec->setWorkinfo.workinfo, rec) != 0;
    const char* reqID = wmc_event_retrieve_req_id(rec);
    if (present(f->requests)) {
        if (!inTable(f->requests, reqID))
            return false;
    } else if (present(f->workinfos)) {
        return false;  // a workinfo filter that matched nothing lets nothing through
    }
    return !inTable(f->excluded, reqID);
}

}  // namespace

wmc_event_iter_t* wmc_event_iter_init(const char* name, wmc_event_iter_filter_t* filter) {
    static const char fn[] = "wmc_event_iter_init";
    if (name == nullptr || *name == '\0') {
        _wmc_syslog(LOG_ERR, "%s: Invalid input argument: name <%s>", fn, name != nullptr ? name : "null");
        return nullptr;
    }
    auto* it = static_cast<wmc_event_iter_t*>(calloc(1, sizeof(wmc_event_iter_t)));
    if (it == nullptr || (it->name = strdup(name)) == nullptr ||
        (it->records = listCreate("wmc_event_container")) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        if (it != nullptr)
            free(it->name);
        free(it);
        return nullptr;
    }
    it->filter = filter;
    listIteratorAttach(&it->position, it->records);
    return it;
}

int wmc_event_iter_load(wmc_event_iter_t* it, const wmc_eventrec_t* rec) {
    static const char fn[] = "wmc_event_iter_load";
    if (!usable(it, fn) || rec == nullptr)
        return -1;
    // A copy as large as its own body: a host program's walk over a long
    // history keeps every record.
    size_t size = dok::eventRecordSize(rec->type);
    auto* copy = static_cast<wmc_eventrec_t*>(malloc(size));
    if (copy == nullptr)
        return -1;
    memcpy(copy, rec, size);
    if (rec->type == WMC_EVENT_TEMPLATE) {
        // The host names are the record's own: the copy gets its own too.
        copy->tmpl.hosts = nullptr;
        copy->tmpl.nhosts = 0;
        if (rec->tmpl.nhosts > 0 && rec->tmpl.hosts != nullptr) {
            copy->tmpl.hosts = static_cast<char**>(calloc(rec->tmpl.nhosts, sizeof(char*)));
            if (copy->tmpl.hosts == nullptr) {
                dok::freeEventRecord(copy);
                return -1;
            }
            copy->tmpl.nhosts = rec->tmpl.nhosts;
            for (int i = 0; i < rec->tmpl.nhosts; i++)
                copy->tmpl.hosts[i] = rec->tmpl.hosts[i] != nullptr ? strdup(rec->tmpl.hosts[i]) : nullptr;
        }
    }
    const char* reqID = wmc_event_retrieve_req_id(copy);
    bool skipped = false;
    bool ok = true;
    if (wmc_event_iter_filter_t* f = it->filter) {
        bool isNew = copy->type == WMC_EVENT_PROVREQ_NEW;
        if (f->fromTime != 0 && isNew && (copy->time < f->fromTime || copy->time > f->toTime))
            ok = ok && addKey(f->excluded, 1000, reqID);
        if (present(f->workinfos) && isNew && matchWorkinfo(f->workinfos, copy->provreqNew.workinfo))
            ok = ok && addKey(f->requests, 10, reqID);
        if (present(f->requests)) {
            if (reqID == nullptr) {
                _wmc_syslog(LOG_DEBUG, "%s: Provision request cannot be identified. Ignore.", fn);
                dok::freeEventRecord(copy);
                return -1;
            }
            skipped = !inTable(f->requests, reqID);
        }
        if (f->stateMask != 0 && (filterState(copy) & f->stateMask) != 0)
            ok = ok && addKey(f->excluded, 1000, reqID);
    }
    if (!ok || skipped) {
        dok::freeEventRecord(copy);
        return ok ? 0 : -1;
    }
    auto* proxy = static_cast<wmc_event_recordproxy_t*>(calloc(1, sizeof(wmc_event_recordproxy_t)));
    if (proxy == nullptr) {
        dok::freeEventRecord(copy);
        return -1;
    }
    proxy->record = copy;
    listInsertEntryAtBack(it->records, &proxy->links);
    wmc_event_iter_rewind(it);
    return 0;
}

wmc_eventrec_t* wmc_event_iter_next(wmc_event_iter_t* it) {
    if (!usable(it, "wmc_event_iter_next"))
        return nullptr;
    for (listEntry_t* e = listIteratorGetCurEntry(&it->position); e != nullptr;
         e = listIteratorGetCurEntry(&it->position)) {
        listEntry_t* dummy = nullptr;
        listIteratorNext(&it->position, &dummy);
        auto* proxy = reinterpret_cast<wmc_event_recordproxy_t*>(e);
        if (passes(it->filter, proxy->record))
            return proxy->record;
    }
    return nullptr;
}

void wmc_event_iter_rewind(wmc_event_iter_t* it) {
    if (it != nullptr && it->records != nullptr)
        listIteratorAttach(&it->position, it->records);
}

void wmc_event_recordproxy_descturctor(wmc_event_recordproxy_t* p) {
    if (p == nullptr)
        return;
    dok::freeEventRecord(p->record);
    free(p);
}

void wmc_event_iter_destructor(wmc_event_iter_t* it) {
    if (it == nullptr)
        return;
    listIteratorDetach(&it->position);
    if (it->records != nullptr)
        listDestroy(it->records,
                    [](listEntry_t* e) { wmc_event_recordproxy_descturctor(reinterpret_cast<wmc_event_recordproxy_t*>(e)); });
    free(it->name);
    free(it);
}

void wmc_event_iter_filter_descturctor(wmc_event_iter_filter_t* f) {
    if (f == nullptr)
        return;
    for (hTab* t : {&f->requests, &f->workinfos, &f->excluded})
        if (t->slotPtr != nullptr)
            h_freeRefTab_(t);
}
