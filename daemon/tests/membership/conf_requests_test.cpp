// Requests 20 and 21: the environment file's keys and the cluster file's
// administrators rewritten, every other byte kept, and the requests refused
// to strangers and bad input with the files untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/toolkit.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "conf/env_file.h"
#include "daemon/membership/conf_requests.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/cluster_section_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/sent_dgrams.h"
#include "tests/support/crash_rewrite.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

// Drives the two file-rewriting requests against scratch copies of both files and compares the
// whole text of each file afterwards. SetUp points the daemon's directory settings at the scratch
// tree, so the code under test finds the files through its usual lookup. Some tests call the
// rewriting functions directly, through setConf or addAdminToClstFile. Others go through ask,
// which hands an encoded body to a handler and decodes the reply from the shared datagram
// recorder. That recorder and the daemon's globals outlive a single test, so they are reset around
// each one.
class ConfRequests : public ClusterSections {
protected:
    // The base fixture must run first, because dir_ is used right after it. Both configuration
    // directory parameters get the same directory, so nuv.cluster.c1 and qal.cluster.c1 are looked
    // up side by side.
    void SetUp() override {
        ClusterSections::SetUp();
        etc_ = dir_ / "etc";
        conf_ = dir_ / "conf";
        mkdir(etc_.c_str(), 0755);
        mkdir(conf_.c_str(), 0755);
        dok::setText(&env_dir, etc_.c_str());
        setParam(DP_NUV_CONFDIR, conf_.c_str());
        setParam(DP_QAL_CONFDIR, conf_.c_str());
        // Must agree with the "c1" spelled out in clusterPath(), or the handlers would edit a
        // different file from the one the tests read.
        snprintf(myClusterName, sizeof myClusterName, "%s", "c1");
        sentDgrams().clear();
    }
    void TearDown() override {
        // The daemon's globals are cleared before the base fixture is torn down, so that no later
        // test inherits a directory or cluster name from this one.
        dok::setText(&env_dir, nullptr);
        myClusterName[0] = '\0';
        sentDgrams().clear();
        ClusterSections::TearDown();
    }
    std::string envPath() const { return etc_ + "/qal.conf"; }
    std::string clusterPath() const { return conf_ + "/qal.cluster.c1"; }

    // Returns the rewriting function's own result: 1 when the file was rewritten, 0 when it was
    // missing or empty.
    int setConf(const std::vector<std::pair<std::string, std::string>>& pairs) {
        std::vector<std::string> keep;
        std::vector<char*> names, values;
        // Bound by reference on purpose: the arrays hold pointers into the caller's strings, and a
        // copy made per iteration would leave them dangling.
        for (auto& [n, v] : pairs) {
            names.push_back(const_cast<char*>(n.c_str()));
            values.push_back(const_cast<char*>(v.c_str()));
        }
        return updateQalConfFile((int)pairs.size(), names.data(), values.data());
    }

    // Sends a request to the handler from the address and port; the reply
    // code, or -1 when none went out.
    int ask(void (*handler)(XDR*, struct sockaddr_storage*, NUVHeader*), int code, const std::string& body,
            const std::string& from, int port) {
        sentDgrams().clear();
        // While this object is in scope the daemon's replies go to recordDgram, so the answer can
        // be inspected in memory.
        dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send{dokDgramSendHook,
                                                                                       recordDgram};
        // The lambda fits a handler of three parameters to the four that callHandler passes,
        // dropping the last one.
        callHandler([handler](XDR* x, struct sockaddr_storage* f, NUVHeader* h, int) { handler(x, f, h); },
                    requestHeader(code, 77), body, ipv4Address(from, port));
        // More than one reply also counts as a failure, as does a reply below whose reference code
        // is not the 77 sent with the request. All of them give -1.
        if (sentDgrams().size() != 1)
            return -1;
        auto r = decodeReply(sentDgrams()[0].bytes);
        return r.has_value() && r->hdr.refCode == 77 ? r->hdr.opCode : -1;
    }
    template <class Record>
    static std::string encode(bool_t (*codec)(XDR*, Record*, NUVHeader*), Record* record) {
        // Encoding goes into a fixed 64 KiB buffer, which is then cut to the position the codec
        // reached. A larger record would make the codec fail, and the expectation below with it.
        std::string buf(65536, '\0');
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        EXPECT_TRUE(codec(&xdrs, record, &hdr));
        buf.resize(xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        return buf;
    }
    // The vectors are taken by value because the record needs writable char pointers. Those
    // pointers stay good until encode returns. There must be at least as many values as keys,
    // since the loop indexes both by the key count.
    static std::string confBody(std::vector<std::string> keys, std::vector<std::string> values) {
        std::vector<char*> k, v;
        for (size_t i = 0; i < keys.size(); i++) {
            k.push_back(keys[i].data());
            v.push_back(values[i].data());
        }
        qalUpdConf body{(int)keys.size(), k.data(), v.data()};
        return encode(xdr_qalUpdConf, &body);
    }
    static std::string adminsBody(std::vector<std::string> names) {
        std::vector<char*> n;
        for (std::string& s : names)
            n.push_back(s.data());
        qalUpdAdmins body{(int)names.size(), n.data()};
        return encode(xdr_qalUpdAdmins, &body);
    }

    std::string etc_, conf_;
};

// Covers which lines count as a key's own. Both plain QAL_LOG_MASK lines change, the quoted one
// included, while the commented one stays. "QAL_BAR = 1" has blanks around its "=" and is not
// taken for the key, so QAL_BAR=2 is appended. QAL_FOO is sent twice, and its first value, bar, is
// the one written.
TEST_F(ConfRequests, KeysAreReplacedWhereverTheyStandAndAppendedOnce) {
    const std::string before = "# settings\n"
                               "QAL_LOG_MASK=LOG_WARNING\n"
                               "  \n"
                               "QAL_CONFDIR=/x\n"
                               "#QAL_LOG_MASK=LOG_INFO\n"
                               "QAL_LOG_MASK=\"LOG_ERR\"\n"
                               "QAL_BAR = 1\n"
                               "QAL_LONG=" + std::string(900, 'v') + "\n";
    writeFile(envPath(), before, 0640);
    ASSERT_EQ(setConf({{"QAL_FOO", "bar"}, {"QAL_LOG_MASK", "LOG_DEBUG"}, {"QAL_BAR", "2"}, {"QAL_FOO", "baz"},
                       {"QAL_LONG", "w"}}),
              1);
    EXPECT_EQ(dok::test::readFile(envPath()), "# settings\n"
                                              "QAL_LOG_MASK=LOG_DEBUG\n"
                                              "  \n"
                                              "QAL_CONFDIR=/x\n"
                                              "#QAL_LOG_MASK=LOG_INFO\n"
                                              "QAL_LOG_MASK=LOG_DEBUG\n"
                                              "QAL_BAR = 1\n"
                                              "QAL_LONG=w\n"
                                              "QAL_FOO=bar\n"
                                              "QAL_BAR=2\n");
    // The rewritten file keeps the mode it was created with, 0640, rather than a default one.
    struct stat st;
    ASSERT_EQ(stat(envPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A last line without its newline still ends before the appended key.
    writeFile(envPath(), "A=1");
    ASSERT_EQ(setConf({{"B", "2"}}), 1);
    EXPECT_EQ(dok::test::readFile(envPath()), "A=1\nB=2\n");
    // A missing or empty file is not rewritten.
    writeFile(envPath(), "");
    EXPECT_EQ(setConf({{"B", "2"}}), 0);
    unlink(envPath().c_str());
    EXPECT_EQ(setConf({{"B", "2"}}), 0);
}

TEST_F(ConfRequests, AdministratorsAreAddedToTheSectionsLine) {
    // Names already on the line are skipped and the others follow in the order given: "alice root
    // bob" against "root" gives "root alice bob". The result is 1 even when every name was already
    // listed and the text stays the same.
    struct Case {
        const char* what;
        std::string line;
        const char* names;
        std::string expected;
    } cases[] = {
        {"new names after the listed ones", "Administrators = a b\n", "a c", "Administrators = a b c\n"},
        {"the first 14 characters, any case", "ADMINISTRATORS = root\n", "alice root bob",
         "ADMINISTRATORS = root alice bob\n"},
        {"a name already listed", "Administrators = a b\n", "b", "Administrators = a b\n"},
        {"a line without \"=\"", "Administrators\n", "a", "Administrators a\n"},
        {"a comment stays last", "Administrators = a # the admins\n", "b", "Administrators = a b # the admins\n"},
        {"a line of any length", "Administrators = " + std::string(700, 'x') + "\n", "b",
         "Administrators = " + std::string(700, 'x') + " b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The Administrators line under Parameters is a decoy that must survive, since only the
        // one in the ClusterAdmins section counts. The section's opening line is in lower case
        // with extra blanks, to show that it is still recognised.
        const std::string head = "Begin Parameters\nAdministrators = not_here\nEnd Parameters\n"
                                 "begin   clusteradmins\n";
        const std::string tail = "End ClusterAdmins\n\nBegin Host\nHOSTNAME MODEL TYPE RESOURCES\nEnd Host\n";
        writeFile(clusterPath(), head + c.line + tail);
        ASSERT_EQ(addAdminToClstFile("c1", c.names), 1);
        EXPECT_EQ(dok::test::readFile(clusterPath()), head + c.expected + tail);
    }
    // The platform's file comes first when it exists.
    writeFile(conf_ + "/nuv.cluster.c1", "Begin ClusterAdmins\nAdministrators = a\nEnd ClusterAdmins\n");
    // The qal.cluster.c1 left by the last case still exists here, so this shows which of two
    // present files is chosen.
    ASSERT_EQ(addAdminToClstFile("c1", "z"), 1);
    EXPECT_EQ(dok::test::readFile(conf_ + "/nuv.cluster.c1"),
              "Begin ClusterAdmins\nAdministrators = a z\nEnd ClusterAdmins\n");
    EXPECT_EQ(addAdminToClstFile("../c1", "z"), 0) << "a cluster name is no path";
}

TEST_F(ConfRequests, RequestsAreAnsweredAndBadOnesChangeNothing) {
    const std::string env = "QAL_LOG_MASK=LOG_WARNING\n";
    const std::string cluster = "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n";
    const std::string root = "127.0.0.1";
    // Each case states the expected text of both files, so a request that touched the wrong one
    // would fail too. The bodies that do not decode give std::string an explicit length, because a
    // leading zero byte would otherwise end the text at once.
    struct Case {
        const char* what;
        bool admins;
        std::string body;
        std::string from;
        int port;
        int code;
        std::string envAfter;
        std::string clusterAfter;
    } cases[] = {
        {"a key set", false, confBody({"QAL_FOO"}, {"bar"}), root, 1023, DOKE_OK, env + "QAL_FOO=bar\n", cluster},
        {"names added", true, adminsBody({"alice", "bob"}), root, 1023, DOKE_OK, env,
         "Begin ClusterAdmins\nAdministrators = root alice bob\nEnd ClusterAdmins\n"},
        {"an ordinary port", false, confBody({"QAL_FOO"}, {"bar"}), root, 40000, DOKE_DENIED, env, cluster},
        {"an ordinary port for names", true, adminsBody({"alice"}), root, 40000, DOKE_DENIED, env, cluster},
        {"a body that does not decode", false, std::string("\x00\x00\x00\x05", 4), root, 1023, DOKE_BAD_DATA, env, cluster},
        {"a names body that does not decode", true, std::string("\x00\x00\x00\x09", 4), root, 1023, DOKE_BAD_DATA,
         env, cluster},
        {"a key that is no word", false, confBody({"QAL FOO"}, {"bar"}), root, 1023, DOKE_BAD_DATA, env, cluster},
        {"an empty key", false, confBody({""}, {"bar"}), root, 1023, DOKE_BAD_DATA, env, cluster},
        {"a value with a line break", false, confBody({"QAL_FOO"}, {"bar\nQAL_AUTH=none"}), root, 1023,
         DOKE_BAD_DATA, env, cluster},
        {"a value with a carriage return", false, confBody({"QAL_FOO"}, {"bar\r"}), root, 1023, DOKE_BAD_DATA, env,
         cluster},
        {"no names", true, adminsBody({}), root, 1023, DOKE_BAD_DATA, env, cluster},
        {"a name with a blank", true, adminsBody({"al ice"}), root, 1023, DOKE_BAD_DATA, env, cluster},
        {"a name with \"=\"", true, adminsBody({"a=b"}), root, 1023, DOKE_BAD_DATA, env, cluster},
        {"a name with a line break", true, adminsBody({"a\nEnd ClusterAdmins"}), root, 1023, DOKE_BAD_DATA, env,
         cluster},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are put back before each case, so no case depends on what an accepted one
        // wrote earlier.
        writeFile(envPath(), env);
        writeFile(clusterPath(), cluster);
        LevelLog log;
        EXPECT_EQ(ask(c.admins ? updateAdminsReq : updateConfReq, c.admins ? DOK_UPDATE_ADMINS : DOK_UPDATE_CONF,
                      c.body, c.from, c.port),
                  c.code);
        EXPECT_EQ(dok::test::readFile(envPath()), c.envAfter);
        EXPECT_EQ(dok::test::readFile(clusterPath()), c.clusterAfter);
        // A refusal for the port must also leave a warning that names the sender's address. The
        // administrators' handler logs under "updateConfAdmins", which differs from its function
        // name.
        if (c.code == DOKE_DENIED) {
            const std::string refusal =
                std::string(c.admins ? "updateConfAdmins" : "updateConfReq") + ": request from " + c.from;
            EXPECT_EQ(log.levelOf(refusal), LOG_WARNING) << log.all();
        }
    }
}

// No value the request accepts can stop the next start: each hostile value
// is refused with the file unchanged, each accepted one reads back as sent,
// and the file still reads without a syntax error.
TEST_F(ConfRequests, AValueIsAcceptedOnlyWhenItReadsBack) {
    const std::string env = "QAL_LOG_MASK=LOG_WARNING\n";
    const std::string root = "127.0.0.1";
    // The control character's literal is split in two because "\x01b" would be read as one longer
    // hex escape. A backslash is refused only at the end of a value; inside one it is accepted.
    struct Case {
        const char* what;
        std::string value;
        bool accepted;
    } cases[] = {
        {"a trailing backslash, which joins the next line", "n\\", false},
        {"a double quote", "a\"b", false},
        {"a quoted value", "\"a b\"", false},
        {"a single quote", "it's", false},
        {"a tab", "a\tb", false},
        {"a control character", "a\x01" "b", false},
        {"DEL", "a\x7f", false},
        {"a blank", "a b", false},
        {"a comment sign", "a#b", false},
        {"a plain word", "n", true},
        {"a path", "/opt/dok/etc", true},
        {"an equals sign", "a=b", true},
        {"a backslash inside", "a\\b", true},
        {"nothing", "", true},
    };
    // Written once, not per case: accepted values pile up in the file, and expected grows along
    // with it. After a refusal the file must still equal everything accepted so far.
    writeFile(envPath(), env);
    std::string expected = env;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh key per case ties the key's number to the case's index, which the read-back
        // below relies on. The first accepted case, "a plain word", is the tenth and so adds
        // QAL_V9=n.
        const std::string key = "QAL_V" + std::to_string(n++);
        EXPECT_EQ(ask(updateConfReq, DOK_UPDATE_CONF, confBody({key}, {c.value}), root, 1023),
                  c.accepted ? DOKE_OK : DOKE_BAD_DATA);
        if (c.accepted)
            expected += key + "=" + c.value + "\n";
        EXPECT_EQ(dok::test::readFile(envPath()), expected);
    }
    // The file reads back whole, each accepted key with its value.
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++)
        keys.push_back("QAL_V" + std::to_string(i));
    // The table points into the strings of keys, so keys has to be complete first; growing it
    // later could move them.
    std::vector<confParam> table;
    for (const std::string& k : keys)
        table.push_back({k.c_str(), nullptr});
    // The entry with a null name ends the table.
    table.push_back({nullptr, nullptr});
    EXPECT_EQ(readConfFile(table.data(), nullptr, envPath().c_str(), nullptr), 0) << kxerrno;
    for (size_t i = 0; i < keys.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        // An accepted empty value may read back as null or as an empty string, and both pass. A
        // refused key must have no value at all.
        if (cases[i].accepted)
            EXPECT_STREQ(table[i].value != nullptr ? table[i].value : "", cases[i].value.c_str());
        else
            EXPECT_EQ(table[i].value, nullptr);
        // The values read belong to the caller, and freeing a null one is harmless.
        free(table[i].value);
    }
}

TEST_F(ConfRequests, AKilledRewriteLeavesTheOldOrTheNewFile) {
    const std::string env = "QAL_A=1\nQAL_LOG_MASK=LOG_WARNING\n";
    dok::test::CrashRewrite e;
    e.path = envPath();
    // Alternates between two values so that successive rounds ask for different text.
    e.rewrite = [&](long round) { setConf({{"QAL_LOG_MASK", round % 2 ? "LOG_INFO" : "LOG_DEBUG"}}); };
    // The starting text is allowed as well, since a kill can come before the first rewrite has
    // taken effect.
    e.allowed = {env, "QAL_A=1\nQAL_LOG_MASK=LOG_INFO\n", "QAL_A=1\nQAL_LOG_MASK=LOG_DEBUG\n"};
    e.kills = 15;
    e.reset = [&] { writeFile(envPath(), env); };
    dok::test::crashRewrite(e);

    // Each round adds a name and puts the file back without it (by a rename
    // of its own), so that every round of the request rewrites the file.
    const std::string cluster = "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n";
    dok::test::CrashRewrite a;
    a.path = clusterPath();
    // Even rounds add alice and odd rounds restore the file. Without the restore, alice would
    // already be listed after the first round and later ones would have nothing to change.
    a.rewrite = [&](long round) {
        if (round % 2 == 0) {
            addAdminToClstFile("c1", "alice");
            return;
        }
        // The text is written under another name and then renamed over the cluster file, so a kill
        // during this step cannot leave half a file and be blamed on the request.
        writeFile(clusterPath() + ".put", cluster);
        rename((clusterPath() + ".put").c_str(), clusterPath().c_str());
    };
    a.allowed = {cluster, "Begin ClusterAdmins\nAdministrators = root alice\nEnd ClusterAdmins\n"};
    // A kill can leave these side files behind, and they are not counted against the rewrite.
    a.ignoredPrefixes = {"qal.cluster.c1.tmp.", "qal.cluster.c1.put"};
    a.kills = 15;
    a.reset = [&] { writeFile(clusterPath(), cluster); };
    dok::test::crashRewrite(a);
}

}  // namespace
}  // namespace daemontest
