// The inventory file: library machine and template records written as
// MACHINE and TEMPLATE records through a temporary file that replaces the
// old one, and read back into new library records.
#include "provision/wmc_invfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "base/time/clock.h"
#include "base/toolkit.h"
#include "provision/rv_zur.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_params.h"

namespace {

using RecordPtr = std::unique_ptr<wmc_eventrec_t, dok::CallFree<dok::freeEventRecord>>;

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone. Any lstat failure, not just a missing file, reads as absent.
bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// wmc_log_inventoryLog asks this before it touches a file and reports success without writing when
// the bit is set. Replay does not ask, so an inventory already on disk is still read.
bool reducedMode() {
    return (_gparams.mode & WMC_MODE_REDUCED_INVENTORY) != 0;
}

// Syncs the directory holding path, so that a rename in it survives a crash.
void syncDirOf(const std::string& path) {
    // Cuts the path at its last slash: "/data/inv" gives "/data", while "/inv" gives an empty
    // string, which the open below turns into "/".
    std::string dir = path.substr(0, path.rfind('/'));
    dok::UniqueFd fd(open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: when the directory can't be opened or synced, the caller hears nothing, as the
    // rename itself has already been done.
    if (fd)
        fsync(fd.get());
}

// ok is cleared on failure and never set back to true, so a caller can run a whole series of
// copies and test the flag once at the end.
char* dupText(const char* s, bool& ok) {
    char* d = strdup(dok::orEmpty(s));
    if (d == nullptr)
        ok = false;
    return d;
}

// Reads the records of an open inventory stream into the arrays.
struct Arrays {
    // Each list is a pointer, a count and a capacity. All three must start at null and zero,
    // because a capacity of 0 is what makes wmc_add_entry_into_array allocate the first block.
    zurMachine_t** vms = nullptr;
    int nVms = 0, capVms = 0;
    zurMachine_t** hvs = nullptr;
    int nHvs = 0, capHvs = 0;
    zurMachine_t** pms = nullptr;
    int nPms = 0, capPms = 0;
    zurTemplate_t** tpls = nullptr;
    int nTpls = 0, capTpls = 0;

    // Frees the entries together with the arrays, then resets every list to empty so that a second
    // call finds nothing to free. There is no destructor: on success the arrays pass to the
    // caller, and this must not run.
    void release() {
        dok::freeReplayedMachines(nVms, vms);
        dok::freeReplayedMachines(nHvs, hvs);
        dok::freeReplayedMachines(nPms, pms);
        dok::freeReplayedTemplates(nTpls, tpls);
        *this = Arrays{};
    }
};

// Lets the typed lists share one untyped grow routine. The array pointer goes through a local copy
// and is stored back, since growing may move the block and leave the old pointer stale. After a
// failed add the same old pointer is stored back.
template <typename T>
int addEntry(T* entry, T*** array, int* count, int* capacity) {
    void** a = reinterpret_cast<void**>(*array);
    int rc = wmc_add_entry_into_array(entry, &a, count, capacity);
    *array = reinterpret_cast<T**>(a);
    return rc;
}

// Returns -1 only when an entry can't be added to its list. The lists then keep what was read so
// far, and the caller has to release them.
int readArrays(FILE* fp, Arrays& a) {
    static const char fname[] = "wmc_replay_inventoryLog";
    int lineNum = 0;
    while (wmc_eventrec_t* r = dok::nextEventRecord(fp, &lineNum)) {
        int added = 0;
        if (r->type == WMC_EVENT_MACHINE) {
            zurMachine_t* m = nullptr;
            // The replay call frees its own partial work and leaves m null on failure, so the
            // record is skipped with nothing to clean up and reading goes on.
            if (wmc_replay_machineLog(r, &m) != 0)
                continue;
            switch (m->type) {
            case ZUR_MTYPE_VM:
                added = addEntry(m, &a.vms, &a.nVms, &a.capVms);
                break;
            case ZUR_MTYPE_HYPERVISOR:
                added = addEntry(m, &a.hvs, &a.nHvs, &a.capHvs);
                break;
            case ZUR_MTYPE_PM:
                added = addEntry(m, &a.pms, &a.nPms, &a.capPms);
                break;
            default:
                // No list exists for other machine types, so the new machine is freed here. The
                // continue belongs to the while loop and also skips the checks after the switch.
                dok::freeReplayedMachine(m);
                continue;
            }
            // A list owns the machine only after a successful add. Until then Arrays::release
            // can't reach it, so it has to be freed here.
            if (added != 0)
                dok::freeReplayedMachine(m);
        } else if (r->type == WMC_EVENT_TEMPLATE) {
            zurTemplate_t* t = nullptr;
            if (wmc_replay_templateLog(r, &t) != 0)
                continue;
            added = addEntry(t, &a.tpls, &a.nTpls, &a.capTpls);
            if (added != 0)
                dok::freeReplayedTemplate(t);
        }
        // Records of any other event type leave added at 0 and are passed over.
        if (added != 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_add_entry_into_array()", fname);
            return -1;
        }
    }
    return 0;
}

}  // namespace

namespace dok {

// rv_freeup_machine gets the first try, and its 0 means the record is gone: touching m after that
// would be a double free. On any other result the fields are released one by one, which also works
// for a half-built machine, as replay starts from zeroed memory and free accepts null.
void freeReplayedMachine(zurMachine_t* m) {
    if (m == nullptr || rv_freeup_machine(&m) == 0)
        return;
    for (char* s : {m->id, m->name, m->reserved2, m->hostName, m->text, m->resGroup, m->templateName, m->template2,
                    m->scriptName, m->scriptArgs, m->destHyperId})
        free(s);
    // The type test keeps the cell of a ZUR_MTYPE_PM machine out of this free, because replay
    // stores a pmFlag there and no string.
    if (m->cell != nullptr && (m->type == ZUR_MTYPE_HYPERVISOR || m->type == ZUR_MTYPE_VM))
        free(m->cell->hvType);
    free(m->cell);
    free(m);
}

// Follows the same pattern as freeReplayedMachine: a 0 from rv_freeup_template ends the work,
// anything else leads to freeing field by field.
void freeReplayedTemplate(zurTemplate_t* t) {
    if (t == nullptr || rv_freeup_template(&t) == 0)
        return;
    free(t->id);
    free(t->name);
    // The type decides which member is live, by the same test wmc_replay_templateLog uses to fill
    // it. Changing one test without the other would free a list as a string or a string as a list.
    if (t->type == ZUR_TTYPE_HOSTLIST) {
        // The list carries no count and ends at its first null slot, which replay provides by
        // allocating one zeroed slot more than there are hosts.
        for (char** h = t->hosts; h != nullptr && *h != nullptr; h++)
            free(*h);
        free(t->hosts);
    } else {
        free(t->resGroup);
    }
    free(t);
}

// Takes over the array as well as its entries. A null array is accepted with any count, and the
// final free does nothing then.
void freeReplayedMachines(int count, zurMachine_t** machines) {
    for (int i = 0; machines != nullptr && i < count; i++)
        freeReplayedMachine(machines[i]);
    free(machines);
}

void freeReplayedTemplates(int count, zurTemplate_t** templates) {
    for (int i = 0; templates != nullptr && i < count; i++)
        freeReplayedTemplate(templates[i]);
    free(templates);
}

}  // namespace dok

// write selects the open mode and tmp selects the file; the two are independent. Early failures
// leave *fp as it was, while a failed open sets it to null.
int wmc_open_rv_inventory_file_ex(FILE** fp, int write, int tmp) {
    static const char fname[] = "wmc_open_rv_inventory_file_ex";
    if (!dok::eventLogInitialised()) {
        _wmc_syslog(LOG_ERR, "%s: not initialized", fname);
        return -1;
    }
    _wmc_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    dok::EventLogFiles files = dok::eventLogFiles();
    // Both names must be configured even though only one of them is opened here.
    if (fp == nullptr || files.inventory == nullptr || files.inventoryTmp == nullptr)
        return -1;
    const char* path = tmp ? files.inventoryTmp : files.inventory;
    *fp = _wmc_open_event_file(path, write ? WMC_EVENT_OPEN_WRITE : WMC_EVENT_OPEN_READ, write ? 1 : 0);
    return *fp != nullptr ? 0 : -1;
}

int wmc_open_rv_inventory_file(FILE** fp) {
    return wmc_open_rv_inventory_file_ex(fp, 0, 0);
}

int wmc_open_rv_inventory_tmp_file(FILE** fp) {
    return wmc_open_rv_inventory_file_ex(fp, 1, 1);
}

// The path handed on is always the inventory's, whatever stream comes in, so a stream on the
// temporary file belongs in wmc_close_rv_inventory_tmp_file.
int wmc_close_rv_inventory_file(FILE** fp) {
    if (fp == nullptr || *fp == nullptr)
        return -1;
    return _wmc_event_close_file(fp, dok::eventLogFiles().inventory, 0);
}

// Flushes the stream's buffer to the kernel, then syncs the descriptor, then closes. The order
// matters: fsync alone would miss data still held in the stdio buffer.
int wmc_close_rv_inventory_tmp_file(FILE** fp) {
    static const char fname[] = "wmc_close_rv_inventory_tmp_file";
    if (fp == nullptr || *fp == nullptr)
        return -1;
    const char* path = dok::eventLogFiles().inventoryTmp;
    // The file takes the inventory's place only once it is on the disk.
    bool synced = fflush(*fp) == 0 && fsync(fileno(*fp)) == 0;
    // %m prints errno, so the message has to come before the close, which could change it. A
    // failed fflush ends up here too, as fsync is then not tried.
    if (!synced)
        _wmc_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "fsync", dok::orEmpty(path));
    // The stream is closed even after a failed sync, so that it does not leak, but a good close
    // can't hide the failure: the result stays -1.
    int rc = _wmc_event_close_file(fp, path, 1);
    return synced ? rc : -1;
}

// Swaps the new file in: clear the second name, link the old inventory to it, rename the temporary
// file over the inventory, sync the directory, drop the second name. link and rename work only
// within one file system, so all three names must share one.
int wmc_finalize_rv_inventory_file(void) {
    static const char fname[] = "wmc_finalize_rv_inventory_file";
    _wmc_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    dok::EventLogFiles files = dok::eventLogFiles();
    if (files.inventory == nullptr || files.inventoryTmp == nullptr || files.inventoryBack == nullptr)
        return -1;
    // Without a temporary file there is nothing to swap in, which counts as success and leaves the
    // inventory alone.
    if (!exists(files.inventoryTmp))
        return 0;
    // The old file gets a second name instead of moving away, so the
    // inventory name never stands empty while the new file takes it over.
    if (exists(files.inventoryBack) && unlink(files.inventoryBack) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed unlink(%s), %m", fname, files.inventoryBack);
        return -1;
    }
    // link refuses to overwrite an existing name, which is why a leftover second name was removed
    // first. On the first run there is no inventory yet and the link is skipped.
    if (exists(files.inventory) && link(files.inventory, files.inventoryBack) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed link(%s, %s), %m", fname, files.inventory, files.inventoryBack);
        return -1;
    }
    int rc = 0;
    // rename replaces the target in one step, so a reader opening the inventory name gets either
    // the old file or the new one, never a partial one.
    if (rename(files.inventoryTmp, files.inventory) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed rename(%s, %s), %m", fname, files.inventoryTmp, files.inventory);
        rc = -1;
    } else {
        syncDirOf(files.inventory);
    }
    // Runs after a failed rename too: the old file still has its inventory name then, and the
    // second name is only an extra link. A failure here is logged but does not change the result.
    if (exists(files.inventoryBack) && unlink(files.inventoryBack) != 0)
        _wmc_syslog(LOG_ERR, "%s: failed unlink(%s), %m", fname, files.inventoryBack);
    return rc;
}

// A missing or unconfigured inventory counts as success. Only the inventory name is removed; the
// temporary file and the second name are not touched.
int wmc_cleanup_rv_inventory_file(void) {
    static const char fname[] = "wmc_cleanup_rv_inventory_file";
    _wmc_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    const char* path = dok::eventLogFiles().inventory;
    if (path == nullptr || !exists(path))
        return 0;
    if (unlink(path) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed unlink(%s), %m", fname, path);
        return -1;
    }
    return 0;
}

// Version and time are stamped here on each write, so whatever the caller put in those two fields
// is overwritten.
int wmc_puteventrec_rv_inventory_file(FILE* fp, wmc_eventrec_t* rec) {
    static const char fname[] = "wmc_puteventrec_rv_inventory_file";
    if (fp == nullptr || rec == nullptr)
        return -1;
    dok::copyEventField(rec->version, kWmcEvVersionCap, dok::eventLogVersion(), fname, "version");
    rec->time = kx_time();
    if (_wmc_puteventrec(fp, rec) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed _wmc_puteventrec()", fname);
        return -1;
    }
    return 0;
}

wmc_eventrec_t* wmc_geteventrec_rv_inventory_file(FILE* fp, int* lineNum) {
    if (fp == nullptr)
        return nullptr;
    return _wmc_get_event_record_ex(fp, lineNum);
}

int wmc_log_machineLog(FILE* fp, zurMachine_t* zm) {
    static const char fname[] = "wmc_log_machineLog";
    if (fp == nullptr || zm == nullptr)
        return -1;
    // The smart pointer releases the record on every return path below, including the failures.
    RecordPtr rec(dok::newEventRecord());
    if (rec == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        return -1;
    }
    rec->type = WMC_EVENT_MACHINE;
    wmc_ev_machine_t& m = rec->machine;
    dok::copyEventField(m.id, sizeof m.id, zm->id, fname, "id");
    dok::copyEventField(m.name, sizeof m.name, zm->name, fname, "name");
    m.mtype = zm->type;
    // The range test relies on the numeric order of the type constants. Types outside it are
    // written with state 0, and wmc_replay_machineLog applies the same range when reading.
    m.state = zm->type >= ZUR_MTYPE_HYPERVISOR && zm->type <= ZUR_MTYPE_VM ? zm->state : 0;
    dok::copyEventField(m.hostName, sizeof m.hostName, zm->hostName, fname, "host name");
    dok::copyEventField(m.text, sizeof m.text, zm->text, fname, "text");
    dok::copyEventField(m.resGroup, sizeof m.resGroup, zm->resGroup, fname, "resource group");
    dok::copyEventField(m.templateName, sizeof m.templateName, zm->templateName, fname, "template name");
    dok::copyEventField(m.template2, sizeof m.template2, zm->template2, fname, "template");
    dok::copyEventField(m.scriptName, sizeof m.scriptName, zm->scriptName, fname, "script name");
    dok::copyEventField(m.scriptArgs, sizeof m.scriptArgs, zm->scriptArgs, fname, "script arguments");
    // What the cell holds depends on the machine type, so only the member that matches the type is
    // read. A machine without a cell is still logged.
    if (zm->cell != nullptr) {
        if (zm->type == ZUR_MTYPE_HYPERVISOR)
            dok::copyEventField(m.hvType, sizeof m.hvType, zm->cell->hvType, fname, "hypervisor type");
        else if (zm->type == ZUR_MTYPE_VM)
            dok::copyEventField(m.hypervisor, sizeof m.hypervisor, zm->cell->hypervisor, fname, "hypervisor");
        else if (zm->type == ZUR_MTYPE_PM)
            m.pmFlag = zm->cell->pmFlag;
    }
    m.createTime = zm->createTime;
    m.lastPowerOff = zm->lastPowerOff;
    m.lastPowerOn = zm->lastPowerOn;
    m.ncpus = zm->ncpus;
    // int92 travels under the name intAfterNcpus and is put back into int92 by
    // wmc_replay_machineLog.
    m.intAfterNcpus = zm->int92;
    m.maxmem = static_cast<int>(zm->maxmem);
    if (wmc_puteventrec_rv_inventory_file(fp, rec.get()) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_puteventrec_rv_inventory_file()", fname);
        return -1;
    }
    return 0;
}

int wmc_log_templateLog(FILE* fp, zurTemplate_t* zt) {
    static const char fname[] = "wmc_log_templateLog";
    if (fp == nullptr || zt == nullptr)
        return -1;
    RecordPtr rec(dok::newEventRecord());
    if (rec == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        return -1;
    }
    rec->type = WMC_EVENT_TEMPLATE;
    wmc_ev_template_t& t = rec->tmpl;
    dok::copyEventField(t.id, sizeof t.id, zt->id, fname, "id");
    dok::copyEventField(t.name, sizeof t.name, zt->name, fname, "name");
    t.kind = zt->kind;
    t.ttype = zt->type;
    if (zt->type == ZUR_TTYPE_RESGROUP && zt->resGroup != nullptr)
        dok::copyEventField(t.resGroup, sizeof t.resGroup, zt->resGroup, fname, "resource group");
    if (zt->type == ZUR_TTYPE_HOSTLIST && zt->hosts != nullptr) {
        int n = 0;
        // The host list ends with a null pointer, which is not counted: {"a", "b", null} gives n =
        // 2.
        while (zt->hosts[n] != nullptr)
            n++;
        if (n > 0) {
            // Zeroed slots matter when a malloc below fails: the record is then released half
            // filled, and the slots not reached are null instead of garbage.
            t.hosts = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
            if (t.hosts == nullptr) {
                _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
                return -1;
            }
            t.nhosts = n;
            for (int i = 0; i < n; i++) {
                // Every host gets a buffer of the same fixed size, and the copy below is given
                // that same size as its limit. The two must change together.
                t.hosts[i] = static_cast<char*>(malloc(kWmcEvIdCap));
                if (t.hosts[i] == nullptr) {
                    _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
                    return -1;
                }
                dok::copyEventField(t.hosts[i], kWmcEvIdCap, zt->hosts[i], fname, "host name");
            }
        }
    }
    if (wmc_puteventrec_rv_inventory_file(fp, rec.get()) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_puteventrec_rv_inventory_file()", fname);
        return -1;
    }
    return 0;
}

// Writes the complete set each time, machines first and templates after, and swaps it in only if
// every step worked. A null array counts as empty, but a null entry inside an array makes the
// whole write fail.
int wmc_log_inventoryLog(int nMachines, zurMachine_t** machines, int nTemplates, zurTemplate_t** templates) {
    static const char fname[] = "wmc_log_inventoryLog";
    if (reducedMode())
        return 0;
    _wmc_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    FILE* fp = nullptr;
    if (wmc_open_rv_inventory_tmp_file(&fp) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_open_rv_inventory_tmp_file()", fname);
        return -1;
    }
    // The first failure stops both loops, yet control still reaches the close below, so the stream
    // is not left open.
    bool ok = true;
    for (int i = 0; ok && machines != nullptr && i < nMachines; i++) {
        if (wmc_log_machineLog(fp, machines[i]) != 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_log_machineLog()", fname);
            ok = false;
        }
    }
    for (int i = 0; ok && templates != nullptr && i < nTemplates; i++) {
        if (wmc_log_templateLog(fp, templates[i]) != 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_log_templateLog()", fname);
            ok = false;
        }
    }
    // A file that did not reach the disk whole must not replace the old one.
    if (wmc_close_rv_inventory_tmp_file(&fp) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_close_rv_inventory_file", fname);
        ok = false;
    }
    // The old inventory is still in place at this point. wmc_finalize_rv_inventory_file must not
    // be reached, as it would accept whatever temporary file exists.
    if (!ok)
        return -1;
    if (wmc_finalize_rv_inventory_file() != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_finalize_rv_inventory_file()", fname);
        return -1;
    }
    return 0;
}

// Rebuilds a machine from copies of the record's text, so it does not depend on the record
// afterwards. *out is written only on success. reserved2 and destHyperId are not part of what
// wmc_log_machineLog writes and stay null here.
int wmc_replay_machineLog(wmc_eventrec_t* rec, zurMachine_t** out) {
    static const char fname[] = "wmc_replay_machineLog";
    if (rec == nullptr || out == nullptr || rec->type != WMC_EVENT_MACHINE)
        return -1;
    auto* zm = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    if (zm == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        return -1;
    }
    const wmc_ev_machine_t& m = rec->machine;
    // freeReplayedMachine reads the type to decide what the cell holds, so it must be set before
    // any failure can lead there.
    zm->type = m.mtype;
    bool ok = true;
    zm->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
    ok = zm->cell != nullptr;
    zm->id = dupText(m.id, ok);
    zm->name = dupText(m.name, ok);
    if (m.mtype >= ZUR_MTYPE_HYPERVISOR && m.mtype <= ZUR_MTYPE_VM)
        zm->state = m.state;
    zm->hostName = dupText(m.hostName, ok);
    zm->text = dupText(m.text, ok);
    zm->resGroup = dupText(m.resGroup, ok);
    zm->templateName = dupText(m.templateName, ok);
    zm->template2 = dupText(m.template2, ok);
    zm->scriptName = dupText(m.scriptName, ok);
    zm->scriptArgs = dupText(m.scriptArgs, ok);
    // The cell may be missing if its allocation failed. ok is already false then, and the function
    // simply runs on to the common check below.
    if (zm->cell != nullptr) {
        if (m.mtype == ZUR_MTYPE_HYPERVISOR)
            zm->cell->hvType = dupText(m.hvType, ok);
        else if (m.mtype == ZUR_MTYPE_VM)
            zm->cell->hypervisor = dupText(m.hypervisor, ok);
        else if (m.mtype == ZUR_MTYPE_PM)
            zm->cell->pmFlag = m.pmFlag;
    }
    zm->createTime = m.createTime;
    zm->lastPowerOff = m.lastPowerOff;
    zm->lastPowerOn = m.lastPowerOn;
    zm->ncpus = m.ncpus;
    zm->int92 = m.intAfterNcpus;
    zm->maxmem = m.maxmem;
    // One check covers the cell and all string copies; the failed ones are null, which the free
    // routine accepts.
    if (!ok) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        dok::freeReplayedMachine(zm);
        return -1;
    }
    *out = zm;
    return 0;
}

int wmc_replay_templateLog(wmc_eventrec_t* rec, zurTemplate_t** out) {
    static const char fname[] = "wmc_replay_templateLog";
    if (rec == nullptr || out == nullptr || rec->type != WMC_EVENT_TEMPLATE)
        return -1;
    auto* zt = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    if (zt == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        return -1;
    }
    const wmc_ev_template_t& t = rec->tmpl;
    bool ok = true;
    zt->id = dupText(t.id, ok);
    zt->name = dupText(t.name, ok);
    zt->kind = t.kind;
    zt->type = t.ttype;
    // The group field is a host list for a host-list template and a group
    // name for any other: a group name never lands where a list is read.
    if (t.ttype == ZUR_TTYPE_HOSTLIST) {
        if (t.nhosts > 0 && t.hosts != nullptr) {
            // The extra zeroed slot is the terminator: with nhosts = 3 there are 4 slots and slot
            // 3 stays null. Without it, loops that walk the list would run past its end.
            zt->hosts = static_cast<char**>(calloc(static_cast<size_t>(t.nhosts) + 1, sizeof(char*)));
            ok = ok && zt->hosts != nullptr;
            for (int i = 0; zt->hosts != nullptr && i < t.nhosts; i++)
                zt->hosts[i] = dupText(t.hosts[i], ok);
        }
    } else if (t.resGroup[0] != '\0') {
        // An empty group in the record leaves resGroup null, so readers see "no group" as null and
        // not as an empty string.
        zt->resGroup = dupText(t.resGroup, ok);
    }
    if (!ok) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        dok::freeReplayedTemplate(zt);
        return -1;
    }
    *out = zt;
    return 0;
}

// Appends a pointer and grows the array by kWmcInvArrayStep slots when it is full. On failure the
// array, count and capacity are unchanged and the entry still belongs to the caller. Only the
// first *count slots hold valid pointers.
int wmc_add_entry_into_array(void* entry, void*** array, int* count, int* capacity) {
    static const char fname[] = "wmc_add_entry_into_array";
    if (entry == nullptr || array == nullptr || count == nullptr || capacity == nullptr)
        return -1;
    // With capacity 0 the old value of *array is overwritten without being read or freed, so a
    // caller must not pass a live array with that capacity.
    if (*capacity == 0) {
        void** a = static_cast<void**>(calloc(kWmcInvArrayStep, sizeof(void*)));
        if (a == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
            return -1;
        }
        *array = a;
        *capacity = kWmcInvArrayStep;
    } else if (*count >= *capacity) {
        size_t grown = static_cast<size_t>(*capacity) + kWmcInvArrayStep;
        // The result goes into a separate variable because a failed realloc leaves the old block
        // valid; assigning it straight to *array would lose that block.
        void** a = static_cast<void**>(realloc(*array, grown * sizeof(void*)));
        if (a == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
            return -1;
        }
        *array = a;
        *capacity = static_cast<int>(grown);
    }
    (*array)[(*count)++] = entry;
    return 0;
}

// The outputs are written only after everything was read, so on -1 they keep their old values. On
// success the caller owns the four arrays and their entries, which freeReplayedMachines and
// freeReplayedTemplates can release. A list with no records comes back as count 0 and a null
// array.
int wmc_replay_inventoryLog(int* nVms, zurMachine_t*** vms, int* nHvs, zurMachine_t*** hvs, int* nPms,
                            zurMachine_t*** pms, int* nTemplates, zurTemplate_t*** templates) {
    static const char fname[] = "wmc_replay_inventoryLog";
    _wmc_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    if (nVms == nullptr || vms == nullptr || nHvs == nullptr || hvs == nullptr || nPms == nullptr ||
        pms == nullptr || nTemplates == nullptr || templates == nullptr)
        return -1;
    dok::EventLogFiles files = dok::eventLogFiles();
    // A replacement that stopped with the old file under its second name
    // only: that file is the inventory.
    if (files.inventory != nullptr && files.inventoryBack != nullptr && !exists(files.inventory) &&
        exists(files.inventoryBack) && rename(files.inventoryBack, files.inventory) != 0)
        _wmc_syslog(LOG_ERR, "%s: failed rename(%s, %s), %m", fname, files.inventoryBack, files.inventory);
    FILE* fp = nullptr;
    if (wmc_open_rv_inventory_file(&fp) != 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_open_rv_inventory_file()", fname);
        return -1;
    }
    Arrays a;
    int rc = readArrays(fp, a);
    // A failed close is only logged, since the records are already in memory by then. It comes
    // before the check of rc so that the stream is closed on both paths.
    if (wmc_close_rv_inventory_file(&fp) != 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_close_rv_inventory_file", fname);
    if (rc != 0) {
        a.release();
        return -1;
    }
    *nVms = a.nVms;
    *vms = a.vms;
    *nHvs = a.nHvs;
    *hvs = a.hvs;
    *nPms = a.nPms;
    *pms = a.pms;
    *nTemplates = a.nTpls;
    *templates = a.tpls;
    return 0;
}
