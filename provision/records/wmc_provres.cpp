// Provisionable resources: the classification of the cluster's resource
// table, a template's RES_ATTRIBUTES element, and the table of every resource
// some template promises with its iterator.
#include <libxml/tree.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>

#include "conf/builtin_res.h"
#include "conf/records.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_log.h"
#include "provision/wmc_util.h"
#include "resreq/name_tables.h"

namespace {

// Decides which of the cluster's resources a template may promise, parses those promises from XML
// and collects them across the templates. wmc_initProvisionableResTab must run first: it sorts the
// resource table into classes in res, and without it the elements are refused as unknown names.
// wmc_construct_rv_res_attributes then checks elements against these classes and fills a
// template's own table. wmc_build_provisionable_res merges the template tables into
// res.configured, which the iterator and wmc_is_resource_provisonable read. The three name lists
// end with a null pointer that the loops rely on.
const char* kLoadIndices[] = {"tmp", "swp", "type", nullptr};
const char* kHwAttributes[] = {"ncpus", "cpuf",   "ndisks", "maxmem",   "maxswp", "maxtmp", "nprocs",
                               "ncores", "nthreads", "model", "slot", "cpu", nullptr};
// Classed last in wmc_initProvisionableResTab, so a name listed here ends up unprovisionable
// whatever its flags or type say.
const char* kUnprovisionable[] = {"rvhost", "jobvm", nullptr};

// The flag ready covers classTab and typeTab, the flag built covers configured. The two groups are
// freed and rebuilt separately.
struct ResState {
    hTab classTab = {};  // name -> class code
    hTab typeTab = {};   // host-type names
    int ready = 0;
    hTab configured = {};  // name -> class code
    int built = 0;
};
ResState res;

// The class code is stored in the data pointer itself, with nothing allocated. A table of such
// codes has to be freed with h_freeRefTab_, because a freeing callback would take the number for
// an address.
void* codeData(int code) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(code));
}
int dataCode(const void* p) {
    return static_cast<int>(reinterpret_cast<intptr_t>(p));
}

bool setClass(const char* name, int code) {
    // Adding a name that is already present gives back its entry, so a later call replaces the
    // class set earlier. The passes in wmc_initProvisionableResTab build on that.
    hEnt* e = h_addEnt_(&res.classTab, name, nullptr);
    if (e == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: %s() failed.", "wmc_initResTab", "h_addEnt_");
        return false;
    }
    e->hData = codeData(code);
    return true;
}

int classOfValueType(int vt) {
    switch (vt) {
    case dok::VT_BOOLEAN:
        return WMC_RES_BOOLEAN;
    case dok::VT_NUMERIC:
        return WMC_RES_NUMERIC;
    case dok::VT_STRING:
        return WMC_RES_STRING;
    }
    return WMC_RES_NONE;
}

const resItem* knownRow(const kxInfo* info, const char* name) {
    // getResEntry is not given info, so its index is checked against this table before it is used.
    int i = getResEntry(name);
    return i >= 0 && i < info->nRes ? &info->resItems[i] : nullptr;
}

// Accepts null and half-filled records, which addResAttribute passes in when memory runs out.
void freeEntry(void* p) {
    auto* r = static_cast<wmc_provisionableRes_t*>(p);
    if (r == nullptr)
        return;
    free(r->name);
    free(r->value);
    free(r);
}

bool hasValue(const char* v) {
    return v != nullptr && *v != '\0';
}

// The first word of a value: leading white space skipped, up to the next.
std::string firstWord(const char* v) {
    // From "  8 GB" comes "8"; white space alone gives an empty string, which isNumber refuses.
    // The cast is needed because isspace is undefined for negative characters.
    while (*v != '\0' && isspace(static_cast<unsigned char>(*v)))
        v++;
    const char* e = v;
    while (*e != '\0' && !isspace(static_cast<unsigned char>(*e)))
        e++;
    return std::string(v, e);
}

bool isNumber(const std::string& s) {
    if (s.empty())
        return false;
    char* end = nullptr;
    strtod(s.c_str(), &end);
    // strtod must use up the whole text: "8" and "1e3" pass, while "8GB" stops at the G and fails.
    return end != s.c_str() && *end == '\0';
}

}  // namespace

const char** wmc_get_provisionableLoadIndices(void) {
    return kLoadIndices;
}
const char** wmc_get_hardwareAttributes(void) {
    return kHwAttributes;
}
const char** wmc_get_unprovisionableResources(void) {
    return kUnprovisionable;
}

// slotPtr tells whether a table was set up. The configured table is not touched here;
// wmc_free_provisionable_res frees that one.
void wmc_finiProvisionableResTab(void) {
    if (res.classTab.slotPtr != nullptr)
        h_freeRefTab_(&res.classTab);
    if (res.typeTab.slotPtr != nullptr)
        h_freeRefTab_(&res.typeTab);
    res.classTab = hTab{};
    res.typeTab = hTab{};
    res.ready = 0;
}

// Works in passes, a later one overriding the class set by an earlier one. If ncpus is flagged as
// built-in, it first gets WMC_RES_BUILTIN and then WMC_RES_HW_ATTRIBUTE. ready is set at the very
// end, so after an error wmc_get_res_class answers WMC_RES_NONE, and the next call frees the
// half-filled tables.
int wmc_initProvisionableResTab(const kxInfo* info) {
    wmc_finiProvisionableResTab();
    if (info == nullptr)
        return -1;
    h_initTab_(&res.typeTab, info->nTypes);
    h_initTab_(&res.classTab, info->nRes);
    if (res.typeTab.slotPtr == nullptr || res.classTab.slotPtr == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: %s() failed.", "wmc_initResTab", "h_initTab_");
        return -1;
    }
    for (int i = 0; i < info->nRes; i++) {
        const resItem& r = info->resItems[i];
        // The map section flag is tested first, so a resource with both flags counts as not
        // host-based.
        int code = (r.flags & RSRC_MAP_SECTION) != 0 ? WMC_RES_NOT_HOST_BASED
                   : (r.flags & RSRC_BUILTIN) != 0   ? WMC_RES_BUILTIN
                                                     : classOfValueType(r.valueType);
        if (code != WMC_RES_NONE && !setClass(r.name, code))
            return -1;
    }
    for (const char** n = kLoadIndices; *n != nullptr; n++) {
        const resItem* r = knownRow(info, *n);
        // Goes by the value type and ignores the flags, so a load index marked built-in becomes
        // numeric or string and gets the value check of that class.
        int code = r != nullptr ? classOfValueType(r->valueType) : WMC_RES_NONE;
        if (code != WMC_RES_NONE && !setClass(*n, code))
            return -1;
    }
    for (const char** n = kHwAttributes; *n != nullptr; n++)
        if (knownRow(info, *n) != nullptr && !setClass(*n, WMC_RES_HW_ATTRIBUTE))
            return -1;
    for (const char** n = kUnprovisionable; *n != nullptr; n++)
        if (knownRow(info, *n) != nullptr && !setClass(*n, WMC_RES_UNPROVISIONABLE))
            return -1;
    // The names carry no data, because acceptedValue just asks whether the value given for "type"
    // is present. KX_MAXTYPES bounds the read of hostTypes should nTypes be larger.
    for (int i = 0; i < info->nTypes && i < KX_MAXTYPES; i++) {
        if (h_addEnt_(&res.typeTab, info->hostTypes[i], nullptr) == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: %s() failed.", "wmc_initResTab", "h_addEnt_");
            return -1;
        }
    }
    res.ready = 1;
    return 0;
}

int wmc_get_res_class(const char* name) {
    if (!res.ready || name == nullptr)
        return WMC_RES_NONE;
    hEnt* e = h_getEnt_(&res.classTab, name);
    return e != nullptr ? dataCode(e->hData) : WMC_RES_NONE;
}

// Meant for a template's table, whose data are allocated records; freeEntry releases those, and
// the table structure was allocated on its own and needs its own free.
void wmc_free_res_attributes(hTab* tab) {
    if (tab == nullptr)
        return;
    h_freeTab_(tab, freeEntry);
    free(tab);
}

namespace {

// Where a template's resource element stands in the configuration file, for
// the warnings that refuse it.
struct ResSite {
    const char* file;
    int line;

    // fmt must take the function name, the file and the line, plus one more string exactly when
    // arg is given. The warning flag is raised along with the log line, so the refusal is noted
    // even when the log drops the line.
    void refuse(const char* fmt, const char* arg) const {
        static const char fn[] = "wmc_construct_rv_res_attributes";
        if (arg != nullptr)
            _wmc_syslog(LOG_WARNING, fmt, fn, file, line, arg);
        else
            _wmc_syslog(LOG_WARNING, fmt, fn, file, line);
        wmc_set_conf_has_warning(1);
    }
};

// A resource's value by its class: false (warned) when the resource or its
// value is refused, or a boolean says no.
bool acceptedValue(const ResSite& at, int code, const char* name, const char* v, std::string* value) {
    if (code == WMC_RES_UNPROVISIONABLE) {
        at.refuse("%s: Reading file <%s> at line <%d>,  %s is not provisionable; ignored.", name);
        return false;
    }
    if (code == WMC_RES_NOT_HOST_BASED) {
        at.refuse("%s: Reading file <%s> at line <%d>,  %s is not a host-based resource; ignored.", name);
        return false;
    }
    if (code == WMC_RES_NONE) {
        at.refuse("%s: Reading file <%s> at line <%d>,  %s is not a valid resource name; ignored.", name);
        return false;
    }
    if (code == WMC_RES_BOOLEAN) {
        // A plain no is a valid answer: it is dropped without a warning, and the resource is just
        // absent from the template. A missing value counts as yes.
        if (hasValue(v) && (strcasecmp(v, "n") == 0 || strcasecmp(v, "no") == 0))
            return false;
        if (hasValue(v) && strcasecmp(v, "y") != 0 && strcasecmp(v, "yes") != 0) {
            at.refuse("%s: Reading file <%s> at line <%d>, value <%s> is not y|yes|n|no", v);
            return false;
        }
        return true;
    }
    if (!hasValue(v)) {
        at.refuse("%s: Reading file <%s> at line <%d>,  value must be specified; ignored.", nullptr);
        return false;
    }
    *value = v;
    // A number keeps its first word, so "8 GB" is stored as "8" while "8GB" is refused. The other
    // classes keep their text uncut.
    if (code == WMC_RES_NUMERIC) {
        *value = firstWord(v);
        if (!isNumber(*value)) {
            at.refuse("%s: Reading file <%s> at line <%d>, value <%s> is not valid", value->c_str());
            return false;
        }
    }
    if (code == WMC_RES_STRING && strcmp(name, "type") == 0 && h_getEnt_(&res.typeTab, value->c_str()) == nullptr) {
        at.refuse("%s: Reading file <%s> at line <%d>, value <%s> is not valid", value->c_str());
        return false;
    }
    return true;
}

// Adds the resource to the template's table (made on first use); a
// duplicate is refused. -1 when out of memory.
int addResAttribute(const ResSite& at, wmc_rvConfTemplate_t* tmpl, const char* name, int code,
                    const std::string& value) {
    static const char fn[] = "wmc_construct_rv_res_attributes";
    // The table comes with the first accepted resource. A null resAttributes therefore means that
    // the template promises nothing, and wmc_build_provisionable_res skips it.
    if (tmpl->resAttributes == nullptr) {
        auto* tab = static_cast<hTab*>(calloc(1, sizeof(hTab)));
        if (tab != nullptr)
            h_initTab_(tab, 10);
        if (tab == nullptr || tab->slotPtr == nullptr) {
            free(tab);
            _wmc_syslog(LOG_ERR, "    %s: out of memory", fn);
            return -1;
        }
        tmpl->resAttributes = tab;
    }
    // Checked before adding, since h_addEnt_ would give back the existing entry and setting hData
    // would lose its record. The first value wins.
    if (h_getEnt_(tmpl->resAttributes, name) != nullptr) {
        at.refuse("    %s: Reading file <%s> at line <%d>,  duplicate resource name %s; ignored.", name);
        return 0;
    }
    auto* entry = static_cast<wmc_provisionableRes_t*>(calloc(1, sizeof(wmc_provisionableRes_t)));
    if (entry != nullptr) {
        entry->name = strdup(name);
        entry->type = code;
        entry->value = code != WMC_RES_BOOLEAN ? strdup(value.c_str()) : nullptr;
    }
    // The record is complete before its key goes in, so running out of memory leaves no entry
    // without data. Once hData is set, the table owns the record.
    hEnt* e = entry != nullptr && entry->name != nullptr && (code == WMC_RES_BOOLEAN || entry->value != nullptr)
                  ? h_addEnt_(tmpl->resAttributes, name, nullptr)
                  : nullptr;
    if (e == nullptr) {
        freeEntry(entry);
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    e->hData = entry;
    return 0;
}

}  // namespace

// A template's provisionable resources from its elements; a refused one is
// warned about and skipped, only running out of memory fails.
int wmc_construct_rv_res_attributes(_xmlNode* node, wmc_rvConfTemplate_t* tmpl) {
    const char* file = wmc_conf_file_for_log();
    for (xmlNode* n = node; n != nullptr; n = n->next) {
        // Passes over the text and comment nodes that libxml keeps between elements.
        if (n->type != XML_ELEMENT_NODE)
            continue;
        const char* name = reinterpret_cast<const char*>(n->name);
        ResSite at{file, wmc_xml_line(n)};
        int code = wmc_get_res_class(name);
        std::string value;
        if (!acceptedValue(at, code, name, wmc_xml_value(n), &value))
            continue;
        // Resources added before the failure stay in the template's table, so the caller still has
        // to free it.
        if (addResAttribute(at, tmpl, name, code, value) < 0)
            return -1;
    }
    return 0;
}

void wmc_free_provisionable_res(void) {
    if (res.configured.slotPtr != nullptr)
        h_freeRefTab_(&res.configured);
    res.configured = hTab{};
    res.built = 0;
}

int wmc_build_provisionable_res(void) {
    wmc_free_provisionable_res();
    h_initTab_(&res.configured, 10);
    if (res.configured.slotPtr == nullptr)
        return -1;
    // Set before the templates are looked at, so a configuration without templates counts as
    // built, with an empty table, and is not searched again for each question.
    res.built = 1;
    hTab* keys = wmc_conf_template_key_table();
    if (keys == nullptr)
        return 0;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(keys, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* t = static_cast<wmc_rvConfTemplate_t*>(e->hData);
        if (t->resAttributes == nullptr)
            continue;
        hTabIter ri;
        for (hEnt* r = h_firstEnt_(t->resAttributes, &ri); r != nullptr; r = h_nextEnt_(&ri)) {
            // A resource promised by several templates ends up as one entry here.
            hEnt* c = h_addEnt_(&res.configured, r->keyname, nullptr);
            if (c == nullptr)
                return -1;
            // The class is copied at this moment; a later wmc_initProvisionableResTab does not
            // show until this table is rebuilt.
            c->hData = codeData(wmc_get_res_class(r->keyname));
        }
    }
    return 0;
}

// Does not build the table, so the walk is empty before wmc_build_provisionable_res. The table
// must not be rebuilt or freed during the walk, because cur and the names handed out point into
// it.
void wmc_iter_init_resource_provisionable(wmc_res_iter_t* it) {
    it->cur = res.configured.slotPtr != nullptr ? h_firstEnt_(&res.configured, &it->walk) : nullptr;
}

int wmc_iter_more_resource_provisionable(wmc_res_iter_t* it) {
    return it->cur != nullptr ? 1 : 0;
}

// Past the end this does nothing, so an extra call is harmless.
void wmc_iter_next_resource_provisionable(wmc_res_iter_t* it) {
    if (it->cur != nullptr)
        it->cur = h_nextEnt_(&it->walk);
}

const char* wmc_iter_get_resource_provisionable(wmc_res_iter_t* it) {
    return it->cur != nullptr ? it->cur->keyname : nullptr;
}

int wmc_iter_get_resource_type(wmc_res_iter_t* it) {
    return it->cur != nullptr ? dataCode(it->cur->hData) : 0;
}

int wmc_is_resource_provisonable(const char* name) {
    if (name == nullptr || *name == '\0')
        return 0;
    // Builds the table on the first question. Later answers reflect the templates as they were
    // then, so a changed configuration needs wmc_build_provisionable_res or
    // wmc_free_provisionable_res first.
    if (!res.built && wmc_build_provisionable_res() < 0)
        return 0;
    return h_getEnt_(&res.configured, name) != nullptr ? 1 : 0;
}
