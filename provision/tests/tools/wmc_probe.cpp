// Test-only driver of the provisioning library through the module's loader
// and wrappers: loads the library, logs on, runs one wrapper and prints one
// stable line per record or action, so that tests see what the module would.
//
//   wmc_probe zur <libdir> <connect string> <command> [args]
//   wmc_probe conf <confdir> <cluster> [<shared file>]
//   wmc_probe records <libdir> <connect string> <confdir> <cluster>
//   wmc_probe inventory <libdir> <connect string> <confdir> <cluster> [--passes n]
//   wmc_probe reqtext <request text>
//   wmc_probe events <file> [--workinfo w]... [--state mask] [--from t --to t]
//   wmc_probe inventory-file write|read <workdir>
//   wmc_probe run <libdir> <confdir> <cluster> [--reduced|--check] [--passes n]
//   wmc_probe run <libdir> <confdir> <cluster> --full [--passes n] [--advance s]
//             [--callbacks <file>] [--workinfo w] [--submit '<request text>']...
//             [--finish-and-restart]
//
// conf reads the XML configuration (with the resource table of the shared
// file when given) and prints one line per parameter, VY template, resource
// group and configured provisionable resource, then the warning flag; the
// module's messages go to standard error. records builds template and
// machine control blocks from the library's arrays with the configuration's
// VY templates and prints them with the module's own prints (host names
// resolve through the hosts file in $QAL_CONFDIR when set). inventory runs n
// synchronous inventory passes of the resource manager (before pass k, a
// file "<world file>.<k>" replaces the world file when there is one) and
// prints after each the machine, template and group tables and the summary.
// reqtext reads a request text and writes it back. events prints
// one line per record of an event file; inventory-file writes the inventory
// file from lines on standard input or prints what it holds
// (wmc_probe_files.h). run starts the module as a host program does
// (the work directory under $WMC_PROBE_SHARED_DIR, else the configuration
// directory), runs n periodic passes, each once the library thread has
// queued a batch, prints the tables after each and finishes; its messages go
// to standard error.
//
// Commands: hypervisors, pms, vms, templates, actions, vm <id>,
// poweron <vm> <host> [mem vcpus], shutdown <vm> [force], save <vm>,
// restore <vm> <host>, install <template> <vm> <hypervisor> [script [args]],
// uninstall <vm>, switch <machine> <template> [script [args]],
// poweronpm <machine>, move <vm> <host>, migrate <vm> <hypervisor> [l1 l2],
// snapshot <vm> <file> <host>, revert <vm> <file> <host>,
// delcheckpoint <vm> <file>, check <action id>.
// A failure prints "wmc_probe: <text>" and ends with status 1.
#include <algorithm>
#include <cstdarg>
#include <syslog.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "comm/names/name_service.h"
#include "conf/shared_reader.h"
#include "provision/rv_zur.h"
#include "provision/wmc.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_event_iter.h"
#include "provision/wmc_params.h"
#include "provision/wmc_records.h"
#include "provision/wmc_request.h"
#include "provision/wmc_resmgr.h"
#include "resreq/name_tables.h"
#include "provision/wmc_log.h"
#include "provision/wmc_util.h"
#include "provision/tests/tools/wmc_probe_files.h"
#include "provision/tests/tools/wmc_probe_full.h"

namespace {

// Stands in "-" for null and empty text, so a missing value still fills its place on the line.
// Otherwise it returns its argument itself, which is then valid just as long as the caller's
// string.
const char* s(const char* t) {
    return t != nullptr && *t != '\0' ? t : "-";
}

void printMachine(const zurMachine_t* m) {
    static const char* kinds[] = {"machine", "hypervisor", "pm", "vm"};
    // Types 1 to 3 index the table; other values fall back to "machine" rather than reading past
    // its end.
    const char* kind = m->type >= 1 && m->type <= 3 ? kinds[m->type] : kinds[0];
    printf("%s %s name=%s host=%s state=%d group=%s template=%s maxmem=%ld ncpus=%d mem=%ld", kind, s(m->id),
           s(m->name), s(m->hostName), m->state, s(m->resGroup), s(m->templateName), m->maxmem, m->ncpus, m->mem);
    // The cell may be absent. When present, the machine type decides which of its fields is
    // printed: hvType for a hypervisor, the hypervisor's name for a VM, and pmFlag for the rest.
    if (m->cell != nullptr) {
        if (m->type == ZUR_MTYPE_HYPERVISOR)
            printf(" hvtype=%s", s(m->cell->hvType));
        else if (m->type == ZUR_MTYPE_VM)
            printf(" hypervisor=%s", s(m->cell->hypervisor));
        else
            printf(" flag=%d", m->cell->pmFlag);
    }
    if (m->destHyperId != nullptr)
        printf(" dest=%s", m->destHyperId);
    printf("\n");
}

void printTemplate(const zurTemplate_t* t) {
    printf("template %s name=%s type=%d kind=%d hypertype=%d", s(t->id), s(t->name), t->type, t->kind,
           t->hypertype);
    // A host-list template is described by its hosts and other types by their resource group, so
    // the last field of the line depends on the type.
    if (t->type == ZUR_TTYPE_HOSTLIST) {
        std::string hosts;
        // The array ends with a null pointer and may itself be null. Hosts h1 and h2 give
        // "hosts=h1,h2"; none give "hosts=-".
        for (char** h = t->hosts; h != nullptr && *h != nullptr; h++)
            hosts += (hosts.empty() ? "" : ",") + std::string(*h);
        printf(" hosts=%s\n", s(hosts.c_str()));
    } else {
        printf(" group=%s\n", s(t->resGroup));
    }
}

void printAction(const zurAction_t* a) {
    printf("action %s state=%d newid=%s errcode=%d errmsg=%s\n", s(a->id), a->state, s(a->machineId), a->errCode,
           s(a->errMessage));
}

// Reports the library's current error and returns 1 as the exit status. It has to run before
// rv_fini_zur, because without a table the text is null, printed as "-", and the number is -1.
int failed(const std::string& what) {
    const char* msg = rv_get_errmsg();
    printf("wmc_probe: %s failed: %s (errno %d)\n", what.c_str(), s(msg), rv_get_errno());
    return 1;
}

// The commands, printed for a call the probe cannot read.
const char kUsage[] =
    "usage:\n"
    "  wmc_probe zur <libdir> <connect string> <command> [args]\n"
    "  wmc_probe conf <confdir> <cluster> [<shared file>]\n"
    "  wmc_probe records <libdir> <connect string> <confdir> <cluster>\n"
    "  wmc_probe inventory <libdir> <connect string> <confdir> <cluster> [--passes n]\n"
    "  wmc_probe reqtext <request text>\n"
    "  wmc_probe events <file> [--workinfo w]... [--state mask] [--from t --to t]\n"
    "  wmc_probe inventory-file write|read <workdir>\n"
    "  wmc_probe run <libdir> <confdir> <cluster> [--reduced|--check] [--passes n]\n"
    "  wmc_probe run <libdir> <confdir> <cluster> --full [--passes n] [--advance s]\n"
    "            [--callbacks <file>] [--workinfo w] [--submit '<request text>']... [--finish-and-restart]\n"
    "run ends by naming the event and history files it left.";

// Also serves for failures that are not about syntax, such as a library that does not load. It
// writes to standard output like the records do, and its 1 becomes the exit status.
int usage(const char* text) {
    printf("wmc_probe: %s\n", text);
    return 1;
}

// An argument that was not given becomes null. The wrappers refuse null where a value is required,
// so the commands need no argument counts of their own.
const char* opt(const std::vector<const char*>& a, size_t i) {
    return i < a.size() ? a[i] : nullptr;
}

// The three machine queries share one signature, so the wrapper is passed in. The array belongs to
// the caller after success and is released here, records included.
int listMachines(int (*get)(int*, zurMachine_t***), const char* what) {
    int count = 0;
    zurMachine_t** arr = nullptr;
    if (get(&count, &arr) < 0)
        return failed(what);
    for (int i = 0; i < count; i++)
        printMachine(arr[i]);
    rv_freeup_machines(count, arr);
    return 0;
}

// Runs the command; 0 or 1.
int run(const std::string& cmd, const std::vector<const char*>& a) {
    if (cmd == "hypervisors")
        return listMachines(rv_get_hypervisors, "hypervisors");
    if (cmd == "pms")
        return listMachines(rv_get_pms, "pms");
    if (cmd == "vms")
        return listMachines(rv_get_vms, "vms");
    if (cmd == "templates") {
        int count = 0;
        zurTemplate_t** arr = nullptr;
        if (rv_get_templates(&count, &arr) < 0)
            return failed(cmd);
        for (int i = 0; i < count; i++)
            printTemplate(arr[i]);
        rv_freeup_templates(count, arr);
        return 0;
    }
    if (cmd == "actions") {
        int count = 0;
        zurAction_t** arr = nullptr;
        if (rv_get_actions(&count, &arr) < 0)
            return failed(cmd);
        for (int i = 0; i < count; i++) {
            printAction(arr[i]);
            // There is no bulk release for actions, so the records go one by one and the array
            // itself afterwards.
            rv_freeup_action(&arr[i]);
        }
        free(arr);
        return 0;
    }
    if (cmd == "vm") {
        zurMachine_t* m = nullptr;
        // Without an id, opt gives null, the wrapper returns -1 and the command ends as a failure.
        if (rv_get_vm(opt(a, 0), &m) < 0)
            return failed(cmd);
        printMachine(m);
        rv_freeup_machine(&m);
        return 0;
    }
    // Starts as null because the shared ending tests it: a branch that succeeds without handing
    // out an action counts as failed.
    zurAction_t* action = nullptr;
    int rc;
    if (cmd == "check") {
        rc = rv_check_action_by_id(opt(a, 0), &action);
    } else if (cmd == "poweron") {
        // Memory and processor count are optional and are passed on as 0 when left out.
        long mem = opt(a, 2) != nullptr ? atol(a[2]) : 0;
        int vcpus = opt(a, 3) != nullptr ? atoi(a[3]) : 0;
        rc = rv_poweron_vm(opt(a, 0), opt(a, 1), mem, vcpus, &action);
    } else if (cmd == "shutdown") {
        // The word has to be exactly "force" to set bit 0x1; another word, or none, asks for a
        // plain shutdown.
        int flags = opt(a, 1) != nullptr && strcmp(a[1], "force") == 0 ? 0x1 : 0;
        rc = rv_shutdown_vm(opt(a, 0), flags, &action);
    } else if (cmd == "save") {
        rc = rv_save_vm(opt(a, 0), &action);
    } else if (cmd == "restore") {
        rc = rv_restore_vm(opt(a, 0), opt(a, 1), &action);
    } else if (cmd == "install") {
        rc = rv_install_vm(opt(a, 0), opt(a, 1), opt(a, 2), 0, opt(a, 3), opt(a, 4), &action);
    } else if (cmd == "uninstall") {
        rc = rv_uninstall_vm(opt(a, 0), &action);
    } else if (cmd == "switch") {
        rc = rv_switch_pm(opt(a, 0), opt(a, 1), opt(a, 2), opt(a, 3), &action);
    } else if (cmd == "poweronpm") {
        rc = rv_poweron_pm(opt(a, 0), &action);
    } else if (cmd == "move") {
        rc = rv_move_vm(opt(a, 0), opt(a, 1), &action);
    } else if (cmd == "migrate") {
        int l1 = opt(a, 2) != nullptr ? atoi(a[2]) : 0;
        int l2 = opt(a, 3) != nullptr ? atoi(a[3]) : 0;
        // The fixed 1 asks for a live migration; the two limits are 0 unless given.
        rc = rv_live_migrate_vm(opt(a, 0), opt(a, 1), 1, l1, l2, &action);
    } else if (cmd == "snapshot") {
        rc = rv_snapshot_vm(opt(a, 0), opt(a, 1), opt(a, 2), &action);
    } else if (cmd == "revert") {
        rc = rv_restart_vm(opt(a, 0), opt(a, 1), opt(a, 2), &action);
    } else if (cmd == "delcheckpoint") {
        rc = rv_delete_checkpoint(opt(a, 0), opt(a, 1), &action);
    } else {
        return usage(("unknown command " + cmd).c_str());
    }
    if (rc < 0 || action == nullptr)
        return failed(cmd);
    if (cmd == "check")
        printf("check ");
    printAction(action);
    rv_freeup_action(&action);
    return 0;
}

// Takes the vector by value so that sorting leaves the caller's order alone. Hash tables are
// walked in no useful order, and sorting is what makes the output stable: {"b", "a"} with ","
// gives "a,b", and an empty vector gives an empty string.
std::string joinSorted(std::vector<std::string> v, const char* sep) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (const std::string& x : v)
        out += (out.empty() ? "" : sep) + x;
    return out;
}

// Prints one line per setting in a fixed order. The lines read straight from the structure, so
// this must run before _wmc_gparam_free.
void printParams(const wmc_gparams_t& g) {
    char masked[256];
    printf("param VY_VM_RESOURCE_GROUPS=%s\n", s(g.vm_resource_groups));
    printf("param VY_VM_PREFIX=%s\n", s(g.vm_prefix));
    printf("param VY_VM_UNINSTALL_PERIOD=%d\n", g.vm_uninstall_period);
    printf("param VY_MACHINE_MIN_TTL=%d\n", g.host_ttl);
    printf("param VY_MACHINE_MAX_LIFETIME=%d\n", g.host_maxLifeTime);
    printf("param VY_PROVISION_REQUEST_TIMEOUT=%d\n", g.timeout_provisioning_request);
    printf("param VY_POSTACTION_PER_STEP=%d\n", g.postaction_per_step);
    printf("param VY_PROVISION_REQUEST_UPDATE_INTERVAL=%d\n", g.interval_checking_prov_actions);
    printf("param VY_INVENTORY_UPDATE_INTERVAL=%d\n", g.interval_updating_inventory);
    printf("param VY_CLEAN_PERIOD=%d\n", g.provisioning_clean_period);
    printf("param VY_PROVISION_REQUEST_MAX_FINISHED=%d\n", g.max_finished_requests);
    printf("param VY_WORKDIR=%s\n", s(g.wmc_workdir));
    printf("param VY_EVENT_FILES_MAX_NUM=%d\n", g.max_event_files);
    printf("param VY_EVENT_FILES_MIN_SWITCH_PERIOD=%d\n", g.min_switch_event_interval);
    printf("param VY_UNINSTALL_VM_WITH_POWEROFF=%d\n", g.uninstall_vm_with_poweroff);
    printf("param VY_REPROVISION_GRACE_PERIOD=%d\n", g.reprovision_grace_period);
    // Tested for null instead of going through s(), so a value that is set but empty prints as
    // nothing after the "=", while an unset one prints "-". The logon name below is treated the
    // same way.
    printf("param VY_VM_MEMSIZE_DEFINED=%s\n", g.vmsize_offering != nullptr ? g.vmsize_offering : "-");
    printf("param VY_DISABLE_BULK_QUERY_ACTIONS=%d\n", g.disable_bulk_query);
    printf("param VY_LOGON_NAME=%s\n", g.logon_name != nullptr ? g.logon_name : "-");
    printf("param VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS=%d\n", g.host_ineligible_threshold_num_failed_requests);
    printf("param VY_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD=%d\n", g.time_period_host_ineligible_by_threshold);
    printf("param VY_VANTO_INSTALL_DIR=%s\n", s(g.vanto_install_dir));
    // The connect string can carry credentials, so it is shown up to its first "::" and not in
    // full.
    printf("param VY_CONNECT_STRING=%s\n",
           g.connect_string != nullptr ? rv_connect_for_log(g.connect_string, masked, sizeof masked) : "-");
    printf("param VY_DISABLE_ASYNCHRONOUS_QUERY=%d\n", g.disable_asynch);
    printf("param VY_LIVEMIG_MAX_DOWN_TIME=%d\n", g.livemig_max_down_time);
    printf("param VY_LIVEMIG_MAX_EXEC_TIME=%d\n", g.livemig_max_exec_time);
}

void printConfTemplates() {
    hTab* names = wmc_conf_template_name_table();
    std::vector<std::string> lines;
    hTabIter it;
    // The table pointer may be null, in which case the loop does not start; the inner loop guards
    // the template's resource table likewise.
    for (hEnt* e = names != nullptr ? h_firstEnt_(names, &it) : nullptr; e != nullptr; e = h_nextEnt_(&it)) {
        auto* t = static_cast<wmc_rvConfTemplate_t*>(e->hData);
        std::vector<std::string> res;
        hTabIter ri;
        for (hEnt* r = t->resAttributes != nullptr ? h_firstEnt_(t->resAttributes, &ri) : nullptr; r != nullptr;
             r = h_nextEnt_(&ri)) {
            auto* p = static_cast<wmc_provisionableRes_t*>(r->hData);
            // The value is added in brackets when there is one: name "mem", type 0 and value
            // "4096" give "mem:0(4096)", without a value just "mem:0".
            res.push_back(std::string(p->name) + ":" + std::to_string(p->type) +
                          (p->value != nullptr ? "(" + std::string(p->value) + ")" : ""));
        }
        char line[4096];
        // snprintf cuts a longer line to 4095 characters. The joined string is a temporary that
        // lives until the end of this statement, so its c_str() may be passed here but not kept.
        snprintf(line, sizeof line, "template %s vanto=%s script=%s args=%s description=%s resources=%s", t->name,
                 s(t->vantoTemplateName), s(t->ppsName), s(t->ppsArgs), s(t->description),
                 s(joinSorted(res, ",").c_str()));
        lines.push_back(line);
    }
    // The vector holds one element, the sorted lines as one block, so the body runs once; with no
    // templates the block is empty and nothing is printed.
    for (const std::string& l : std::vector<std::string>{joinSorted(lines, "\n")})
        if (!l.empty())
            printf("%s\n", l.c_str());
}

void printConfGroups() {
    hTab* groups = wmc_conf_hv_rg_table();
    std::vector<std::string> lines;
    hTabIter it;
    for (hEnt* e = groups != nullptr ? h_firstEnt_(groups, &it) : nullptr; e != nullptr; e = h_nextEnt_(&it)) {
        auto* g = static_cast<wmc_hvRg_t*>(e->hData);
        std::vector<std::string> members;
        // The host table maps a host name to its group, so finding the members means walking that
        // table once for each group.
        hTab* hosts = wmc_conf_hv_host_table();
        hTabIter hi;
        for (hEnt* h = hosts != nullptr ? h_firstEnt_(hosts, &hi) : nullptr; h != nullptr; h = h_nextEnt_(&hi))
            if (h->hData == g)
                members.push_back(h->keyname);
        char line[4096];
        snprintf(line, sizeof line, "group %s template=%s flags=0x%x members=%s", g->name, s(g->templateName),
                 g->flags, s(joinSorted(members, ",").c_str()));
        lines.push_back(line);
    }
    std::string all = joinSorted(lines, "\n");
    if (!all.empty())
        printf("%s\n", all.c_str());
}

// Reads the configuration without loading the library. Settings and tables are printed only after
// a successful read, but the warning flag is printed and the configuration released in both cases.
int runConf(const char* confDir, const char* cluster, const char* sharedFile) {
    // Zeroed first, so that the fields not set here reach _wmc_gparam_init as 0 or null.
    wmc_init_params_t init = {};
    init.debug = getenv("WMC_PROBE_DEBUG") != nullptr ? 1 : 0;
    _wmc_gparam_init(&_gparams, &init);
    if (sharedFile != nullptr) {
        sharedConf* sc = kx_readshared(sharedFile);
        // The conditions run left to right and stop at the first failure: the file must yield its
        // info part before that is parsed, and the resource table is filled last.
        if (sc == nullptr || sc->info == nullptr || initParse(sc->info) < 0 ||
            wmc_initProvisionableResTab(sc->info) < 0)
            return usage("cannot read the shared file");
    }
    if (wmc_check_rv_conf_file(confDir, cluster, 1) < 0)
        return usage("no configuration file");
    int rc = wmc_init_rv_conf(wmc_conf_get_rv_conf_file_path(), &_gparams);
    // The resource table is needed up to the end of the XML read and is dropped before the
    // printing; the resources printed below must come from what the iterator still offers after
    // that.
    wmc_finiProvisionableResTab();
    if (rc == 0) {
        printParams(_gparams);
        printConfTemplates();
        printConfGroups();
        std::vector<std::string> res;
        wmc_res_iter_t it;
        // The iterator yields one resource at a time; the lines are gathered first so that they
        // can be sorted.
        for (wmc_iter_init_resource_provisionable(&it); wmc_iter_more_resource_provisionable(&it);
             wmc_iter_next_resource_provisionable(&it))
            res.push_back(std::string("resource ") + wmc_iter_get_resource_provisionable(&it) + " class=" +
                          std::to_string(wmc_iter_get_resource_type(&it)));
        std::string all = joinSorted(res, "\n");
        if (!all.empty())
            printf("%s\n", all.c_str());
    } else {
        printf("wmc_probe: reading the configuration failed\n");
    }
    printf("warning %d\n", wmc_conf_has_warning());
    wmc_fini_rv_conf();
    _wmc_gparam_free(&_gparams);
    return rc == 0 ? 0 : 1;
}

// The resource manager's tables as far as the records command needs them.
struct RecordTables {
    std::vector<tcb*> libTemplates;
    std::vector<wmc_template_t*> joined;
    std::vector<mcb*> machines;
};
// Global because the hooks below are plain function pointers without a context argument.
RecordTables recTables;

// Adds each library template with this name to the link, so several matches are all handed on;
// templates without a name are passed over.
void recTemplatesByTname(const char* tname, link_t* out) {
    for (tcb* b : recTables.libTemplates)
        if (b->tmpl->tname != nullptr && strcmp(b->tmpl->tname, tname) == 0)
            inLink(out, b->tmpl);
}
// Keeps the record that is handed in; runRecords frees it later with wmc_free_template.
int recAddTemplate(wmc_template_t* t) {
    recTables.joined.push_back(t);
    return 0;
}
// Where names repeat, the one added first wins.
wmc_template_t* recFirstTemplate(const char* name) {
    for (wmc_template_t* t : recTables.joined)
        if (t->name != nullptr && strcmp(t->name, name) == 0)
            return t;
    return nullptr;
}
// Finds just those machines already entered, which makes the order of the queries in runRecords
// matter.
mcb* recMcbByHname(const char* hname) {
    for (mcb* b : recTables.machines)
        if (b->machine->hname != nullptr && strcmp(b->machine->hname, hname) == 0)
            return b;
    return nullptr;
}

// Messages arrive without a line end, so one is added. Going to standard output places them among
// the records, which is what the records command wants: the module's own prints are its result.
void logToStdout(int, const char* fmt, va_list ap) {
    vprintf(fmt, ap);
    printf("\n");
}

// The settings, the module log, host names from the hosts file in
// $QAL_CONFDIR when set, and the XML configuration; false when it cannot be
// read.
bool setUpModule(int debug, wmc_log_callback_t log, const char* confDir, const char* cluster) {
    wmc_init_params_t init = {};
    init.debug = debug;
    init.log_callback = log;
    _wmc_gparam_init(&_gparams, &init);
    wmc_init_syslog();
    if (const char* hostsDir = getenv("QAL_CONFDIR")) {
        nsInitParams ns = {};
        ns.hostsDir = hostsDir;
        ns_init_(&ns);
    }
    // The path is asked for only after the check has succeeded, since && stops at the first
    // failure.
    return wmc_check_rv_conf_file(confDir, cluster, 1) == 0 &&
           wmc_init_rv_conf(wmc_conf_get_rv_conf_file_path(), &_gparams) == 0;
}

// Builds template and machine control blocks from the library's arrays, as
// an inventory pass does, and prints them.
int runRecords(const char* libDir, const char* connect, const char* confDir, const char* cluster) {
    if (!setUpModule(1, logToStdout, confDir, cluster))
        return usage("cannot read the configuration");
    if (rv_init_zur(libDir, 0, _wmc_syslog) < 0)
        return usage("cannot load the library");
    if (rv_logon(connect) < 0)
        return failed("logon");
    wmc_record_tables_t hooks = {};
    hooks.templates_by_tname = recTemplatesByTname;
    hooks.add_template_by_name = recAddTemplate;
    hooks.first_template_by_name = recFirstTemplate;
    hooks.mcb_by_hname = recMcbByHname;
    // The hooks must be in place before wmc_populate_rvTemplates, which finds the library's
    // templates and stores the joined ones through them.
    wmc_set_record_tables(&hooks);

    int count = 0;
    zurTemplate_t** templates = nullptr;
    if (rv_get_templates(&count, &templates) < 0)
        return failed("templates");
    // A template for which no control block could be made is left out without a message.
    for (int i = 0; i < count; i++)
        if (tcb* b = _wmc_create_tcb(templates[i]))
            recTables.libTemplates.push_back(b);
    rv_freeup_templates(count, templates);
    if (wmc_populate_rvTemplates() < 0)
        return usage("joining the templates failed");
    // Sorted by name and then by tid, with a null tid taken as empty: ("small", null) comes before
    // ("small", "t1"). The second key keeps templates of the same name in a stable order.
    std::sort(recTables.joined.begin(), recTables.joined.end(), [](wmc_template_t* a, wmc_template_t* b) {
        int c = strcmp(a->name, b->name);
        return c != 0 ? c < 0 : strcmp(a->tid != nullptr ? a->tid : "", b->tid != nullptr ? b->tid : "") < 0;
    });
    for (wmc_template_t* t : recTables.joined) {
        printf("joined %s tname=%s tid=%s script=%s args=%s description=%s\n", t->name, s(t->tname), s(t->tid),
               s(t->ppsName), s(t->ppsArgs), s(t->description));
        wmc_print_template(LOG_DEBUG, t);
    }

    std::vector<mcb*> hypervisors, vms;
    using Getter = int (*)(int*, zurMachine_t***);
    // Hypervisors come first so that the physical machines read after them can be matched to
    // records that already exist.
    const std::pair<Getter, int> getters[] = {{rv_get_hypervisors, 0}, {rv_get_pms, 1}, {rv_get_vms, 2}};
    for (auto [get, kind] : getters) {
        zurMachine_t** arr = nullptr;
        if (get(&count, &arr) < 0)
            return failed("machines");
        for (int i = 0; i < count; i++) {
            // A physical machine whose host name is already known is the same box seen a second
            // time. It updates that record instead of getting one of its own, so hypervisor hosts
            // are not listed twice.
            mcb* existing = kind == 1 && arr[i]->hostName != nullptr ? recMcbByHname(arr[i]->hostName) : nullptr;
            if (existing != nullptr) {
                _wmc_update_pmmcb(existing, arr[i]);
                continue;
            }
            mcb* b = _wmc_create_mcb(arr[i]);
            // A refused machine is reported and skipped, and the run goes on with the rest.
            if (b == nullptr) {
                printf("no record for %s\n", s(arr[i]->id));
                continue;
            }
            recTables.machines.push_back(b);
            if (kind == 0)
                hypervisors.push_back(b);
            else if (kind == 2)
                vms.push_back(b);
        }
        rv_freeup_machines(count, arr);
    }
    // Links are made after the three queries, when both ends exist. A VM names its hypervisor by
    // host name, so hyperid is compared with hname; a VM without a match stays unlinked.
    for (mcb* vm : vms)
        for (mcb* hv : hypervisors)
            if (vm->machine->hyperid != nullptr && hv->machine->hname != nullptr &&
                strcmp(vm->machine->hyperid, hv->machine->hname) == 0)
                _wmc_mach_linkvmhv(vm, hv);
    for (mcb* b : recTables.machines)
        _wmc_print_mcb(LOG_DEBUG, b);

    for (mcb* b : recTables.machines)
        _wmc_free_mcb(b);
    for (wmc_template_t* t : recTables.joined)
        wmc_free_template(t);
    for (tcb* b : recTables.libTemplates)
        _wmc_free_tcb(b);
    // The hooks structure is a local variable, so it is taken out of use before the function
    // returns.
    wmc_set_record_tables(nullptr);
    rv_logoff();
    rv_fini_zur();
    wmc_fini_rv_conf();
    _wmc_gparam_free(&_gparams);
    return 0;
}

// Keeps the module's messages on standard error, apart from the result lines that tests read from
// standard output.
void logToStderr(int, const char* fmt, va_list ap) {
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
}

// The link's entries are untyped, and the flag decides the cast: true for machines, false for
// templates. It has to match the link passed in, because nothing checks it. An empty link gives
// "-".
std::string joined(const link_t* l, bool machines) {
    std::vector<std::string> words;
    linkiter_t it;
    traverseInit(l, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
        words.push_back(machines ? s(static_cast<wmc_machine_t*>(p)->machid)
                                 : s(static_cast<wmc_template_t*>(p)->name));
    return s(joinSorted(words, ",").c_str());
}

// The order of the tests matters. The partial flag outranks the type, and the combined "hv+pm"
// must be tried before "hypervisor" and "pm", since a machine with both bits would satisfy those
// too.
const char* typeWord(const mcb* b) {
    uint32_t t = b->machine->type;
    if ((b->flags & WMC_MCB_PARTIAL) != 0)
        return "partial";
    // VM is compared as a whole value, whereas the hypervisor and physical bits below can occur
    // together and are tested by mask.
    if (t == WMC_MTYPE_VM)
        return "vm";
    if ((t & WMC_MTYPE_HV) != 0 && (t & (WMC_MTYPE_PM | WMC_MTYPE_HV_AS_PM)) != 0)
        return "hv+pm";
    if ((t & WMC_MTYPE_HV) != 0)
        return "hypervisor";
    if ((t & WMC_MTYPE_PM) != 0)
        return "pm";
    return "machine";
}

// Prints machines, templates, groups and then the summary. Each table is collected, sorted and
// printed as a block, and an empty one prints nothing, not even a blank line.
void printInventory() {
    std::vector<std::string> lines;
    link_t* all = wmc_getallmachines();
    linkiter_t it;
    traverseInit(all, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* m = static_cast<wmc_machine_t*>(p);
        // The machine record does not hold the flags and the VM list, so its control block is
        // looked up by the same id.
        mcb* b = _wmc_getmcbbyid(m->machid);
        std::vector<std::string> vms;
        linkiter_t vi;
        traverseInit(b->allvmlink, &vi);
        for (void* v = traverseLink(&vi); v != nullptr; v = traverseLink(&vi))
            vms.push_back(s(static_cast<mcb*>(v)->machine->machid));
        char line[4096];
        // Both states are printed, "lib" from qepState and "state" from the machine's state, so a
        // difference between them is visible. The line is cut at 4095 characters.
        snprintf(line, sizeof line,
                 "machine %s %s lib=%s state=%s host=%s group=%s template=%s flags=0x%x mflags=0x%x pstate=0x%x "
                 "type=0x%x hv=%s vms=%s",
                 m->machid, typeWord(b), wmc_get_machine_state_str(m->qepState), wmc_get_machine_state_str(m->state),
                 s(m->hname), s(m->resgroup), s(m->templatename), b->flags, m->mflags, m->pstate, m->type,
                 s(b->hvMachid), s(joinSorted(vms, ",").c_str()));
        lines.push_back(line);
    }
    finLink(all);
    std::string text = joinSorted(lines, "\n");
    if (!text.empty())
        printf("%s\n", text.c_str());
    // The same vector and iterator serve the next table, so the lines already printed have to go
    // first.
    lines.clear();
    link_t* tmpl = wmc_getalltmpl();
    traverseInit(tmpl, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* t = static_cast<wmc_template_t*>(p);
        lines.push_back(std::string("template ") + s(t->name) + " tid=" + s(t->tid) + " tname=" + s(t->tname) +
                        " group=" + s(t->resgroup));
    }
    finLink(tmpl);
    text = joinSorted(lines, "\n");
    if (!text.empty())
        printf("%s\n", text.c_str());
    lines.clear();
    link_t* groups = wmc_getallrg();
    traverseInit(groups, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* g = static_cast<wmc_resgroup_t*>(p);
        char line[4096];
        // The strings that joined returns are temporaries; they last until snprintf is done, which
        // is long enough.
        snprintf(line, sizeof line, "group %s attrib=0x%x type=%d hvtemplate=%s templates=%s vms=%s hosts=%s", g->name,
                 g->attrib, g->type, s(g->hvtemplate), joined(g->templates, false).c_str(),
                 joined(g->vms, true).c_str(), joined(g->hosts, true).c_str());
        lines.push_back(line);
    }
    finLink(groups);
    text = joinSorted(lines, "\n");
    if (!text.empty())
        printf("%s\n", text.c_str());
    wmc_summary_t sum = {};
    wmc_get_current_summary(&sum);
    printf("summary hosts=%d hostson=%d cpus=%d cpuson=%d hvs=%d hvson=%d vms=%d vmsworkinfo=%d vmson=%d "
           "dyncounter=%ld\n",
           sum.numHosts, sum.numHostsOn, sum.numCpus, sum.numCpusOn, sum.numHvs, sum.numHvsOn, sum.numVms,
           sum.numVmsWithWorkinfo, sum.numVmsOn, wmc_get_dyn_vm_counter());
}

// Runs the passes itself, one after the other. A failed pass turns the exit status to 1, but its
// tables are still printed and the remaining passes still run.
int runInventory(const char* libDir, const char* connect, const char* confDir, const char* cluster, int passes) {
    if (!setUpModule(getenv("WMC_PROBE_DEBUG") != nullptr ? 1 : 0, logToStderr, confDir, cluster))
        return usage("cannot read the configuration");
    free(_gparams.connect_string);
    // The connect string of the command line replaces the configured one. It is duplicated because
    // the field holds heap memory, as the free above shows, and argv is not.
    _gparams.connect_string = strdup(connect);
    // Turns asynchronous queries off, so that a pass has its results by the time the tables are
    // printed.
    _gparams.disable_asynch = 1;
    if (rv_init_zur(libDir, 0, _wmc_syslog) < 0)
        return usage("cannot load the library");
    // Set before the resource manager is started and before the first pass.
    _wmc_set_ready();
    if (_wmc_resmgr_init() < 0 || wmc_init_resmgr_parameters() < 0)
        return usage("cannot set up the resource manager");
    // What follows the first "::" is taken as the world file: "test::/tmp/w" gives "/tmp/w".
    // Without a separator the path is empty and no replacement takes place.
    const char* sep = strstr(connect, "::");
    std::string world = sep != nullptr ? sep + 2 : "";
    int status = 0;
    for (int k = 1; k <= passes; k++) {
        std::string next = world + "." + std::to_string(k);
        // Starts with pass 2, which looks for "/tmp/w.2" when the world is "/tmp/w". rename swaps
        // the file in one step, so a reader sees the old or the new content and no mixture; it
        // also uses up the numbered file.
        if (k > 1 && !world.empty() && access(next.c_str(), F_OK) == 0 && rename(next.c_str(), world.c_str()) != 0)
            return usage("cannot replace the world file");
        int rc = wmc_update_inventory(1);
        printf("pass %d result %d\n", k, rc);
        if (rc < 0)
            status = 1;
        printInventory();
    }
    _wmc_resmgr_fini();
    rv_logoff();
    rv_fini_zur();
    wmc_fini_rv_conf();
    _wmc_gparam_free(&_gparams);
    return status;
}

// The module as a host program runs it: init, passes of the periodic work
// (each after the library thread has queued a batch, when it runs), the
// tables after each, finish.
int runModule(const char* libDir, const char* confDir, const char* cluster, int mode, int passes) {
    wmc_init_params_t init = {};
    // The structure's fields are not const, hence the casts; the strings belong to argv or the
    // environment and outlast the module's run.
    init.lib_path = const_cast<char*>(libDir);
    init.rv_confdir = const_cast<char*>(confDir);
    init.cluster_name = const_cast<char*>(cluster);
    const char* shared = getenv("WMC_PROBE_SHARED_DIR");
    init.shared_dir = const_cast<char*>(shared != nullptr ? shared : confDir);
    init.log_callback = logToStderr;
    init.debug = getenv("WMC_PROBE_DEBUG") != nullptr ? 1 : 0;
    init.mode = mode;
    init.event_uid = static_cast<int>(geteuid());
    int rc = wmc_init(&init);
    printf("init result %d\n", rc);
    // With the check mode the work ends after init, and its result alone decides the exit status.
    if (rc < 0 || (mode & WMC_MODE_CHECK_ONLY) != 0) {
        wmc_fini();
        return rc < 0 ? 1 : 0;
    }
    int status = 0;
    // The wait is skipped when the library thread is not enabled. Otherwise it sleeps up to 30000
    // times for 1000 microseconds, about 30 seconds, and after that the pass runs even with an
    // empty queue.
    for (int k = 1; k <= passes; k++) {
        // The thread queues a batch a turn after it starts, and then at the
        // inventory interval: wait for one (bounded) before the pass.
        for (int waited = 0; wmc_is_zurThread_enabled() && wmc_inventory_queue_length() == 0 && waited < 30000;
             waited++)
            usleep(1000);
        // The state is taken before the pass so that the check below can tell a missing inventory
        // from one that was there earlier.
        int before = wmc_get_state();
        wmc_periodic();
        printf("pass %d retrieved %d thread %d\n", k, (wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED) != 0,
               wmc_is_zurThread_enabled());
        // The pass counts as failed when the inventory was retrieved neither before it nor after
        // it; the run still goes on to the next pass.
        if ((wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED) == 0 && (before & WMC_STATE_INVENTORY_RETRIEVED) == 0)
            status = 1;
        printInventory();
    }
    wmc_fini();
    return status;
}

// Parses the text and writes it back, so a test can compare the two forms. A text that cannot be
// parsed ends with status 1.
int runReqText(const char* text) {
    wmc_init_params_t init = {};
    init.log_callback = logToStderr;
    _wmc_gparam_init(&_gparams, &init);
    link_t* link = wmc_string_to_reqlink(text);
    if (link == nullptr)
        return usage("cannot read the request text");
    char* back = wmc_reqlink_to_string(link);
    printf("%s\n", back != nullptr ? back : "");
    // The text is released with free and the link with the module's own routine; free accepts the
    // null that is printed as an empty line above.
    free(back);
    wmc_free_prov_reqlink(link);
    _wmc_gparam_free(&_gparams);
    return 0;
}

}  // namespace

// Picks the command by its name and argument count. The more specific forms are tried before the
// general ones, and whatever matches nothing reaches the zur branch at the end, which prints the
// usage.
int main(int argc, char** argv) {
    // Has to stand before the plain run branch, which would match the same command line and refuse
    // "--full" as an unknown option.
    if (argc >= 6 && strcmp(argv[1], "run") == 0 && strcmp(argv[5], "--full") == 0) {
        ProbeFullOptions o;
        // Applies to the --submit options that come after it: each submit is stored with the value
        // in force at that point, so "--submit a --workinfo w --submit b" gives a the default and
        // b the value w.
        const char* workinfo = "QAL";
        o.libDir = argv[2];
        o.confDir = argv[3];
        o.cluster = argv[4];
        for (int i = 6; i < argc; i++) {
            // An option that needs a value but is the last word fails its test and ends in the
            // usage text, so argv is not read past its end.
            bool more = i + 1 < argc;
            if (strcmp(argv[i], "--passes") == 0 && more)
                o.passes = atoi(argv[++i]);
            else if (strcmp(argv[i], "--advance") == 0 && more)
                o.advance = atoi(argv[++i]);
            else if (strcmp(argv[i], "--callbacks") == 0 && more)
                o.callbacks = argv[++i];
            else if (strcmp(argv[i], "--workinfo") == 0 && more)
                workinfo = argv[++i];
            else if (strcmp(argv[i], "--submit") == 0 && more)
                o.submits.emplace_back(workinfo, argv[++i]);
            else if (strcmp(argv[i], "--finish-and-restart") == 0)
                o.finishAndRestart = true;
            else
                return usage("usage: wmc_probe run <libdir> <confdir> <cluster> --full [--passes n] [--advance s] "
                             "[--callbacks file] [--workinfo w] [--submit text]... [--finish-and-restart]");
        }
        return runFull(o);
    }
    if (argc >= 5 && strcmp(argv[1], "run") == 0) {
        // The modes are bits and may be combined, so --reduced and --check can be given together.
        int mode = 0, passes = 1;
        for (int i = 5; i < argc; i++) {
            if (strcmp(argv[i], "--reduced") == 0)
                mode |= WMC_MODE_REDUCED_INVENTORY;
            else if (strcmp(argv[i], "--check") == 0)
                mode |= WMC_MODE_CHECK_ONLY;
            else if (strcmp(argv[i], "--passes") == 0 && i + 1 < argc)
                passes = atoi(argv[++i]);
            else
                return usage("usage: wmc_probe run <libdir> <confdir> <cluster> [--reduced|--check] [--passes n]");
        }
        return runModule(argv[2], argv[3], argv[4], mode, passes);
    }
    if (argc == 3 && strcmp(argv[1], "reqtext") == 0)
        return runReqText(argv[2]);
    // The count must be exactly 6, or 8 with --passes, which makes argv[7] valid when it is read.
    if ((argc == 6 || (argc == 8 && strcmp(argv[6], "--passes") == 0)) && strcmp(argv[1], "inventory") == 0) {
        // Line buffering makes each line appear as it is finished even when the output goes to a
        // pipe. It must be set before the first output on the stream.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        return runInventory(argv[2], argv[3], argv[4], argv[5], argc == 8 ? atoi(argv[7]) : 1);
    }
    if (argc >= 4 && strcmp(argv[1], "conf") == 0)
        return runConf(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
    if (argc == 6 && strcmp(argv[1], "records") == 0)
        return runRecords(argv[2], argv[3], argv[4], argv[5]);
    if (argc >= 3 && strcmp(argv[1], "events") == 0) {
        wmc_event_iter_filter_t filter = {};
        // Tells "no options" from a filter with nothing in it: without options runEvents gets null
        // rather than the zeroed structure.
        bool filtered = false;
        for (int i = 3; i < argc; i++) {
            bool more = i + 1 < argc;
            filtered = true;
            if (strcmp(argv[i], "--workinfo") == 0 && more) {
                // The table is set up at the first --workinfo, and a null slotPtr marks that this
                // has not happened yet; later ones add to the same table.
                if (filter.workinfos.slotPtr == nullptr)
                    h_initTab_(&filter.workinfos, 10);
                h_addEnt_(&filter.workinfos, argv[++i], nullptr);
            } else if (strcmp(argv[i], "--state") == 0 && more) {
                // Base 0 lets the mask be written in decimal, in hexadecimal with 0x, or in octal
                // with a leading 0.
                filter.stateMask = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
            } else if (strcmp(argv[i], "--from") == 0 && more) {
                filter.fromTime = atoll(argv[++i]);
            } else if (strcmp(argv[i], "--to") == 0 && more) {
                filter.toTime = atoll(argv[++i]);
            } else {
                return usage("usage: wmc_probe events <file> [--workinfo w]... [--state mask] [--from t --to t]");
            }
        }
        // The result is kept so that the filter can be released before returning.
        int rc = runEvents(argv[2], filtered ? &filter : nullptr);
        wmc_event_iter_filter_descturctor(&filter);
        return rc;
    }
    if (argc == 4 && strcmp(argv[1], "inventory-file") == 0)
        return runInventoryFile(argv[2], argv[3]);
    // The remaining form needs a library directory, a connect string and a command, which together
    // with the first two words makes at least 5 arguments.
    if (argc < 5 || strcmp(argv[1], "zur") != 0)
        return usage(kUsage);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (rv_init_zur(argv[2], 0, _wmc_syslog) < 0)
        return usage("cannot load the library");
    char masked[256];
    if (rv_logon(argv[3]) < 0) {
        // The error text comes from the library, so it is printed before the unload. The connect
        // string is shown up to its first "::".
        int rc = failed(std::string("logon as ") + rv_connect_for_log(argv[3], masked, sizeof masked));
        rv_fini_zur();
        return rc;
    }
    // The command's own arguments start at argv[5]; with exactly 5 words the two ends are equal
    // and the vector is empty.
    std::vector<const char*> args(argv + 5, argv + argc);
    // The result is held over the logoff and the unload, which happen whether the command
    // succeeded or not.
    int rc = run(argv[4], args);
    rv_logoff();
    rv_fini_zur();
    return rc;
}
