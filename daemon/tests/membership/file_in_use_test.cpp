// The cluster file the daemon reads is the file every writer edits: with a
// live copy in the live-configuration directory, an administrator's removal,
// the administrators' request and a join recorded in the cluster file change
// the live copy and leave the file in the configuration directory alone; the
// live-configuration engine goes on from what they wrote instead of writing
// its old text back, and a new start reads every change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/conf_requests.h"
#include "daemon/membership/removal.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/conf_open.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/live_host_fixture.h"
#include "daemon/tests/sent_dgrams.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

// Whether a line of the text starts with the word followed by a blank or tab.
bool hasRowOf(const std::string& text, const std::string& word) {
    for (size_t at = text.find("\n" + word); at != std::string::npos; at = text.find("\n" + word, at + 1)) {
        const size_t after = at + 1 + word.size();
        if (after < text.size() && (text[after] == ' ' || text[after] == '\t'))
            return true;
    }
    return false;
}

class FileInUse : public LiveHostModel {
protected:
    // An administrator's removal as dokadmin sends it from this host; the
    // reply code, -1 when none went out.
    static int removeAsRoot(const std::string& name) {
        sentDgrams().clear();
        dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send{dokDgramSendHook,
                                                                                       recordDgram};
        std::string n = name;
        qalRemoveHost body{n.data()};
        callHandler(dynRmvHostReq,
                    requestHeader(DOK_DYN_REMOVE_HOST, 54),
                    dok::test::authBody(0, "root") + dok::test::encodeBody((xdrproc_t)xdr_qalRemoveHost, &body),
                    masterSender());
        if (sentDgrams().size() != 1)
            return -1;
        auto r = decodeReply(sentDgrams()[0].bytes);
        return r.has_value() ? r->hdr.opCode : -1;
    }
    static bool isAdministrator(const std::string& name) {
        for (int i = 0; i < nClusAdmins; i++)
            if (clusAdminNames[i] != nullptr && name == clusAdminNames[i])
                return true;
        return false;
    }
};

TEST_F(FileInUse, RemovalsAdministratorsJoinsAndLiveHostsAllEditTheLiveCopy) {
    for (const char* name : {"hostg", "hostg1"}) {
        std::optional<LiveAnswer> a = create(name);
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ(a->status, 0) << a->message;
    }
    EXPECT_EQ(dok::clusterFileInUse("local").path, livePath());

    // The live-added host leaves the live copy with its removal.
    EXPECT_EQ(removeAsRoot("hostg"), DOKE_OK);
    EXPECT_FALSE(knows("hostg"));
    EXPECT_FALSE(hasRowOf(readFile(livePath()), "hostg")) << readFile(livePath());
    EXPECT_TRUE(hasRowOf(readFile(livePath()), "hostg1"));

    // The administrators' request writes the live copy.
    ASSERT_EQ(addAdminToClstFile("local", "alice"), 1);
    EXPECT_NE(readFile(livePath()).find("ADMINISTRATORS = root alice"), std::string::npos) << readFile(livePath());

    // A join recorded in the cluster file writes the live copy too.
    std::vector<std::string> names = {"HOSTNAME", "server"}, values = {"hostg2", "2"};
    std::vector<char*> n = {names[0].data(), names[1].data()}, v = {values[0].data(), values[1].data()};
    ASSERT_EQ(beginClusterFileChange("local"), 1);
    ASSERT_EQ(addHostToClstFile("local", "hostg2", 1, 2, n.data(), v.data()), 1);
    ASSERT_EQ(endClusterFileChange("local"), 1);
    EXPECT_TRUE(hasRowOf(readFile(livePath()), "hostg2")) << readFile(livePath());
    EXPECT_EQ(readFile(ordinary_), clusterText()) << "the copy the daemon does not read is left alone";

    // The engine goes on from the file as the daemon wrote it: the next
    // live host keeps every change.
    std::optional<LiveAnswer> a = create("hostg3");
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->status, 0) << a->message;
    const std::string copy = readFile(livePath());
    EXPECT_FALSE(hasRowOf(copy, "hostg")) << copy;
    for (const char* row : {"hostg1", "hostg2", "hostg3"})
        EXPECT_TRUE(hasRowOf(copy, row)) << row << "\n" << copy;
    EXPECT_NE(copy.find("ADMINISTRATORS = root alice"), std::string::npos) << copy;

    // A new start reads all of it.
    ASSERT_EQ(readAgain(), 0);
    EXPECT_STREQ(dok_whichFileRead, livePath().c_str());
    EXPECT_FALSE(knows("hostg"));
    for (const char* host : {"hostg1", "hostg2", "hostg3"})
        EXPECT_TRUE(knows(host)) << host;
    EXPECT_TRUE(isAdministrator("alice"));
}

// The daemon's own edits of the live copy are not manual changes, but a
// change by anybody else after one is: a touch of the copy after a removal,
// the administrators' request or a join recorded in the file turns live
// configuration off as a touch at any other time does.
TEST_F(FileInUse, ATouchAfterTheDaemonsOwnEditTurnsLiveConfigurationOff) {
    struct Case {
        const char* what;
        std::function<void(const std::string& name)> edit;  // a new name each time
    };
    const std::vector<Case> cases = {
        {"a removal",
         [](const std::string& name) {
             std::optional<LiveAnswer> a = create(name);
             ASSERT_TRUE(a.has_value() && a->status == 0);
             ASSERT_EQ(removeAsRoot(name), DOKE_OK);
         }},
        {"the administrators' request",
         [](const std::string& name) { ASSERT_EQ(addAdminToClstFile("local", name.c_str()), 1); }},
        {"a join recorded in the file",
         [](const std::string& name) {
             std::vector<std::string> names = {"HOSTNAME", "server"}, values = {name, "2"};
             std::vector<char*> n = {names[0].data(), names[1].data()}, v = {values[0].data(), values[1].data()};
             ASSERT_EQ(beginClusterFileChange("local"), 1);
             ASSERT_EQ(addHostToClstFile("local", name.c_str(), 1, 2, n.data(), v.data()), 1);
             ASSERT_EQ(endClusterFileChange("local"), 1);
         }},
    };
    int n = 0;
    auto next = [&n] { return "hostg" + std::to_string(n++); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.edit(next()));
        // Not a change of anybody else's: the engine goes on.
        std::optional<LiveAnswer> after = create(next());
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->status, 0) << after->message;
        ASSERT_NO_FATAL_FAILURE(c.edit(next()));
        // The copy touched: its time moves, its text stays.
        struct stat st;
        ASSERT_EQ(stat(livePath().c_str(), &st), 0);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime - 100, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, livePath().c_str(), times, 0), 0);
        const std::string refused = next();
        std::optional<LiveAnswer> a = create(refused);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 8) << a->message;
        EXPECT_NE(a->message.find("manual change in configuration file <" + livePath() + ">"), std::string::npos)
            << a->message;
        EXPECT_FALSE(knows(refused.c_str()));
        // As after the restart the page asks for.
        LiC_setPersistFail(0, nullptr);
    }
}

// What stopped the engine before an edit of the daemon's own still stops it
// after: the edit reads the file again, it does not clear the refusal.
TEST_F(FileInUse, AnEditKeepsTheEnginesRefusal) {
    LiC_setPersistFail(9, nullptr);
    const std::string refusal = LiC_getPersistFailString();
    ASSERT_EQ(addAdminToClstFile("local", "alice"), 1);
    std::optional<LiveAnswer> a = create("hostg");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 9);
    EXPECT_EQ(a->message, refusal);
    EXPECT_FALSE(knows("hostg"));
}

}  // namespace
}  // namespace daemontest
