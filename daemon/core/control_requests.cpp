// Handlers of the reconfiguration, shutdown, activation and external-load-
// program restart requests (see control_requests.h). Every one runs the
// control preamble (port, proven user, host) and answers a header alone,
// but for the refusal of a restart whose program cannot run, which names
// that program and why.
#include "daemon/core/control_requests.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/params.h"
#include "base/time/clock.h"
#include "comm/wire/admin_msg.h"
#include "conf/audit.h"
#include "conf/mode.h"
#include "daemon/model/authorise.h"
#include "daemon/core/daemon_stop.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/edok_restart.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/core/kservice.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/restart_program.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

namespace {

constexpr int kPauseMs = 2000;
// Requests carry a level: -1 asks for active, 19 or more for lowest priority. From inactive,
// anything else is refused as bad data.
constexpr int kActiveLevel = -1;
constexpr int kLowestPrioLevel = 19;
// Shared by the reconfiguration, shutdown, activation and deactivation handlers; edokrestartReq
// builds its own set because its port check depends on the operation code.
constexpr unsigned kControlChecks = dok::CTRL_PORT | dok::CTRL_HOST;

// The requester's name for the trace lines: the block's, or none for an
// older peer.
const char* userName(const dok::ControlRequester& who) {
    return who.hasAuth ? who.auth.user : "";
}

// Keeps the local host's HOST_STAT_NO_KIV flag in step with the KIV: the flag is raised when it
// was stopped or could not be started, and lowered after a successful start.
void setKivDown(bool down) {
    if (down)
        dok::changeLocalStatus(HOST_STAT_NO_KIV, 0);
    else
        dok::changeLocalStatus(0, HOST_STAT_NO_KIV);
}

// Stops a running KIV for a lower operation mode and forgets its counts; the
// supervision starts it again when the mode allows. True when one ran.
bool stopKivForMode(int* pid) {
    *pid = kiv.pid;
    // The pid was handed out above, before the record is reset, because callers name the stopped
    // process in their log lines. With no KIV running, neither the record nor the status flag is
    // touched.
    if (kiv.pid <= 0)
        return false;
    // The order matters: the process is told to end, gets the pause to do so, and only then is its
    // record reset, since the record is what termkservice works from.
    termkservice(&kiv);
    dokTermPauseHook(kPauseMs);
    resetkservice(&kiv);
    setKivDown(true);
    return true;
}

// Activation and deactivation do not apply to a master candidate: on true the handlers answer
// DOKE_IGNORED and leave the operation mode and the KIV as they are.
bool isMasterCandidateHere(const char* fname, const dok::ControlRequester& who, struct sockaddr_storage* from) {
    if (!isMasterCandidate)
        return false;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG,
                  "%s: This host is a master candidate. Req from username = %s, uid = %d on %s is ignored", fname,
                  userName(who), who.uid, dok::peerText(from).c_str());
    return true;
}

// Inactive to active: KIV is started at once when it does not run.
void activateFromInactive(const char* fname, const dok::ControlRequester& who, struct sockaddr_storage* from) {
    if (kiv.pid < 0) {
        // Stamped before the attempt, so a failed start counts as the latest one too; lastAlive is
        // set only when the start succeeded.
        kiv.lastStart = kx_time();
        if (startkservice(&kiv) != 0) {
            setKivDown(true);
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Failed to start a new KIV on req from %s on %s. Will retry later",
                          fname, userName(who), dok::peerText(from).c_str());
        } else {
            kiv.lastAlive = kx_time();
            setKivDown(false);
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Started a new KIV (pid=%d) on req from %s on %s", fname, kiv.pid,
                          userName(who), dok::peerText(from).c_str());
        }
    }
    // The mode changes even when the KIV failed to start: the request is still answered DOKE_OK,
    // with HOST_STAT_NO_KIV showing that the KIV is down.
    dok::changeOperationMode(NUV_OPMODE_ACTIVE);
    setToStopCurrentEDOKs(1);
}

// Inactive to lowest priority: a running KIV is stopped and the supervision
// starts it again at once in this mode.
void lowerFromInactive(const char* fname, const dok::ControlRequester& who, struct sockaddr_storage* from) {
    int pid = -1;
    if (stopKivForMode(&pid))
        kx_syslog(LOG_WARNING,
                  "%s: Warning -- Stoped a KIV (pid=%d) on req from %s on %s. Will start a new KIV at the lowest "
                  "priority soon",
                  fname, pid, userName(who), dok::peerText(from).c_str());
    // The mode must be in place before monitorks runs, because the KIV started by the supervision
    // is meant to run in the new mode.
    dok::changeOperationMode(NUV_OPMODE_LOWEST_PRIO);
    if (nuvEnabled)
        monitorks();
    setToStopCurrentEDOKs(1);
}

// Decides a request from the current mode and the level. Only an inactive host changes mode here;
// a host already in the requested mode gets DOKE_OK with nothing done, and a direct move between
// active and lowest priority is refused, so the requester has to deactivate first.
int activate(const char* fname, int level, const dok::ControlRequester& who, struct sockaddr_storage* from) {
    int mode = getNuvOperationMode();
    // For example, at lowest priority a level of -1 or 5 is refused while 19 passes; when active,
    // 19 is refused and only -1 passes.
    if ((mode == NUV_OPMODE_LOWEST_PRIO && level < kLowestPrioLevel) ||
        (mode == NUV_OPMODE_ACTIVE && level != kActiveLevel)) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG,
                      "%s: Req from username = %s, uid = %d on %s to change directly between LOWEST_PRIO and ACTIVE is "
                      "not allowed",
                      fname, userName(who), who.uid, dok::peerText(from).c_str());
        return DOKE_BAD_DATA;
    }
    // What gets past the check above in either running mode asks for the mode already held, so the
    // KIV and the EDOKs are left undisturbed.
    if (mode != NUV_OPMODE_INACTIVE)
        return DOKE_OK;
    if (level == kActiveLevel) {
        activateFromInactive(fname, who, from);
        return DOKE_OK;
    }
    // Reached only from inactive with a level other than -1: 10 is bad data, 19 and 25 both lead
    // to lowest priority.
    if (level < kLowestPrioLevel)
        return DOKE_BAD_DATA;
    lowerFromInactive(fname, who, from);
    return DOKE_OK;
}

}  // namespace

// The names double as the values of NUV_OPERATION_MODE, so changing one changes what readers of
// that variable see. Any unknown mode reads as INACTIVE.
const char* dok::operationModeName(int mode) {
    switch (mode) {
    case NUV_OPMODE_ACTIVE:
        return "ACTIVE";
    case NUV_OPMODE_LOWEST_PRIO:
        return "LOWEST_PRIO";
    default:
        return "INACTIVE";
    }
}

// Sets the mode in the process and in its environment together, so that programs started later
// with this environment inherit the same mode. Changing one without the other would let them
// disagree.
void dok::changeOperationMode(int mode) {
    setNuvOperationMode(mode);
    setenv("NUV_OPERATION_MODE", operationModeName(mode), 1);
}

// Checks the request, then the program to restart into, then answers, and restarts last. The
// answer has to come first because the daemon gives way to the new program.
void reconfigReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "reconfigReq";
    static const char sendFailure[] = "%s: Error sending reconfig acknowledgement to %s (len=%d): %m";
    dok::ControlRequester who;
    int code = dok::controlPreamble(fname, xdrs, from, hdr, kControlChecks, &who);
    dok::RestartCheck check;
    if (code == DOKE_OK) {
        // Once the daemon has said yes it stops its children and becomes
        // the program: one that cannot run would leave the host without a
        // daemon while the requester was told it restarted.
        check = dok::checkRestartProgram(fname);
        if (!check.runs()) {
            // The refusal only borrows the texts held by check, which must therefore outlive the
            // call that encodes the answer.
            qalRestartRefusal refusal{check.program.data(), check.why.data()};
            dok::answerRequest(fname, hdr, DOKE_FILE_OPEN, &refusal, (xdrproc_t)xdr_qalRestartRefusal,
                               "xdr_qalRestartRefusal", 8192, from, -1, sendFailure);
            return;
        }
    }
    // The uid is recorded before the restart begins, and only for peers above version 25; for
    // older ones the stop is left without a recorded requester.
    if (code == DOKE_OK && hdr->version > 25) {
        stoppedByUidSet = 1;
        stoppedByUid = who.uid;
    }
    dok::replyHeaderOnly(fname, hdr, code, from, 8192, sendFailure);
    // The restart goes ahead without its acknowledgement: the requester
    // learns of it from the new daemon.
    if (code == DOKE_OK)
        reconfig(check);
    if (code == DOKE_DENIED && hdr->version > 25)
        kx_CC_logEvent(6, "<%s>: Daemon coult not be restarted. uid <%ld> not allowed to perform control operation.",
                       "dok", who.uid);
}

// Unlike a restart, a shutdown depends on its acknowledgement: when the reply cannot be sent, the
// handler returns with the daemon still running and no uid recorded. A refused request is answered
// through the same reply, carrying the preamble's code.
void shutdownReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "shutdownReq";
    dok::ControlRequester who;
    int code = dok::controlPreamble(fname, xdrs, from, hdr, kControlChecks, &who);
    // A stop the requester never heard of would look like a crash to it.
    if (!dok::replyHeaderOnly(fname, hdr, code, from, 8192,
                              "%s: Error sending shutdown acknowledgement to %s (len=%d), shutdown failed : %m"))
        return;
    if (code == DOKE_OK) {
        if (hdr->version > 25) {
            stoppedByUidSet = 1;
            stoppedByUid = who.uid;
        }
        shutdownDok();
    }
    if (code == DOKE_DENIED && hdr->version > 25)
        kx_CC_logEvent(6, "<%s>: Daemon coult not be stopped. uid <%ld> not allowed to perform control operation.",
                       "dok", who.uid);
}

void activateReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "activateReq";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering...", fname);
    dok::ControlRequester who;
    int code = dok::controlPreamble(fname, xdrs, from, hdr, kControlChecks, &who);
    if (code == DOKE_OK) {
        // The body is decoded only once the preamble has accepted the requester, and the candidate
        // check follows the decoding, so a malformed request is answered DOKE_BAD_DATA even on a
        // master candidate.
        nuvActivate act = {};
        if (!xdr_nuvActivate(xdrs, &act, hdr)) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: xdr_nuvActivate() bad data from %s", fname,
                          dok::peerText(from).c_str());
            code = DOKE_BAD_DATA;
        } else if (isMasterCandidateHere(fname, who, from)) {
            code = DOKE_IGNORED;
        } else {
            code = activate(fname, act.arg, who, from);
        }
    }
    // The reply follows the change, so a failed send does not undo a mode already switched.
    dok::replyHeaderOnly(fname, hdr, code, from, 8192,
                         "%s: Error sending activate request to %s (len=%d), activate failed : %m");
}

void deactivateReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "deactivateReq";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering...", fname);
    dok::ControlRequester who;
    int code = dok::controlPreamble(fname, xdrs, from, hdr, kControlChecks, &who);
    if (code == DOKE_OK && isMasterCandidateHere(fname, who, from)) {
        // Replaces the code only when the preamble accepted the request; a refusal keeps its own
        // code. A host already inactive falls through with DOKE_OK and no change.
        code = DOKE_IGNORED;
    } else if (code == DOKE_OK && getNuvOperationMode() != NUV_OPMODE_INACTIVE) {
        int pid = -1;
        if (stopKivForMode(&pid))
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Stoped a KIV (pid=%d) on req from %s on %s", fname, pid,
                          userName(who), dok::peerText(from).c_str());
        // Done whether or not a KIV was running, so a host whose KIV had already gone still
        // becomes inactive.
        dok::changeOperationMode(NUV_OPMODE_INACTIVE);
        setToStopCurrentEDOKs(1);
    }
    dok::replyHeaderOnly(fname, hdr, code, from, 8192,
                         "%s: Error sending deactivate request to %s (len=%d), deactivate failed : %m");
}

void edokrestartReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "edokrestartReq";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering...", fname);
    int code = DOKE_OK;
    dok::ControlRequester who;
    // Peers up to version 25 are turned away before the preamble, which is asked below to insist
    // on an authentication block; they still get a reply with the bad-data code.
    if (hdr->version <= 25) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: initNUVHeader_() bad data from %s", fname,
                      dok::peerText(from).c_str());
        code = DOKE_BAD_DATA;
    } else {
        unsigned checks = dok::CTRL_HOST | dok::CTRL_NEED_AUTH;
        if (hdr->opCode != DOK_EDOK_RESTART_NO_CHECK_PORT)
            checks |= dok::CTRL_PORT;
        code = dok::controlPreamble(fname, xdrs, from, hdr, checks, &who);
    }
    if (code == DOKE_OK) {
        // Zeroed first because xdr_qalfree below also runs after a failed decode, when some fields
        // may never have been filled.
        nuvEdokEnv env = {};
        if (!xdr_nuvEdokEnv(xdrs, &env, hdr)) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: xdr_nuvEdokEnv() bad data from %s", fname,
                          dok::peerText(from).c_str());
            code = DOKE_BAD_DATA;
        } else {
            code = dok::putEdokEnv(env.name, env.value);
            if (code == DOKE_OK) {
                // The variable is stored before the running EDOKs are flagged to stop, so those
                // started in their place can pick up the new value. A refused variable leaves them
                // running.
                setToStopCurrentEDOKs(1);
                DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG,
                              "%s: Env <NUV_EDOKENV_%s> is set to <%s> on req from %s on %s. Will restart EDOKs soon",
                              fname, env.name, env.value != nullptr ? env.value : "", userName(who),
                              dok::peerText(from).c_str());
            } else if (dok::refusalLogged(from, "variable", fname)) {
                kx_syslog(LOG_WARNING,
                          "%s: refused variable from %s: only letters, digits and _ are allowed in the name, no "
                          "control characters in the value",
                          fname, dok::peerText(from).c_str());
            }
        }
        // Must stay after the log lines above, which still read the decoded name and value.
        xdr_qalfree((xdrproc_t)xdr_nuvEdokEnv, &env, hdr);
    }
    dok::replyHeaderOnly(fname, hdr, code, from, 8192,
                         "%s: Error sending edokrestart request to %s (len=%d), edokrestart failed : %m");
}
