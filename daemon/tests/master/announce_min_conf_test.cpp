// Tests of the minimal configuration riding in the master's announcement to
// a host outside the master list: inside when it fits the message buffer,
// else left for the host to fetch over TCP.
#include <arpa/inet.h>

#include "daemon/runtime/startup_values.h"
#include "daemon/master/announce.h"
#include "daemon/tests/announce_bytes.h"
#include "daemon/tests/announce_fixture.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;
using dok::test::ScopedHook;

using AnnounceMinConf = AnnounceModel;

TEST_F(AnnounceMinConf, TheRecordGoesInTheAnnouncementOnlyWhenItFitsTheBuffer) {
    // h00 the master, h01 outside the master list and without information.
    makeCluster(2, 1);
    hostNode* h01 = hosts_[1];
    struct Case {
        const char* what;
        int maxBuffer;
        bool inside;
    } cases[] = {{"room enough", 8192, true}, {"a small buffer", 200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedHook<int> buffer{maxBufferSize, c.maxBuffer};
        h01->infoValid = 0;
        sentDgrams().clear();
        LogCapture log(LC_COMM);
        dok::announceCycle() = {10, 0};
        announceMaster(local_, 1, 1);
        ASSERT_EQ(sentDgrams().size(), 1u);
        const SentDgram& d = sentDgrams().front();
        EXPECT_EQ(d.to, "198.18.1.2");
        auto a = decodeAnnouncement(d.bytes);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(a->hasBlock);
        EXPECT_EQ((a->block.flags & SDOK_CONF_FOLLOWS) != 0, c.inside);
        EXPECT_EQ(a->minConfBytes > 0, c.inside);
        // The size of the message up to the record's end.
        const std::string line = "addSDokConfInXdr: minSDokConfData is packed in DOK_MASTER_ANN, bufSize = ";
        EXPECT_EQ(log.contains(line), c.inside) << log.text();
        if (c.inside) {
            const std::string text = log.text();
            const int bufSize = std::stoi(text.substr(text.find(line) + line.size()));
            EXPECT_EQ(bufSize, a->minConfBytes);
        }
    }
}

}  // namespace
}  // namespace daemontest
