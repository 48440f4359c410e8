// Tests of the task files' requirement check through the daemon: asked only
// when an entry carries a requirement, and a refused requirement leaves the
// remote-task table as it was.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "comm/client/task_file.h"
#include "comm/tests/dok_client_fixture.h"

using dok::test::Answer;
using dok::test::ok;
using dok::test::refuse;

namespace {

std::vector<std::string> remoteTasks() {
    char** list = nullptr;
    int n = kx_listrtask(&list, 1);
    return n > 0 ? std::vector<std::string>(list, list + n) : std::vector<std::string>{};
}

// The requirement a DOK_CHK_RESREQ request carried, or "?" when it does not decode.
std::string requirementOf(const dok::test::Request& r) {
    char text[KX_RESREQLEN + 1];
    stringLen s = {text, KX_RESREQLEN};
    return dok::test::decodeBody((xdrproc_t)xdr_stringLen, &s, r) ? std::string(text) : "?";
}

class TaskCheck : public DokClientTest {
protected:
    void SetUp() override {
        DokClientTest::SetUp();
        if (IsSkipped())
            return;
        env_.unset("QAL_TRS");
        env_.set("HOME", home_.path());
        setRow(GP_QAL_CONFDIR, conf_.path().c_str());
        dok::test::writeFile(conf_ / "qal.task", "Begin RemoteTasks\ncc\nEnd RemoteTasks\n");
        cleanupTaskTabs();
        // The daemon knows one resource, mem; any other requirement is bad.
        daemon_ = &daemon("127.0.0.1");
        daemon_->handle([](const dok::test::Request& r) {
            if (r.hdr.opCode == DOK_GET_CLUSNAME)
                return std::vector<Answer>{ok(dok::test::nameBody("clusterX"))};
            if (r.hdr.opCode != DOK_CHK_RESREQ)
                return std::vector<Answer>{refuse(DOKE_BAD_REQCODE)};
            bool good = requirementOf(r).find("mem") != std::string::npos;
            return std::vector<Answer>{good ? ok() : refuse(DOKE_BAD_RESREQ)};
        });
    }
    void TearDown() override {
        cleanupTaskTabs();
        DokClientTest::TearDown();
    }

    std::vector<std::string> checked() const {
        std::vector<std::string> out;
        for (const auto& r : daemon_->requests())
            if (r.hdr.opCode == DOK_CHK_RESREQ)
                out.push_back(requirementOf(r));
        return out;
    }

    dok::test::TempDir conf_{0755};
    dok::test::TempDir home_;
    dok::test::EnvGuard env_;
    dok::test::FakeDok* daemon_ = nullptr;
};

}  // namespace

TEST_F(TaskCheck, OnlyARequirementIsCheckedAndARefusedOneChangesNothing) {
    using Tasks = std::vector<std::string>;
    struct Case {
        const char* entry;
        int result;
        int error;               // kxerrno after a refusal
        const char* checked;     // the requirement the daemon saw, null when not asked
        Tasks tasks;             // the remote tasks afterwards
    };
    const Case cases[] = {
        {"sim", 0, 0, nullptr, {"cc", "sim"}},
        {"ld/", 0, 0, nullptr, {"cc", "ld", "sim"}},
        {"sim/select[mem>100]", 0, 0, "select[mem>100]", {"cc", "ld", "sim/select[mem>100]"}},
        {"sim/select[swp>1]", -1, KXE_BAD_RESREQ, "select[swp>1]", {"cc", "ld", "sim/select[mem>100]"}},
        {"cc/type==any", -1, KXE_BAD_RESREQ, "type==any", {"cc", "ld", "sim/select[mem>100]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        size_t before = checked().size();
        kxerrno = 0;
        EXPECT_EQ(kx_insertrtask(c.entry), c.result);
        if (c.result != 0) {
            EXPECT_EQ(kxerrno, c.error);
        }
        Tasks asked = checked();
        asked.erase(asked.begin(), asked.begin() + (long)before);
        EXPECT_EQ(asked, c.checked != nullptr ? Tasks{c.checked} : Tasks{});
        EXPECT_EQ(remoteTasks(), c.tasks);
    }
}

TEST_F(TaskCheck, ASilentDaemonRefusesTheRequirementAsDown) {
    daemon_->handle([](const dok::test::Request& r) {
        if (r.hdr.opCode == DOK_GET_CLUSNAME)
            return std::vector<Answer>{ok(dok::test::nameBody("clusterX"))};
        return std::vector<Answer>{};
    });
    // The cluster's name, which the check needs first, is asked within the
    // long limits (the client keeps it); only the silent calls get the short
    // ones, which an answer on a busy machine could outlast.
    ASSERT_STREQ(kx_getclustername(), "clusterX");
    quietLimits();
    kxerrno = 0;
    EXPECT_EQ(expSyntax_("select[mem>1]"), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);
    // The request may go out again within the wait; each copy carries the text.
    EXPECT_TRUE(daemon_->awaitRequests(1, DOK_CHK_RESREQ));
    std::vector<std::string> asked = checked();
    ASSERT_FALSE(asked.empty());
    for (const std::string& text : asked)
        EXPECT_EQ(text, "select[mem>1]");
}
