// The audit through the configuration library's own readers: initenv_
// installs them, and the audit is on only where a cluster file of the shared
// file lists this host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/params.h"
#include "base/seams.h"
#include "conf/audit.h"
#include "conf/env_file.h"
#include "tests/support/env_guard.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

using dok::test::EnvGuard;
using dok::test::readFile;
using dok::test::ScopedHook;
using dok::test::TempDir;
using dok::test::writeFile;

namespace {

// Drives the audit through the readers that initenv_ installs in two hooks, over cluster files
// written to a temporary directory. The enabled state and the log line are checked for a host that
// a cluster file lists, and the disabled state for one that none lists. The order matters: clear
// the hooks, run initenv_, set directories and parameters, reset the audit state, then ask. A
// second test shows that initenv_ leaves a reader already in place alone.
const char* thisHost() {
    return "hosta";
}

// The row owns a heap string, so the old one is freed and the new one copied; null leaves the row
// unset.
void setAuditSudoParam(int row, const char* value) {
    free(sudoParams_[row].value);
    sudoParams_[row].value = value != nullptr ? strdup(value) : nullptr;
}

}  // namespace

TEST(LibAudit, OnOnlyWhereAClusterFileListsThisHost) {
    struct Case {
        const char* what;
        const char* host;  // the third host of cluster beta
        int enabled;
    };
    const Case cases[] = {
        {"listed", "hosta", 1},
        {"not listed", "hosty", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both reader hooks start null because initenv_ keeps a hook that is already set; a reader
        // left from before would make the checks after initenv_ meaningless.
        ScopedHook shared(kxAuditReadSharedHook, nullptr);
        ScopedHook cluster(kxAuditReadClusterHook, nullptr);
        ScopedHook host(kxLogHostNameHook, thisHost);
        ScopedHook names(kxOfficialHostNameHook, nullptr);
        TempDir root;
        EnvGuard env;
        std::string conf = root / "conf";
        writeFile(conf + "/qal.shared", "Begin Cluster\nCLUSTERNAME\nalpha\nbeta\nEnd Cluster\n");
        writeFile(conf + "/qal.cluster.alpha", "Begin ClusterAdmins\nADMINISTRATORS\nadm\nEnd ClusterAdmins\n"
                                               "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostq m t -\nEnd Host\n");
        std::string beta = "Begin ClusterAdmins\nADMINISTRATORS\nadm\nEnd ClusterAdmins\n"
                           "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n";
        for (const char* h : {"hostz", "hostx"})
            beta += std::string(h) + " m t -\n";
        // The varied host comes after hostz and hostx, so a match needs the whole section to be
        // read. With hosty here, no file lists hosta and the audit stays off.
        beta += std::string(c.host) + " m t -\nEnd Host\n";
        writeFile(conf + "/qal.cluster.beta", beta);
        env.unset("NUV_CONFDIR");
        dok::test::useTestEnvDir();
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        // The readers are the library's now.
        ASSERT_NE(kxAuditReadSharedHook, nullptr);
        ASSERT_NE(kxAuditReadClusterHook, nullptr);
        env.set("QAL_CONFDIR", conf);
        env.set("KXB_CONFDIR", root / "kxb");
        std::string auditDir = root / "audit";
        setAuditSudoParam(SP_QAL_AUDIT_ENABLE, "Y");
        setAuditSudoParam(SP_QAL_AUDIT_DIR, auditDir.c_str());
        // Reset only after the directories and parameters are set, so that an answer from the
        // previous case is not given again.
        dok::resetAuditState();
        EXPECT_EQ(isAuditEnabled(), c.enabled);
        if (c.enabled) {
            ASSERT_EQ(kx_CC_logEvent(1, "<%s>: Audit started.", "dok"), 0);
            EXPECT_NE(readFile(auditDir + "/dok.audit.log.hosta").find("<dok>: Audit started."), std::string::npos);
        }
        setAuditSudoParam(SP_QAL_AUDIT_ENABLE, nullptr);
        setAuditSudoParam(SP_QAL_AUDIT_DIR, nullptr);
        dok::resetAuditState();
    }
}

TEST(LibAudit, ATestsReaderIsKept) {
    auto fake = [](const char*, char***) { return -1; };
    // The unary plus turns the lambda into a plain function pointer, the type that the hook holds
    // and that can be compared below.
    ScopedHook shared(kxAuditReadSharedHook, +fake);
    dok::test::useTestEnvDir();
    ASSERT_EQ(initenv_(nullptr, nullptr), 0);
    EXPECT_EQ(kxAuditReadSharedHook, +fake);
}
