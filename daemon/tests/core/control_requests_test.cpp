// Tests of the control requests served through the dispatcher on a real
// socket: activation and deactivation with the stand-in KIV, the external
// load programs' variables, the host lock, the sibling daemons' heartbeat and
// the debug request; each a table of its main paths and refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <limits>
#include <sys/wait.h>

#include "base/log_mask.h"
#include "base/toolkit.h"
#include "conf/mode.h"
#include "conf/ports.h"
#include "daemon/core/control_requests.h"
#include "daemon/core/debug_request.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/edok_restart.h"
#include "daemon/core/heartbeat.h"
#include "daemon/core/kservice.h"
#include "provision/wmc.h"
#include "provision/wmc_params.h"
#include "daemon/core/signals.h"
#include "daemon/load/load_exchange.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/tests/auth_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_proc.h"
#include "tests/support/scoped_hook.h"

namespace {

using daemontest::AuthFixture;
using daemontest::Block;
using daemontest::RawSender;
using daemontest::kLocalAddr;
using daemontest::kPeerAddr;
using daemontest::lockBody;
using dok::test::LogCapture;

// Put in place of the termination pause through dokTermPauseHook, so that stopping KIV does not
// hold up the tests.
int noPause(int) {
    return 0;
}

// A single integer is encoded the same way whatever it means, so the uid body also serves for an
// activation level or a service number.
std::string intBody(int v) {
    return daemontest::uidBody(v);
}

// The record holds pointers to writable characters, hence the local copies, which live until the
// encoding is done.
std::string edokEnvBody(const std::string& name, const std::string& value) {
    std::string n = name, v = value;
    nuvEdokEnv env = {n.data(), v.data()};
    return dok::test::encodeBody((xdrproc_t)xdr_nuvEdokEnv, &env);
}

// A level or class of -1 asks for no change. In the tests below operation 5 carries class and
// level, operation 1 the timing level, and an options value of 1 has the environment file read
// again. An unused name is an empty string, not a null, since an XDR string needs a pointer to
// encode.
std::string debugBody(int op, int level, int logClass, int options, const std::string& file,
                      const std::string& classNames = "") {
    debugReq r;
    memset(&r, 0, sizeof r);
    std::string f = file, c = classNames;
    r.op = op;
    r.level = level;
    r.logClass = logClass;
    r.options = options;
    r.filename = f.data();
    r.classNames = c.data();
    return dok::test::encodeBody((xdrproc_t)xdr_debugReq, &r);
}

// Holds one sender on a privileged port and one on an ordinary port, both at hostb's address, so
// that a test can vary the port and keep the host the same.
class ControlRequests : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        privileged_ = std::make_unique<RawSender>(kPeerAddr, RawSender::Port::Privileged);
        ordinary_ = std::make_unique<RawSender>(kPeerAddr);
        ASSERT_TRUE(privileged_->ok() && ordinary_->ok());
        // The stop flag, the lock and the wish to send load are process-wide, so they are cleared
        // before the test as well as after it.
        setToStopCurrentEDOKs(0);
        dokLock = {};
        mustSendLoad = 0;
    }
    // The KIV processes are killed and reaped first, so that none outlives its test or stays a
    // zombie. Then the service table, the operation mode and the other globals go back to the
    // state the next test starts from, before the base fixture is taken down.
    void TearDown() override {
        for (int pid : kivPids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        dok::resetKservices();
        setToStopCurrentEDOKs(0);
        setNuvOperationMode(NUV_OPMODE_ACTIVE);
        nuvEnabled = 0;
        dokLock = {};
        mustSendLoad = 0;
        saveDaemonDir_(nullptr);
        AuthFixture::TearDown();
    }

    // The stand-in sibling daemon as KIV, in a server directory of the test.
    void installKiv() {
        std::string to = server_.path() + "/kiv";
        std::filesystem::copy_file(std::string(DOK_BUILD_DIR) + "/platform/siblings/sibling_daemon", to);
        chmod(to.c_str(), 0755);
        dok::test::saveDaemonDirAt(server_.path());
        env_.set("SIBLING_RECORD_FILE", server_.path() + "/records");
        env_.set("SIBLING_DIE_WITH_PARENT", "1");
        nuvEnabled = 1;
        dok::resetKservices();
        ASSERT_EQ(initkservice(), 0);
    }
    // The pid is noted for TearDown, which kills what is on the list.
    void startKiv() {
        ASSERT_EQ(startkservice(&kiv), 0);
        kivPids_.push_back(kiv.pid);
    }
    // Reads the status word afresh at each call, since the requests change it in place.
    int status0() const { return localNode_->status[0]; }

    // Sends one request and returns the reply code, so it suits only requests that are answered.
    // The version can be lowered to play an older sender.
    int send(RawSender& s, int code, const std::string& body, int version = NUV_XDR_VERSION) {
        return replyTo(s, header(code, version), body);
    }

    dok::test::TempDir server_{0755, "dok-control"};
    dok::test::EnvGuard env_;
    std::unique_ptr<RawSender> privileged_;
    std::unique_ptr<RawSender> ordinary_;
    // A list and not just kiv.pid, because a restart replaces that pid while the earlier process
    // may still have to be reaped.
    std::vector<int> kivPids_;
    dok::test::ScopedHook<int (*)(int)> pause_{dokTermPauseHook, &noPause};
};

// ---- Activation ---------------------------------------------------------------

TEST_F(ControlRequests, ActivationFollowsTheOperationModeTable) {
    // A level of -1 activates; 19 is taken only from the inactive mode and leads to the lowest
    // priority; the other levels tried are refused and change nothing. The stop flag goes up only
    // where the mode really changes, so activating an active host leaves it at 0. The host must
    // not be a master candidate, or the requests would be ignored.
    installKiv();
    isMasterCandidate = 0;
    struct Case {
        const char* what;
        int mode;        // before
        bool kivRuns;    // before
        int code;        // DOK_ACTIVE_MODE or DOK_INACTIVE_MODE
        int level;       // for DOK_ACTIVE_MODE
        int reply;
        int modeAfter;
        bool stopFlag;
        bool kivRunsAfter;
        bool newKiv;     // a KIV of another pid runs afterwards
    } cases[] = {
        {"inactive, -1 starts KIV", NUV_OPMODE_INACTIVE, false, DOK_ACTIVE_MODE, -1, DOKE_OK, NUV_OPMODE_ACTIVE,
         true, true, true},
        {"inactive, 19 restarts KIV at the lowest priority", NUV_OPMODE_INACTIVE, true, DOK_ACTIVE_MODE, 19, DOKE_OK,
         NUV_OPMODE_LOWEST_PRIO, true, true, true},
        {"active, 19 is refused", NUV_OPMODE_ACTIVE, true, DOK_ACTIVE_MODE, 19, DOKE_BAD_DATA, NUV_OPMODE_ACTIVE,
         false, true, false},
        {"lowest priority, 18 is refused", NUV_OPMODE_LOWEST_PRIO, true, DOK_ACTIVE_MODE, 18, DOKE_BAD_DATA,
         NUV_OPMODE_LOWEST_PRIO, false, true, false},
        {"inactive, 5 is refused", NUV_OPMODE_INACTIVE, false, DOK_ACTIVE_MODE, 5, DOKE_BAD_DATA, NUV_OPMODE_INACTIVE,
         false, false, false},
        {"active, -1 changes nothing", NUV_OPMODE_ACTIVE, true, DOK_ACTIVE_MODE, -1, DOKE_OK, NUV_OPMODE_ACTIVE,
         false, true, false},
        {"deactivate stops KIV", NUV_OPMODE_ACTIVE, true, DOK_INACTIVE_MODE, 0, DOKE_OK, NUV_OPMODE_INACTIVE, true,
         false, false},
        {"deactivate an inactive host", NUV_OPMODE_INACTIVE, false, DOK_INACTIVE_MODE, 0, DOKE_OK,
         NUV_OPMODE_INACTIVE, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the KIV the previous case left, so that kivRuns alone decides how this case begins.
        if (kiv.pid > 0) {
            termkservice(&kiv);
            resetkservice(&kiv);
        }
        if (c.kivRuns)
            startKiv();
        // Taken after the start and before the request: a different pid afterwards means that the
        // request started a new KIV.
        int before = kiv.pid;
        dok::changeOperationMode(c.mode);
        // Cleared last of the preparations, so that a flag found set afterwards comes from the
        // request.
        setToStopCurrentEDOKs(0);
        std::string body = Block().bytes();
        // Only activation carries a level behind the identity block; deactivation is the block
        // alone.
        if (c.code == DOK_ACTIVE_MODE)
            body += intBody(c.level);
        EXPECT_EQ(send(*privileged_, c.code, body), c.reply);
        // A KIV started by the request did not pass through startKiv, so its pid is noted here for
        // TearDown.
        if (kiv.pid > 0 && kiv.pid != before)
            kivPids_.push_back(kiv.pid);
        EXPECT_EQ(getNuvOperationMode(), c.modeAfter);
        // The mode is also kept by name in the environment, and the two must agree after refusals
        // too.
        EXPECT_STREQ(getenv("NUV_OPERATION_MODE"), dok::operationModeName(c.modeAfter));
        EXPECT_EQ(isToStopCurrentEDOKs(), c.stopFlag ? 1 : 0);
        EXPECT_EQ(kiv.pid > 0, c.kivRunsAfter);
        // For "inactive, 19" a KIV ran before and one runs after, and only the changed pid tells
        // the restart from a process left alone.
        EXPECT_EQ(kiv.pid > 0 && kiv.pid != before, c.newKiv);
        if (c.kivRunsAfter) {
            EXPECT_EQ(status0() & HOST_STAT_NO_KIV, 0);
        }
    }
}

// Each request is sent from the mode it would change: activation while inactive, deactivation
// while active. The reply is DOKE_IGNORED, and the mode and the stop flag stay as they were.
TEST_F(ControlRequests, AMasterCandidateIgnoresActivation) {
    isMasterCandidate = 1;
    dok::changeOperationMode(NUV_OPMODE_INACTIVE);
    EXPECT_EQ(send(*privileged_, DOK_ACTIVE_MODE, Block().bytes() + intBody(-1)), DOKE_IGNORED);
    dok::changeOperationMode(NUV_OPMODE_ACTIVE);
    EXPECT_EQ(send(*privileged_, DOK_INACTIVE_MODE, Block().bytes()), DOKE_IGNORED);
    EXPECT_EQ(getNuvOperationMode(), NUV_OPMODE_ACTIVE);
    EXPECT_EQ(isToStopCurrentEDOKs(), 0);
}

// Deactivation stands for the control requests here. The mode is active throughout, so a refusal
// that still had an effect would be seen.
TEST_F(ControlRequests, ControlRequestsRunThePreamble) {
    isMasterCandidate = 0;
    struct Case {
        const char* what;
        bool privileged;
        Block block;
        int version;
        int reply;
    } cases[] = {
        {"root's claim from an ordinary port", false, Block(), NUV_XDR_VERSION, DOKE_DENIED},
        {"a user who is no administrator", true, Block(4242, "someone"), NUV_XDR_VERSION, DOKE_DENIED},
        {"a body that does not decode", true, Block(), NUV_XDR_VERSION, DOKE_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two bytes are less than the four of the smallest XDR item, so decoding fails. The length
        // is given because "\0\0" without it would make an empty string. The expected reply picks
        // the body, so the block in that row goes unused.
        std::string body = c.reply == DOKE_BAD_DATA ? std::string("\0\0", 2) : c.block.bytes();
        EXPECT_EQ(send(c.privileged ? *privileged_ : *ordinary_, DOK_INACTIVE_MODE, body, c.version), c.reply);
        EXPECT_EQ(getNuvOperationMode(), NUV_OPMODE_ACTIVE);
    }
}

// ---- External load programs' variables ------------------------------------------

TEST_F(ControlRequests, EdokRestartSetsTheVariableAndTheStopFlag) {
    daemontest::useTestAuthProgram(server_.path());
    // Unset first, so that a value from the surrounding environment cannot be taken for one set by
    // the request.
    env_.unset("NUV_EDOKENV_FOO");
    env_.unset("NUV_EDOKENV_BAR");
    // The two blocks claim the same uid and name and differ only in the credential, so a different
    // reply comes from the proof of identity and not from who is named.
    Block admin(daemontest::adminUid(), daemontest::kAdminName, QAL_AUTH_EAUTH, "good-credential");
    Block forged(daemontest::adminUid(), daemontest::kAdminName, QAL_AUTH_EAUTH, "bad-credential");
    struct Case {
        const char* what;
        int code;
        bool privileged;
        int version;
        Block block;
        std::string name;
        int reply;
    } cases[] = {
        {"an older header", DOK_EDOK_RESTART, true, 25, admin, "FOO", DOKE_BAD_DATA},
        {"a name that is not a plain word", DOK_EDOK_RESTART, true, NUV_XDR_VERSION, admin, "A=B", DOKE_BAD_DATA},
        {"the port rule of 57", DOK_EDOK_RESTART, false, NUV_XDR_VERSION, admin, "FOO", DOKE_DENIED},
        {"36 still proves the identity", DOK_EDOK_RESTART_NO_CHECK_PORT, false, NUV_XDR_VERSION, forged, "FOO",
         DOKE_DENIED},
        {"36 from an ordinary port", DOK_EDOK_RESTART_NO_CHECK_PORT, false, NUV_XDR_VERSION, admin, "FOO", DOKE_OK},
        {"57 from a privileged port", DOK_EDOK_RESTART, true, NUV_XDR_VERSION, admin, "BAR", DOKE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setToStopCurrentEDOKs(0);
        // An older header is sent with a bare integer as its body; the identity block and the
        // variable go only with versions above 25.
        std::string body = c.version > 25 ? c.block.bytes() + edokEnvBody(c.name, "bar") : intBody(0);
        EXPECT_EQ(send(c.privileged ? *privileged_ : *ordinary_, c.code, body, c.version), c.reply);
        // The request gives the bare name and the daemon adds the prefix: FOO becomes
        // NUV_EDOKENV_FOO.
        std::string var = "NUV_EDOKENV_" + c.name;
        const char* value = getenv(var.c_str());
        if (c.reply == DOKE_OK) {
            EXPECT_STREQ(value, "bar");
            EXPECT_EQ(isToStopCurrentEDOKs(), 1);
            // Removed again, so that the variable does not reach later cases or tests.
            unsetenv(var.c_str());
        } else {
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(isToStopCurrentEDOKs(), 0);
        }
    }
    // Setting the refused "A=B" as plain text would have made a variable NUV_EDOKENV_A with a
    // value starting "B=", which the lookup by the full name in the loop would miss.
    EXPECT_EQ(getenv("NUV_EDOKENV_A"), nullptr);
}

// ---- Lock -------------------------------------------------------------------------

TEST_F(ControlRequests, LockStatesAndTheirConflicts) {
    // The clock stands still, so the end of a lock can be compared exactly: 1700000000 + 60.
    dok::test::FakeClock clock(1700000000);
    const int admin = daemontest::adminUid();
    struct Case {
        const char* what;
        int op;
        time_t duration;
        int reply;
        int lockAfter;
        int bitsAfter;  // of 0x20000 and 0x800000
    } cases[] = {
        {"unlock an unlocked host", 0, 0, DOKE_NOT_LOCKED, 0, 0},
        {"master's unlock of an unlocked host", 2, 0, DOKE_NOT_LOCKED, 0, 0},
        {"lock for 60 seconds", 1, 60, DOKE_OK, 1, HOST_STAT_LOCKED},
        {"lock again", 1, 60, DOKE_LOCKED, 1, HOST_STAT_LOCKED},
        {"master's unlock of the administrator's lock", 2, 0, DOKE_NOT_LOCKED, 1, HOST_STAT_LOCKED},
        {"master's lock", 3, 0, DOKE_OK, 3, HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER},
        {"master's lock again", 3, 0, DOKE_LOCKED, 3, HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER},
        {"unlock", 0, 0, DOKE_OK, 2, HOST_STAT_LOCKED_MASTER},
        {"master's unlock", 2, 0, DOKE_OK, 0, 0},
    };
    // The cases form one sequence, each starting from the lock the one before left, so their order
    // matters. The state adds 1 for the administrator's lock and 2 for the master's: from 3, the
    // administrator's unlock leaves 2 and the master's unlock then leaves 0. Undoing a lock that
    // is not held gives DOKE_NOT_LOCKED, even while the other one is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mustSendLoad = 0;
        EXPECT_EQ(send(*privileged_, DOK_LOCK_HOST, lockBody(c.op, c.duration, admin, daemontest::kAdminName)),
                  c.reply);
        EXPECT_EQ(dokLock.op, c.lockAfter);
        EXPECT_EQ(status0() & (HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER), c.bitsAfter);
        // Only a change of the lock asks for the load to be sent; a refused request leaves the
        // flag at 0.
        EXPECT_EQ(mustSendLoad, c.reply == DOKE_OK ? 1 : 0);
        if (c.op == 1 && c.reply == DOKE_OK) {
            EXPECT_EQ(dokLock.time, 1700000000 + 60);
        }
        // The end time belongs to the administrator's lock, so it is cleared although the master's
        // lock is still held.
        if (c.op == 0 && c.reply == DOKE_OK) {
            EXPECT_EQ(dokLock.time, 0);
        }
    }
}

// A lock of no time, or less, is refused: it would end before it began.
TEST_F(ControlRequests, LockDurationsNeverEndBeforeTheyBegin) {
    // Fixes the start of the lock, from which the end times in the table are counted.
    dok::test::FakeClock clock(1700000000);
    struct Case {
        time_t duration;
        int reply;
        time_t end;  // 0: not locked
    } cases[] = {
        {0, DOKE_BAD_DATA, 0},
        {-5, DOKE_BAD_DATA, 0},
        {INT32_MIN, DOKE_BAD_DATA, 0},
        {1, DOKE_OK, 1700000001},
        // The largest duration the wire carries ends far beyond a 32-bit time.
        {INT32_MAX, DOKE_OK, (time_t)1700000000 + INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        // Each duration is tried on an unlocked host; otherwise a second lock would be refused as
        // DOKE_LOCKED whatever its length.
        dokLock = {};
        EXPECT_EQ(send(*privileged_, DOK_LOCK_HOST, lockBody(1, c.duration, 0, "root")), c.reply);
        // For the largest duration this is 1700000000 + 2147483647 = 3847483647, more than a
        // signed 32-bit integer holds. For a refused one it is the 0 set above.
        EXPECT_EQ(dokLock.time, c.end);
        EXPECT_EQ(dokLock.op, c.end != 0 ? 1 : 0);
    }
}

TEST_F(ControlRequests, LockRefusals) {
    // One capture serves all the cases, which works because the line looked for differs from case
    // to case.
    LogCapture log;
    struct Case {
        const char* what;
        int debug;
        RawSender* sender;
        int uid;
        const char* user;
        int reply;
        const char* logged;
    } cases[] = {
        {"a user who is no administrator", 0, privileged_.get(), 4242, "someone", DOKE_DENIED,
         "lockReq: lock/unlock request from uid 4242 rejected"},
        {"an ordinary port", 0, ordinary_.get(), 0, "root", DOKE_DENIED, "The current dok port is not correct."},
        {"debug mode still needs the claim proven", 1, ordinary_.get(), 0, "root", DOKE_DENIED,
         "lockReq: lock/unlock request from uid 0 rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetRefusalLines();  // each case's line the first of its sender
        // Debug mode lifts the port rule but not the proof of identity: root's claim from an
        // ordinary port is denied either way, only with another log line.
        dok_debug = c.debug;
        EXPECT_EQ(send(*c.sender, DOK_LOCK_HOST, lockBody(1, 60, c.uid, c.user)), c.reply);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(dokLock.op, 0);
    }
    // In debug mode the port rule is off: a privileged port that the rule
    // refuses (below 512) still proves root.
    dok_debug = 1;
    // Port 300 is privileged for the system, yet below the range the port rule accepts, so this
    // lock can succeed only with the rule off.
    RawSender low(kPeerAddr, RawSender::Port::Daemon, 300);
    ASSERT_TRUE(low.ok());
    EXPECT_EQ(send(low, DOK_LOCK_HOST, lockBody(1, 60, 0, "root")), DOKE_OK);
    // The debug level is global and is put back by hand.
    dok_debug = 0;
}

// ---- Heartbeat --------------------------------------------------------------------

TEST_F(ControlRequests, HeartbeatsMarkTheSiblingDaemons) {
    dok::test::FakeClock clock(1700000000);
    // Heartbeats count only from this host, and here from a privileged port, so this sender meets
    // both conditions.
    RawSender local(kLocalAddr, RawSender::Port::Privileged);
    ASSERT_TRUE(local.ok());
    struct Case {
        const char* what;
        int platform;
        int service;
        int before;
        int after;
    } cases[] = {
        {"HUX", 0, SERV_HUX, HOST_STAT_NO_HUX | HOST_STAT_NO_BATCH, HOST_STAT_NO_BATCH},
        {"braxd", 0, SERV_BRAXD, HOST_STAT_NO_BATCH | HOST_STAT_ZARL | HOST_STAT_NO_HUX, HOST_STAT_NO_HUX},
        {"KIV in platform mode", 1, SERV_KIV, HOST_STAT_NO_KIV | HOST_STAT_NO_BATCH, HOST_STAT_NO_BATCH},
        {"3 outside platform mode is ZARL", 0, SERV_KIV, HOST_STAT_NO_KIV | HOST_STAT_NO_BATCH,
         HOST_STAT_NO_KIV | HOST_STAT_ZARL},
        {"ZARL", 0, SERV_ZARL, HOST_STAT_NO_BATCH, HOST_STAT_ZARL},
        {"an unknown service", 0, 7, HOST_STAT_NO_HUX, HOST_STAT_NO_HUX},
    };
    // Only these four bits are set up and compared; the others in the status word are left alone
    // and not looked at.
    const int bits = HOST_STAT_NO_HUX | HOST_STAT_NO_BATCH | HOST_STAT_NO_KIV | HOST_STAT_ZARL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LC_TRACE);
        nuvEnabled = c.platform;
        // Puts the case's starting bits in place of the four and keeps the rest of the word.
        localNode_->status[0] = (localNode_->status[0] & ~bits) | c.before;
        // Starts at 3 so that the reset to 0 by a HUX heartbeat can be told from a count left
        // alone.
        huxInactivityCount = 3;
        lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = 0;
        request(local, header(DOK_SERV_AVAIL), intBody(c.service));
        EXPECT_TRUE(silentTowards(local)) << "a heartbeat has no reply";
        // A braxd heartbeat clears both the no-batch and the ZARL bit, while one from ZARL clears
        // the first and sets the second. An unknown service number changes neither the bits nor
        // the times.
        EXPECT_EQ(status0() & bits, c.after);
        EXPECT_EQ(huxInactivityCount, c.service == SERV_HUX ? 0 : 3);
        EXPECT_EQ(lastHuxActiveTime, c.service == SERV_HUX ? 1700000000 : 0);
        // The same service number means KIV in platform mode and ZARL outside it, so the expected
        // times depend on both.
        bool zarl = c.service == SERV_ZARL || (c.service == SERV_KIV && !c.platform);
        EXPECT_EQ(lastZarlActiveTime, zarl ? 1700000000 : 0);
        // A ZARL heartbeat also renews the braxd time; KIV in platform mode renews none of the
        // three.
        EXPECT_EQ(lastBraxActiveTime, zarl || c.service == SERV_BRAXD ? 1700000000 : 0);
        if (c.service == 7) {
            EXPECT_TRUE(log.contains("servAvailReq(): Invalid service  7")) << log.text();
        }
        if (c.service == SERV_KIV && c.platform) {
            EXPECT_TRUE(log.contains("receive heartbeat from service kiv")) << log.text();
        }
    }
}

TEST_F(ControlRequests, HeartbeatsFromElsewhereAreDropped) {
    // A local sender on a port above 1023: the host is right and only the port is wrong.
    RawSender port2000(kLocalAddr, RawSender::Port::Daemon, 2000);
    ASSERT_TRUE(port2000.ok());
    LogCapture log;
    // Set beforehand, so that an accepted heartbeat would be seen to clear it.
    localNode_->status[0] |= HOST_STAT_NO_HUX;
    // The opposite case: the port is privileged but the sender is hostb.
    request(*privileged_, header(DOK_SERV_AVAIL), intBody(SERV_HUX));
    EXPECT_TRUE(silentTowards(*privileged_));
    EXPECT_TRUE(log.contains("servAvailReq(): Request from non-local host: <hostb>")) << log.text();
    {
        // With 0 here, ports must be privileged; the hook puts the earlier value back at the end
        // of the block.
        dok::test::ScopedHook<int> policy(nonPriPortsCache, 0);
        request(port2000, header(DOK_SERV_AVAIL), intBody(SERV_HUX));
        EXPECT_TRUE(silentTowards(port2000));
    }
    EXPECT_TRUE(log.contains("servAvailReq(): Request from non-privileged port: <2000>")) << log.text();
    EXPECT_NE(status0() & HOST_STAT_NO_HUX, 0);
    {
        // A sender this host's table does not hold (on a host that is not
        // the master, one the master vouched for) is not this host either.
        std::string body = intBody(SERV_HUX);
        // The handler is called directly with a stream over a hand-made body, which must outlive
        // the stream. Port 1000 is privileged, so the sender's address is the only reason left to
        // drop the heartbeat.
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
        struct sockaddr_storage from = daemontest::ipv4Address("198.18.7.7", 1000);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        servAvailReq(&xdrs, nullptr, &from, &hdr);
        xdr_destroy(&xdrs);
        // A host in the table is logged by its name, as hostb above; this one is not, so its
        // address and port stand in.
        EXPECT_TRUE(log.contains("servAvailReq(): Request from non-local host: <198.18.7.7:1000>")) << log.text();
        EXPECT_NE(status0() & HOST_STAT_NO_HUX, 0);
    }
    {
        // The same heartbeat from port 2000 as before, with only the policy changed, so its
        // success shows that the port alone had it dropped.
        dok::test::ScopedHook<int> policy(nonPriPortsCache, 1);
        request(port2000, header(DOK_SERV_AVAIL), intBody(SERV_HUX));
        EXPECT_TRUE(silentTowards(port2000));
    }
    EXPECT_EQ(status0() & HOST_STAT_NO_HUX, 0) << "accepted where ports are not privileged";
}

// ---- Debug request ----------------------------------------------------------------

class DebugRequest : public ControlRequests {
protected:
    // Points the log directory at the test's own and leaves most rows unset, so that a value found
    // later was written by the request. The mask starts at LOG_WARNING for the same reason.
    void SetUp() override {
        ControlRequests::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        dokRows_.set(DP_NUV_LOGDIR, logs_.path().c_str());
        dokRows_.set(DP_QAL_LOGDIR, nullptr);
        dokRows_.set(DP_NUV_LOG_MASK, "LOG_WARNING");
        dokRows_.set(DP_QAL_LOG_MASK, nullptr);
        dokRows_.set(DP_QAL_LOG_MASK_DOK, nullptr);
        dokRows_.set(DP_NUV_DEBUG_DOK, nullptr);
        dokRows_.set(DP_QAL_DEBUG_DOK, nullptr);
        dokRows_.set(DP_NUV_TIME_DOK, nullptr);
        dokRows_.set(DP_QAL_TIME_DOK, nullptr);
        savedClass_ = logclass;
        savedTiming_ = timinglevel;
    }
    // The log is closed here because the temporary directories are removed only after TearDown,
    // when the members are destroyed.
    void TearDown() override {
        logclass = savedClass_;
        timinglevel = savedTiming_;
        kx_closelog();
        ControlRequests::TearDown();
    }
    // The files whose names begin with prefix in dir.
    static int filesLike(const std::string& dir, const std::string& prefix) {
        // The error code keeps a directory that cannot be opened from throwing; it counts as 0
        // files.
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                n++;
        return n;
    }
    // Gives an unset row as "(null)", since a string cannot be built from a null pointer.
    static std::string row(int r) { return dokParams[r].value != nullptr ? dokParams[r].value : "(null)"; }

    dok::test::TempDir logs_{0755, "dok-debuglogs"};
    // Stands for a place outside the configured log directory, where a request must not be able to
    // create files.
    dok::test::TempDir other_{0755, "dok-debugother"};
    int savedClass_ = 0;
    int savedTiming_ = 0;
};

TEST_F(DebugRequest, DebugSettingsChangeClassLevelAndLog) {
    // Set to 1 so that the switch to 0 is seen: the class sent holds LC_TRACE and LC_COMM but not
    // LC2_VY.
    _gparams.debug = 1;
    // Level 2 becomes the mask LOG_DEBUG2, and class and mask are written to the NUV and the QAL
    // rows alike, so that both keys of a pair give the same answer afterwards.
    EXPECT_EQ(send(*privileged_, DOK_DEBUGREQ, debugBody(5, 2, LC_TRACE | LC_COMM, 0, "")), DOKE_OK);
    EXPECT_EQ(logclass, LC_TRACE | LC_COMM);
    EXPECT_EQ(row(DP_NUV_LOG_MASK), "LOG_DEBUG2");
    EXPECT_EQ(row(DP_QAL_LOG_MASK), "LOG_DEBUG2") << "the plain key follows";
    EXPECT_NE(row(DP_NUV_DEBUG_DOK), "(null)");
    EXPECT_EQ(row(DP_QAL_DEBUG_DOK), row(DP_NUV_DEBUG_DOK));
    EXPECT_EQ(filesLike(logs_.path(), "dok.log."), 1) << "reopened as dok in the log directory";
    EXPECT_EQ(_gparams.debug, 0) << "the provisioning module's debug follows LC2_VY";

    // The request names the file, never its place: another directory is
    // refused and nothing is made there; a name in the log directory is taken.
    EXPECT_EQ(send(*privileged_, DOK_DEBUGREQ, debugBody(5, -1, -1, 0, other_.path() + "/dok.log")), DOKE_BAD_DATA);
    EXPECT_EQ(filesLike(other_.path(), "dok"), 0);
    EXPECT_EQ(send(*privileged_, DOK_DEBUGREQ, debugBody(5, -1, -1, 0, logs_.path() + "/mine.log")), DOKE_OK);
    // Shows that a full path is accepted when its directory is the log directory itself.
    EXPECT_EQ(filesLike(logs_.path(), "mine.log"), 1);

    // Another operation sets the timing level.
    EXPECT_EQ(send(*privileged_, DOK_DEBUGREQ, debugBody(1, 3, -1, 0, "")), DOKE_OK);
    // Class -1 goes along with the new timing level, and the value is written to both rows of the
    // pair.
    EXPECT_EQ(timinglevel, 3);
    EXPECT_EQ(row(DP_NUV_TIME_DOK), row(DP_QAL_TIME_DOK));
    EXPECT_NE(row(DP_NUV_TIME_DOK), "(null)");
}

TEST_F(DebugRequest, NothingToChangeDoesNotReopen) {
    // Made to differ from the NUV row, so that the alignment checked below has something to do.
    dokRows_.set(DP_QAL_LOGDIR, "/somewhere");
    logclass = LC_COMM;
    _gparams.debug = 1;
    EXPECT_EQ(send(*privileged_, DOK_DEBUGREQ, debugBody(5, -1, -1, 0, "")), DOKE_OK);
    EXPECT_EQ(logclass, LC_COMM);
    // No level, class or file name was asked for, so the log is not opened again and no file
    // appears.
    EXPECT_EQ(filesLike(logs_.path(), "dok"), 0);
    EXPECT_EQ(row(DP_QAL_LOGDIR), logs_.path()) << "only the key pairs are aligned";
    EXPECT_EQ(_gparams.debug, 1) << "the provisioning module's debug is not switched either";
    _gparams.debug = 0;
}

TEST_F(DebugRequest, RefusedSourcesAndNames) {
    LogCapture log;
    std::filesystem::create_symlink("/nonexistent", other_.path() + "/link");
    // A plain file, which one of the cases uses where a directory is needed.
    dok::test::writeFile(other_.path() + "/plain", "");
    struct Case {
        const char* what;
        bool privileged;
        int debug;
        std::string file;
        int reply;
    } cases[] = {
        {"an ordinary port", false, 0, "", DOKE_DENIED},
        {"an ordinary port in debug mode", false, 1, "", DOKE_DENIED},
        {"a relative directory", true, 0, "logs/dok.log", DOKE_BAD_DATA},
        {"a climbing directory", true, 0, other_.path() + "/../x/dok.log", DOKE_BAD_DATA},
        {"a missing directory", true, 0, other_.path() + "/none/dok.log", DOKE_BAD_DATA},
        {"a file for a directory", true, 0, other_.path() + "/plain/dok.log", DOKE_BAD_DATA},
        {"no file name", true, 0, other_.path() + "/", DOKE_BAD_DATA},
        {"a dot", true, 0, other_.path() + "/..", DOKE_BAD_DATA},
        {"a backslash in the file name", true, 0, other_.path() + "/a\\b", DOKE_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok_debug = c.debug;
        // Each request also carries a new level and class, so a refusal must come before these are
        // applied; the unchanged class shows that it did.
        EXPECT_EQ(send(c.privileged ? *privileged_ : *ordinary_, DOK_DEBUGREQ, debugBody(5, 2, LC_COMM, 0, c.file)),
                  c.reply);
        EXPECT_NE(logclass, LC_COMM);
    }
    dok_debug = 0;
    // The port refusal of the first case and the refused relative name are both looked for in the
    // one capture that spans the loop.
    EXPECT_TRUE(log.contains("The current dok port is not correct.")) << log.text();
    EXPECT_TRUE(log.contains("logs/dok.log")) << "a refused name is named";
    EXPECT_EQ(filesLike(logs_.path(), "dok"), 0);
}

TEST_F(DebugRequest, ReopenRereadsTheEnvironmentFile) {
    // Holds a qal.conf whose log directory and debug class differ from what the request sends,
    // which shows which of the two is used.
    dok::test::TempDir envDir{0755, "dok-envdir"};
    dok::test::writeFile(envDir.path() + "/qal.conf",
                         "QAL_ENABLE_NUV=n\nQAL_CONFDIR=" + envDir.path() + "\nQAL_SERVERDIR=" + server_.path() + "\nQAL_LOGDIR=" + other_.path() + "\nQAL_LOG_MASK=LOG_INFO\nQAL_DEBUG_DOK=LC_COMM\n");
    // Removed from the environment, so that the file is the only source of these settings.
    for (const char* var : {"QAL_LOGDIR", "NUV_LOGDIR", "QAL_LOG_MASK", "NUV_LOG_MASK", "QAL_DEBUG_DOK",
                            "NUV_DEBUG_DOK", "QAL_LOG_MASK_DOK"})
        env_.unset(var);
    // The earlier pointer is kept and put back at the end. The value set meanwhile is a heap copy,
    // as the free below requires.
    char* savedDir = env_dir;
    env_dir = strdup(envDir.path().c_str());
    nuvEnabled = 0;
    // An options value of 1 asks for the file to be read again. The LC_TRACE sent along is not
    // applied; the file's LC_COMM is.
    EXPECT_EQ(send(*privileged_, DOK_DEBUGREQ, debugBody(5, 2, LC_TRACE, 1, "")), DOKE_OK);
    EXPECT_EQ(row(DP_QAL_LOGDIR), other_.path());
    // The file sets only QAL_LOGDIR, and the NUV row takes the same value.
    EXPECT_EQ(row(DP_NUV_LOGDIR), other_.path());
    EXPECT_EQ(logclass & LC_TRACE, 0) << "class and level wait for the file's values";
    EXPECT_NE(logclass & LC_COMM, 0);
    EXPECT_EQ(filesLike(other_.path(), "dok.log."), 1);
    free(env_dir);
    env_dir = savedDir;
}

TEST_F(DebugRequest, AnUnreadableEnvironmentFileEndsTheDaemon) {
    // Runs in a child because doReopen is expected to end the process. The sink copies the syslog
    // text to standard error, where the death test looks for the message; if doReopen returned,
    // the test would fail.
    EXPECT_EXIT(
        {
            kxSyslogSink = [](int, const char* text) { fprintf(stderr, "%s\n", text); };
            setLog_dest(0);
            dok::setText(&env_dir, "/nonexistent-envdir");
            doReopen();
        },
        testing::ExitedWithCode(255), "doReopen\\(\\): kx_openlog\\(.*\\) failed");
}

}  // namespace
