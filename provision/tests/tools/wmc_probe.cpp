// Test-only driver of the provisioning library through the module's loader
// and wrappers: loads the library, logs on, runs one wrapper and prints one
// stable line per record or action, so that tests see what the module would.
//
//   wmc_probe zur <libdir> <connect string> <command> [args]
//
// Commands: hypervisors, pms, vms, templates, actions, vm <id>,
// poweron <vm> <host> [mem vcpus], shutdown <vm> [force], save <vm>,
// restore <vm> <host>, install <template> <vm> <hypervisor> [script [args]],
// uninstall <vm>, switch <machine> <template> [script [args]],
// poweronpm <machine>, move <vm> <host>, migrate <vm> <hypervisor> [l1 l2],
// snapshot <vm> <file> <host>, revert <vm> <file> <host>,
// delcheckpoint <vm> <file>, check <action id>.
// A failure prints "wmc_probe: <text>" and ends with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provision/rv_zur.h"
#include "provision/wmc_log.h"
#include "provision/wmc_util.h"

namespace {

const char* s(const char* t) {
    return t != nullptr && *t != '\0' ? t : "-";
}

void printMachine(const zurMachine_t* m) {
    static const char* kinds[] = {"machine", "hypervisor", "pm", "vm"};
    const char* kind = m->type >= 1 && m->type <= 3 ? kinds[m->type] : kinds[0];
    printf("%s %s name=%s host=%s state=%d group=%s template=%s maxmem=%ld ncpus=%d mem=%ld", kind, s(m->id),
           s(m->name), s(m->hostName), m->state, s(m->resGroup), s(m->templateName), m->maxmem, m->ncpus, m->mem);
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
    if (t->type == ZUR_TTYPE_HOSTLIST) {
        std::string hosts;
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

int failed(const std::string& what) {
    const char* msg = rv_get_errmsg();
    printf("wmc_probe: %s failed: %s (errno %d)\n", what.c_str(), s(msg), rv_get_errno());
    return 1;
}

int usage(const char* text) {
    printf("wmc_probe: %s\n", text);
    return 1;
}

const char* opt(const std::vector<const char*>& a, size_t i) {
    return i < a.size() ? a[i] : nullptr;
}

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
            rv_freeup_action(&arr[i]);
        }
        free(arr);
        return 0;
    }
    if (cmd == "vm") {
        zurMachine_t* m = nullptr;
        if (rv_get_vm(opt(a, 0), &m) < 0)
            return failed(cmd);
        printMachine(m);
        rv_freeup_machine(&m);
        return 0;
    }
    zurAction_t* action = nullptr;
    int rc;
    if (cmd == "check") {
        rc = rv_check_action_by_id(opt(a, 0), &action);
    } else if (cmd == "poweron") {
        long mem = opt(a, 2) != nullptr ? atol(a[2]) : 0;
        int vcpus = opt(a, 3) != nullptr ? atoi(a[3]) : 0;
        rc = rv_poweron_vm(opt(a, 0), opt(a, 1), mem, vcpus, &action);
    } else if (cmd == "shutdown") {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || strcmp(argv[1], "zur") != 0)
        return usage("usage: wmc_probe zur <libdir> <connect string> <command> [args]");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (rv_init_zur(argv[2], 0, _wmc_syslog) < 0)
        return usage("cannot load the library");
    char masked[256];
    if (rv_logon(argv[3]) < 0) {
        int rc = failed(std::string("logon as ") + rv_connect_for_log(argv[3], masked, sizeof masked));
        rv_fini_zur();
        return rc;
    }
    std::vector<const char*> args(argv + 5, argv + argc);
    int rc = run(argv[4], args);
    rv_logoff();
    rv_fini_zur();
    return rc;
}
