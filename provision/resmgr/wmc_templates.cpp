// Template records and template control blocks: made from the library's
// templates, copied, compared, printed, and joined with the configured VY
// templates.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include "provision/wmc_log.h"
#include "provision/wmc_records.h"
#include "provision/wmc_util.h"

namespace {

// Callback table, all null until wmc_set_record_tables() fills it, so code in this file tests a
// pointer before it calls through it.
wmc_record_tables_t tables = {};

// Turns an empty string into null, so a field filled through it holds either real text or no
// pointer at all. The result comes from strdup() and is released with free().
char* copyNonEmpty(const char* s) {
    return s != nullptr && *s != '\0' ? strdup(s) : nullptr;
}
const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}

// Gives a record the provisionable resources of a VY template.
void takeResources(wmc_template_t* t, const wmc_rvConfTemplate_t* conf) {
    // Without attributes the record keeps the res list it has. For a record fresh from
    // wmc_copy_template() that means none, since the copy leaves res null and nres 0.
    if (conf->resAttributes == nullptr || conf->resAttributes->numEnts == 0)
        return;
    auto* arr = static_cast<wmc_provisionableRes_t**>(
        calloc(static_cast<size_t>(conf->resAttributes->numEnts), sizeof(wmc_provisionableRes_t*)));
    if (arr == nullptr)
        return;
    int n = 0;
    hTabIter it;
    // The bound on n keeps the writes inside an array sized from the same count. nres later takes
    // n, the number of slots really filled, so readers never meet an unset pointer.
    for (hEnt* e = h_firstEnt_(conf->resAttributes, &it); e != nullptr && n < conf->resAttributes->numEnts;
         e = h_nextEnt_(&it))
        arr[n++] = static_cast<wmc_provisionableRes_t*>(e->hData);
    // Only the pointer array belongs to the record. The entries it points to stay with the
    // configuration's table, which must therefore outlive the record; wmc_free_template() frees
    // the array and leaves the entries alone.
    free(t->res);
    t->res = arr;
    t->nres = n;
}

// Names, scripts and description of the VY template; missing ones empty.
bool takeConf(wmc_template_t* t, const wmc_rvConfTemplate_t* conf) {
    // All four copies are made before any field changes, so a failure leaves the record as it was
    // and the caller can still free it whole.
    char* name = strdup(orEmpty(conf->name));
    char* pps = strdup(orEmpty(conf->ppsName));
    char* args = strdup(orEmpty(conf->ppsArgs));
    char* desc = strdup(orEmpty(conf->description));
    if (name == nullptr || pps == nullptr || args == nullptr || desc == nullptr) {
        free(name);
        free(pps);
        free(args);
        free(desc);
        return false;
    }
    // A copied record may already carry these strings from its source, so they are released before
    // being replaced. In a freshly calloc'ed record they are null, which free() accepts.
    free(t->name);
    free(t->ppsName);
    free(t->ppsArgs);
    free(t->description);
    t->name = name;
    t->ppsName = pps;
    t->ppsArgs = args;
    t->description = desc;
    takeResources(t, conf);
    return true;
}

// Hands the record over: on success the table keeps it, on failure it is freed here. Either way
// the caller must not touch t afterwards. A missing callback counts as a failure.
void addJoined(wmc_template_t* t) {
    static const char fn[] = "wmc_populate_rvTemplates";
    if (tables.add_template_by_name == nullptr || tables.add_template_by_name(t) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_add_template_by_name(%s)", fn, orEmpty(t->name));
        wmc_free_template(t);
    }
}

}  // namespace

// The struct is copied by value, so the caller's own may go away after the call. Passing null
// clears all callbacks again.
void wmc_set_record_tables(const wmc_record_tables_t* t) {
    tables = t != nullptr ? *t : wmc_record_tables_t{};
}

// Gives the address of the live table, not a snapshot: a later wmc_set_record_tables() shows
// through a pointer obtained earlier.
const wmc_record_tables_t* wmcRecordTables() {
    return &tables;
}

// Builds a record that owns its strings. The library's type sets an attribute bit first, and that
// bit then decides whether resgroup or hosts is filled; a template of any other type gets neither.
wmc_template_t* _wmc_create_template_byzur(const zurTemplate_t* zt) {
    if (zt == nullptr)
        return nullptr;
    auto* t = static_cast<wmc_template_t*>(calloc(1, sizeof(wmc_template_t)));
    if (t == nullptr)
        return nullptr;
    t->tid = _wmc_strdup(zt->id);
    t->tname = _wmc_strdup(zt->name);
    // Only 1 to 4 are kept; 5 or -1, for example, is stored as 0.
    t->hypertype = zt->hypertype >= 1 && zt->hypertype <= 4 ? zt->hypertype : 0;
    t->kind = zt->kind;
    if (zt->type == ZUR_TTYPE_RESGROUP)
        t->tattrib |= WMC_TATTR_RESGROUP;
    else if (zt->type == ZUR_TTYPE_HOSTLIST)
        t->tattrib |= WMC_TATTR_HOSTLIST;
    // Exactly one of the two bits is added: PM for kind 2, VM for any other value. A host list of
    // kind 2 thus ends up with HOSTLIST and PM.
    t->tattrib |= zt->kind == 2 ? WMC_TATTR_PM : WMC_TATTR_VM;
    if ((t->tattrib & WMC_TATTR_RESGROUP) != 0) {
        t->resgroup = _wmc_strdup(zt->resGroup);
    } else if ((t->tattrib & WMC_TATTR_HOSTLIST) != 0) {
        // The library's host names go into the record, so that copies and
        // machine selection see them.
        t->hosts = initLink();
        // The library's array ends at a null pointer, and a null array is read as no hosts.
        for (char** h = zt->hosts; t->hosts != nullptr && h != nullptr && *h != nullptr; h++) {
            char* copy = strdup(*h);
            // A copy that could not be queued is not on the list, so it is freed separately before
            // the record and the hosts already queued are released.
            if (copy == nullptr || enqueueLink(t->hosts, copy) < 0) {
                free(copy);
                wmc_free_template(t);
                return nullptr;
            }
        }
    }
    return t;
}

tcb* _wmc_create_tcb(const zurTemplate_t* zt) {
    if (zt == nullptr)
        return nullptr;
    auto* b = static_cast<tcb*>(calloc(1, sizeof(tcb)));
    if (b == nullptr)
        return nullptr;
    // A block is never returned without its template; if the record cannot be built, the block
    // goes too.
    b->tmpl = _wmc_create_template_byzur(zt);
    if (b->tmpl == nullptr) {
        free(b);
        return nullptr;
    }
    return b;
}

// Accepts null and half-built records, which the failure paths of the functions that build records
// rely on.
void wmc_free_template(wmc_template_t* t) {
    if (t == nullptr)
        return;
    free(t->tid);
    free(t->tname);
    free(t->name);
    free(t->resgroup);
    if (t->hosts != nullptr)
        freeLink(t->hosts, nullptr);
    free(t->ppsName);
    free(t->ppsArgs);
    free(t->description);
    free(t->res);
    free(t);
}

void _wmc_free_tcb(tcb* b) {
    if (b == nullptr)
        return;
    wmc_free_template(b->tmpl);
    free(b);
}

// Copies the text fields, attributes and hosts, but not res and nres, which stay empty until
// takeConf() supplies them. *out is written only on success, so a caller that set it to null
// beforehand can free it after a failure.
int wmc_copy_template(const wmc_template_t* src, wmc_template_t** out) {
    if (src == nullptr || out == nullptr)
        return -1;
    auto* t = static_cast<wmc_template_t*>(calloc(1, sizeof(wmc_template_t)));
    if (t == nullptr)
        return -1;
    t->name = copyNonEmpty(src->name);
    t->tname = copyNonEmpty(src->tname);
    t->tid = copyNonEmpty(src->tid);
    t->ppsName = copyNonEmpty(src->ppsName);
    t->ppsArgs = copyNonEmpty(src->ppsArgs);
    t->resgroup = copyNonEmpty(src->resgroup);
    t->description = copyNonEmpty(src->description);
    t->tattrib = src->tattrib;
    t->kind = src->kind;
    t->hypertype = src->hypertype;
    // An empty source list is treated like a missing one: the copy's hosts stays null.
    if (src->hosts != nullptr && src->hosts->count > 0) {
        t->hosts = initLink();
        linkiter_t it;
        traverseInit(src->hosts, &it);
        for (void* h = traverseLink(&it); t->hosts != nullptr && h != nullptr; h = traverseLink(&it)) {
            char* copy = strdup(static_cast<char*>(h));
            if (copy == nullptr || enqueueLink(t->hosts, copy) < 0) {
                free(copy);
                wmc_free_template(t);
                return -1;
            }
        }
        // Catches a failed initLink(): the loop above did not run in that case, and the copy would
        // otherwise silently lose its hosts.
        if (t->hosts == nullptr) {
            wmc_free_template(t);
            return -1;
        }
    }
    *out = t;
    return 0;
}

// A missing name gives -1, which looks the same as "sorts before", so only a result of 0 can be
// taken at face value.
int wmc_compare_template_with_name(const wmc_template_t* a, const wmc_template_t* b) {
    if (a == nullptr || b == nullptr || a->name == nullptr || b->name == nullptr)
        return -1;
    return strcmp(a->name, b->name);
}

// Ids are compared as text, so "10" sorts before "9". As with names, -1 may also mean that an id
// is missing.
int wmc_compare_template_with_id(const wmc_template_t* a, const wmc_template_t* b) {
    if (a == nullptr || b == nullptr || a->tid == nullptr || b->tid == nullptr)
        return -1;
    return strcmp(a->tid, b->tid);
}

// Prints nothing unless debug is on, whatever level is passed.
void wmc_print_template(int level, const wmc_template_t* t) {
    static const char fn[] = "wmc_print_template";
    if (t == nullptr || !_gparams.debug)
        return;
    char key[1024];
    snprintf(key, sizeof key, "%s %s", fn, t->tid != nullptr ? t->tid : "NULL");
    int nhost = t->hosts != nullptr ? t->hosts->count : 0;
    _wmc_syslog_ex(level, key, "%s: tname <%s> tid <%s> tattrib <0x%x> hypertype <%d> resgroup <%s> nhost <%d>", fn,
                   orEmpty(t->tname), orEmpty(t->tid), t->tattrib, t->hypertype, orEmpty(t->resgroup), nhost);
    if (nhost > 0) {
        _wmc_syslog(level, "%s: hosts:", fn);
        std::string line;
        int n = 0;
        linkiter_t it;
        traverseInit(t->hosts, &it);
        for (void* h = traverseLink(&it); h != nullptr; h = traverseLink(&it)) {
            // Ten hosts go on a line, and the first of each ten gets no leading space. With 23
            // hosts the loop logs two full lines and the check after it logs the remaining three.
            line += (n % 10 == 0 ? "" : " ") + std::string(static_cast<char*>(h));
            if (++n % 10 == 0) {
                _wmc_syslog(level, "%s: %s", fn, line.c_str());
                line.clear();
            }
        }
        if (!line.empty())
            _wmc_syslog(level, "%s: %s", fn, line.c_str());
    }
    _wmc_syslog(level, "%s: %d provisionable resources ", fn, t->nres);
    std::string line;
    for (int i = 0; i < t->nres; i++) {
        const wmc_provisionableRes_t* r = t->res[i];
        std::string part = r->name;
        // A boolean resource prints as its bare name, any other as name(value).
        if (r->type != WMC_RES_BOOLEAN)
            part += "(" + std::string(orEmpty(r->value)) + ")";
        if (!line.empty())
            part = ", " + part;
        // The separator is counted in the length. With 505 characters in the line, ", abcdef"
        // would make 513, so the line is logged first and "abcdef" starts the next one without its
        // ", ".
        if (!line.empty() && line.size() + part.size() > 511) {
            _wmc_syslog(level, "%s: %s", fn, line.c_str());
            line.clear();
            part = part.substr(2);
        }
        line += part;
        // Can cut only an entry that is too long by itself, because the test above has already
        // flushed a line that had other entries in it.
        if (line.size() > 511)
            line.resize(511);
    }
    if (!line.empty())
        _wmc_syslog(level, "%s: %s", fn, line.c_str());
}

void _wmc_print_tcb(int level, const tcb* b) {
    if (b != nullptr)
        wmc_print_template(level, b->tmpl);
}

// Makes one record for each library template that a VY template refers to by name, or a single
// record without library data if there is none. Records added before a failure stay in the table.
int wmc_populate_rvTemplates(void) {
    static const char fn[] = "wmc_populate_rvTemplates";
    if ((_gparams.mode & WMC_MODE_CHECK_ONLY) != 0)
        return 0;
    hTab* names = wmc_conf_template_name_table();
    if (names == nullptr)
        return 0;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(names, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* conf = static_cast<wmc_rvConfTemplate_t*>(e->hData);
        link_t* found = initLink();
        if (found == nullptr)
            return -1;
        if (tables.templates_by_tname != nullptr && conf->vantoTemplateName != nullptr)
            tables.templates_by_tname(conf->vantoTemplateName, found);
        if (found->count > 0) {
            linkiter_t li;
            traverseInit(found, &li);
            for (void* p = traverseLink(&li); p != nullptr; p = traverseLink(&li)) {
                wmc_template_t* copy = nullptr;
                // If the copy fails, copy is still null; if takeConf() fails, it is a complete
                // record. wmc_free_template() handles both.
                if (wmc_copy_template(static_cast<wmc_template_t*>(p), &copy) < 0 || !takeConf(copy, conf)) {
                    wmc_free_template(copy);
                    _wmc_syslog(LOG_ERR, "%s: failed wmc_copy_template()", fn);
                    finLink(found);
                    return -1;
                }
                // A record the table refuses is logged and freed inside, and the loop carries on
                // with the next one.
                addJoined(copy);
            }
        } else {
            // With no library template found, the record has a tname but no tid, hosts or
            // attribute bits.
            auto* t = static_cast<wmc_template_t*>(calloc(1, sizeof(wmc_template_t)));
            if (t == nullptr || !takeConf(t, conf)) {
                wmc_free_template(t);
                finLink(found);
                return -1;
            }
            t->tname = copyNonEmpty(conf->vantoTemplateName);
            addJoined(t);
        }
        finLink(found);
    }
    return 0;
}
