// Loading the provisioning library and the wrappers the module calls it
// through.
#include "provision/rv_zur.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "base/checked_library.h"

// Null while no library is loaded. The wrappers test it and the slot they need before each call,
// so a call made too early returns an error instead of crashing.
zurClient_t* zurClient = nullptr;

namespace {

// Kept from rv_init_zur() for loadInterface(), which gets no logger of its own. It is null before
// the first load, hence the test there.
rv_log_t rv_syslog = nullptr;

// The connection handle. The main thread logs on and off while the library
// thread calls through it, so it is read and written under connMutex; the
// library call itself runs outside the lock.
zurConn_t conn = nullptr;
std::mutex connMutex;

// Returns a copy, so the lock is released before the caller goes into the library and a slow call
// does not hold up the other threads.
zurConn_t currentConn() {
    std::lock_guard<std::mutex> lock(connMutex);
    return conn;
}

// An empty string counts as missing, so the wrappers refuse it just as they refuse null.
bool missing(const char* s) {
    return s == nullptr || *s == '\0';
}

template <typename F>
void storeRoutine(F& slot, void* sym) {
    // The slot's own type decides the cast, which saves writing each signature again. The compiler
    // cannot check that the symbol really has that signature, so the name passed and the slot must
    // be matched by hand.
    slot = reinterpret_cast<F>(sym);
}

}  // namespace

// Looks up one routine by name. A missing one is logged and comes back as null, and is not an
// error for the load as a whole.
void* loadInterface(void* handle, const char* routine) {
    void* sym = handle != nullptr ? dlsym(handle, routine) : nullptr;
    if (sym == nullptr && rv_syslog != nullptr)
        rv_syslog(LOG_ERR, "%s: failed to load routine %s", "rv_init_zur", routine);
    return sym;
}

// Loads the library from libDir and fills the table of routines. The order is: find the file,
// release the earlier library, allocate the table, load, then resolve. Returns -1 with the table
// released when the load fails, and 0 once the library is open.
int rv_init_zur(const char* libDir, int timeout, rv_log_t log) {
    static const char fname[] = "rv_init_zur";
    (void)timeout;
    if (missing(libDir) || log == nullptr)
        return -1;
    rv_syslog = log;
    std::string path = std::string(libDir) + "/" + "libzur.so";
    struct stat st;
    // Tested before the earlier library is released, so a wrong directory leaves the loaded one in
    // use. It also gives a missing file a message of its own.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            log(LOG_ERR, "%s: %s does not exist", fname, path.c_str());
        else
            log(LOG_ERR, "%s: %s() failed, %m.", fname, "lstat");
        return -1;
    }
    // Loading again replaces the library loaded before, with its connection.
    if (zurClient != nullptr && zurClient->handle != nullptr)
        rv_fini_zur();
    // After a release the pointer is null and a new table is allocated. It is zeroed, so a slot
    // stays null until its routine has been found.
    if (zurClient == nullptr) {
        zurClient = static_cast<zurClient_t*>(calloc(1, sizeof(zurClient_t)));
        if (zurClient == nullptr)
            return -1;
    }
    // A new table has a null path here, which free() accepts.
    free(zurClient->libPath);
    zurClient->libPath = strdup(path.c_str());
    if (zurClient->libPath == nullptr) {
        // The release also works on a half-filled table: it tests the handle and the routine it
        // needs, and a null path is harmless to free().
        rv_fini_zur();
        return -1;
    }
    // The path comes from configuration and the daemon runs as root: only a
    // file nobody else can have changed is loaded.
    dlerror();
    // Loaded once for the process's life: a release never unmaps it, so no
    // thread's per-thread data of the library is left pointing at unmapped
    // memory (the leak checker walks it at exit).
    zurClient->handle = dok::openCheckedLibrary(path, fname, RTLD_LAZY | RTLD_NODELETE);
    if (zurClient->handle == nullptr) {
        // The earlier dlerror() call discarded any old message, so this one belongs to the load
        // just tried. It is null when the file was refused without a dl call failing, and an empty
        // text is logged then.
        const char* why = dlerror();
        log(LOG_ERR, "%s: %s() failed, %m. %s: %s", fname, "dlopen", path.c_str(), why != nullptr ? why : "");
        rv_fini_zur();
        return -1;
    }
    void* h = zurClient->handle;
    zurClient_t& z = *zurClient;
    // From here on a missing routine costs only its own operation: the slot stays null and the
    // wrapper for it returns -1, while the others work.
    storeRoutine(z.Logon, loadInterface(h, "zur_Logon"));
    storeRoutine(z.Logoff, loadInterface(h, "zur_Logoff"));
    storeRoutine(z.GetHypervisors, loadInterface(h, "zur_GetHypervisors"));
    storeRoutine(z.GetPMs, loadInterface(h, "zur_GetPMs"));
    storeRoutine(z.GetVMs, loadInterface(h, "zur_GetVMs"));
    storeRoutine(z.GetVM, loadInterface(h, "zur_GetVM"));
    storeRoutine(z.PowerOnVMOnAHost, loadInterface(h, "zur_PowerOnVMOnAHost"));
    storeRoutine(z.ShutdownVM, loadInterface(h, "zur_ShutdownVM"));
    storeRoutine(z.ForceShutdownVM, loadInterface(h, "zur_ForceShutdownVM"));
    storeRoutine(z.SaveVM, loadInterface(h, "zur_SaveVM"));
    storeRoutine(z.RestoreVMOnAHost, loadInterface(h, "zur_RestoreVMOnAHost"));
    storeRoutine(z.CheckAction, loadInterface(h, "zur_CheckAction"));
    storeRoutine(z.InstallVM, loadInterface(h, "zur_InstallVM"));
    storeRoutine(z.UnInstallVM, loadInterface(h, "zur_UnInstallVM"));
    storeRoutine(z.GetTemplates, loadInterface(h, "zur_GetTemplates"));
    storeRoutine(z.Geterrno, loadInterface(h, "zur_Geterrno"));
    storeRoutine(z.errmsg, loadInterface(h, "zur_errmsg"));
    storeRoutine(z.freeupMachine, loadInterface(h, "zur_freeupMachine"));
    storeRoutine(z.freeupAction, loadInterface(h, "zur_freeupAction"));
    storeRoutine(z.freeupConnectionInfo, loadInterface(h, "zur_freeupConnectionInfo"));
    storeRoutine(z.freeupTemplate, loadInterface(h, "zur_freeupTemplate"));
    storeRoutine(z.SwitchPM, loadInterface(h, "zur_SwitchPM"));
    storeRoutine(z.PowerOnPM, loadInterface(h, "zur_PowerOnPM"));
    storeRoutine(z.MoveVM, loadInterface(h, "zur_MoveVM"));
    storeRoutine(z.GetActions, loadInterface(h, "zur_GetActions"));
    storeRoutine(z.MigrateVM, loadInterface(h, "zur_MigrateVM"));
    storeRoutine(z.TakeSnapShot4VM, loadInterface(h, "zur_TakeSnapShot4VM"));
    storeRoutine(z.RevertSnapShot4VM, loadInterface(h, "zur_RevertSnapShot4VM"));
    storeRoutine(z.DeleteSnapShot4VM, loadInterface(h, "zur_DeleteSnapShot4VM"));
    // Success means that the library is open, not that each routine was found; loadInterface() has
    // logged those that were not.
    return 0;
}

// Releases the connection, the library and the table, in that order. Returns -1 when nothing is
// loaded, so a second call does no harm.
int rv_fini_zur(void) {
    if (zurClient == nullptr)
        return -1;
    zurConn_t c;
    {
        std::lock_guard<std::mutex> lock(connMutex);
        // The handle is taken and cleared in one locked step, so that no thread can pick it up
        // from conn once it is about to be released.
        c = conn;
        conn = nullptr;
    }
    // Must come before the library is closed and the table freed, since both the routine and the
    // pointer to it are needed here.
    if (c != nullptr && zurClient->freeupConnectionInfo != nullptr)
        zurClient->freeupConnectionInfo(&c);
    // Gives back the reference only. The library was opened with RTLD_NODELETE, so its code stays
    // mapped.
    if (zurClient->handle != nullptr)
        dlclose(zurClient->handle);
    free(zurClient->libPath);
    free(zurClient);
    zurClient = nullptr;
    return 0;
}

// Writes a form of the connection string fit for the log: the part before the first "::" and then
// dots in place of the rest. The result is cut to the buffer and is terminated by snprintf().
const char* rv_connect_for_log(const char* connect, char* buf, int size) {
    if (buf == nullptr || size <= 0)
        return "";
    if (connect == nullptr) {
        snprintf(buf, static_cast<size_t>(size), "%s", "");
        return buf;
    }
    const char* sep = strstr(connect, "::");
    // Example: "ops::abc" has its separator at 3, so "%.*s" prints three characters and the result
    // is "ops::...". Without a separator the length is 0 and the result is "::...", so a string of
    // unknown form is not shown at all.
    int userLen = sep != nullptr ? static_cast<int>(sep - connect) : 0;
    snprintf(buf, static_cast<size_t>(size), "%.*s::...", userLen, connect);
    return buf;
}

// ---- wrappers ------------------------------------------------------------------

#define RV_NEED(slot)                                  \
    if (zurClient == nullptr || zurClient->slot == nullptr) \
        return -1

// Logs on and stores the handle for the calls that follow. RV_NEED returns -1 from the wrapper
// itself when no library is loaded or the routine was not found, here and in the wrappers below.
int rv_logon(const char* connect) {
    RV_NEED(Logon);
    if (missing(connect))
        return -1;
    // The library gets the address of a local copy, which it may replace. The shared handle
    // changes only after the call, so other threads can go on reading it during a slow logon.
    zurConn_t c = currentConn();
    int rc = zurClient->Logon(connect, &c);
    std::lock_guard<std::mutex> lock(connMutex);
    // Stored whatever rc says, so that a handle the library has set or changed is not lost and can
    // be released by rv_fini_zur().
    conn = c;
    return rc;
}

// Ends the session; the handle is released only at unload.
int rv_logoff(void) {
    RV_NEED(Logoff);
    zurConn_t c = currentConn();
    int rc = zurClient->Logoff(&c);
    std::lock_guard<std::mutex> lock(connMutex);
    // The handle is written back as the library left it; if it is not null, rv_fini_zur() releases
    // it later.
    conn = c;
    return rc;
}

// The array and its machines go to the caller, who gives them back with rv_freeup_machines(). The
// same holds for the two machine lists that follow.
int rv_get_hypervisors(int* count, zurMachine_t*** machines) {
    RV_NEED(GetHypervisors);
    if (count == nullptr || machines == nullptr)
        return -1;
    return zurClient->GetHypervisors(currentConn(), count, machines);
}

int rv_get_pms(int* count, zurMachine_t*** machines) {
    RV_NEED(GetPMs);
    if (count == nullptr || machines == nullptr)
        return -1;
    return zurClient->GetPMs(currentConn(), count, machines);
}

int rv_get_vms(int* count, zurMachine_t*** machines) {
    RV_NEED(GetVMs);
    if (count == nullptr || machines == nullptr)
        return -1;
    return zurClient->GetVMs(currentConn(), count, machines);
}

// Templates have a release of their own, rv_freeup_templates(), because each element goes to a
// different library routine than a machine does.
int rv_get_templates(int* count, zurTemplate_t*** templates) {
    RV_NEED(GetTemplates);
    if (count == nullptr || templates == nullptr)
        return -1;
    return zurClient->GetTemplates(currentConn(), count, templates);
}

int rv_get_actions(int* count, zurAction_t*** actions) {
    RV_NEED(GetActions);
    if (count == nullptr || actions == nullptr)
        return -1;
    return zurClient->GetActions(currentConn(), count, actions);
}

int rv_get_vm(const char* id, zurMachine_t** vm) {
    RV_NEED(GetVM);
    if (missing(id) || vm == nullptr)
        return -1;
    return zurClient->GetVM(currentConn(), id, vm);
}

// Both the VM and the host must be named; memory and processor count go to the library as they are
// given, without a range test.
int rv_poweron_vm(const char* vm, const char* host, long mem, int vcpus, zurAction_t** action) {
    RV_NEED(PowerOnVMOnAHost);
    if (missing(vm) || missing(host) || action == nullptr)
        return -1;
    return zurClient->PowerOnVMOnAHost(currentConn(), vm, host, mem, vcpus, action);
}

// Bit 0x1 of flags picks the forced shutdown. The routine is known only after that choice, so the
// slot is tested by hand in place of RV_NEED, and a library lacking one of the two can still serve
// the other.
int rv_shutdown_vm(const char* vm, int flags, zurAction_t** action) {
    if (zurClient == nullptr || missing(vm) || action == nullptr)
        return -1;
    zur_VMAction_t routine = (flags & 0x1) != 0 ? zurClient->ForceShutdownVM : zurClient->ShutdownVM;
    if (routine == nullptr)
        return -1;
    return routine(currentConn(), vm, action);
}

int rv_save_vm(const char* vm, zurAction_t** action) {
    RV_NEED(SaveVM);
    if (missing(vm) || action == nullptr)
        return -1;
    return zurClient->SaveVM(currentConn(), vm, action);
}

int rv_restore_vm(const char* vm, const char* host, zurAction_t** action) {
    RV_NEED(RestoreVMOnAHost);
    if (missing(vm) || missing(host) || action == nullptr)
        return -1;
    return zurClient->RestoreVMOnAHost(currentConn(), vm, host, action);
}

// The post-provisioning script and its arguments are optional.
int rv_install_vm(const char* templ, const char* vm, const char* hypervisor, int flag, const char* script,
                  const char* scriptArgs, zurAction_t** action) {
    RV_NEED(InstallVM);
    if (missing(templ) || missing(vm) || missing(hypervisor) || action == nullptr)
        return -1;
    return zurClient->InstallVM(currentConn(), templ, vm, hypervisor, flag, script, scriptArgs, action);
}

int rv_uninstall_vm(const char* vm, zurAction_t** action) {
    RV_NEED(UnInstallVM);
    if (missing(vm) || action == nullptr)
        return -1;
    return zurClient->UnInstallVM(currentConn(), vm, action);
}

// The machine and the template must be given. The script and its arguments are handed on untested,
// so either may be null.
int rv_switch_pm(const char* machine, const char* templ, const char* script, const char* scriptArgs,
                 zurAction_t** action) {
    RV_NEED(SwitchPM);
    if (missing(machine) || missing(templ) || action == nullptr)
        return -1;
    return zurClient->SwitchPM(currentConn(), machine, templ, script, scriptArgs, action);
}

int rv_poweron_pm(const char* machine, zurAction_t** action) {
    RV_NEED(PowerOnPM);
    if (missing(machine) || action == nullptr)
        return -1;
    return zurClient->PowerOnPM(currentConn(), machine, action);
}

int rv_move_vm(const char* vm, const char* host, zurAction_t** action) {
    RV_NEED(MoveVM);
    if (missing(vm) || missing(host) || action == nullptr)
        return -1;
    return zurClient->MoveVM(currentConn(), vm, host, action);
}

// The live flag and both limits are passed on unchanged; only the names and the place for the
// result are tested.
int rv_live_migrate_vm(const char* vm, const char* hypervisor, int live, int limit1, int limit2,
                       zurAction_t** action) {
    RV_NEED(MigrateVM);
    if (missing(vm) || missing(hypervisor) || action == nullptr)
        return -1;
    return zurClient->MigrateVM(currentConn(), vm, hypervisor, live, limit1, limit2, action);
}

int rv_snapshot_vm(const char* vm, const char* file, const char* host, zurAction_t** action) {
    RV_NEED(TakeSnapShot4VM);
    if (missing(vm) || missing(file) || missing(host) || action == nullptr)
        return -1;
    return zurClient->TakeSnapShot4VM(currentConn(), vm, file, host, action);
}

// Restarting from a checkpoint is a snapshot revert in the library, so it takes the same file and
// host as rv_snapshot_vm().
int rv_restart_vm(const char* vm, const char* file, const char* host, zurAction_t** action) {
    RV_NEED(RevertSnapShot4VM);
    if (missing(vm) || missing(file) || missing(host) || action == nullptr)
        return -1;
    return zurClient->RevertSnapShot4VM(currentConn(), vm, file, host, action);
}

// Unlike taking or reverting a snapshot, this needs no host.
int rv_delete_checkpoint(const char* vm, const char* file, zurAction_t** action) {
    RV_NEED(DeleteSnapShot4VM);
    if (missing(vm) || missing(file) || action == nullptr)
        return -1;
    return zurClient->DeleteSnapShot4VM(currentConn(), vm, file, action);
}

// The library works on the caller's own record, which is why rv_check_action_by_id() can hand it
// one with nothing but the id filled in.
int rv_check_action(zurAction_t* action) {
    RV_NEED(CheckAction);
    if (action == nullptr)
        return -1;
    return zurClient->CheckAction(currentConn(), action);
}

// Without the library this gives -1, which a caller cannot tell from an error number of -1.
int rv_get_errno(void) {
    RV_NEED(Geterrno);
    return zurClient->Geterrno();
}

// Returns null when no library is loaded or it has no such routine, so the result must be tested
// before it is printed.
const char* rv_get_errmsg(void) {
    if (zurClient == nullptr || zurClient->errmsg == nullptr)
        return nullptr;
    return zurClient->errmsg();
}

// Releasing nothing succeeds with 0, but the routine is looked for first, so without the library
// even that gives -1. The address of the pointer is passed on so that the library can clear it.
int rv_freeup_machine(zurMachine_t** machine) {
    RV_NEED(freeupMachine);
    if (machine == nullptr || *machine == nullptr)
        return 0;
    return zurClient->freeupMachine(machine);
}

int rv_freeup_action(zurAction_t** action) {
    RV_NEED(freeupAction);
    if (action == nullptr || *action == nullptr)
        return 0;
    return zurClient->freeupAction(action);
}

int rv_freeup_template(zurTemplate_t** templ) {
    RV_NEED(freeupTemplate);
    if (templ == nullptr || *templ == nullptr)
        return 0;
    return zurClient->freeupTemplate(templ);
}

// Checks an action of which only the id is known. It builds a zeroed record with that id, lets
// rv_check_action() work on it, and gives it to the caller on success. On failure the record is
// released and *action is left untouched.
int rv_check_action_by_id(const char* id, zurAction_t** action) {
    if (missing(id) || action == nullptr)
        return -1;
    auto* a = static_cast<zurAction_t*>(calloc(1, sizeof(zurAction_t)));
    if (a == nullptr)
        return -1;
    // The record needs its own copy of the id, because it outlives this call and its release must
    // not touch the caller's string.
    a->id = strdup(id);
    if (a->id == nullptr) {
        free(a);
        return -1;
    }
    if (rv_check_action(a) < 0) {
        // Without the library's release routine the record is ours to free.
        if (rv_freeup_action(&a) != 0 || a != nullptr) {
            // Reached when the release routine is absent, reports an error or leaves the pointer
            // set. After a release that returned 0 and cleared the pointer, freeing here would be
            // a second free.
            free(a->id);
            free(a);
        }
        return -1;
    }
    *action = a;
    // The record now belongs to the caller, who releases it with rv_freeup_action().
    return 0;
}

// Releases each machine through the library and then the array with free(). A null array skips the
// loop and is harmless to free(), and null elements are passed over by rv_freeup_machine(). The
// return value is the count as given, not the number released.
int rv_freeup_machines(int count, zurMachine_t** machines) {
    for (int i = 0; machines != nullptr && i < count; i++)
        rv_freeup_machine(&machines[i]);
    free(machines);
    return count;
}

// Works as rv_freeup_machines() does, with the template routine. The elements must go first, since
// the array holds the only pointers to them here.
int rv_freeup_templates(int count, zurTemplate_t** templates) {
    for (int i = 0; templates != nullptr && i < count; i++)
        rv_freeup_template(&templates[i]);
    free(templates);
    return count;
}
