// Tests of the master's exchange noticing a stored-password file changed on
// disk: it reloads the file as the cluster administrator and tells the other
// master candidates to reload theirs.
//
// The password store fixes its file and the master list once per process,
// so the case runs in a forked copy of the test process.
#include <fstream>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "base/passwd_file.h"
#include "daemon/core/heartbeat.h"
#include "daemon/core/liveness.h"
#include "daemon/tests/auth_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// Writes the records to a new file beside path, owned by the administrator
// and readable by it alone, and renames it over path.
void replaceStore(const std::string& path, const std::vector<std::string>& users) {
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        for (const std::string& u : users) {
            storedPasswd_t rec{};
            snprintf(rec.userName, sizeof rec.userName, "%s", u.c_str());
            snprintf(rec.passwd, sizeof rec.passwd, "%s", "stored");
            out.write(reinterpret_cast<const char*>(&rec), sizeof rec);
        }
    }
    ASSERT_EQ(chown(temp.c_str(), (uid_t)adminUid(), (gid_t)-1), 0) << strerror(errno);
    ASSERT_EQ(chmod(temp.c_str(), 0600), 0);
    ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
}

// Root keeps its power to switch users but loses the one to read files that
// are not its own.
void dropFileOverride() {
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &head, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
        data[cap / 32].inheritable &= ~(1u << (cap % 32));
    }
    ASSERT_EQ(syscall(SYS_capset, &head, data), 0) << strerror(errno);
}

class LivenessPasswd : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_EQ(chown(dir_.path().c_str(), (uid_t)adminUid(), (gid_t)-1), 0) << strerror(errno);
        // Anyone may look the file up; only the administrator may read it.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    }
    dok::test::TempDir dir_{0700, "dok-passwd"};
};

TEST_F(LivenessPasswd, AChangedFileIsReloadedAsTheAdministratorAndTheCandidatesAreTold) {
    dok::test::inForkedChild([&] {
        dok::test::setParam(GP_QAL_PASSWD_DIR, dir_.path().c_str());
        dok::test::setParam(GP_QAL_MASTER_LIST, "hosta hostb");
        dok::test::setParam(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
        const std::string file = dir_.path() + "/passwd.qaluser";
        replaceStore(file, {"alice"});
        ASSERT_EQ(loadPassword(), 0);
        ASSERT_EQ(passwdTableUp2Date(), 1);
        peerNode_->status[0] &= ~HOST_STAT_UNAVAIL;
        dok::test::FakeDok b(kPeerAddr, kDokPort);
        b.always({dok::test::ok()});
        masterMe = 1;
        lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = kx_time();

        replaceStore(file, {"alice", "bob"});
        ASSERT_EQ(passwdTableUp2Date(), 0);
        dropFileOverride();
        ASSERT_NE(access(file.c_str(), R_OK), 0) << "root alone can no longer read the file";

        LogCapture log;
        dok::countExchangeLiveness();
        EXPECT_FALSE(log.contains("sendLoad: loadPassword() failed.")) << log.text();
        EXPECT_EQ(geteuid(), 0u) << "root again after the reload";
        EXPECT_EQ(passwdTableUp2Date(), 1);
        char* bob = getPassFromTab("bob");
        EXPECT_NE(bob, nullptr) << "the new record is in the table";
        free(bob);
        ASSERT_TRUE(b.awaitRequests(1, DOK_RELOAD_PASSWD)) << log.text();
        // The next exchange finds the table up to date and tells nobody: a
        // request of it would reach hostb before a ping sent afterwards.
        dok::countExchangeLiveness();
        RawSender marker(kLocalAddr);
        ASSERT_TRUE(marker.ok());
        RawHeader ping;
        ping.opCode = DOK_PING;
        marker.send(rawRequest(ping), ipv4Address(kPeerAddr, kDokPort));
        ASSERT_TRUE(b.awaitRequests(1, DOK_PING));
        EXPECT_EQ(b.count(DOK_RELOAD_PASSWD), 1);
    });
}

}  // namespace
}  // namespace daemontest
