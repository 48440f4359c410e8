// The ParametersConf section of the provisioning configuration: each VY_*
// parameter's reader, its bounds and replacement value, and the cross-checks
// between parameters.
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <vector>

#include "base/toolkit.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_log.h"

namespace {

// One below INT_MAX. Several rows of kParams store INT_MAX for "infinit" or in place of a refused
// value, so a number accepted under this bound cannot be mistaken for it.
constexpr int kMaxBound = 2147483646;

const char* file() {
    return wmc_conf_file_for_log();
}

// The type is tested first so that text and comment nodes between the elements are passed over.
// Only the local name is compared, since libxml2 keeps a namespace prefix apart from it.
bool isElement(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// A whole decimal integer in -2147483646..2147483647; leading blanks are
// allowed, nothing may follow.
bool toInt(const char* v, int* out) {
    if (v == nullptr || *v == '\0')
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    long n = strtol(v, &end, 10);
    // Because *end must be the terminator, "15 " and "0x10" are refused while " 15" passes.
    // -2147483647 and -2147483648 would fit an int but lie below the lower limit.
    if (errno != 0 || end == v || *end != '\0' || n < -2147483646L || n > 2147483647L)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// Null is neither yes nor no, so the callers may pass the result of singleValue unchecked. Case is
// ignored, and words such as "true" or "1" match neither isYes nor isNo.
bool isYes(const char* v) {
    return v != nullptr && (strcasecmp(v, "y") == 0 || strcasecmp(v, "yes") == 0);
}
bool isNo(const char* v) {
    return v != nullptr && (strcasecmp(v, "n") == 0 || strcasecmp(v, "no") == 0);
}

// How the message of a refused integer is formed.
enum class Msg {
    Default,    // "... <value> is invalid, now the default value <%d> will be used"
    Infinit,    // "... <value> is invalid, now the default value <infinit> will be used"
    KeyRange,   // "... <value> of KEY ... between N and 2147483646; ... (%d)"
};

// The limits of one integer parameter and the way its refusal is reported. The bounds are
// inclusive. The fallback is stored without being checked against them and may lie outside on
// purpose, as -1 does for VY_MACHINE_MAX_LIFETIME, whose range starts at 0.
struct IntRule {
    int min;
    int max;
    int fallback;
    int infinit;  // value stored for "infinit"; 0 when the word is not taken
    bool takesInfinit;
    // Selects the argument list that readInt passes along with fmt, so the two must agree in each
    // row. The format is not a literal at the call, and a mismatch would not be caught there by
    // the format check on warn.
    Msg kind;
    const char* logName;
    const char* fmt;
};

struct Param;
typedef void (*Reader)(const Param& p, xmlNode* node, wmc_gparams_t* gp);

// One row of the parameter table. The offset carries no type, so the reader has to suit the field:
// readInt and the yes/no readers write an int, the text, list, prefix and size readers a char
// pointer. The rule is used by readInt alone and stays empty in other rows.
struct Param {
    const char* key;
    Reader read;
    size_t field;  // offset of the setting in the block
    IntRule rule;
};

int& intField(wmc_gparams_t* gp, size_t off) {
    return *reinterpret_cast<int*>(reinterpret_cast<char*>(gp) + off);
}
// The string found here belongs to the block: setText frees it when it stores a new one, so it
// must be null or come from malloc.
char*& strField(wmc_gparams_t* gp, size_t off) {
    return *reinterpret_cast<char**>(reinterpret_cast<char*>(gp) + off);
}

void setText(char*& field, const char* v) {
    // The copy is made before the old text is freed. If memory runs out the setting keeps its old
    // text, and v may even point into the text being replaced.
    char* copy = strdup(v != nullptr ? v : "");
    if (copy == nullptr)
        return;
    free(field);
    field = copy;
}

// The first "Value" child with a value, or null.
const char* singleValue(xmlNode* node) {
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (!isElement(c, "Value"))
            continue;
        const char* v = wmc_xml_value(c);
        // An empty "Value" does not end the search: with an empty first child and "5" in the
        // second, the result is "5". Children after the first filled one are not looked at.
        if (v != nullptr && *v != '\0')
            return v;
    }
    return nullptr;
}

// Every "Value" child's value joined with single blanks; false when there is
// none.
bool valueList(xmlNode* node, std::string* out) {
    bool any = false;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (!isElement(c, "Value"))
            continue;
        const char* v = wmc_xml_value(c);
        if (v == nullptr || *v == '\0')
            continue;
        // The separator goes in front of every value but the first. Empty children were skipped
        // above, so they leave no double blank, though a value that holds blanks itself is joined
        // as it stands.
        if (any)
            *out += ' ';
        *out += v;
        any = true;
    }
    return any;
}

// The attribute lets the compiler check literal formats against their arguments. It stands on a
// declaration of its own because GCC does not take it in this place on a definition.
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    _wmc_vsyslog(LOG_WARNING, fmt, ap);
    va_end(ap);
    // Besides logging, a warning marks the whole configuration as having one. Code that logs with
    // _wmc_syslog directly has to set this mark itself, as readPrefixes does.
    wmc_set_conf_has_warning(1);
}

// A parameter without a value leaves the setting as it was; a value that is no integer or out of
// range is replaced by the fallback and reported. For VY_CLEAN_PERIOD, "0" is below the minimum of
// 1, so 1800 is stored.
void readInt(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    const char* v = singleValue(node);
    if (v == nullptr)
        return;
    const IntRule& r = p.rule;
    int n = 0;
    int& field = intField(gp, p.field);
    // The word is tried before toInt, which would refuse it. VY_MACHINE_MIN_TTL stores -1 here, a
    // value its minimum of 0 keeps out as a number. In rows that do not take the word, it falls
    // through and is refused like other text.
    if (r.takesInfinit && strcasecmp(v, "infinit") == 0) {
        field = r.infinit;
        return;
    }
    if (toInt(v, &n) && n >= r.min && n <= r.max) {
        field = n;
        return;
    }
    field = r.fallback;
    int line = wmc_xml_line(node);
    // Each case passes exactly the arguments its format names. The Infinit form has no number for
    // the replacement because its text already says "infinit"; its rows therefore have the same
    // value as fallback and infinit.
    switch (r.kind) {
    case Msg::Default:
        warn(r.fmt, r.logName, file(), line, v, r.fallback);
        break;
    case Msg::Infinit:
        warn(r.fmt, r.logName, file(), line, v);
        break;
    case Msg::KeyRange:
        warn(r.fmt, r.logName, file(), line, v, p.key, kMaxBound, r.fallback);
        break;
    }
}

// Any value other than y or yes turns the setting off without a message; only a missing or empty
// value leaves it alone.
void readYesFlag(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    const char* v = singleValue(node);
    if (v == nullptr)
        return;
    intField(gp, p.field) = isYes(v) ? 1 : 0;
}

// Without a value the setting is off as well.
void readYesFlagOrOff(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    intField(gp, p.field) = isYes(singleValue(node)) ? 1 : 0;
}

void readYesNo(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    const char* v = singleValue(node);
    if (v == nullptr)
        return;
    if (isYes(v))
        intField(gp, p.field) = 1;
    else if (isNo(v))
        intField(gp, p.field) = 0;
    else
        warn("%s: Reading file <%s> at line <%d>, value <%s> of %s is not y|yes|n|no; setting to the default value (%s).",
             "_wmc_conf_param_yes_or_no", file(), wmc_xml_line(node), v, p.key, "no");
}

// Any text, also an empty one, from the first "Value" child.
void readAnyText(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (isElement(c, "Value")) {
            // singleValue would skip an empty child, so the loop is written out here: an empty
            // first "Value" sets the text to "", and later children do not count.
            const char* v = wmc_xml_value(c);
            setText(strField(gp, p.field), v != nullptr ? v : "");
            return;
        }
    }
}

// Unlike readAnyText, an empty value cannot clear the text that is already set.
void readNonEmptyText(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    const char* v = singleValue(node);
    if (v != nullptr)
        setText(strField(gp, p.field), v);
}

void readList(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    std::string list;
    if (valueList(node, &list))
        setText(strField(gp, p.field), list.c_str());
}

// A prefix has 1 to 40 characters, each a letter, a digit, '-' or '_'.
bool goodPrefix(const std::string& s) {
    if (s.empty() || s.size() > 40)
        return false;
    // The characters are taken as unsigned because isalnum is undefined for negative values, which
    // a plain char above 127 can give.
    for (unsigned char c : s)
        if (!isalnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

// The list is taken whole or not at all. For "dev_ qa.1" the first prefix passes, the dot in the
// second fails, and the default replaces both.
void readPrefixes(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    static const char fn[] = "_wmc_conf_param_get_newvm_prefix";
    std::string list;
    if (!valueList(node, &list))
        return;
    size_t pos = 0;
    // The position may equal the size when the list ends in a blank; substr allows that and gives
    // an empty piece, which is skipped like the one between two blanks. After the last piece the
    // position is size + 1 and the loop ends.
    while (pos <= list.size()) {
        size_t end = list.find(' ', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string prefix = list.substr(pos, end - pos);
        if (!prefix.empty() && !goodPrefix(prefix)) {
            int line = wmc_xml_line(node);
            _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, the prefix <%s> of new VM is invalid", fn,
                        file(), line, prefix.c_str());
            setText(strField(gp, p.field), kWmcDefaultVmPrefix);
            _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, the default VM prefix <%s> will be used", fn,
                        file(), line, kWmcDefaultVmPrefix);
            wmc_set_conf_has_warning(1);
            return;
        }
        pos = end + 1;
    }
    setText(strField(gp, p.field), list.c_str());
}

// The sizes come from "memsize" children and are stored as one sorted text: 4096, 1024, 4096
// becomes "1024, 4096". Without such a child an empty text is stored.
void readSizes(const Param& p, xmlNode* node, wmc_gparams_t* gp) {
    std::vector<int> sizes;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (!isElement(c, "memsize"))
            continue;
        // Trimmed because toInt refuses blanks after the number, which are common around element
        // text.
        std::string v = dok::trimmed(dok::orEmpty(wmc_xml_value(c)));
        int n = 0;
        if (!toInt(v.c_str(), &n) || n < 0) {
            // The line number is taken from the child's own content, which an empty element does
            // not have. Either way the return below comes before setText, so one bad size leaves
            // the former setting untouched.
            if (c->children != nullptr)
                _wmc_syslog(LOG_WARNING, "%s: Reading file <%s> at line <%d>, value<%s> not valid; Ignored",
                            "_wmc_parse_rv_vmsize", file(), wmc_xml_line(c->children), v.c_str());
            _wmc_syslog(LOG_DEBUG, "%s: failed _wmc_parse_rv_vmsize()", "_wmc_parse_rv_vmsizes");
            return;
        }
        sizes.push_back(n);
    }
    std::sort(sizes.begin(), sizes.end());
    std::string text;
    bool first = true;
    int prev = 0;
    for (int n : sizes) {
        // After sorting, equal sizes are neighbours, so comparing with the previous one is enough.
        // Only positive sizes are merged: 0, 0, 512, 512 gives "0, 0, 512".
        if (!first && n == prev && n > 0)
            continue;
        if (!first)
            text += ", ";
        text += std::to_string(n);
        prev = n;
        first = false;
    }
    setText(strField(gp, p.field), text.c_str());
}

#define F(f) offsetof(wmc_gparams_t, f)
// The pieces are joined as literals, so the argument must be a literal without a percent sign.
// This form goes with Msg::Default and its five arguments, M_INFINIT with Msg::Infinit and its
// four.
#define M_DEFAULT(what) "%s: Reading file <%s> at line <%d>, the specified " what " <%s> is invalid, now the default value <%d> will be used"
#define M_INFINIT(what) "%s: Reading file <%s> at line <%d>, the specified " what " <%s> is invalid, now the default value <infinit> will be used"

// This text and the next two take the seven arguments of Msg::KeyRange. The lower bound is written
// into the text, so it has to match the minimum of the rows that use it: 1 here and in kM16, 0 in
// kM12.
const char kM7[] =
    "%s: Reading file <%s> at line <%d>, Value <%s> of %s is not a non-negative integer between 1 and %d; setting to "
    "the default value (%d)";
const char kM12[] =
    "%s: Reading file <%s> at line <%d>,  Value <%s> of %s is not a non-negative integer between 0 and %d; setting to "
    "the default value (%d).";
const char kM16[] =
    "%s: Reading file <%s> at line <%d>,  Value <%s> of %s is not a positive integer between 1 and %d; setting to "
    "the default value (%d).";

// The rule columns are minimum, maximum, fallback, value for "infinit", whether that word is
// taken, message kind, name for the log and format. For VY_LIVEMIG_MAX_DOWN_TIME, "infinit" stores
// INT_MAX, a refused value stores 0, and numbers from 0 to 2147483646 are kept. A new parameter
// needs only a row here, unless it depends on another one.
const Param kParams[] = {
    {"VY_VM_RESOURCE_GROUPS", readList, F(vm_resource_groups), {}},
    {"VY_VM_PREFIX", readPrefixes, F(vm_prefix), {}},
    {"VY_VM_UNINSTALL_PERIOD", readInt, F(vm_uninstall_period),
     {0, kMaxBound, 1440, 0, false, Msg::Default, "_wmc_conf_param_get_uninstall_period", M_DEFAULT("VM uninstall period")}},
    {"VY_MACHINE_MIN_TTL", readInt, F(host_ttl),
     {0, kMaxBound, 0, -1, true, Msg::Default, "_wmc_conf_param_min_ttl", M_DEFAULT("minimum TTL")}},
    {"VY_MACHINE_MAX_LIFETIME", readInt, F(host_maxLifeTime),
     {0, kMaxBound, -1, -1, true, Msg::Infinit, "_wmc_conf_param_max_life_time", M_INFINIT("max life time")}},
    {"VY_PROVISION_REQUEST_TIMEOUT", readInt, F(timeout_provisioning_request),
     {1, kMaxBound, INT_MAX, 0, false, Msg::Default, "_wmc_conf_param_timeout_prov_req", M_DEFAULT("timeout")}},
    {"VY_POSTACTION_PER_STEP", readYesFlag, F(postaction_per_step), {}},
    {"VY_PROVISION_REQUEST_UPDATE_INTERVAL", readInt, F(interval_checking_prov_actions),
     {1, kMaxBound, 15, 0, false, Msg::KeyRange, "_wmc_conf_param_interval_checking_prov_actions", kM7}},
    {"VY_INVENTORY_UPDATE_INTERVAL", readInt, F(interval_updating_inventory),
     {1, kMaxBound, 15, 0, false, Msg::KeyRange, "_wmc_conf_param_interval_updating_inventory", kM7}},
    {"VY_CLEAN_PERIOD", readInt, F(provisioning_clean_period),
     {1, kMaxBound, 1800, 0, false, Msg::Default, "_wmc_conf_param_prov_clean_period", M_DEFAULT("provision clean period")}},
    {"VY_PROVISION_REQUEST_MAX_FINISHED", readInt, F(max_finished_requests),
     {1, kMaxBound, 5000, 0, false, Msg::Default, "_wmc_conf_param_max_prov_fini",
      M_DEFAULT("max provision request finished")}},
    {"VY_WORKDIR", readAnyText, F(wmc_workdir), {}},
    {"VY_EVENT_FILES_MAX_NUM", readInt, F(max_event_files),
     {0, kMaxBound, 10, 0, false, Msg::Default, "_wmc_conf_param_max_event_files", M_DEFAULT("max event files")}},
    {"VY_EVENT_FILES_MIN_SWITCH_PERIOD", readInt, F(min_switch_event_interval),
     {0, kMaxBound, 1800, 0, false, Msg::Default, "_wmc_conf_param_min_switch_interval", M_DEFAULT("min switch period")}},
    {"VY_UNINSTALL_VM_WITH_POWEROFF", readYesFlagOrOff, F(uninstall_vm_with_poweroff), {}},
    {"VY_REPROVISION_GRACE_PERIOD", readInt, F(reprovision_grace_period),
     {0, INT_MAX, 0, 0, false, Msg::KeyRange, "_wmc_conf_param_reprovision_grace_period", kM12}},
    {"VY_VM_MEMSIZE_DEFINED", readSizes, F(vmsize_offering), {}},
    {"VY_DISABLE_BULK_QUERY_ACTIONS", readYesNo, F(disable_bulk_query), {}},
    {"VY_LOGON_NAME", readAnyText, F(logon_name), {}},
    {"VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS", readInt, F(host_ineligible_threshold_num_failed_requests),
     {0, INT_MAX, 5, 0, false, Msg::KeyRange, "_wmc_conf_param_host_ineligible_threshold_num_failed_requests", kM12}},
    {"VY_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD", readInt, F(time_period_host_ineligible_by_threshold),
     {1, INT_MAX, 3600, 0, false, Msg::KeyRange, "_wmc_conf_param_time_period_host_ineligible_by_threshold", kM16}},
    {"VY_VANTO_INSTALL_DIR", readNonEmptyText, F(vanto_install_dir), {}},
    {"VY_CONNECT_STRING", readNonEmptyText, F(connect_string), {}},
    {"VY_DISABLE_ASYNCHRONOUS_QUERY", readYesNo, F(disable_asynch), {}},
    {"VY_LIVEMIG_MAX_DOWN_TIME", readInt, F(livemig_max_down_time),
     {0, kMaxBound, 0, INT_MAX, true, Msg::Default, "_wmc_conf_param_max_down_time", M_DEFAULT("livemig max_down_time")}},
    {"VY_LIVEMIG_MAX_EXEC_TIME", readInt, F(livemig_max_exec_time),
     {1, kMaxBound, INT_MAX, INT_MAX, true, Msg::Infinit, "_wmc_conf_param_max_exec_time",
      M_INFINIT("livemig max_exec_time")}},
};

#undef F
#undef M_DEFAULT
#undef M_INFINIT

}  // namespace

int wmc_construct_rv_param(_xmlNode* node, wmc_gparams_t* gp) {
    // xmlGetProp returns a copy that must be released with xmlFree. The key points into it, so it
    // is freed only after the lookup and the reader are done.
    xmlChar* name = xmlGetProp(node, reinterpret_cast<const xmlChar*>("name"));
    if (name == nullptr)
        return -1;
    const char* key = reinterpret_cast<const char*>(name);
    const Param* found = nullptr;
    for (const Param& p : kParams)
        if (strcmp(p.key, key) == 0)
            found = &p;
    // An unknown name is a warning and still returns 0; -1 is kept for an element without a "name"
    // attribute.
    if (found == nullptr) {
        warn("%s: Reading file <%s> at line <%d>,  %s is not a valid parameter; ignored.", "wmc_construct_rv_param",
             file(), wmc_xml_line(node), key);
    } else {
        found->read(*found, node, gp);
    }
    xmlFree(name);
    return 0;
}

// Expects the first of the sibling nodes, not their parent. A failed element is logged and the
// rest are still read, so the result is 0 in every case.
int wmc_construct_rv_params(_xmlNode* node, wmc_gparams_t* gp) {
    for (xmlNode* n = node; n != nullptr; n = n->next)
        if (isElement(n, "Parameter") && wmc_construct_rv_param(n, gp) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_construct_rv_param()", "wmc_construct_rv_params");
    // Runs after the last parameter has been read, so the order of the elements in the file does
    // not affect the comparisons.
    wmc_check_rv_params_relation(gp);
    return 0;
}

// The checks run in sequence on values that earlier ones may have changed. With a timeout of 10, a
// grace period of 20 and a request interval of 15, the grace period first drops to 0 and then the
// timeout rises to INT_MAX.
int wmc_check_rv_params_relation(wmc_gparams_t* gp) {
    static const char fn[] = "wmc_check_rv_params_relation";
    static const char greater[] = " %s: %s (%d) must be greater than %s (%d); setting to the default value (%d).";
    if (gp->timeout_provisioning_request > 0 && gp->reprovision_grace_period >= gp->timeout_provisioning_request) {
        warn(" %s: %s (%d) must be smaller than %s (%d); setting to the default value (%d).", fn,
                 "VY_REPROVISION_GRACE_PERIOD", gp->reprovision_grace_period, "VY_PROVISION_REQUEST_TIMEOUT",
                 gp->timeout_provisioning_request, 0);
        gp->reprovision_grace_period = 0;
    }
    // A lifetime of -1 stands for "infinit" and a TTL of 0 sets no minimum, so neither is
    // compared. A lifetime of 30 with a TTL of 60 becomes -1.
    if (gp->host_maxLifeTime != -1 && gp->host_ttl != 0 && gp->host_maxLifeTime < gp->host_ttl) {
        warn(" %s: %s (%d) must be larger than %s (%d); setting to the default value (infinit).", fn,
                 "VY_MACHINE_MAX_LIFETIME", gp->host_maxLifeTime, "VY_MACHINE_MIN_TTL", gp->host_ttl);
        gp->host_maxLifeTime = -1;
    }
    // The period has a meaning only together with the failure threshold, and a threshold of 0
    // switches that off, so the period is cleared too.
    if (gp->time_period_host_ineligible_by_threshold > 0 && gp->host_ineligible_threshold_num_failed_requests == 0) {
        warn(" %s: %s (%d) cannot be configured when %s (%d) is disabled; ignored.", fn,
                 "VY_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD", gp->time_period_host_ineligible_by_threshold,
                 "VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS", gp->host_ineligible_threshold_num_failed_requests);
        gp->time_period_host_ineligible_by_threshold = 0;
    }
    if (gp->timeout_provisioning_request > 0 && gp->timeout_provisioning_request <= gp->interval_checking_prov_actions) {
        warn(greater, fn, "VY_PROVISION_REQUEST_TIMEOUT", gp->timeout_provisioning_request,
                 "VY_PROVISION_REQUEST_UPDATE_INTERVAL", gp->interval_checking_prov_actions, INT_MAX);
        gp->timeout_provisioning_request = INT_MAX;
    }
    // If the check above has just stored INT_MAX, this one cannot fire for an interval set by
    // readInt, which accepts at most 2147483646.
    if (gp->timeout_provisioning_request > 0 && gp->timeout_provisioning_request <= gp->interval_updating_inventory) {
        warn(greater, fn, "VY_PROVISION_REQUEST_TIMEOUT", gp->timeout_provisioning_request,
                 "VY_INVENTORY_UPDATE_INTERVAL", gp->interval_updating_inventory, INT_MAX);
        gp->timeout_provisioning_request = INT_MAX;
    }
    // Only logged: a missing directory does not mark the configuration as having a warning.
    if (gp->vanto_install_dir == nullptr || *gp->vanto_install_dir == '\0')
        _wmc_syslog(9, " %s: %s not configured", fn, "VY_VANTO_INSTALL_DIR");
    return 0;
}
