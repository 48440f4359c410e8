// Tests of the daemon's parameter table: its rows, filling it from the
// environment files and the environment, the twin copying of QAL_ and NUV_
// keys, and the mode tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "conf/mode.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/tests/model_fixture.h"

namespace {

using daemontest::LevelLog;

// The keys in the order the table promises; other code addresses rows by number.
const char kKeys[] =
    "QAL_CONFDIR QAL_DOK_DEBUG QAL_SERVERDIR QAL_LOGDIR QAL_DOK_PORT QAL_HUX_PORT QAL_DEBUG_DOK QAL_TIME_DOK "
    "QAL_LOG_MASK QAL_CONF_RETRY_MAX QAL_CONF_RETRY_INT QAL_REMOTE_IDLE QAL_DOK_PLUGINDIR QAL_DOK_RCVBUF "
    "QAL_CROSS_UNIX_NT QAL_CLUSTER_ID QAL_DOK_IGNORE_CHECKSUM QAL_MASTER_LIST QAL_REJECT_NONQALHOST "
    "QAL_DOK_KSTAT_RETRY QAL_DOK_JACKUP_BUSY QAL_JX_NON_PRIVILEGED_PORTS QAL_ENVDIR QAL_ENABLE_EXTSCHEDULER "
    "QAL_RQ_COMPATIBILITY QAL_STATIC_CPUNUM QAL_LOCAL_RESOURCES QAL_DYNAMIC_HOST_TIMEOUT "
    "QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE QAL_KEEP_RMSCONN QAL_JX_ALLOW_ADDRESS_MAPPING QAL_DIST_NCPU_THRESHOLD "
    "QAL_DIST_NCPU_INCREMENT QAL_DIST_NCPU_INCR_CYCLES QAL_DIST_NCPU_COND QAL_DIST_WORKDIR "
    "QAL_DIST_LOCK_RETRYPERIOD QAL_DIST_LOCK_VALIDPERIOD QAL_LIBDIR QAL_DIST_DBNAME QAL_DIST_DBHOST "
    "QAL_YORBEX_HOSTS QAL_DYNAMIC_HOST_WAIT_TIME QAL_EDOK_DEBUG QAL_EDOK_BLOCKTIME QAL_EDOK_RESTARTS "
    "QAL_HPC_NCPU_INCREMENT QAL_HPC_NCPU_INCR_CYCLES QAL_HPC_NCPU_THRESHOLD QAL_HPC_NCPU_COND "
    "QAL_SLURM_PARTITIONS QAL_SLURM_BINDIR QAL_EDOK_DIR KXB_RMS_DBSERVERS_LIST QAL_ENABLE_DUALCORE KXB_MAILPROG "
    "KXB_MAILTO KXB_MAILSERVER KXB_SMTP_SERVER QAL_CRAYXT3_NCPU_INCREMENT QAL_CRAYXT3_NCPU_INCR_CYCLES "
    "QAL_CRAYXT3_LOCK_RETRYPERIOD QAL_CRAYXT3_LOCK_VALIDPERIOD KXB_SHAREDIR QAL_HUX_ACTIVE_TIME "
    "QAL_HPC_EXTENSIONS NUV_DISABLE_AUTOSTART NUV_CONFDIR NUV_GET_CONF NUV_MASTER_LIST NUV_LOGDIR NUV_DOK_PORT "
    "NUV_DOK_DEBUG NUV_DEBUG_DOK NUV_TIME_DOK NUV_LOG_MASK NUV_CONF_RETRY_INT NUV_CONF_RETRY_MAX "
    "NUV_LOCAL_RESOURCES NUV_DYNAMIC_HOST_WAIT_TIME NUV_EDOK_DEBUG NUV_EDOK_BLOCKTIME NUV_EDOK_RESTARTS "
    "NUV_SERVERDIR NUV_DYNAMIC_HOST_TIMEOUT NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE NUV_CLUSTER_ID QAL_GET_CONF "
    "NUV_WORKDIR NUV_LIBDIR NUV_ENABLE_DUALCORE NUV_EVENT_PLUGIN NUV_EVENT_MASK NUV_QAL_CONFDIR "
    "NUV_JX_ALLOW_ADDRESS_MAPPING NUV_DOK_IGNORE_CHECKSUM NUV_QAL_ENVDIR NUV_EDOK_DIR QAL_MASTER_NSLOOKUP_TIMEOUT "
    "NUV_DAEMON_WRAP QAL_RQL_CONSIDER_DUALCORE QAL_MAX_TRY_ADD_HOST NUV_DAEMONS_CPUS NUV_DEFINE_NCPUS "
    "NUV_SLAVE_CTRL_REMOTE_HOST NUV_SIMPLIFIED_WEM NUV_PREDEFINED_RESOURCES QAL_USER_DOMAIN "
    "NUV_DISABLE_UNRESOLVABLE_HOST QAL_NUV_ENVDIR QAL_SERVER_HOSTS QAL_STRICT_RESREQ "
    "NUV_ENABLE_AUTO_DAEMON_SHUTDOWN DAEMON_SHUTDOWN_DELAY QAL_CRASH_LOG KXB_ZARL_WORKDIR "
    "QAL_CRAY_LARGE_MEM_FRONT_NODES NUV_ESDOK_TIMEOUT QAL_PASSWD_DIR QAL_LIVE_CONFDIR QAL_LIVE_CONF_THREAD "
    "NUV_EDOK_RUNACTIVESESSION NUV_DOK_PERF_LOG_INTERVAL QAL_USE_SLAVE_PLUGIN QAL_DYNAMIC_HOST_KEEP "
    "QAL_WINDOWS_HOST_TYPES QAL_TELQ QAL_LOG_MASK_DOK QAL_DOK_UDP_QUEUE QAL_RV_HYPERVISOR_GROUPS QAL_RV_PM_GROUPS "
    "QAL_RV_UPDATE_INTERVAL QAL_RV_HYBRID_HOSTTYPES NUV_DOK_NETWORK_UNAVAIL_RETRY NUV_LOG_MAX_SIZE "
    "NUV_LOG_MAX_ROTATE NUV_GPU_ENABLED NUV_GPU_MAX_TRY QAL_MASTER_HOST_INACTIVE_NUM QAL_DOKSIM_PLUGIN "
    "KXB_ZARL_PORT KXB_ZARL_TIMEOUT QAL_CRAYLINUX_FRONT_NODES QAL_CRAYLINUX_FRONT_NODES_POLL_INTERVAL "
    "NUV_CGROUP_UPDATE_INTERVAL QAL_XDR_BUFFER_SIZE QAL_SPECIAL_DNS_ENV QAL_YV_NETWORK_NUM "
    "QAL_YV_NETWORK_UPDATE_INTERVAL NUV_MASTER_ANN_BUF_SIZE NUV_DOK_NO_SDOK_CONF_FOR_UNREACH_HOST "
    "NUV_DOK_ENABLE_UNBLOCK_ANNOUNCEMENT QAL_DOK_TCP_PEER_CONNS QAL_DOK_TCP_IDLE_TIMEOUT QAL_DOK_QUERY_CHILDREN QAL_DOK_REG_HOSTS_MAX "
    "QAL_DOK_DYNAMIC_HOSTS_MAX "
    "QAL_DOK_TCP_MSG_TIMEOUT QAL_DOK_TCP_BUFFER_MB QAL_DOK_UDP_QUEUE_LENGTH QAL_DOK_TCP_PEER_REPLY_KB "
    "QAL_DOK_SNDBUF QAL_DOK_ROUND_QUEUE";

// Keeps a row that was never filled apart from one holding an empty string; the tests depend on
// that difference, because an empty value counts as set.
std::string value(int row) {
    return dokParams[row].value != nullptr ? dokParams[row].value : "<null>";
}

// The table's values are heap strings, so the old one is freed and the new one copied; a literal
// must never be stored directly. Null empties the row.
void set(int row, const char* v) {
    free(dokParams[row].value);
    dokParams[row].value = v != nullptr ? strdup(v) : nullptr;
}

// Starts from a new process's environment reader and an empty table; no key of
// the table may leak in from the test's own environment.
class DokParams : public conftest::FreshConf {
protected:
    // The base class goes first because it prepares the environment reader that the rest relies
    // on. The walk over the table stops at the row with a null name.
    void SetUp() override {
        FreshConf::SetUp();
        dok::resetDokParams();
        for (const confParam* p = dokParams; p->name != nullptr; p++)
            env_.unset(p->name);
        // This switch is not a row of the table, so the loop above does not reach it.
        env_.unset("QAL_ENABLE_NUV");
    }
    // Adds nothing to the base class; the table's values stay until the next SetUp resets them.
    void TearDown() override {
        FreshConf::TearDown();
    }
};

// Rows are addressed by their DP_ numbers, so a key inserted in the middle would silently shift
// every later one. A new key therefore has to be added to the list above, and the count of 163
// changed in both checks.
TEST_F(DokParams, TheRowsInTheirOrderEndedByANullRow) {
    std::istringstream in(kKeys);
    std::vector<std::string> keys;
    for (std::string k; in >> k;)
        keys.push_back(k);
    // The list is one string joined from many literals. A missing space at the end of a line would
    // fuse two keys and show up here as a count that is too low. It is asserted because the loop
    // indexes keys by row.
    ASSERT_EQ(keys.size(), 163u);
    ASSERT_EQ(DP_NROWS, 163);
    for (int i = 0; i < DP_NROWS; i++) {
        // Asserted, since the comparison on the next line cannot take a null name.
        ASSERT_NE(dokParams[i].name, nullptr) << i;
        EXPECT_EQ(dokParams[i].name, keys[i]) << i;
        EXPECT_EQ(dokParams[i].value, nullptr);
    }
    // The null row sits at index DP_NROWS, after the last key. Loops over the table, such as the
    // one in SetUp, stop there instead of counting.
    EXPECT_EQ(dokParams[DP_NROWS].name, nullptr);
    // Two rows checked through their constants, which ties the DP_ numbers to the names and not
    // just to the list of keys.
    EXPECT_STREQ(dokParams[DP_NUV_PREDEFINED_RESOURCES].name, "NUV_PREDEFINED_RESOURCES");
    EXPECT_STREQ(dokParams[DP_QAL_DOK_UDP_QUEUE].name, "QAL_DOK_UDP_QUEUE");
}

// The environment is set before initenv_ runs, as that call reads the file and applies the
// environment in one go. The twins are then filled by a separate step, setDOKParams.
TEST_F(DokParams, PlainModeComesFromQalConfAndTheEnvironmentOverridesIt) {
    env_.set("QAL_TELQ", "from-env");
    // An empty variable is still a value: the row becomes an empty string and does not stay null.
    env_.set("QAL_REMOTE_IDLE", "");
    // Read while the platform layer is off: the environment's NUV_ rows are
    // not taken.
    env_.set("NUV_DOK_NETWORK_UNAVAIL_RETRY", "y");
    ASSERT_EQ(initenv_(dokParams, DOK_TEST_DATA "/env_plain"), 0) << kxerrno;
    // The reading itself settled on plain mode; the test did not set it.
    EXPECT_EQ(nuvEnabled, 0);
    EXPECT_EQ(inNuvMode(), 0);
    // The NUV_PREDEFINED_RESOURCES row shows that NUV_ keys from the file are taken in plain mode,
    // though NUV_ variables from the environment are not. NUV_DOK_PORT is still null, because no
    // twin has been copied yet.
    struct Row {
        int row;
        const char* want;
    } rows[] = {
        {DP_QAL_CONFDIR, "/dok/conf"},
        {DP_QAL_SERVERDIR, "/dok/sbin"},
        {DP_QAL_DOK_PORT, "7869"},
        {DP_QAL_MASTER_LIST, "hostA hostB"},
        {DP_QAL_LIVE_CONFDIR, "/dok/live"},
        {DP_NUV_PREDEFINED_RESOURCES, "tlu llu"},
        {DP_QAL_TELQ, "from-env"},
        {DP_QAL_REMOTE_IDLE, ""},
        {DP_NUV_DOK_NETWORK_UNAVAIL_RETRY, "<null>"},
        {DP_NUV_DOK_PORT, "<null>"},
    };
    for (auto& r : rows)
        EXPECT_EQ(value(r.row), r.want) << dokParams[r.row].name;

    // Each NUV_ row now receives the value of its QAL_ twin: the port goes from null to 7869. The
    // NUV_QAL_CONFDIR row gets its value from QAL_CONFDIR, a pair whose names differ.
    setDOKParams(nuvDisabledPara);
    EXPECT_EQ(value(DP_NUV_DOK_PORT), "7869");
    EXPECT_EQ(value(DP_NUV_MASTER_LIST), "hostA hostB");
    EXPECT_EQ(value(DP_NUV_QAL_CONFDIR), "/dok/conf");
    EXPECT_EQ(value(DP_NUV_SERVERDIR), "/dok/sbin");
}

// QAL_ENABLE_NUV=n is set only in the environment, and the mode must still come out as platform
// after the reading.
TEST_F(DokParams, TheEnvironmentAloneDoesNotSwitchToPlainMode) {
    env_.set("QAL_ENABLE_NUV", "n");
    setNuvMode();
    LevelLog log;
    ASSERT_EQ(initenv_(dokParams, DOK_TEST_DATA "/env_platform"), 0) << kxerrno;
    EXPECT_EQ(nuvEnabled, 1);
    EXPECT_EQ(inNuvMode(), 1);
    // Both ports are kept as read, 7869 and 7870. The conflict is settled only when setDOKParams
    // runs.
    EXPECT_EQ(value(DP_QAL_DOK_PORT), "7869");
    EXPECT_EQ(value(DP_NUV_DOK_PORT), "7870");
    EXPECT_EQ(value(DP_NUV_MASTER_LIST), "hostN");
    EXPECT_EQ(value(DP_NUV_CONFDIR), "/nuv/conf");
    EXPECT_EQ(value(DP_QAL_TELQ), "<null>");

    setDOKParams(nuvEnabledPara);
    // The warning is logged because both twins are set and differ; it names both values before the
    // QAL_ one is lost.
    EXPECT_EQ(log.levelOf("setDOKParams(): QAL_DOK_PORT=7869 is different from NUV_DOK_PORT=7870. NUV_DOK_PORT will "
                          "overwrite QAL_DOK_PORT."),
              LOG_WARNING)
        << log.all();
    EXPECT_EQ(value(DP_QAL_DOK_PORT), "7870");
    // The list had to be copied across as well, so the one call handles every pair and not just
    // the port.
    EXPECT_EQ(value(DP_QAL_MASTER_LIST), "hostN");
}

// The second row of a pair wins whenever it is set, even to an empty string; otherwise the first
// one's value is copied over. Afterwards both rows are equal. Only platform mode warns about a
// difference.
TEST_F(DokParams, TwinCopyingByMode) {
    struct Case {
        const char* name;
        int nuv;  // the mode: nuvEnabled
        const int (*table)[2];
        // In the order of the table's pairs: first is the row that loses and second the one that
        // wins, so the prefixes swap between the two modes.
        int first, second;
        const char* firstValue;
        const char* secondValue;
        const char* want;  // both rows afterwards ("<null>": both empty)
        bool warned;
    } cases[] = {
        {"platform, different", 1, nuvEnabledPara, DP_QAL_DOK_PORT, DP_NUV_DOK_PORT, "7869", "7870", "7870", true},
        {"platform, equal", 1, nuvEnabledPara, DP_QAL_DOK_PORT, DP_NUV_DOK_PORT, "7870", "7870", "7870", false},
        {"platform, first only", 1, nuvEnabledPara, DP_QAL_GET_CONF, DP_NUV_GET_CONF, "DOK", nullptr, "DOK", false},
        {"platform, second only", 1, nuvEnabledPara, DP_QAL_TIME_DOK, DP_NUV_TIME_DOK, nullptr, "2", "2", false},
        {"platform, neither", 1, nuvEnabledPara, DP_QAL_CLUSTER_ID, DP_NUV_CLUSTER_ID, nullptr, nullptr, "<null>",
         false},
        {"plain, both lists", 0, nuvDisabledPara, DP_NUV_MASTER_LIST, DP_QAL_MASTER_LIST, "n1 n2", "q1", "q1", false},
        {"plain, NUV_ list only", 0, nuvDisabledPara, DP_NUV_MASTER_LIST, DP_QAL_MASTER_LIST, "n1", nullptr, "n1",
         false},
        {"plain, directory twins", 0, nuvDisabledPara, DP_NUV_CONFDIR, DP_QAL_NUV_ENVDIR, "/n", "/q", "/q", false},
        {"plain, neither", 0, nuvDisabledPara, DP_NUV_EDOK_DIR, DP_QAL_EDOK_DIR, nullptr, nullptr, "<null>", false},
        {"plain, empty winner", 0, nuvDisabledPara, DP_NUV_DOK_DEBUG, DP_QAL_DOK_DEBUG, "2", "", "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the rows of the previous case, whose values would otherwise remain in the table.
        // The mode is set after this, for the copying to find.
        dok::resetDokParams();
        nuvEnabled = c.nuv;
        set(c.first, c.firstValue);
        set(c.second, c.secondValue);
        LevelLog log;
        setDOKParams(c.table);
        EXPECT_EQ(value(c.first), c.want);
        EXPECT_EQ(value(c.second), c.want);
        // Compared in both directions: a missing warning fails, and so does one for equal values
        // or in plain mode.
        EXPECT_EQ(log.has("is different from"), c.warned) << log.all();
    }

    // The other table's pairs are not touched, nor is anything by a null table.
    dok::resetDokParams();
    // These two rows are a pair in the plain-mode table only, so the platform table must leave
    // them different.
    nuvEnabled = 1;
    set(DP_NUV_CONFDIR, "/n");
    set(DP_QAL_NUV_ENVDIR, "/q");
    setDOKParams(nuvEnabledPara);
    // A null table is accepted and does nothing.
    setDOKParams(nullptr);
    EXPECT_EQ(value(DP_NUV_CONFDIR), "/n");
    EXPECT_EQ(value(DP_QAL_NUV_ENVDIR), "/q");
}

// Guards the layout that the copying depends on: the loser comes first and the winner second in
// each pair, and the table ends with -1 in both places. Adding a pair means raising the count
// here.
TEST_F(DokParams, EveryPairJoinsTwinsOfOneSetting) {
    struct Table {
        const int (*pairs)[2];
        size_t count;
        // Given as prefixes, which must start the names of the first and second row of every pair
        // in that table.
        const char* loser;
        const char* winner;
    } tables[] = {{nuvEnabledPara, 20, "QAL_", "NUV_"}, {nuvDisabledPara, 23, "NUV_", "QAL_"}};
    // The plain-mode directory pairs join differently named keys.
    const std::vector<std::pair<std::string, std::string>> joined = {
        {"NUV_CONFDIR", "QAL_NUV_ENVDIR"}, {"NUV_QAL_ENVDIR", "QAL_ENVDIR"}, {"NUV_QAL_CONFDIR", "QAL_CONFDIR"}};
    for (auto& t : tables) {
        size_t n = 0;
        std::vector<std::string> seen;
        // The -1 ends the walk, so a table without it would be read past its end.
        for (; t.pairs[n][0] != -1; n++) {
            std::string first = dokParams[t.pairs[n][0]].name;
            std::string second = dokParams[t.pairs[n][1]].name;
            EXPECT_EQ(first.rfind(t.loser, 0), 0u) << first;
            EXPECT_EQ(second.rfind(t.winner, 0), 0u) << second;
            // Both prefixes are four characters long, so cutting them off leaves the setting's own
            // name: QAL_DOK_PORT and NUV_DOK_PORT both give DOK_PORT. Pairs with different names
            // must be listed in joined.
            bool twins = first.substr(4) == second.substr(4) ||
                         std::find(joined.begin(), joined.end(), std::make_pair(first, second)) != joined.end();
            EXPECT_TRUE(twins) << first << " " << second;
            // A winner may appear in one pair only.
            EXPECT_EQ(std::find(seen.begin(), seen.end(), second), seen.end()) << second;
            seen.push_back(second);
        }
        EXPECT_EQ(n, t.count);
        // The loop looked only at the first number of the closing pair; the second must be -1 too.
        EXPECT_EQ(t.pairs[n][1], -1);
    }
}

// inNuvMode just reports nuvEnabled, while checkNuvMode looks at the environment, returns the
// directory it found and sets the mode as well.
TEST_F(DokParams, TheModeTests) {
    for (int enabled : {0, 1}) {
        nuvEnabled = enabled;
        EXPECT_EQ(inNuvMode(), enabled);
    }
    struct Case {
        const char* nuvEnvDir;
        const char* nuvConfDir;
        const char* qalEnvDir;
        // The search order is NUV_ENVDIR, NUV_CONFDIR, QAL_ENVDIR. Only a directory found through
        // QAL_ENVDIR means plain mode; finding none means platform mode and a null result.
        const char* found;
        int platform;
    } cases[] = {
        {"/ne", "/nc", "/qe", "/ne", 1}, {nullptr, "/nc", "/qe", "/nc", 1}, {nullptr, nullptr, "/qe", "/qe", 0},
        {nullptr, nullptr, nullptr, nullptr, 1},
    };
    // Set once before the loop, not for each row. The third row leaves the mode at 0, so the
    // fourth gets its 1 only because checkNuvMode sets the mode even when it finds nothing.
    nuvEnabled = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.found != nullptr ? c.found : "none");
        const char* values[] = {c.nuvEnvDir, c.nuvConfDir, c.qalEnvDir};
        const char* names[] = {"NUV_ENVDIR", "NUV_CONFDIR", "QAL_ENVDIR"};
        // Variables without a value are removed, since those set for the previous row would
        // otherwise still be found first.
        for (int i = 0; i < 3; i++) {
            if (values[i] != nullptr)
                env_.set(names[i], values[i]);
            else
                env_.unset(names[i]);
        }
        const char* dir = checkNuvMode();
        if (c.found == nullptr)
            EXPECT_EQ(dir, nullptr);
        else
            EXPECT_STREQ(dir, c.found);
        // Read after the call, because checkNuvMode is what changes the mode.
        EXPECT_EQ(inNuvMode(), c.platform);
    }
}

}  // namespace
