// The reader of the provisioning module's XML configuration: the document
// walk, the VY templates with their key and name tables, the hypervisor
// resource groups with their group and host tables, the warning flag and the
// connect string derived from the install directory.
#include "provision/wmc_conf.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "provision/rv_zur.h"
#include "provision/wmc_log.h"
#include "provision/wmc_util.h"

namespace {

// libxml2 never substitutes entities, loads a DTD or reaches the network
// here: the file is a local configuration and a value must be what is
// written in it. libxml2 reports nothing itself: its message reaches our
// log through xmlGetLastError. Keep XML_PARSE_NOENT, XML_PARSE_DTDLOAD and
// XML_PARSE_HUGE out of this.
constexpr int kXmlOptions = XML_PARSE_NODICT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Everything one load produces sits in the single static instance below. wmc_init_rv_conf fills it
// and wmc_fini_rv_conf empties it. A record is reachable through two tables but owned by one of
// them, so removing or freeing an entry must take both tables into account.
struct ConfState {
    hTab keyTab = {};   // key -> wmc_rvConfTemplate_t (owned)
    hTab nameTab = {};  // name -> the same record
    hTab rgTab = {};    // group name -> wmc_hvRg_t (owned)
    hTab hostTab = {};  // official host name -> group
    // Goes up as soon as a group passes parsing, before it is entered in rgTab, and keeps counting
    // across several HypervisorResGrps elements. parseAllowedToSwitch relies on this to know
    // whether an earlier group was already accepted.
    int numHvRgs = 0;
    // Set by readConf once a document has been parsed, so it is still empty in a first load that
    // fails before that point. The log lines of the walk take the file name from here.
    std::string path;
    // Starts at 0 for each load and is raised when a tag is unknown, a template or group is
    // rejected, or the load itself fails. It is sticky within a load: a later good section does
    // not clear it.
    int hasWarning = 0;
};
ConfState conf;

// A zeroed hTab counts as absent; h_initTab_ is what gives it slots. The same test after
// h_initTab_ therefore detects a failed allocation, and wmc_fini_rv_conf zeroes the tables again
// so that the next load recreates them.
bool tabExists(const hTab& t) {
    return t.slotPtr != nullptr;
}

const char* file() {
    return conf.path.c_str();
}

const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}

bool isElement(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

const char* elemName(const xmlNode* n) {
    return reinterpret_cast<const char*>(n->name);
}

bool hasValue(const char* v) {
    return v != nullptr && *v != '\0';
}

// An unknown tag costs only itself: the caller goes on with the next sibling, and the load can
// still succeed with the warning flag raised.
void invalidTag(const char* fn, const xmlNode* n) {
    _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>,  %s is not a valid tag; ignored.", fn, file(),
                wmc_xml_line(n), elemName(n));
    conf.hasWarning = 1;
}

// Releases a template record with all its strings. It accepts null and partly filled records,
// because parseTemplate calls it on whatever had been read when an error was found. It is also the
// destructor handed to h_freeTab_ for keyTab.
void freeConfTemplate(void* p) {
    auto* t = static_cast<wmc_rvConfTemplate_t*>(p);
    if (t == nullptr)
        return;
    free(t->name);
    free(t->vantoTemplateName);
    free(t->ppsName);
    free(t->ppsArgs);
    free(t->description);
    wmc_free_res_attributes(t->resAttributes);
    free(t);
}

// Accepts null and a record whose strings were not copied, which lets addHvRg use it on its
// failure path. The hosts of the group are not touched; hostTab holds only pointers to this
// record.
void freeHvRg(void* p) {
    auto* g = static_cast<wmc_hvRg_t*>(p);
    if (g == nullptr)
        return;
    free(g->name);
    free(g->templateName);
    free(g);
}

// Builds the keyTab key. With byPair, template "web" and script "setup.sh" give "web%%setup.sh",
// and a missing script gives "web%%", so the same VANTO template may appear once with each script.
// Otherwise the key is the record's own Name. With byPair the VANTO template name must not be
// null.
std::string templateKey(const wmc_rvConfTemplate_t* t, bool byPair) {
    if (byPair)
        return std::string(t->vantoTemplateName) + "%%" + orEmpty(t->ppsName);
    return t->name;
}

// Registers a record (add) or finds the record of its VANTO template name
// and script (look-up).
int addOrGetByKeyName(wmc_rvConfTemplate_t* t, bool add, wmc_rvConfTemplate_t** out) {
    static const char fn[] = "wmc_add_or_get_rvConfTemplate_by_keyName";
    if (t == nullptr)
        return -1;
    // An add needs the record's Name because nameTab is keyed by it, while a look-up needs the
    // VANTO template name because that is the first half of the pair key.
    if (add ? !hasValue(t->name) : !hasValue(t->vantoTemplateName))
        return -1;
    if (!add && (!tabExists(conf.keyTab) || conf.keyTab.numEnts == 0))
        return 0;
    bool byPair = hasValue(t->vantoTemplateName);
    std::string key = templateKey(t, byPair);
    if (!add) {
        hEnt* e = h_getEnt_(&conf.keyTab, key.c_str());
        if (e == nullptr) {
            _wmc_syslog(LOG_DEBUG, "%s: RV template name not found, template name <%s> and pps <%s>", fn,
                        t->vantoTemplateName, orEmpty(t->ppsName));
            return -1;
        }
        if (out != nullptr)
            *out = static_cast<wmc_rvConfTemplate_t*>(e->hData);
        return 0;
    }
    int isNew = 0;
    hEnt* ke = h_addEnt_(&conf.keyTab, key.c_str(), &isNew);
    if (ke == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    // When isNew is 0, ke is the entry of an earlier record. It must stay exactly as it is, so the
    // new record is refused and the first one in the file wins.
    if (!isNew) {
        if (byPair)
            _wmc_syslog(LOG_WARNING, "%s: duplicate combination of template name <%s> and post provisioning script <%s>",
                        fn, t->vantoTemplateName, orEmpty(t->ppsName));
        else
            _wmc_syslog(LOG_WARNING, "%s: duplicate template name <%s>", fn, t->name);
        return -1;
    }
    // The pair key being new says nothing about the Name: two templates can use different scripts
    // and still share a Name. Both keys have to be unique before either entry receives its data.
    hEnt* ne = h_addEnt_(&conf.nameTab, t->name, &isNew);
    if (ne == nullptr || !isNew) {
        if (ne != nullptr)
            _wmc_syslog(LOG_WARNING, "%s: duplicate template name <%s>", fn, t->name);
        else
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        // Takes back the entry made a few lines above. Left in place it would have no record
        // behind it, and the dump in wmc_init_rv_conf, which dereferences the data of each keyTab
        // entry, would crash on it.
        h_rmEnt_(&conf.keyTab, ke);
        return -1;
    }
    ke->hData = t;
    ne->hData = t;
    if (out != nullptr)
        *out = t;
    return 0;
}

// Copies a "Template" child's value into *field; -1 (message logged) for a
// second occurrence.
int templateField(const xmlNode* n, char** field) {
    static const char fn[] = "wmc_parse_rv_template_Cfg";
    if (*field != nullptr) {
        _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, %s multiply defined, ignoring", fn, file(),
                    wmc_xml_line(n), elemName(n));
        return -1;
    }
    const char* v = wmc_xml_value(n);
    if (hasValue(v))
        *field = strdup(v);
    return 0;
}

// Reads one Template element into a new record that the caller owns, or returns null with the
// warning flag raised. The loop stops at the first bad child, and one bad child discards the whole
// template instead of leaving a half-read one.
wmc_rvConfTemplate_t* parseTemplate(xmlNode* tnode) {
    static const char fn[] = "wmc_parse_rv_template_Cfg";
    auto* t = static_cast<wmc_rvConfTemplate_t*>(calloc(1, sizeof(wmc_rvConfTemplate_t)));
    if (t == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return nullptr;
    }
    bool ok = true;
    for (xmlNode* n = tnode->children; n != nullptr && ok; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (isElement(n, "Name")) {
            const char* v = wmc_xml_value(n);
            if (t->name != nullptr) {
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, %s multiply defined, ignoring", fn,
                            file(), wmc_xml_line(n), "Name");
                ok = false;
            } else if (!hasValue(v)) {
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, value is not specified", fn, file(),
                            wmc_xml_line(n));
                ok = false;
            } else {
                t->name = strdup(v);
            }
        } else if (isElement(n, "VANTO_TemplateName")) {
            ok = templateField(n, &t->vantoTemplateName) == 0;
        } else if (isElement(n, "PostProvisioningScriptName")) {
            ok = templateField(n, &t->ppsName) == 0;
        } else if (isElement(n, "PostProvisioningScriptArguments")) {
            ok = templateField(n, &t->ppsArgs) == 0;
        } else if (isElement(n, "Description")) {
            ok = templateField(n, &t->description) == 0;
        } else if (isElement(n, "RES_ATTRIBUTES")) {
            if (t->resAttributes != nullptr) {
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, %s multiply defined, ignoring", fn,
                            file(), wmc_xml_line(n), "RES_ATTRIBUTES");
                ok = false;
            } else if (wmc_construct_rv_res_attributes(n->children, t) < 0) {
                _wmc_syslog(LOG_DEBUG, "%s: failed wmc_construct_rv_res_attributes", fn);
            }
        } else {
            invalidTag(fn, n);
        }
    }
    if (ok) {
        // The final checks concern the template as a whole, so there is no single child to blame.
        // The line reported is that of the first node inside the element, or of the element itself
        // when it is empty.
        int line = wmc_xml_line(tnode->children != nullptr ? tnode->children : tnode);
        if (!hasValue(t->name)) {
            _wmc_syslog(LOG_WARNING, "%s: reading file <%s> at line <%d>, %s not specified", fn, file(), line, "Name");
            // The two keywords are refused in any letter case, so "ANY" and "None" cannot be used
            // as template names either.
            ok = false;
        } else if (strcasecmp(t->name, "any") == 0 || strcasecmp(t->name, "none") == 0) {
            _wmc_syslog(LOG_WARNING, "%s: reading file <%s> at line <%d>, keyword <%s> cannot be specified for %s; ignored",
                        fn, file(), line, t->name, "Name");
            // The next check matters for the key: without a VANTO template name the record would
            // be keyed by Name alone, and its script would play no part in look-ups or in
            // duplicate detection.
            ok = false;
        } else if (hasValue(t->ppsName) && !hasValue(t->vantoTemplateName)) {
            _wmc_syslog(LOG_WARNING, "%s: reading file <%s> at line <%d>, %s not specified", fn, file(), line,
                        "VANTO_TemplateName");
            ok = false;
        }
    }
    if (!ok) {
        freeConfTemplate(t);
        conf.hasWarning = 1;
        return nullptr;
    }
    return t;
}

int constructTemplate(xmlNode* n) {
    static const char fn[] = "wmc_construct_rv_template";
    // Both tables are created together on the first Template element, so a configuration without
    // templates leaves them absent and the accessors return null.
    if (!tabExists(conf.keyTab)) {
        h_initTab_(&conf.keyTab, 100);
        h_initTab_(&conf.nameTab, 100);
        if (!tabExists(conf.keyTab) || !tabExists(conf.nameTab)) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
    }
    wmc_rvConfTemplate_t* t = parseTemplate(n);
    if (t == nullptr)
        return -1;
    // No out pointer is needed here: on success the record belongs to keyTab, and on failure it is
    // still ours to free.
    if (addOrGetByKeyName(t, true, nullptr) < 0) {
        _wmc_syslog(LOG_WARNING, "%s: failed wmc_add_or_get_rvConfTemplate_by_keyName()", fn);
        freeConfTemplate(t);
        conf.hasWarning = 1;
        return -1;
    }
    return 0;
}

// A rejected template does not stop the section; the remaining ones are still read. The failure is
// logged at debug level here because the reason has already been logged where it was found.
void constructTemplates(xmlNode* section) {
    static const char fn[] = "wmc_construct_rv_templates";
    for (xmlNode* n = section->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (isElement(n, "Template")) {
            if (constructTemplate(n) < 0)
                _wmc_syslog(LOG_DEBUG, "%s: failed wmc_construct_rv_template()", fn);
        } else {
            invalidTag(fn, n);
        }
    }
}

// A group while its section is read.
struct HvRgConf {
    char* name = nullptr;
    char* templateName = nullptr;
    uint32_t flags = 0;
    int numMembers = 0;
    int capMembers = 0;
    char** members = nullptr;
};

// Resets the structure after freeing it, so the slot can be reused for the next group and a second
// call does no harm.
void freeHvRgConf(HvRgConf* g) {
    free(g->name);
    free(g->templateName);
    for (int i = 0; i < g->numMembers; i++)
        free(g->members[i]);
    free(g->members);
    *g = HvRgConf{};
}

// Collects the Host values of a group, or sets WMC_HVRG_ALL for the keyword "all" in any letter
// case. The keyword excludes everything else: it is refused after a named host, named hosts are
// refused after it, and it may appear once. Returning -1 makes parseResourceGroup drop the whole
// group. Elements other than Host and hosts without a value are skipped silently.
int parseAllowedToSwitch(xmlNode* sw, HvRgConf* g) {
    static const char fn[] = "wmc_parse_rvAllowedToSwitch";
    for (xmlNode* n = sw->children; n != nullptr; n = n->next) {
        if (!isElement(n, "Host"))
            continue;
        const char* v = wmc_xml_value(n);
        if (!hasValue(v))
            continue;
        int line = wmc_xml_line(n);
        if (strcasecmp(v, "all") == 0) {
            // "all" hands each physical host to one group, which leaves nothing for a second. The
            // current group is not counted yet, so a value above 0 means that an earlier group was
            // accepted. constructHvRgs handles the opposite order, where the group with "all"
            // comes first.
            if (conf.numHvRgs > 0) {
                _wmc_syslog(LOG_WARNING,
                            "%s: Reading file <%s> at line <%d>, keyword <%s> cannot be specified when there are more "
                            "than one hypervisor resource group configured",
                            fn, file(), line, "all");
                return -1;
            }
            if (g->numMembers > 0) {
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, keyword <%s> cannot coexist with other members",
                            fn, file(), line, "all");
                return -1;
            }
            if ((g->flags & WMC_HVRG_ALL) != 0) {
                _wmc_syslog(LOG_WARNING,
                            "%s: Reading file <%s> at line <%d>, keyword <%s> cannot be specified more than once", fn,
                            file(), line, "all");
                return -1;
            }
            g->flags |= WMC_HVRG_ALL;
            continue;
        }
        if ((g->flags & WMC_HVRG_ALL) != 0) {
            _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, other members cannot coexist with keyword <%s> ",
                        fn, file(), line, "all");
            return -1;
        }
        // Room is added 100 pointers at a time: the first host finds 0 == 0 and allocates 100, and
        // the 101st finds 100 == 100 and grows to 200. The old array is kept when realloc fails,
        // so the caller can still free it.
        if (g->numMembers == g->capMembers) {
            auto* grown = static_cast<char**>(realloc(g->members, sizeof(char*) * (g->capMembers + 100)));
            if (grown == nullptr) {
                _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
                return -1;
            }
            g->members = grown;
            g->capMembers += 100;
        }
        g->members[g->numMembers] = strdup(v);
        if (g->members[g->numMembers] == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
        // Counted only after the copy succeeded, so freeHvRgConf never reads a slot that was not
        // filled.
        g->numMembers++;
    }
    return 0;
}

// Fills *g from one ResourceGroup element, which must arrive freshly initialised. On -1 everything
// read has been freed and *g is empty again, so the caller has nothing to clean up. The presence
// of a Name is not checked here; addHvRg refuses a group without one.
int parseResourceGroup(xmlNode* rg, HvRgConf* g) {
    static const char fn[] = "wmc_parse_rvResourceGroup";
    static const char multiply[] = "%s: Reading file <%s> at line <%d>, %s multiply defined, ignoring";
    bool ok = true;
    for (xmlNode* n = rg->children; n != nullptr && ok; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        const char* v = wmc_xml_value(n);
        int line = wmc_xml_line(n);
        if (isElement(n, "Name")) {
            if (!hasValue(v)) {
                ok = false;
            } else if (g->name != nullptr) {
                _wmc_syslog(LOG_WARNING, multiply, fn, file(), line, "Name");
                ok = false;
            } else {
                g->name = strdup(v);
            }
        } else if (isElement(n, "Template")) {
            // An empty Template element is passed over rather than rejected at once, so another
            // Template child may still supply the name. If none does, the check after the loop
            // drops the group.
            if (!hasValue(v)) {
                _wmc_syslog(LOG_DEBUG, "%s: Reading file <%s> at line <%d>, value is not specified", fn, file(), line);
            } else if (g->templateName != nullptr) {
                _wmc_syslog(LOG_WARNING, multiply, fn, file(), line, "Template");
                ok = false;
            } else if (!wmc_has_rv_template_configured(v)) {
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, template name <%s> is not configured", fn,
                            file(), line, v);
                ok = false;
            } else {
                g->templateName = strdup(v);
            }
        } else if (isElement(n, "MembersAreAlsoPhysicalHosts")) {
            if (!hasValue(v)) {
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, value is not specified", fn, file(), line);
                ok = false;
            } else if ((g->flags & WMC_HVRG_ALSO_PM) != 0) {
                _wmc_syslog(LOG_WARNING, multiply, fn, file(), line, "MembersAreAlsoPhysicalHosts");
                ok = false;
            } else if (strcasecmp(v, "y") == 0 || strcasecmp(v, "yes") == 0) {
                g->flags |= WMC_HVRG_ALSO_PM;
            } else if (strcasecmp(v, "n") != 0 && strcasecmp(v, "no") != 0) {
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, value <%s> is not y|yes|n|no", fn, file(),
                            line, v);
                ok = false;
            }
        } else if (isElement(n, "MembersAllowedToSwitch")) {
            if ((g->flags & WMC_HVRG_SWITCH_CONFIGURED) != 0) {
                _wmc_syslog(LOG_WARNING, multiply, fn, file(), line, "MembersAllowedToSwitch");
                ok = false;
            } else {
                // Records that the element was present, whatever it contained. This separates a
                // group that omits the element, which is allowed, from one that has it but names
                // no host, which is rejected after the loop.
                g->flags |= WMC_HVRG_SWITCH_CONFIGURED;
                if (parseAllowedToSwitch(n, g) < 0) {
                    g->flags &= ~WMC_HVRG_SWITCH_CONFIGURED;
                    ok = false;
                }
            }
        }
    }
    if (ok && !hasValue(g->templateName)) {
        _wmc_syslog(LOG_WARNING, "%s: Reading file <%s>, %s must be configured, ignoring", fn, file(), "Template");
        ok = false;
    } else if (ok && (g->flags & WMC_HVRG_SWITCH_CONFIGURED) != 0 && (g->flags & WMC_HVRG_ALL) == 0 &&
               g->numMembers == 0) {
        _wmc_syslog(LOG_WARNING, "%s: Reading file <%s>, %s must be configured, ignoring", fn, file(), "Host");
        ok = false;
    }
    if (!ok) {
        freeHvRgConf(g);
        conf.hasWarning = 1;
        return -1;
    }
    return 0;
}

// Copies the parsed group into a record owned by rgTab. It returns -1 for a missing name, a name
// already in the table or lack of memory; the parsed group stays with the caller in all cases.
int addHvRg(const HvRgConf* g) {
    static const char fn[] = "wmc_add_hv_rg";
    if (!hasValue(g->name) || h_getEnt_(&conf.rgTab, g->name) != nullptr)
        return -1;
    auto* e = static_cast<wmc_hvRg_t*>(calloc(1, sizeof(wmc_hvRg_t)));
    if (e != nullptr) {
        e->name = strdup(g->name);
        e->templateName = hasValue(g->templateName) ? strdup(g->templateName) : nullptr;
        e->flags = g->flags;
    }
    // The isNew result is not requested because the look-up at the top has already ruled out an
    // existing entry.
    hEnt* ent = e != nullptr && e->name != nullptr ? h_addEnt_(&conf.rgTab, g->name, nullptr) : nullptr;
    if (ent == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        freeHvRg(e);
        return -1;
    }
    ent->hData = e;
    return 0;
}

// The first group to claim a host keeps it: a later group naming the same host leaves the entry
// unchanged. The table refers to the group without owning it.
void hostTabAdd(const char* key, wmc_hvRg_t* g) {
    int isNew = 0;
    hEnt* e = h_addEnt_(&conf.hostTab, key, &isNew);
    if (e != nullptr && isNew)
        e->hData = g;
}

// Walks the whole host table twice for each group that lists hosts, because a group record does
// not hold its own members. The early return avoids that work when debugging is off.
void dumpHvRgs(void) {
    static const char fn[] = "wmc_dump_rv_hv_rgs";
    if (!_gparams.debug)
        return;
    _wmc_syslog(LOG_DEBUG, "%s: (%d) hypervisor resource group configured", fn, conf.numHvRgs);
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&conf.rgTab, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* g = static_cast<wmc_hvRg_t*>(e->hData);
        _wmc_syslog(LOG_DEBUG,
                    "%s: VY template name <%s> is mapped to a hypervisor resource group <%s>; All hosts with the VY "
                    "template name are %s;",
                    fn, orEmpty(g->templateName), g->name,
                    (g->flags & WMC_HVRG_ALSO_PM) != 0 ? "a hypervisor and physical host" : "a hypervisor");
        if ((g->flags & WMC_HVRG_SWITCH_CONFIGURED) == 0)
            continue;
        if ((g->flags & WMC_HVRG_ALL) != 0) {
            _wmc_syslog(LOG_DEBUG, "       All physical hosts can be switched to the hypervisor resource group;");
            continue;
        }
        int count = 0;
        hTabIter hi;
        // The hosts are counted in a pass of their own because the heading with the number is
        // logged before the names.
        for (hEnt* h = h_firstEnt_(&conf.hostTab, &hi); h != nullptr; h = h_nextEnt_(&hi))
            count += h->hData == g ? 1 : 0;
        _wmc_syslog(LOG_DEBUG, "       The following (%d) physical hosts can be switched to the hypervisor resource group:",
                    count);
        for (hEnt* h = h_firstEnt_(&conf.hostTab, &hi); h != nullptr; h = h_nextEnt_(&hi))
            if (h->hData == g)
                _wmc_syslog(LOG_DEBUG, "\t\t%s", h->keyname);
    }
}

// Works in two stages: all groups of the element are parsed into a temporary array, then they are
// entered in rgTab and hostTab. The temporary array is freed on both outcomes, since the tables
// hold their own copies. It returns -1 when memory runs out or a group cannot be added; a group
// that merely fails to parse is left out without affecting the result.
int constructHvRgs(xmlNode* section) {
    static const char fn[] = "wmc_construct_rv_hv_rgs";
    if (!tabExists(conf.rgTab)) {
        h_initTab_(&conf.rgTab, 10);
        h_initTab_(&conf.hostTab, 10);
        if (!tabExists(conf.rgTab) || !tabExists(conf.hostTab)) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
    }
    // wmc_parse_ResGroup_Cfg: the groups of this element, in document order.
    HvRgConf* groups = nullptr;
    int num = 0, cap = 0;
    bool parsed = true;
    for (xmlNode* n = section->children; n != nullptr; n = n->next) {
        if (!isElement(n, "ResourceGroup"))
            continue;
        if (num == cap) {
            auto* grown = static_cast<HvRgConf*>(realloc(static_cast<void*>(groups), sizeof(HvRgConf) * (cap + 100)));
            if (grown == nullptr) {
                _wmc_syslog(LOG_ERR, "%s: out of memory", "wmc_parse_ResGroup_Cfg");
                parsed = false;
                break;
            }
            groups = grown;
            cap += 100;
        }
        // Testing num == 1 is enough. A group with "all" is accepted only while numHvRgs is 0, so
        // within this element it can only be groups[0]. Later groups are then skipped before being
        // parsed, which keeps num at 1, and each of them gets its own warning.
        if (num == 1 && (groups[0].flags & WMC_HVRG_ALL) != 0) {
            _wmc_syslog(LOG_WARNING,
                        "%s: Reading file <%s> at line <%d>, more than one hypervisor group cannot be configured when "
                        "keyword <%s> is specified in another hypervisor resource group",
                        "wmc_parse_ResGroup_Cfg", file(), wmc_xml_line(n), "all");
            conf.hasWarning = 1;
            continue;
        }
        // realloc leaves the new slots uninitialised, so the defaults must be put in place before
        // parsing; otherwise the null tests in parseResourceGroup would read garbage.
        new (&groups[num]) HvRgConf{};
        if (parseResourceGroup(n, &groups[num]) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_parse_rvResourceGroup()", "wmc_parse_ResGroup_Cfg");
            // Since num does not advance, the next group reuses this slot, which
            // parseResourceGroup has already emptied.
            continue;
        }
        num++;
        conf.numHvRgs++;
    }
    int rc = 0;
    if (!parsed) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_parse_ResGroup_Cfg()", fn);
        rc = -1;
    } else {
        for (int i = 0; i < num; i++) {
            if (addHvRg(&groups[i]) < 0) {
                _wmc_syslog(LOG_WARNING, "%s: failed wmc_add_hv_rg()", fn);
                conf.hasWarning = 1;
                rc = -1;
                // The first refused group ends the registration. Groups entered before it stay in
                // the tables, and those after it are not added.
                break;
            }
            // The entry cannot be missing here, because addHvRg has just created it under this
            // name.
            auto* g = static_cast<wmc_hvRg_t*>(h_getEnt_(&conf.rgTab, groups[i].name)->hData);
            if ((g->flags & WMC_HVRG_ALL) != 0) {
                // The keyword itself becomes the key, so a single entry stands for all hosts.
                // wmc_get_hv_rg_by_hostName falls back to it when the host has no entry of its
                // own.
                hostTabAdd(kWmcKeywordMemberAll, g);
                continue;
            }
            for (int m = 0; m < groups[i].numMembers; m++) {
                // Different spellings of one host are meant to meet under its official name. When
                // none can be found, the name is used as written in the file, so the host is not
                // lost.
                char* official = _wmc_get_hname(groups[i].members[m]);
                hostTabAdd(official != nullptr ? official : groups[i].members[m], g);
                free(official);
            }
        }
        if (rc == 0)
            dumpHvRgs();
    }
    for (int i = 0; i < num; i++)
        freeHvRgConf(&groups[i]);
    free(groups);
    return rc;
}

// Only HypervisorResGrps is handled; other children are passed over without a warning.
void constructRgs(xmlNode* section) {
    for (xmlNode* n = section->children; n != nullptr; n = n->next)
        if (isElement(n, "HypervisorResGrps") && constructHvRgs(n) < 0)
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_construct_rv_hv_rgs()", "wmc_construct_rv_rgs");
}

// The two-pass walk over a chain of siblings: templates first, so that the
// groups of the same level find the templates they name.
void constructConf(xmlNode* first, wmc_gparams_t* gp) {
    for (xmlNode* n = first; n != nullptr; n = n->next)
        if (isElement(n, "Templates"))
            constructTemplates(n);
    for (xmlNode* n = first; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || isElement(n, "Templates"))
            continue;
        if (isElement(n, "vy_conf"))
            constructConf(n->children, gp);
        else if (isElement(n, "ResourceGroupConf"))
            constructRgs(n);
        else if (isElement(n, "ParametersConf"))
            wmc_construct_rv_params(n->children, gp);
        else
            invalidTag("wmc_construct_rv_conf", n);
    }
}

// Parses the file and returns the document, which the caller must release with xmlFreeDoc. *root
// points into that document and is set only on the path where parsing worked.
xmlDoc* readConf(const char* path, xmlNode** root) {
    static const char fn[] = "wmc_read_rv_conf";
    struct stat st;
    if (lstat(path, &st) < 0 || st.st_size <= 0) {
        if (errno == 0 || st.st_size <= 0)
            errno = EINVAL;
        _wmc_syslog(LOG_ERR, "%s: failed lstat() of file: %s, %m", fn, path);
        return nullptr;
    }
    // Clears any message left by an earlier libxml2 call, so that what xmlGetLastError returns
    // below belongs to this file.
    xmlResetLastError();
    xmlDoc* doc = xmlReadFile(path, nullptr, kXmlOptions);
    if (doc == nullptr) {
        const xmlError* err = xmlGetLastError();
        std::string msg = err != nullptr && err->message != nullptr ? err->message : "";
        // libxml2 ends its messages with a newline, which would break up the log entry.
        while (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
        _wmc_syslog(LOG_ERR, "%s: failed xmlReadFile(): %s is not valid, %s", fn, path, msg.c_str());
        return nullptr;
    }
    *root = xmlDocGetRootElement(doc);
    if (*root == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed xmlDocGetRootElement(): %s is not valid", fn, path);
        xmlFreeDoc(doc);
        return nullptr;
    }
    conf.path = path;
    return doc;
}

// lstat examines the path itself, so a symbolic link is refused even when it leads to a directory.
bool isDirNoLink(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Returns the text of the first child only: "<Name>abc<!-- x -->def</Name>" gives "abc", and an
// element that starts with a comment gives null. Blanks are not trimmed, so " all " does not match
// the keyword "all". The pointer belongs to the document and must be copied if it is to outlive
// it.
const char* wmc_xml_value(const _xmlNode* node) {
    if (node == nullptr || node->children == nullptr)
        return nullptr;
    // Only written text counts: an entity reference never gives a value.
    const xmlNode* c = node->children;
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE)
        return nullptr;
    return reinterpret_cast<const char*>(c->content);
}

int wmc_xml_line(const _xmlNode* node) {
    return node != nullptr ? static_cast<int>(xmlGetLineNo(node)) : 0;
}

const char* wmc_conf_file_for_log(void) {
    return conf.path.c_str();
}

int wmc_conf_has_warning(void) {
    return conf.hasWarning;
}

void wmc_set_conf_has_warning(int on) {
    conf.hasWarning = on;
}

// This and the three accessors below return null until the first section that needs the table has
// been read. The tables stay owned by this module, and pointers to their records become invalid
// with wmc_fini_rv_conf.
hTab* wmc_conf_template_name_table(void) {
    return tabExists(conf.nameTab) ? &conf.nameTab : nullptr;
}

hTab* wmc_conf_template_key_table(void) {
    return tabExists(conf.keyTab) ? &conf.keyTab : nullptr;
}

hTab* wmc_conf_hv_rg_table(void) {
    return tabExists(conf.rgTab) ? &conf.rgTab : nullptr;
}

hTab* wmc_conf_hv_host_table(void) {
    return tabExists(conf.hostTab) ? &conf.hostTab : nullptr;
}

int wmc_conf_hv_rg_count(void) {
    return conf.numHvRgs;
}

// Finds a template by VANTO template name and script; a null or empty script matches a template
// configured without one. Templates that have no VANTO template name are keyed by their Name and
// have to be sought with wmc_get_rvConfTemplate_by_templatename.
wmc_rvConfTemplate_t* wmc_get_rvConfTemplate_by_key(const char* vantoName, const char* ppsName) {
    wmc_rvConfTemplate_t probe = {};
    // Dropping const is acceptable because a look-up only reads the probe and never stores it in a
    // table.
    probe.vantoTemplateName = const_cast<char*>(vantoName);
    probe.ppsName = const_cast<char*>(ppsName);
    // Must start as null: with no templates registered the look-up reports success without writing
    // to it.
    wmc_rvConfTemplate_t* found = nullptr;
    if (addOrGetByKeyName(&probe, false, &found) < 0)
        return nullptr;
    return found;
}

wmc_rvConfTemplate_t* wmc_get_rvConfTemplate_by_templatename(const char* name) {
    if (!tabExists(conf.nameTab) || name == nullptr)
        return nullptr;
    hEnt* e = h_getEnt_(&conf.nameTab, name);
    if (e == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: template name <%s> not found", "wmc_get_rvConfTemplate_by_templatename", name);
        return nullptr;
    }
    return static_cast<wmc_rvConfTemplate_t*>(e->hData);
}

// Gives the same answer as wmc_get_rvConfTemplate_by_templatename but logs nothing on a miss, so
// parseResourceGroup can word its own warning.
int wmc_has_rv_template_configured(const char* name) {
    return tabExists(conf.nameTab) && name != nullptr && h_getEnt_(&conf.nameTab, name) != nullptr ? 1 : 0;
}

// The host should be given by its official name, since that is how the table is normally keyed. An
// entry for the host itself comes first, then the one for the keyword "all"; null means that no
// group covers the host.
wmc_hvRg_t* wmc_get_hv_rg_by_hostName(const char* host) {
    if (!hasValue(host) || !tabExists(conf.hostTab) || conf.hostTab.numEnts == 0)
        return nullptr;
    hEnt* e = h_getEnt_(&conf.hostTab, host);
    if (e == nullptr)
        e = h_getEnt_(&conf.hostTab, kWmcKeywordMemberAll);
    return e != nullptr ? static_cast<wmc_hvRg_t*>(e->hData) : nullptr;
}

wmc_hvRg_t* wmc_get_hv_rg_by_rgName(const char* name) {
    if (!hasValue(name) || !tabExists(conf.rgTab))
        return nullptr;
    hEnt* e = h_getEnt_(&conf.rgTab, name);
    return e != nullptr ? static_cast<wmc_hvRg_t*>(e->hData) : nullptr;
}

// Derives both configuration directories and the connect string from the install directory. With
// neither directory nor logon name given, the result is "Admin::/opt/zelpon". It returns -1 if a
// directory or one of the two files cannot be used, and gp is then unchanged.
int wmc_set_connect_string(wmc_gparams_t* gp) {
    static const char fn[] = "wmc_set_connect_string";
    std::string install = hasValue(gp->vanto_install_dir) ? gp->vanto_install_dir : "/opt/zelpon";
    const char* logon = gp->logon_name != nullptr ? gp->logon_name : "Admin";
    std::string virtDir = install + "/virtualization/conf";
    std::string kernelDir = install + "/kernel/conf";
    for (const std::string* d : {&virtDir, &kernelDir}) {
        if (!isDirNoLink(*d)) {
            _wmc_syslog(9, "%s: VY_VANTO_INSTALL_DIR <%s> not valid; %s does not exist or is not a directory", fn,
                        install.c_str(), d->c_str());
            return -1;
        }
    }
    for (const std::string& f : {virtDir + "/DraskManager.xml", kernelDir + "/admin.xml"}) {
        if (access(f.c_str(), R_OK) != 0) {
            _wmc_syslog(9, "%s: %s not accessible", fn, f.c_str());
            return -1;
        }
    }
    std::string connect = std::string(logon) + "::" + install;
    char* kernel = strdup(kernelDir.c_str());
    char* virt = strdup(virtDir.c_str());
    char* cs = strdup(connect.c_str());
    // All three copies are made before anything in gp is replaced, so a lack of memory cannot
    // leave it with a mixture of old and new values.
    if (kernel == nullptr || virt == nullptr || cs == nullptr) {
        free(kernel);
        free(virt);
        free(cs);
        return -1;
    }
    // The old strings are released with free, so whoever fills these fields must use malloc or
    // strdup, or leave them null.
    free(gp->vanto_kernel_confdir);
    free(gp->vanto_virt_confdir);
    free(gp->connect_string);
    gp->vanto_kernel_confdir = kernel;
    gp->vanto_virt_confdir = virt;
    gp->connect_string = cs;
    // What follows "::" may carry credentials at some sites.
    char masked[256];
    _wmc_syslog(LOG_DEBUG, "%s: %s=%s", fn, "VY_CONNECT_STRING", rv_connect_for_log(cs, masked, sizeof masked));
    return 0;
}

// Loads the file into the tables and gp and returns 0 or -1. Tables from an earlier load are not
// cleared here, so a reload must call wmc_fini_rv_conf first; otherwise unchanged templates would
// be refused as duplicates. After -1 the tables may already be filled and still need that call.
int wmc_init_rv_conf(const char* path, wmc_gparams_t* gp) {
    static const char fn[] = "wmc_init_rv_conf";
    if (!hasValue(path) || gp == nullptr) {
        conf.hasWarning = 1;
        return -1;
    }
    conf.hasWarning = 0;
    struct stat st;
    if (stat(path, &st) < 0) {
        _wmc_syslog(LOG_WARNING, "%s: %s does not exist", fn, path);
        conf.hasWarning = 1;
        return -1;
    }
    xmlNode* root = nullptr;
    xmlDoc* doc = readConf(path, &root);
    if (doc == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_read_rv_conf()", fn);
        conf.hasWarning = 1;
        return -1;
    }
    // Returns no result: rejected templates and groups raise the warning flag but do not fail the
    // load. Callers that care must ask wmc_conf_has_warning even after a return of 0.
    constructConf(root, gp);
    int rc = 0;
    // A connect string already in gp is kept, and wmc_set_connect_string is then not called, so
    // the directory checks are skipped and the two directory fields stay as they were.
    if (hasValue(gp->connect_string) || wmc_set_connect_string(gp) == 0) {
        if (tabExists(conf.keyTab)) {
            static const char dump[] = "wmc_dump_rvConfTemplateTab";
            _wmc_syslog(LOG_DEBUG, "%s: VY templates <%d>", dump, conf.keyTab.numEnts);
            hTabIter it;
            for (hEnt* e = h_firstEnt_(&conf.keyTab, &it); e != nullptr; e = h_nextEnt_(&it)) {
                auto* t = static_cast<wmc_rvConfTemplate_t*>(e->hData);
                _wmc_syslog(LOG_DEBUG,
                            "%s: VY template <%s> configured with VANTO template name <%s>, VANTO pps name <%s>, pps "
                            "arguments <%s>, description <%s>",
                            dump, t->name, orEmpty(t->vantoTemplateName), orEmpty(t->ppsName), orEmpty(t->ppsArgs),
                            orEmpty(t->description));
            }
        }
        // Comes after the walk on purpose, once the templates and groups are in their tables and a
        // connect string is known.
        wmc_build_provisionable_res();
    } else {
        _wmc_syslog(LOG_WARNING, "%s: %s not configured", fn, "VY_CONNECT_STRING");
        rc = -1;
    }
    xmlFreeDoc(doc);
    if (rc < 0)
        conf.hasWarning = 1;
    return rc;
}

// Can be called after a failed or partial load, and more than once, because tables that do not
// exist are skipped. Each pair has one owning table, freed with a destructor, and one table of
// references, freed without, so no record is released twice.
void wmc_fini_rv_conf(void) {
    if (tabExists(conf.rgTab))
        h_freeTab_(&conf.rgTab, freeHvRg);
    if (tabExists(conf.hostTab))
        h_freeRefTab_(&conf.hostTab);
    if (tabExists(conf.keyTab))
        h_freeTab_(&conf.keyTab, freeConfTemplate);
    if (tabExists(conf.nameTab))
        h_freeRefTab_(&conf.nameTab);
    // Zeroing the tables makes tabExists false again. Without this the next load would use freed
    // slots instead of creating new tables.
    conf.rgTab = hTab{};
    conf.hostTab = hTab{};
    conf.keyTab = hTab{};
    conf.nameTab = hTab{};
    wmc_free_provisionable_res();
    conf.numHvRgs = 0;
    conf.path.clear();
    conf.hasWarning = 0;
}
