// A machine's marks while an action runs on it: its transition state, its
// provisioning state word, the workinfo of the jobs that hold it, and the
// backlog that keeps these marks for a machine not in the table; partial
// control blocks for machines known only by id or host name; the
// administrator's close flag and the needs-restart flag. Also the time rules
// the inventory pass applies (grace period, minimum TTL, end of
// ineligibility) and the provisioning manager's answers the pass asks for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>

#include "base/time/clock.h"
#include "provision/rv_zur.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_params.h"
#include "provision/wmc_resmgr_internal.h"
#include "provision/wmc_util.h"

namespace {

// Includes the terminating null, so an id built from a host name holds at most 63 characters.
constexpr int kPartialIdSize = 64;

bool staleOrExcludedBlock(const mcb* b) {
    return (b->flags & (WMC_MCB_STALE | WMC_MCB_EXCLUDED)) != 0;
}

bool hasWorkinfo(const wmc_machine_t* m) {
    return m->workinfoList != nullptr && m->workinfoList->count > 0;
}

// Copies first and frees afterwards, so the old value survives a failed allocation.
void setText(char** field, const char* value) {
    char* copy = strdup(value);
    if (copy == nullptr)
        return;
    free(*field);
    *field = copy;
}


// With a grace period of 300, a finish 299 seconds ago is recent and one 300 seconds ago is not. A
// finish time of 0 or a grace period of 0 always gives false.
bool recentlyFinished(time_t finished) {
    int grace = _gparams.reprovision_grace_period;
    return finished > 0 && grace > 0 && kx_time() - finished < grace;
}

// Builds a block and its machine record and registers them in the table. It takes no lock itself:
// callers hold WmcMachLock from the lookup up to this call, so that two threads cannot both find
// the id missing and create it.
mcb* createPartial(const char* id, int mtype, const char* host) {
    auto* b = static_cast<mcb*>(calloc(1, sizeof(mcb)));
    auto* m = static_cast<wmc_machine_t*>(calloc(1, sizeof(wmc_machine_t)));
    if (b == nullptr || m == nullptr) {
        free(b);
        free(m);
        return nullptr;
    }
    b->machine = m;
    b->flags = WMC_MCB_PARTIAL;
    m->machid = strdup(id);
    m->type = static_cast<uint32_t>(mtype);
    m->hname = host != nullptr ? strdup(host) : nullptr;
    b->machineId = strdup(id);
    // Once m hangs on b, a single _wmc_free_mcb() releases the pair, also when the table refuses
    // the block. A null host is allowed, but failing to copy a given one is an error.
    if (m->machid == nullptr || b->machineId == nullptr || (host != nullptr && m->hname == nullptr) ||
        _wmc_resmgr_addmach(b, 1) < 0) {
        _wmc_free_mcb(b);
        return nullptr;
    }
    return b;
}

// The control block of id, found or created as a partial one of type 0.
mcb* findOrCreatePartial(const char* id) {
    mcb* b = _wmc_getmcbbyid(id);
    return b != nullptr ? b : createPartial(id, 0, nullptr);
}

// The table is not initialised until something is buried, so backlogMade has to be tested before
// the lookup. The entry returned still belongs to the table.
wmc_backlog_t* backlogEntry(const char* id) {
    if (!wmcRm.backlogMade)
        return nullptr;
    hEnt* e = h_getEnt_(&wmcRm.backlog, id);
    return e != nullptr ? static_cast<wmc_backlog_t*>(e->hData) : nullptr;
}

// Frees the entry together with its workinfo list. Code that wants to keep the list must detach it
// first, as _wmc_restore_backlog() does.
void dropBacklog(const char* id) {
    hEnt* e = wmcRm.backlogMade ? h_getEnt_(&wmcRm.backlog, id) : nullptr;
    if (e == nullptr)
        return;
    auto* b = static_cast<wmc_backlog_t*>(e->hData);
    if (b->workinfoList != nullptr)
        freeLink(b->workinfoList, nullptr);
    free(b);
    h_rmEnt_(&wmcRm.backlog, e);
}

}  // namespace

// ---- Transitions ------------------------------------------------------------

int wmc_set_machine_in_transition(wmc_machine_t* m, const wmc_prov_action_t* a) {
    if (m == nullptr || a == nullptr)
        return -1;
    // wmc_set_machine_in_transition_by_machid() already holds this lock when it calls here, so
    // WmcMachLock must allow nesting within one thread.
    WmcMachLock lock;
    if (!wmcRm.initialised)
        return -1;
    int state;
    // Each case picks the state for the time the action runs and, where the action names a new
    // host, size or template, writes that to the record right away. An opcode without a case
    // returns 0 and leaves the machine untouched.
    switch (a->opcode) {
    case PROV_REQ_NEWVM:
        state = WMC_MSTATE_STARTING;
        if (wmcHasText(a->host))
            setText(&m->hyperid, a->host);
        if (a->vcpus > 0)
            m->ncpus = a->vcpus;
        // Read as a signed 32-bit number, so 0 and values that turn negative, such as 0xFFFFFFFF
        // becoming -1, leave maxmem as it is.
        if (static_cast<int32_t>(a->memory) > 0)
            m->maxmem = static_cast<int32_t>(a->memory);
        break;
    case PROV_REQ_POWEROFF:
    case PROV_REQ_POWEROFF_FORCEFULLY:
        state = WMC_MSTATE_SHUTTING_DOWN;
        break;
    case PROV_REQ_SAVEVM:
        state = WMC_MSTATE_SUSPENDING;
        break;
    case PROV_REQ_RESTOREVM:
        state = WMC_MSTATE_STARTING;
        if (wmcHasText(a->host))
            setText(&m->hyperid, a->host);
        break;
    case PROV_REQ_POWERON:
        state = WMC_MSTATE_STARTING;
        break;
    case PROV_REQ_UNINSTALL_VM:
        state = 12;
        break;
    case PROV_REQ_SWITCHPM:
        state = WMC_MSTATE_PROVISIONING;
        m->pstate |= WMC_PSTATE_SWITCHING;
        // "any", in upper or lower case, names no particular template, so the recorded name is
        // kept.
        if (wmcHasText(a->template_) && strcasecmp(a->template_, "any") != 0)
            setText(&m->templatename, a->template_);
        break;
    case PROV_REQ_SWITCHHV:
        state = WMC_MSTATE_PROVISIONING;
        m->pstate |= WMC_PSTATE_SWITCHING;
        break;
    case PROV_REQ_MOVEVM:
        state = 17;
        if (wmcHasText(a->host))
            setText(&m->hyperid, a->host);
        break;
    case PROV_REQ_LIVEMIGRATEVM:
        // Unlike PROV_REQ_MOVEVM, this case does not touch hyperid.
        state = WMC_MSTATE_MIGRATING;
        break;
    case PROV_REQ_CHECKPOINTVM:
        state = WMC_MSTATE_CHECKPOINTING;
        break;
    case PROV_REQ_RESTARTVM:
        state = WMC_MSTATE_RESTARTING;
        break;
    case PROV_REQ_DELETE_CHECKPOINT:
        state = 22;
        break;
    default:
        return 0;
    }
    m->state = state;
    // The bit is added to the word, so marks set earlier, such as SWITCHING from the cases above,
    // survive.
    m->pstate |= WMC_PSTATE_TRANSITION;
    // Records whether the machine was in its grace period when the action began. The bit does not
    // follow the clock; it stays until the pstate word is reset or the bit is cleared.
    if (wmc_resmgr_is_machine_in_grace_period(m))
        m->pstate |= WMC_PSTATE_IN_GRACE;
    return 0;
}

namespace {
bool transitionOpcode(int op) {
    switch (op) {
    case 0: case 2: case 3: case 4: case 5: case 6: case 7: case 10: case 11: case 12: case 13: case 14: case 15:
    case 16:
        return true;
    }
    return false;
}
}  // namespace

// A null action or an opcode that marks no transition is a success with nothing to do, decided
// before the lock is taken. An unknown machine is an error unless missingOk is set.
int wmc_set_machine_in_transition_by_machid(const char* id, const wmc_prov_action_t* a, int missingOk) {
    static const char fn[] = "wmc_set_machine_in_transition_by_machid";
    if (a == nullptr || !transitionOpcode(a->opcode))
        return 0;
    WmcMachLock lock;
    wmc_machine_t* m = wmc_get_machine_by_id(id, a->mtype);
    if (m == nullptr) {
        if (missingOk)
            return 0;
        _wmc_syslog(LOG_ERR, "%s: failed wmc_get_machine_by_id(%s)", fn, wmcOrEmpty(id));
        return -1;
    }
    if (wmc_set_machine_in_transition(m, a) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_set_machine_in_transition(%s)", fn, wmcOrEmpty(id));
        return -1;
    }
    return 0;
}

// Marks a machine that is in the table directly; for one that is not, the same marks go to the
// backlog, to be applied by _wmc_restore_backlog().
int wmc_set_machine_pstate(const char* id, const char* workinfo, const wmc_prov_action_t* a, int pstate,
                           int flags) {
    static const char fn[] = "wmc_set_machine_pstate";
    if (!wmcHasText(id) || a == nullptr)
        return -1;
    WmcMachLock lock;
    if (!wmcRm.initialised)
        return -1;
    wmc_machine_t* m = wmc_get_machine_by_id(id, a->mtype);
    if (m != nullptr) {
        // Replaces the whole word, so the caller must pass every bit that is to remain; for a
        // switch, SWITCHING is added back just below.
        m->pstate = static_cast<uint32_t>(pstate);
        if ((pstate & WMC_PSTATE_IN_PROVISION) != 0) {
            if (a->opcode == PROV_REQ_SWITCHPM || a->opcode == PROV_REQ_SWITCHHV) {
                m->pstate |= WMC_PSTATE_SWITCHING;
                m->state = WMC_MSTATE_PROVISIONING;
            }
            if (a->opcode == PROV_REQ_SWITCHPM && wmcHasText(a->template_) && strcasecmp(a->template_, "any") != 0)
                setText(&m->templatename, a->template_);
            // The workinfo is attached only together with the IN_PROVISION bit. It is removed only
            // when pstate is 0 and bit 0x1 of flags is set; with any other pstate the list stays
            // as it is.
            if (wmcHasText(workinfo))
                wmc_setworkinfo_ex(m, id, a->mtype, workinfo, 0, 0, 0, 0);
        } else if (pstate == 0 && (flags & 0x1) != 0) {
            wmc_setworkinfo_ex(m, id, a->mtype, workinfo, 1, 0, 0, 0);
        }
        return 0;
    }
    // Bit 0x1 of flags makes the backlog remove the workinfo instead of adding it. A failure is
    // logged but the function still returns 0.
    if (wmc_resmgr_bury_machine_pstate(id, workinfo, flags & 0x1, pstate, 0) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_pstate(%s, %s)", fn, id,
                    workinfo != nullptr ? workinfo : "null");
    return 0;
}

// Works in two ways: a nonzero clearBits removes just those bits, while 0 resets the whole word
// and, with bit 0x1 of flags, also takes the workinfo off the machine.
int wmc_unset_machine_pstate(const char* id, int clearBits, const char* workinfo, int flags) {
    static const char fn[] = "wmc_unset_machine_pstate";
    WmcMachLock lock;
    mcb* b = _wmc_getmcbbyid(id);
    if (b != nullptr && b->machine != nullptr) {
        wmc_machine_t* m = b->machine;
        if (clearBits != 0) {
            m->pstate &= ~static_cast<uint32_t>(clearBits);
        } else {
            m->pstate = 0;
            if ((flags & 0x1) != 0)
                wmc_setworkinfo_ex(m, id, static_cast<int>(m->type), workinfo, 1, 0, 0, 0);
        }
        // A stale or excluded block loses its marks but keeps its state, because qepState is not
        // copied back for it.
        if (!staleOrExcludedBlock(b)) {
            // On a full reset, bit 0x2 of flags leaves state alone and stores KEEP_STATE in the
            // word. Otherwise state returns to qepState, both on a full reset and when the
            // TRANSITION bit is among those cleared; clearing only other bits does not change it.
            if (clearBits == 0 && (flags & 0x2) != 0)
                m->pstate = WMC_PSTATE_KEEP_STATE;
            else if (clearBits == 0 || (clearBits & WMC_PSTATE_TRANSITION) != 0)
                m->state = m->qepState;
        }
        return 0;
    }
    _wmc_syslog(LOG_DEBUG, "%s: failed _wmc_getmcbbyid (%s)", fn, wmcOrEmpty(id));
    if (wmc_resmgr_bury_machine_pstate(id, workinfo, flags & 0x1, clearBits, 0) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_pstate(%s, %s)", fn, wmcOrEmpty(id),
                    workinfo != nullptr ? workinfo : "null");
        return -1;
    }
    return 0;
}

// ---- Workinfo -------------------------------------------------------------------

int wmc_addWorkinfoTo(link_t** list, const char* workinfo) {
    if (list == nullptr || !wmcHasText(workinfo))
        return -1;
    // The list is made on first use, so a machine without jobs needs none.
    if (*list == nullptr && (*list = initLink()) == nullptr)
        return -1;
    linkiter_t it;
    traverseInit(*list, &it);
    // A workinfo already listed counts as success and is not added twice, so one removal is enough
    // however often it was reported.
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
        if (strcmp(static_cast<char*>(p), workinfo) == 0)
            return 0;
    // The list holds its own copy, which wmc_removeWorkinfoFrom() later frees.
    char* copy = strdup(workinfo);
    if (copy == nullptr || inLink(*list, copy) < 0) {
        free(copy);
        return -1;
    }
    return 0;
}

int wmc_removeWorkinfoFrom(link_t** list, const char* workinfo) {
    if (list == nullptr)
        return -1;
    if (*list == nullptr || !wmcHasText(workinfo))
        return 0;
    // Each pass finds one match, leaves the traversal and only then unlinks and frees it, so no
    // iterator is in use while the list changes. The loop ends when a pass finds nothing.
    for (;;) {
        char* found = nullptr;
        linkiter_t it;
        traverseInit(*list, &it);
        for (void* p = traverseLink(&it); p != nullptr && found == nullptr; p = traverseLink(&it))
            if (strcmp(static_cast<char*>(p), workinfo) == 0)
                found = static_cast<char*>(p);
        if (found == nullptr)
            break;
        rmLink(*list, found);
        free(found);
    }
    // An emptied list is dropped and the pointer set to null, so pointers to the list that were
    // handed out earlier must not be used after a removal.
    if ((*list)->count == 0) {
        finLink(*list);
        *list = nullptr;
    }
    return 0;
}

int wmc_setworkinfo_ex(wmc_machine_t* m, const char* id, int mtype, const char* workinfo, int remove, int pstate,
                       int createPartial, time_t finished) {
    static const char fn[] = "wmc_setworkinfo_ex";
    // A removal may come without a workinfo: the list then stays as it is, but the finish time and
    // the shutdown check below still apply. An addition needs the text.
    if (!wmcHasText(id) || (!remove && !wmcHasText(workinfo)))
        return -1;
    WmcMachLock lock;
    // A caller that already has the machine passes it in; otherwise it is looked up by id, and
    // createPartial decides whether an unknown id gets a partial block or goes to the backlog.
    if (m == nullptr) {
        if (createPartial) {
            mcb* b = findOrCreatePartial(id);
            m = b != nullptr ? b->machine : nullptr;
        } else {
            m = wmc_get_machine_by_id_ex(id, mtype, 1);
        }
    }
    // With no machine to mark, the change is buried. The exception is a removal with createPartial
    // set: it is buried only for a recent finish time, and then without the workinfo. The result
    // is -1 even when burying worked, which tells the caller that the machine is not in the table.
    if (m == nullptr) {
        bool recent = recentlyFinished(finished);
        if (!createPartial || !remove || recent) {
            const char* wi = !createPartial || !remove ? workinfo : nullptr;
            if (wmc_resmgr_bury_machine_pstate(id, wi, remove, pstate, recent ? finished : 0) < 0)
                _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_pstate(%s, %s)", fn, id,
                            workinfo != nullptr ? workinfo : "null");
        }
        return -1;
    }
    if (remove) {
        if (wmc_removeWorkinfoFrom(&m->workinfoList, workinfo) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_removeWorkinfoFrom(%s) with workinfo <%s>", fn, id,
                        wmcOrEmpty(workinfo));
        // Has to follow the removal, since it asks whether any job is left. A suspended VM that
        // has just lost its last workinfo is shut down when disable_asynch is 1, and its state is
        // changed only if the request succeeded.
        if (m->type == WMC_MTYPE_VM && m->state == WMC_MSTATE_SUSPEND && _gparams.disable_asynch == 1 &&
            !hasWorkinfo(m)) {
            if (wmc_shutdown_vm_forcefully(m) < 0)
                _wmc_syslog(LOG_DEBUG, "%s: failed wmc_shutdown_vm_forcefully(%s)", fn, id);
            else
                m->state = WMC_MSTATE_SHUTTING_DOWN;
        }
        // The time only moves forward: after a finish at 200, a late report of 100 changes nothing
        // and cannot shorten the grace period.
        if (finished > 0 && finished > m->latestWorkinfoFinished)
            m->latestWorkinfoFinished = finished;
    } else if (wmc_addWorkinfoTo(&m->workinfoList, workinfo) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_addWorkinfoTo(%s) with workinfo <%s>", fn, id, workinfo);
    }
    return 0;
}

int wmc_setworkinfo(const char* id, int mtype, const char* workinfo, int createPartial) {
    return wmc_setworkinfo_ex(nullptr, id, mtype, workinfo, 0, 0, createPartial, 0);
}

// The finish time passed here is what later places the machine in its grace period; 0 leaves the
// recorded one alone.
int wmc_unsetworkinfo(const char* id, int mtype, const char* workinfo, int createPartial, time_t finished) {
    return wmc_setworkinfo_ex(nullptr, id, mtype, workinfo, 1, 0, createPartial, finished);
}

// The text still belongs to the machine's list and is gone once that workinfo is removed.
const char* wmc_get_firstWorkinfoByMachine(const wmc_machine_t* m) {
    return m != nullptr ? static_cast<const char*>(visitLink(m->workinfoList)) : nullptr;
}

// Returns the machine's own list, not a copy, so the caller must not free it. An unknown host and
// a machine without workinfo both give null.
link_t* get_workinfo_by_hostname(const char* host) {
    wmc_machine_t* m = wmc_getmachine_byhname(host);
    return m != nullptr && hasWorkinfo(m) ? m->workinfoList : nullptr;
}

// ---- Backlog --------------------------------------------------------------

int wmc_bury_backlog(const char* id, int wiOp, const char* workinfo, int pstateOp, int pstate, int mflagsOp,
                     int mflags, int finishedOp, time_t finished) {
    static const char fn[] = "wmc_bury_backlog";
    if (!wmcHasText(id))
        return -1;
    // In the op arguments 0 leaves a field alone, 1 removes and 2 sets or adds; pstate and the
    // finish time react only to 2. A workinfo of "QAL" cancels the whole call, including its
    // pstate and flags.
    if ((wiOp == 0 && pstateOp == 0 && mflagsOp == 0 && finishedOp == 0) ||
        (workinfo != nullptr && strcmp(workinfo, "QAL") == 0))
        return 0;
    _wmc_syslog(LOG_DEBUG, "%s: entering ... (%s)", fn, id);
    if (!wmcRm.backlogMade) {
        // The table is made on first use. If that fails, backlogMade stays 0 and the next call
        // tries again.
        h_initTab_(&wmcRm.backlog, 10000);
        if (wmcRm.backlog.slotPtr == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
        wmcRm.backlogMade = 1;
    }
    int isNew = 0;
    hEnt* e = h_addEnt_(&wmcRm.backlog, id, &isNew);
    // An entry without data is one just added. Only then is the attach time set, so later changes
    // to the same id do not postpone its expiry in wmc_cleanup_backlog().
    if (e != nullptr && e->hData == nullptr) {
        auto* b = static_cast<wmc_backlog_t*>(calloc(1, sizeof(wmc_backlog_t)));
        if (b == nullptr) {
            // An entry without a record must not stay in the table, because cleanup and dump use
            // hData without testing it.
            h_rmEnt_(&wmcRm.backlog, e);
            e = nullptr;
        } else {
            b->attached = kx_time();
            e->hData = b;
        }
    }
    if (e == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    auto* b = static_cast<wmc_backlog_t*>(e->hData);
    if (wmcHasText(workinfo)) {
        if (wiOp == 1 && wmc_removeWorkinfoFrom(&b->workinfoList, workinfo) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_removeWorkinfoFrom(%s) with workinfo <%s>", fn, id, workinfo);
        if (wiOp == 2 && wmc_addWorkinfoTo(&b->workinfoList, workinfo) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_addWorkinfoTo(%s) with workinfo <%s>", fn, id, workinfo);
    }
    // pstate is replaced as a whole, whereas mflags gains or loses only the given bits.
    if (pstateOp == 2)
        b->pstate = pstate;
    if (mflagsOp == 2)
        b->mflags |= mflags;
    else if (mflagsOp == 1)
        b->mflags &= ~mflags;
    if (finishedOp == 2 && finished > b->latestWorkinfoFinished)
        b->latestWorkinfoFinished = finished;
    bool noWorkinfo = b->workinfoList == nullptr || b->workinfoList->count == 0;
    int grace = _gparams.reprovision_grace_period;
    // An entry that no longer says anything is dropped at once. With a grace period of 300,
    // removing the last workinfo with a finish 10 seconds ago keeps the entry, so that the machine
    // still gets the time when it appears; with no finish time it goes right away.
    if (b->pstate == 0 && b->mflags == 0 && noWorkinfo &&
        (b->latestWorkinfoFinished == 0 || kx_time() - b->latestWorkinfoFinished >= grace)) {
        _wmc_syslog(LOG_DEBUG, "%s: no backlog is necessary for <%s>", fn, id);
        dropBacklog(id);
    }
    return 0;
}

int wmc_resmgr_bury_machine_pstate(const char* id, const char* workinfo, int finished, int pstate,
                                   time_t finishedTime) {
    // A nonzero finished becomes op 1, which removes the workinfo, and 0 becomes op 2, which adds
    // it. The pstate op is fixed at 2, so the buried pstate is overwritten even by 0.
    int rc = wmc_bury_backlog(id, finished ? 1 : 2, workinfo, 2, pstate, 0, 0, finishedTime >= 1 ? 2 : 0,
                              finishedTime);
    if (rc < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_bury_backlog(%s, %s)", "wmc_resmgr_bury_machine_pstate", wmcOrEmpty(id),
                    workinfo != nullptr ? workinfo : "null");
    return rc;
}

int wmc_resmgr_bury_machine_mflags(const char* id, int clear, int bits) {
    // Touches only the flag bits; an entry's workinfo, pstate and finish time stay as they are.
    int rc = wmc_bury_backlog(id, 0, nullptr, 0, 0, clear ? 1 : 2, bits, 0, 0);
    if (rc < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_bury_backlog(%s, ...)", "wmc_resmgr_bury_machine_mflags",
                    wmcOrEmpty(id));
    return rc;
}

int wmc_has_backlog_by_machid(const char* id) {
    return wmcHasText(id) && backlogEntry(id) != nullptr ? 1 : 0;
}

// Points into the table: the entry goes away when it is restored, times out or becomes empty.
wmc_backlog_t* wmc_get_backlog(const char* id) {
    return wmcHasText(id) ? backlogEntry(id) : nullptr;
}

// Moves the buried marks onto a machine's block and drops the entries, so each is applied once.
void _wmc_restore_backlog(mcb* b) {
    wmc_machine_t* m = b->machine;
    if (m == nullptr || m->machid == nullptr)
        return;
    if (wmc_backlog_t* e = backlogEntry(m->machid)) {
        // The buried pstate and workinfo list replace those of the machine, while the flags are
        // merged into the ones it has.
        m->pstate = static_cast<uint32_t>(e->pstate);
        if (m->workinfoList != nullptr)
            freeLink(m->workinfoList, nullptr);
        m->workinfoList = e->workinfoList;
        // The machine owns the list from here on. Without this line dropBacklog() below would free
        // it while the machine still points to it.
        e->workinfoList = nullptr;
        m->mflags |= static_cast<uint32_t>(e->mflags);
        // The finish time counts only for a machine whose qepState is ON; otherwise it is lost
        // with the entry.
        if (e->latestWorkinfoFinished > 0 && m->qepState == WMC_MSTATE_ON)
            m->latestWorkinfoFinished = e->latestWorkinfoFinished;
        dropBacklog(m->machid);
    }
    // Flags can also be buried under a host name, as wmc_resmgr_set_machine_closed_by_hname()
    // does, so a VM is looked up a second time by hname. Only flags and finish time are taken from
    // that entry.
    if (m->type == WMC_MTYPE_VM && wmcHasText(m->hname)) {
        if (wmc_backlog_t* e = backlogEntry(m->hname)) {
            m->mflags |= static_cast<uint32_t>(e->mflags);
            if (e->latestWorkinfoFinished > 0 && m->qepState == WMC_MSTATE_ON)
                m->latestWorkinfoFinished = e->latestWorkinfoFinished;
            dropBacklog(m->hname);
        }
    }
}

// Returns 1 while entries remain, also when it is too early to clean, and 0 once the backlog is
// empty.
int wmc_cleanup_backlog(void) {
    static const char fn[] = "wmc_cleanup_backlog";
    if (!wmcRm.backlogMade || wmcRm.backlog.numEnts == 0)
        return 0;
    time_t now = kx_time();
    long timeout = _gparams.timeout_provisioning_request;
    // A pass runs at most once per timeout, however often the function is called.
    if (wmcRm.lastBacklogClean != 0 && now - wmcRm.lastBacklogClean < timeout)
        return 1;
    // Nothing expires until a full timeout has gone by since firstRetrieval, and nothing at all
    // while that is still 0.
    if (wmcRm.firstRetrieval == 0 || now - wmcRm.firstRetrieval < timeout)
        return 1;
    wmcRm.lastBacklogClean = now;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.backlog, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* b = static_cast<wmc_backlog_t*>(e->hData);
        // Age counts from the first burial. With a timeout of 600, an entry survives at 600
        // seconds and goes at 601.
        if (now - b->attached > timeout) {
            _wmc_syslog(LOG_DEBUG, "%s: timed out (%d seconds) while waiting for the machine (%s) to appear", fn,
                        static_cast<int>(timeout), e->keyname);
            if (b->workinfoList != nullptr)
                freeLink(b->workinfoList, nullptr);
            free(b);
            h_rmEnt_(&wmcRm.backlog, e);
        }
    }
    return wmcRm.backlog.numEnts > 0 ? 1 : 0;
}

void wmc_dump_backlogs(void) {
    static const char fn[] = "wmc_dump_backlogs";
    // The entry count is read only once the table has been made; before that the backlog counts as
    // empty.
    int n = wmcRm.backlogMade ? wmcRm.backlog.numEnts : 0;
    _wmc_syslog(LOG_DEBUG, "%s: entering ... (%d)", fn, n);
    if (n == 0)
        return;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.backlog, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* b = static_cast<wmc_backlog_t*>(e->hData);
        std::string workinfo;
        linkiter_t li;
        traverseInit(b->workinfoList, &li);
        for (void* p = traverseLink(&li); p != nullptr; p = traverseLink(&li))
            workinfo += (workinfo.empty() ? "" : ", ") + std::string(static_cast<char*>(p));
        _wmc_syslog(LOG_DEBUG,
                    "%s: machine <%s> attached at %s pstate <%s> workinfo <%s> latest workinfo finished <%s> mflags "
                    "<0x%x> %s",
                    fn, e->keyname, wmc_local_time_text(b->attached).c_str(),
                    wmc_get_machine_pstate_str(static_cast<uint32_t>(b->pstate)), workinfo.c_str(),
                    wmc_local_time_text(b->latestWorkinfoFinished).c_str(), static_cast<unsigned>(b->mflags),
                    (b->mflags & HCLOSED_BY_ADMIN) != 0 ? "HCLOSED_BY_ADMIN" : "");
    }
}

// ---- Partial blocks, close and restart flags --------------------------------

int wmc_add_partial_machine(const char* id, int mtype) {
    if (!wmcHasText(id))
        return -1;
    WmcMachLock lock;
    // Any block with this id will do, whatever its type; mtype matters only when a new one is
    // made.
    if (_wmc_getmcbbyid(id) != nullptr)
        return 0;
    return createPartial(id, mtype, nullptr) != nullptr ? 0 : -1;
}

int wmc_create_mcb_partially_byhname(const char* host, int mtype, mcb** out) {
    if (!wmcHasText(host) || out == nullptr)
        return -1;
    WmcMachLock lock;
    char id[kPartialIdSize];
    // For type 0 or a VM the host name is not the machine's id, so a placeholder is made from it:
    // host h1 gives "#h1". For other types the host name itself serves as the id.
    if (mtype == 0 || (mtype & WMC_MTYPE_VM) != 0)
        snprintf(id, sizeof id, "#%s", host);
    else
        snprintf(id, sizeof id, "%s", host);
    // A block found under that id is returned unchanged, without applying mtype. The block belongs
    // to the table, so the caller must not free *out.
    mcb* b = _wmc_getmcbbyid(id);
    if (b == nullptr)
        b = createPartial(id, mtype, host);
    if (b == nullptr)
        return -1;
    *out = b;
    return 0;
}

int wmc_resmgr_set_machine_closed_by_hname(const char* host, int closed) {
    static const char fn[] = "wmc_resmgr_set_machine_closed_by_hname";
    WmcMachLock lock;
    wmc_machine_t* m = wmc_getmachine_byhname(host);
    if (m == nullptr) {
        // A host not in the table gets a partial block of type 0, so that the flag has a place to
        // live until the machine is known.
        mcb* b = nullptr;
        if (wmc_create_mcb_partially_byhname(host, 0, &b) == 0)
            m = b->machine;
    }
    if (m != nullptr) {
        if (closed)
            m->mflags |= HCLOSED_BY_ADMIN;
        else
            m->mflags &= ~static_cast<uint32_t>(HCLOSED_BY_ADMIN);
        return 0;
    }
    // Reached only if no partial block could be made; the flag is then buried under the host name,
    // where _wmc_restore_backlog() looks for it.
    if (wmc_resmgr_bury_machine_mflags(host, closed ? 0 : 1, HCLOSED_BY_ADMIN) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_mflags(%s)", fn, wmcOrEmpty(host));
        return -1;
    }
    return 0;
}

int wmc_set_host_closed(const char* host) {
    return wmc_resmgr_set_machine_closed_by_hname(host, 1);
}

int wmc_unset_host_closed(const char* host) {
    return wmc_resmgr_set_machine_closed_by_hname(host, 0);
}

// An unknown host gives 0, the same answer as a machine that needs no restart.
int wmc_need_restart_by_hname(const char* host) {
    wmc_machine_t* m = wmc_getmachine_byhname(host);
    return m != nullptr && (m->mflags & NEED_RESTART) != 0 ? 1 : 0;
}

int wmc_unset_need_restart_by_hname(const char* host) {
    if (!wmcHasText(host))
        return -1;
    WmcMachLock lock;
    wmc_machine_t* m = wmc_getmachine_byhname(host);
    // An unknown host has no flag to clear, so this is logged and counts as success.
    if (m == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: <%s> not found", "wmc_unset_need_restart_by_hname", host);
        return 0;
    }
    m->mflags &= ~static_cast<uint32_t>(NEED_RESTART);
    return 0;
}

// ---- Time rules ----------------------------------------------------------------

int wmc_resmgr_is_machine_in_grace_period(const wmc_machine_t* m) {
    if (m == nullptr)
        return 0;
    return recentlyFinished(static_cast<time_t>(m->latestWorkinfoFinished)) ? 1 : 0;
}

void wmc_update_host_TTL(void) {
    WmcMachLock lock;
    time_t now = kx_time();
    long ttl = wmcRm.minTtl;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.machines, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* b = static_cast<mcb*>(e->hData);
        wmc_machine_t* m = b->machine;
        // A partial block has never been powered on; a flag on it would keep
        // it from ever being cleaned up.
        if (m == nullptr || (b->flags & WMC_MCB_PARTIAL) != 0)
            continue;
        // A minimum TTL of 0 means expired at once, and a negative one means never. With 600, a
        // machine powered on 600 seconds ago has expired and one at 599 has not.
        bool expired = ttl == 0 || (ttl > 0 && now - m->lastPowerOn >= ttl);
        // The flag is worked out afresh on each pass and cleared as well as set, so a machine with
        // a newer power-on time loses it again.
        if (expired)
            m->mflags |= TTL_EXPIRED;
        else
            m->mflags &= ~static_cast<uint32_t>(TTL_EXPIRED);
    }
}

// Clears the flag, its start time and the failure count together, so that counting starts again
// from 0. A failure to write the record is only logged, because the machine is already eligible in
// memory.
int wmc_unset_machine_ineligible(mcb* b, int replaying) {
    if (b == nullptr || b->machine == nullptr)
        return -1;
    b->machine->mflags &= ~static_cast<uint32_t>(INELIGIBLE_BY_THRESHOLD);
    b->ineligibleSince = 0;
    b->nFailed = 0;
    // A replay reads the record; anything else writes it, so that a restart
    // knows the host is back.
    if (!replaying && wmcHasText(b->machine->machid) && wmc_log_host_eligible(b->machine->machid) < 0)
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_log_host_eligible(%s)", "wmc_unset_machine_ineligible",
                    b->machine->machid);
    return 0;
}

// ---- The provisioning manager's answers ----------------------------------------

int wmc_shutdown_vm_forcefully(const wmc_machine_t* m) {
    if (m == nullptr || !wmcHasText(m->machid))
        return -1;
    zurAction_t* action = nullptr;
    // The action is released whether or not the request succeeded, and nothing here follows it
    // further. The caller changes the machine's state, as wmc_setworkinfo_ex() does.
    int rc = rv_shutdown_vm(m->machid, 0x1, &action);
    rv_freeup_action(&action);
    return rc < 0 ? -1 : 0;
}

