// Tests of the port policy, the daemon port and the operating-mode switches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log_mask.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "conf/ports.h"
#include "conf_test_util.h"

namespace {

using conftest::FreshConf;
using conftest::LogCapture;

// Puts values straight into rows of genParams_ and checks what the configuration getters make of
// them, mostly through tables of cases. Some answers are kept after a call, so the port tests call
// resetPortPolicy between cases, and confInitDone decides whether the port policy may be kept.
// LogCapture collects the messages where a bad value must be reported, and the root-only overrides
// are compared with a forked child under another user. The helper here frees a row's old value and
// stores a heap copy, or null for unset.
void setRow(int row, const char* v) {
    free(genParams_[row].value);
    genParams_[row].value = v != nullptr ? strdup(v) : nullptr;
}

// Runs f in a child process whose real and effective user is not root; the
// child's exit status is f's result.
int asNonRoot(int (*f)()) {
    // The user changes in a child because a process that has given up all three user ids cannot
    // take root back. The fork copies the memory, so f sees the flags set before the call.
    pid_t pid = fork();
    if (pid == 0) {
        // Status 99 marks a failed change of user and differs from the 0 the callers expect, so it
        // cannot pass for a result. _exit leaves out the exit handlers and the buffered output
        // inherited from the test program.
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(99);
        _exit(f());
    }
    // Just the low eight bits of f's result come through, enough for the 0 and 1 used here; a
    // child ended by a signal gives -1.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// confInitDone is set after the base's SetUp because the port policy is kept only once the
// parameters count as read. The end of NonPrivilegedPortPolicy puts it back to 0 to show the
// difference.
class Ports : public FreshConf {
protected:
    void SetUp() override {
        FreshConf::SetUp();
        confInitDone = 1;  // as after initenv_
    }
};

TEST_F(Ports, NonPrivilegedPortPolicy) {
    // A simplified setting of "y" wins over "N" and gives 1, while "yes" is not taken for "y", so
    // "N" counts and gives 0. An unknown word such as "maybe" gives the default 1 and a message.
    struct Case {
        const char* wem;
        const char* setting;
        int want;
        const char* logged;  // null: nothing at warning level
    } cases[] = {
        {nullptr, nullptr, 1, nullptr},
        {nullptr, "n", 0, nullptr},
        {nullptr, "N", 0, nullptr},
        {nullptr, "y", 1, nullptr},
        {nullptr, "maybe", 1, "nonPrivilegedPorts(): QAL_NON_PRIVILEGED_PORTS has invalid value."},
        {"y", "N", 1, nullptr},
        {"yes", "N", 0, nullptr},
    };
    for (auto& c : cases) {
        // Without this reset the later cases would get the first one's kept answer, 1.
        dok::resetPortPolicy();
        setRow(GP_NUV_SIMPLIFIED_WEM, c.wem);
        setRow(GP_QAL_NON_PRIVILEGED_PORTS, c.setting);
        LogCapture log;
        EXPECT_EQ(nonPrivilegedPorts(), c.want) << (c.setting ? c.setting : "unset");
        std::string text = log.text();
        if (c.logged != nullptr)
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("invalid value"), std::string::npos) << text;
    }

    // Decided once: a later change of the parameter has no effect.
    dok::resetPortPolicy();
    setRow(GP_NUV_SIMPLIFIED_WEM, nullptr);
    setRow(GP_QAL_NON_PRIVILEGED_PORTS, "n");
    EXPECT_EQ(nonPrivilegedPorts(), 0);
    setRow(GP_QAL_NON_PRIVILEGED_PORTS, "y");
    EXPECT_EQ(nonPrivilegedPorts(), 0);

    // Before the parameters have been read nothing is decided for good.
    dok::resetPortPolicy();
    confInitDone = 0;
    setRow(GP_QAL_NON_PRIVILEGED_PORTS, nullptr);
    // The unset row gives the default 1. If that were kept, the next call would also give 1
    // instead of the 0 that "n" asks for.
    EXPECT_EQ(nonPrivilegedPorts(), 1);
    confInitDone = 1;
    setRow(GP_QAL_NON_PRIVILEGED_PORTS, "n");
    EXPECT_EQ(nonPrivilegedPorts(), 0);
}

TEST_F(Ports, OverridesHoldOnlyForRealRoot) {
    if (getuid() != 0)
        GTEST_SKIP() << "these cases compare root with another user, so they run as root";
    EXPECT_EQ(overrideNonPriPortsSetting(), 0);
    EXPECT_EQ(enforcePPort(), 0);
    setKxadminUsed();
    setEnforcePPort();
    EXPECT_EQ(overrideNonPriPortsSetting(), 1);
    EXPECT_EQ(enforcePPort(), 1);
    // The child has the same two flags as its parent, which just got 1 twice, so the 0 can come
    // only from its user id.
    EXPECT_EQ(asNonRoot([] { return overrideNonPriPortsSetting(); }), 0);
    EXPECT_EQ(asNonRoot([] { return enforcePPort(); }), 0);
}

TEST_F(Ports, DaemonPortFromEitherTwin) {
    EXPECT_EQ(getDokPort(), 0);
    // Not configured yet: read again at the next call.
    nuvEnabled = 0;
    setRow(GP_QAL_DOK_PORT, "36000");
    // The port is returned and cached in network byte order, hence htons on the expected side.
    // Reading the QAL row also fills its NUV twin.
    EXPECT_EQ(getDokPort(), htons(36000));
    EXPECT_EQ(dokPortCache, htons(36000));
    EXPECT_STREQ(genParams_[GP_NUV_DOK_PORT].value, "36000");
    // Kept once read.
    setRow(GP_QAL_DOK_PORT, "1234");
    EXPECT_EQ(getDokPort(), htons(36000));

    // nuvEnabled picks the row when both are set: 2222 from the NUV row with 1, 1111 from the QAL
    // row with 0. The highest port, 65535, is accepted, while 70000, 0, -5 and a word give 0, the
    // same answer as for no port.
    struct Case {
        int enabled;
        const char* qal;
        const char* nuv;
        uint16_t want;
    } cases[] = {
        {1, "1111", "2222", htons(2222)},
        {0, "1111", "2222", htons(1111)},
        {1, nullptr, "65535", htons(65535)},
        {1, nullptr, "70000", 0},
        {1, nullptr, "0", 0},
        {1, nullptr, "-5", 0},
        {1, nullptr, "port", 0},
    };
    for (auto& c : cases) {
        dok::resetPortPolicy();
        nuvEnabled = c.enabled;
        setRow(GP_QAL_DOK_PORT, c.qal);
        setRow(GP_NUV_DOK_PORT, c.nuv);
        EXPECT_EQ(getDokPort(), c.want) << c.nuv;
    }

    char* copy = setGenParamsDokPort("4000");
    ASSERT_NE(copy, nullptr);
    // The pointer returned is the row's own value, not a separate copy, so a caller must not free
    // it.
    EXPECT_EQ(copy, genParams_[GP_NUV_DOK_PORT].value);
    EXPECT_STREQ(copy, "4000");
}

class Modes : public FreshConf {};

TEST_F(Modes, PlatformModeIPv6AndOperationMode) {
    // Both inputs are needed: the flag set by setNuvMode has no effect while nuvEnabled is 0.
    struct Case {
        int enabled, flag, want;
    } cases[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    for (auto& c : cases) {
        nuvEnabled = c.enabled;
        if (c.flag)
            setNuvMode();
        else
            unsetNuvMode();
        EXPECT_EQ(isNuvMode(), c.want) << c.enabled << c.flag;
    }

    struct Ipv6 {
        const char* text;
        int want;
    } texts[] = {{"yes", 1}, {"Y", 1}, {"1", 0}, {"no", 0}, {nullptr, 0}};
    for (auto& t : texts) {
        setNuvSupport4IPv6(t.text);
        EXPECT_EQ(isEnableSupport4IPv6(), t.want) << (t.text ? t.text : "null");
    }

    EXPECT_EQ(getNuvOperationMode(), NUV_OPMODE_ACTIVE);
    setNuvOperationMode(NUV_OPMODE_INACTIVE);
    EXPECT_EQ(getNuvOperationMode(), NUV_OPMODE_INACTIVE);
}

TEST_F(Modes, HpcExtensionWords) {
    // Bit 0x8000 is on by default, also for null, empty and unknown text. NO_HOST_RUSAGE clears it
    // in either letter case, so alone it gives 0 and with short_pidlist just 0x1. Other known
    // words add their bits, and runs of spaces or tabs separate them.
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"short_pidlist NO_HOST_RUSAGE", 0x1},
        {"bogus", 0x8000},
        {"", 0x8000},
        {nullptr, 0x8000},
        {"TASK_MEMLIMIT  task_swaplimit\tVOSK_HUX_PING_ENH", 0x8000 | 0x4000 | 0x400 | 0x200},
        {"no_host_rusage", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(getQALHPCExtensions_(c.text), c.want) << (c.text ? c.text : "null");
}

TEST_F(Modes, ProvisioningSettingsAndStrictChecking) {
    // Unset, negative and non-numeric text falls back to 5, while 0 is a valid timeout. "3x" is
    // refused as a whole rather than read as 3.
    struct Case {
        const char* timeout;
        int want;
    } cases[] = {{nullptr, 5}, {"-1", 5}, {"abc", 5}, {"0", 0}, {"12", 12}, {"3x", 5}};
    for (auto& c : cases) {
        setRow(GP_QAL_VY_TIMEOUT, c.timeout);
        EXPECT_EQ(get_RV_timeout(), c.want) << (c.timeout ? c.timeout : "null");
    }
    EXPECT_EQ(isRVEnabled(), 0);
    EXPECT_EQ(getRVConfDir(), nullptr);
    setRow(GP_QAL_VANTO_INSTALL_DIR, "/opt/v");
    EXPECT_EQ(isRVEnabled(), 1);
    EXPECT_STREQ(getRV_qepTopDir(), "/opt/v");

    EXPECT_EQ(resetGenParamsStrictCheck("ENHANCED"), 0);
    EXPECT_STREQ(genParams_[GP_QAL_STRICT_CHECKING].value, "ENHANCED");
    // Null counts as success but changes nothing, so the earlier value stays.
    EXPECT_EQ(resetGenParamsStrictCheck(nullptr), 0);
    EXPECT_STREQ(genParams_[GP_QAL_STRICT_CHECKING].value, "ENHANCED");
}

TEST_F(Modes, MalformedHostNetFilterComponentsAreLogged) {
    {
        LogCapture log;
        logBadQalHostNetFIlters("dok", nullptr);
        EXPECT_EQ(log.text().find("QAL_HOST_NET_FILTER"), std::string::npos);
    }
    char bad[] = "10.0.0.x";
    // The second of the two entries is null, so numBadFilters and not a null end decides how far
    // the logging goes; that entry is printed as <NULL>.
    char* list[] = {bad, nullptr};
    qalHostNetFilter.numBadFilters = 2;
    qalHostNetFilter.badFilters = list;
    LogCapture log;
    logBadQalHostNetFIlters(nullptr, "checking filters");
    std::string text = log.text();
    // The global fields point at arrays on this function's stack, so they are cleared before it
    // returns.
    qalHostNetFilter.numBadFilters = 0;
    qalHostNetFilter.badFilters = nullptr;
    EXPECT_NE(text.find("logBadQalHostNetFIlters: checking filters"), std::string::npos);
    EXPECT_NE(text.find("logBadQalHostNetFIlters: a component of QAL_HOST_NET_FILTER has an "
                        "incorrect format, <10.0.0.x>"),
              std::string::npos);
    EXPECT_NE(text.find("incorrect format, <NULL>"), std::string::npos);
}

}  // namespace
