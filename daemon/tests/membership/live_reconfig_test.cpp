// Request 35 and the binding on a running master, in the process: the
// request's conversion into an engine request and the host key list it
// fills; a created host answered with its information and written to the
// live copy, refusals that change nothing, a write that fails after the host
// was added, the reply ahead of the write when the update thread writes, the
// announcement to the other clusters, a take-over without a live copy; and a
// master killed at arbitrary moments while it creates hosts, whose live copy
// stays whole and is read back by the next master.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "daemon/master/channel_maps.h"
#include "daemon/master/info_tables.h"
#include "daemon/master/remote_hosts.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/live_conf_binding.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/held_write.h"
#include "daemon/tests/live_host_fixture.h"
#include "daemon/tests/raw_request.h"
#include "base/seams.h"
#include "tests/support/crash_loop.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace daemontest {
namespace {

struct LiveHostKeys {
    keyList* keys = LiC_init_host_keylist();
    ~LiveHostKeys() {
        for (int i = 0; i < LIC_HOST_KEYS; i++) {
            free(keys[i].val);
            keys[i].val = nullptr;
        }
    }
    const char* value(const char* key) const {
        for (int i = 0; keys[i].key != nullptr; i++)
            if (strcmp(keys[i].key, key) == 0)
                return keys[i].val;
        return nullptr;
    }
};

TEST(LiveReconfig, TheRequestFillsTheHostKeysAndItsPairsText) {
    LiveHostKeys hk;
    std::vector<std::string> names;
    for (int i = 0; hk.keys[i].key != nullptr; i++)
        names.emplace_back(hk.keys[i].key);
    EXPECT_EQ(names, (std::vector<std::string>{"hostname", "model", "type", "server", "r1m", "mem", "swp", "tmp",
                                               "resources"}));

    // A resource list longer than any fixed buffer is kept whole.
    const std::string many(6000, 'r');
    const char* k[] = {"MODEL", "type", "nosuch", "resources"};
    const char* v[] = {"m1", "-", "x", many.c_str()};
    qalLiveConf wire{Lic_ACTION_CREATE, LiC_OBJECT_HOST, const_cast<char*>("hostg"), 4, const_cast<char**>(k),
                     const_cast<char**>(v)};
    liveConfReq req{};
    ASSERT_EQ(LiC_kxReq2KxbReq(&wire, &req, hk.keys), 0);
    EXPECT_EQ(req.action, Lic_ACTION_CREATE);
    EXPECT_EQ(req.objectType, LiC_OBJECT_HOST);
    EXPECT_STREQ(req.identity, "hostg");
    EXPECT_EQ(std::string(req.keyValues), "MODEL=m1 ;type=- ;nosuch=x ;resources=" + many);
    EXPECT_STREQ(hk.value("hostname"), "hostg");
    EXPECT_STREQ(hk.value("model"), "m1");
    EXPECT_STREQ(hk.value("type"), "");  // "-" stands for an empty value
    EXPECT_EQ(std::string(hk.value("resources")), many);
    EXPECT_EQ(hk.value("server"), nullptr);
    free(req.identity);
    free(req.keyValues);

    EXPECT_EQ(LiC_kxReq2KxbReq(nullptr, &req, hk.keys), -1);
    EXPECT_EQ(LiC_kxReq2KxbReq(&wire, nullptr, hk.keys), -1);
}

// A host that is not the master answers under DOKE_OK with status -1 and
// the reason, and changes nothing.
TEST(LiveReconfig, OnlyTheMasterServesTheRequest) {
    dok::test::ScopedHook<int> notMaster(masterMe, 0);
    struct sockaddr_storage from = {};
    from.ss_family = AF_INET;
    std::optional<RawReply> reply = replyOnChannel([&](int chfd) {
        callHandler(LiC_liveReconfReq, requestHeader(DOK_LIVE_CONF, 77), "", from, chfd);
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    EXPECT_EQ(reply->hdr.refCode, 77);
    liveHostReplay answer{};
    XDR xdrs;
    std::string body = reply->body;
    xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_liveHostReplay(&xdrs, &answer, &reply->hdr));
    EXPECT_EQ(answer.status, -1);
    EXPECT_STREQ(answer.errMsg, "Dok encounter with an error during handling the request");
    xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &answer, &reply->hdr);
}



using dok::test::readFile;

const char kLiveHandlerError[] = "Dok encounter with an error during handling the request";

std::set<std::string> liveDirNames(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

time_t liveMtimeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The ordinary file with one line inserted after the row of hostc.
std::string liveWithRowAfterHostc(const std::string& file, const std::string& row) {
    const size_t at = file.find('\n', file.find("hostc")) + 1;
    return file.substr(0, at) + row + file.substr(at);
}

// The line of the text that starts with the word.
std::string liveLineStarting(const std::string& text, const std::string& word) {
    for (size_t at = text.find("\n" + word); at != std::string::npos; at = text.find("\n" + word, at + 1)) {
        const size_t start = at + 1, after = start + word.size();
        if (after < text.size() && (text[after] == ' ' || text[after] == '\t'))
            return text.substr(start, text.find('\n', start) - start + 1);
    }
    return "";
}

// One XDR string word by word, whatever bytes it holds.
std::string liveXdrText(const std::string& bytes) {
    uint32_t len = htonl((uint32_t)bytes.size());
    std::string out(reinterpret_cast<const char*>(&len), 4);
    out += bytes;
    out.append((4 - bytes.size() % 4) % 4, '\0');
    return out;
}
std::string liveXdrWord(uint32_t w) {
    w = htonl(w);
    return std::string(reinterpret_cast<const char*>(&w), 4);
}

class LiveHostRequest : public LiveHostModel {};

// Whatever is refused leaves the model, the live directory and the engine's
// result list as they were, and the reply says why.
TEST_F(LiveHostRequest, RefusalsChangeNothing) {
    nstest::dns().reverse["198.18.0.2"] = "hostb";
    struct Case {
        const char* what;
        std::string body;
        struct sockaddr_storage from;
        int status;
        std::string message;
    } cases[] = {
        {"a body that does not decode", dok::test::authBody(0, "root") + std::string("\0\0\0\3\0\0", 6),
         masterSender(), -1, kLiveHandlerError},
        {"a host already in the cluster", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostb", {}),
         masterSender(), -1, "Host <hostb> already exists"},
        {"a name that does not resolve", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "nosuch.invalid", {}),
         masterSender(), -1, "<nosuch.invalid> is not a valid host name"},
        {"a value holding a newline",
         requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"resources", "bigmem"}, {"type", "a\nb"}}),
         masterSender(), -1, "Invalid value for <type>"},
        {"a value holding NUL",
         dok::test::authBody(0, "root") + liveXdrWord(Lic_ACTION_CREATE) + liveXdrWord(LiC_OBJECT_HOST) +
             liveXdrText("hostg") + liveXdrWord(1) + liveXdrText("type") + liveXdrText(std::string("a\0b", 3)),
         masterSender(), -1, "Invalid value for <type>"},
        {"a key holding a carriage return",
         requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"mo\rdel", "x"}}), masterSender(), -1,
         "Invalid value for <mo?del>"},
        {"a hostname pair naming another host",
         requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"hostname", "hostb"}}), masterSender(), -1,
         "hostname <hostb> is not the host <hostg> of the request"},
        {"a section word for a name", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "End", {}), masterSender(), -1,
         "<End> is not a valid host name"},
        {"a path for a name", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "../hostg", {}), masterSender(), -1,
         "<../hostg> is not a valid host name"},
        {"a quote in a value", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"model", "a\"b"}}),
         masterSender(), -1, "Invalid value for <model>"},
        {"a comment in a value", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"type", "t#1"}}),
         masterSender(), -1, "Invalid value for <type>"},
        {"a parenthesis in a value",
         requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"resources", "bigmem)"}}), masterSender(), -1,
         "Invalid value for <resources>"},
        {"a pair separator in a value",
         requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"resources", "bigmem ;server=2"}}),
         masterSender(), -1, "Invalid value for <resources>"},
        {"an open bracket", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"resources", "[bigmem"}}),
         masterSender(), -1, "Invalid value for <resources>"},
        {"a word for a load threshold", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"mem", "abc"}}),
         masterSender(), -1, "Invalid value for <mem>"},
        {"a number with a tail", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"r1m", "3.5x"}}),
         masterSender(), -1, "Invalid value for <r1m>"},
        {"a number beyond any float", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"tmp", "1e999"}}),
         masterSender(), -1, "Invalid value for <tmp>"},
        {"a negative swap threshold", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"swp", "-5"}}),
         masterSender(), -1, "Invalid value for <swp>: a load threshold is not below 0"},
        {"a negative memory threshold", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"mem", "-1"}}),
         masterSender(), -1, "Invalid value for <mem>: a load threshold is not below 0"},
        {"an empty value", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"mem", ""}}), masterSender(),
         -1, "Invalid value for <mem>: no value (\"-\" leaves the column empty)"},
        {"an unknown model", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"MODEL", "nosuch"}}),
         masterSender(), -1, "Invalid value for <MODEL>"},
        {"an unknown type", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"type", "nosuch"}}),
         masterSender(), -1, "Invalid value for <type>"},
        {"a server kind other than 1", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"server", "0"}}),
         masterSender(), -1, "Invalid value for <server>"},
        {"an unknown resource among known ones",
         requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {{"resources", "bigmem nosuch"}}), masterSender(),
         -1, "Invalid value for <resources>"},
        {"a delete of a host", requestBody(Lic_ACTION_DELETE, LiC_OBJECT_HOST, "hostb", {}), masterSender(), -1,
         kLiveHandlerError},
        {"another host than the master", requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {}),
         ipv4Address("198.18.0.2", 1000), -1, "Permission denied"},
        {"the master host from a port anybody may bind",
         requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostg", {}), ipv4Address(kLiveMasterAddr, 40000), -1,
         "Permission denied"},
    };
    const int servers = myClusterPtr->numServers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<LiveAnswer> a = send(c.body, c.from);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->message, c.message);
        EXPECT_FALSE(knows("hostg"));
        EXPECT_EQ(myClusterPtr->numServers, servers);
        EXPECT_EQ(resultEntries(), 0);
        EXPECT_TRUE(liveDirNames(live_).empty());
        EXPECT_EQ(LiC_checkPersistFail(), 0) << LiC_getPersistFailString();
    }
}

// The requester is the master host by its address, never by its name: root
// on the master is served from its second address, whose own name names that
// interface, and strangers whose confirmed names begin with the master's
// are refused without a change.
TEST_F(LiveHostRequest, TheRequesterIsTheMasterHostByItsAddress) {
    const std::string second = "198.18.0.11";
    nstest::dns().add("hosta", {kLiveMasterAddr, second});
    nstest::dns().add("hosta-ib", {second});
    nstest::dns().reverse[second] = "hosta-ib";
    dok::ns_resetState();
    ASSERT_EQ(readAgain(), 0);
    ASSERT_NE(myHostPtr, nullptr);
    ASSERT_EQ(myHostPtr->numAddrs, 2) << "hosta by both its addresses";
    struct Case {
        const char* what;
        std::string name;  // the sender's own, confirmed by its address
        std::string addr;
        bool served;
    } cases[] = {
        {"root on the master from its second address", "hosta-ib", second, true},
        {"a stranger named after the master's first label", "hosta.evil.example", "198.18.1.60", false},
        {"a stranger named after the master's interface", "hosta-ib.evil.example", "198.18.1.61", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nstest::dns().add(c.name, {c.addr});
        nstest::dns().reverse[c.addr] = c.name;
        const struct sockaddr_storage from = ipv4Address(c.addr.c_str(), 1000);
        dok::UniqueAddrinfo list;
        dok::nameSender(&from, &list);
        takeSenderNames();
        const std::string host = "hostg" + std::to_string(n++);
        std::optional<LiveAnswer> a = send(requestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, host, {}), from);
        ASSERT_TRUE(a.has_value());
        if (c.served) {
            EXPECT_EQ(a->status, 0) << a->message;
            EXPECT_TRUE(knows(host.c_str()));
            EXPECT_NE(liveLineStarting(readFile(livePath()), host), "") << readFile(livePath());
        } else {
            EXPECT_EQ(a->status, -1);
            EXPECT_EQ(a->message, "Permission denied");
            EXPECT_FALSE(knows(host.c_str()));
            EXPECT_EQ(liveLineStarting(readFile(livePath()), host), "");
        }
    }
}

// A created host: its information in the reply, one row after the last host
// row of the live copy, the file as read kept beside it with its times, and
// nothing else: no result entry, no history, no other file.
TEST_F(LiveHostRequest, ACreatedHostIsAnsweredAndWrittenOnce) {
    std::optional<LiveAnswer> a = create("hostg", {{"resources", "bigmem"}, {"nosuch", "ignored"}});
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->status, 0) << a->message;
    EXPECT_EQ(a->host, "hostg");
    EXPECT_EQ(a->message, "");
    EXPECT_TRUE(knows("hostg"));

    const std::string copy = readFile(livePath());
    const std::string row = liveLineStarting(copy, "hostg");
    ASSERT_NE(row, "") << copy;
    EXPECT_NE(row.find("bigmem"), std::string::npos) << row;
    EXPECT_EQ(row.find("ignored"), std::string::npos) << row;
    EXPECT_EQ(copy, liveWithRowAfterHostc(clusterText(), row));
    EXPECT_EQ(readFile(livePath() + ".bak"), clusterText());
    EXPECT_EQ(liveMtimeOf(livePath() + ".bak"), liveMtimeOf(ordinary_));
    EXPECT_EQ(readFile(ordinary_), clusterText());
    EXPECT_EQ(liveDirNames(live_), (std::set<std::string>{"nuv.cluster.local", "nuv.cluster.local.bak"}));
    EXPECT_EQ(resultEntries(), 0);
    EXPECT_EQ(LiC_checkHistFailed(), 0);

    // The next create goes on from the copy; the first host is refused now.
    a = create("hostg1");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 0) << a->message;
    const std::string second = readFile(livePath());
    EXPECT_NE(liveLineStarting(second, "hostg1"), "");
    EXPECT_EQ(readFile(livePath() + ".bak"), clusterText());
    a = create("hostg");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->message, "Host <hostg> already exists");
    EXPECT_EQ(readFile(livePath()), second);
    EXPECT_EQ(resultEntries(), 0);

    // The rows the engine wrote (tab-separated, a single resource without
    // parentheses) read back as the file's own rows: the master restarted
    // has hostg with its resource.
    ASSERT_EQ(readAgain(), 0);
    EXPECT_STREQ(dok_whichFileRead, livePath().c_str());
    const hostNode* g = myClusterPtr != nullptr ? findHostbyList(myClusterPtr->servers, "hostg") : nullptr;
    ASSERT_NE(g, nullptr);
    const int bigmem = validResource("bigmem");
    ASSERT_GE(bigmem, 0);
    EXPECT_TRUE(g->resBitMaps != nullptr && ((g->resBitMaps[bigmem / 32] >> (bigmem % 32)) & 1)) << row;
    EXPECT_TRUE(knows("hostg1"));
}

// Every value its column holds is taken: the known model and type or "!",
// server 1, numbers for the load thresholds, defined resources (one
// "!"-marked), and "-" for an empty column.
TEST_F(LiveHostRequest, ValuesTheirColumnsHoldAreTaken) {
    const int m1 = validHostModel("m1");
    ASSERT_GE(m1, 0);
    const std::string type = validHostType("LINUX64") >= 0 ? "LINUX64" : "X86_64";
    ASSERT_GE(validHostType(type.c_str()), 0);
    const Pairs goods[] = {
        {{"model", "m1"}, {"type", type}, {"server", "1"}, {"r1m", "3.5"}, {"mem", "100"}, {"swp", "-"},
         {"tmp", "0"}, {"resources", "bigmem"}},
        {{"model", "!"}, {"type", "!"}, {"mem", "2.5e1"}, {"resources", "!bigmem"}},
        {{"model", "-"}, {"type", "-"}, {"server", "-"}, {"r1m", "-"}, {"resources", "-"}},
    };
    int n = 0;
    for (const Pairs& pairs : goods) {
        const std::string name = "hostg" + std::to_string(n++);
        std::optional<LiveAnswer> a = create(name, pairs);
        ASSERT_TRUE(a.has_value()) << name;
        EXPECT_EQ(a->status, 0) << name << ": " << a->message;
        EXPECT_TRUE(knows(name.c_str())) << name;
    }
}

// A hostname pair that names the request's host, in any case, is the
// host's own: one row of it is written.
TEST_F(LiveHostRequest, AHostnamePairOfTheSameHostWritesOneRow) {
    std::optional<LiveAnswer> a = create("hostg", {{"HOSTNAME", "HOSTG"}, {"resources", "bigmem"}});
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->status, 0) << a->message;
    const std::string copy = readFile(livePath());
    int rows = 0;
    for (size_t at = 0; at < copy.size(); at = copy.find('\n', at) + 1) {
        const std::string word = copy.substr(at, copy.find_first_of(" \t\n", at) - at);
        rows += strcasecmp(word.c_str(), "hostg") == 0 ? 1 : 0;
        if (copy.find('\n', at) == std::string::npos)
            break;
    }
    EXPECT_EQ(rows, 1) << copy;
}

// The file cannot be written after the host was added: the host stays, the
// reply says the work is partial, and the write's failure (which the
// handler's own failure 9 does not replace) refuses every later request.
TEST_F(LiveHostRequest, AFailedWriteIsPartialAndDisablesLaterRequests) {
    // A directory where the backup of the file as read goes: the first
    // write cannot complete.
    const std::string bak = livePath() + ".bak";
    ASSERT_EQ(mkdir(bak.c_str(), 0755), 0);
    const std::string failure = "Live reconfiguration disabled due to error writing configuration file <" + bak +
                                ">.\nYou must make QAL_LIVE_CONFDIR accessible and run kxadmin dokrestart or "
                                "kxadmin reconfig to use twconf.";
    std::optional<LiveAnswer> a = create("hostg", {{"resources", "bigmem"}});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, -1);
    // Every message of the request's path, joined.
    EXPECT_EQ(a->message, failure + "; #DOK PARTIAL#");
    EXPECT_TRUE(knows("hostg"));
    EXPECT_FALSE(LiC_isFileExist(livePath().c_str()));
    EXPECT_EQ(LiC_checkPersistFail(), 5);
    EXPECT_EQ(resultEntries(), 0);

    // Nothing more is written, even once the way is clear again.
    ASSERT_EQ(rmdir(bak.c_str()), 0);
    a = create("hostg1");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 5);
    EXPECT_EQ(a->message, failure);
    EXPECT_FALSE(knows("hostg1"));
    EXPECT_TRUE(liveDirNames(live_).empty());
    EXPECT_EQ(resultEntries(), 0);
}

// With the update thread the reply goes out once the request is queued: the
// engine is held while the request is served, so the file can only follow.
TEST_F(LiveHostRequest, WithTheUpdateThreadTheReplyComesBeforeTheWrite) {
    setParam(DP_QAL_LIVE_CONF_THREAD, "Y");
    ASSERT_EQ(readAgain(), 0);
    {
        std::lock_guard<std::recursive_mutex> held(dok::lic::engineLock());
        std::optional<LiveAnswer> a = create("hostg", {{"resources", "bigmem"}});
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 0) << a->message;
        EXPECT_EQ(a->host, "hostg");
        EXPECT_FALSE(LiC_isFileExist(livePath().c_str()));
    }
    EXPECT_TRUE(dok::test::waitFor([&] { return liveLineStarting(readFile(livePath()), "hostg") != ""; }))
        << readFile(livePath());
    EXPECT_TRUE(dok::test::waitFor([] { return resultEntries() == 0; }));
    EXPECT_EQ(readFile(livePath() + ".bak"), clusterText());
    EXPECT_EQ(LiC_checkPersistFail(), 0) << LiC_getPersistFailString();
    // The next request verifies the file the thread wrote as its own.
    std::optional<LiveAnswer> again = create("hostg1");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 0) << again->message;
}

void holdTheWrite(const char*) {
    heldWrite.hold();
}

// With the update thread, a request arriving while the thread writes the
// copy is served at once: the thread holds no lock over the disk work, and
// the copy the request verifies is still the one its check sums describe.
// The first write (the backup and the first copy) is held; the copies still
// land in the order of the requests.
TEST_F(LiveHostRequest, ARequestIsNotHeldByTheThreadsWrite) {
    setParam(DP_QAL_LIVE_CONF_THREAD, "Y");
    ASSERT_EQ(readAgain(), 0);
    heldWrite.reset();
    dok::test::ScopedHook hook(licWriteHook, holdTheWrite);
    auto release = [] { heldWrite.release(); };
    std::optional<LiveAnswer> first = create("hostg", {{"resources", "bigmem"}});
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->status, 0) << first->message;
    ASSERT_TRUE(dok::test::waitFor([] { return heldWrite.holding(); }));
    EXPECT_FALSE(LiC_isFileExist(livePath().c_str()));

    std::atomic<bool> answered{false};
    std::optional<LiveAnswer> second;
    std::thread asker([&] {
        second = create("hostg1");
        answered = true;
    });
    const bool servedMeanwhile = dok::test::waitFor([&] { return answered.load(); });
    release();
    asker.join();
    EXPECT_TRUE(servedMeanwhile) << "the request waited for the thread's write";
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 0) << second->message;

    // Both rows reach the copy, the first create's above the second's.
    ASSERT_TRUE(dok::test::waitFor([&] { return liveLineStarting(readFile(livePath()), "hostg1") != ""; }))
        << readFile(livePath());
    const std::string copy = readFile(livePath());
    const std::string row = liveLineStarting(copy, "hostg"), row1 = liveLineStarting(copy, "hostg1");
    EXPECT_EQ(copy, liveWithRowAfterHostc(clusterText(), row + row1));
    EXPECT_EQ(readFile(livePath() + ".bak"), clusterText());
    EXPECT_EQ(liveMtimeOf(livePath() + ".bak"), liveMtimeOf(ordinary_));
    // The engine takes what the thread wrote for its own.
    std::optional<LiveAnswer> third = create("hostg2");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->status, 0) << third->message;
    EXPECT_EQ(LiC_checkPersistFail(), 0) << LiC_getPersistFailString();
}

// A created host is sent alone to every connected cluster; a refused one to
// none.
TEST_F(LiveHostRequest, ACreatedHostIsAnnouncedToTheOtherClusters) {
    ASSERT_EQ(chanInit_(), 0);
    clusterNode* c2 = addCluster("c2", nullptr, "f", 2);
    ASSERT_NE(c2, nullptr);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int ours = chanOpenSock_(pair[0], 0), theirs = pair[1];
    ASSERT_GE(ours, 0);
    clusterMap[ours] = c2;
    c2->chanfd = ours;
    c2->status = CLUST_ACTIVE | CLUST_CONNECT | CLUST_INFO_AVAIL;
    c2->numIndx = allInfo.numIndx;
    c2->numUsrIndx = allInfo.numUsrIndx;
    c2->rmtVersion = NUV_XDR_VERSION;
    // The cluster has had every host it knows so far.
    for (hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next)
        h->confSentMask |= 1u << (c2->clusterNo % 32);
    dok::test::ScopedHook<int> multi(fendrelMode, 1);
    {
        dok::test::LogCapture log(LC_MULTI);
        std::optional<LiveAnswer> refused = create("hostb");
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->status, -1);
        EXPECT_FALSE(log.contains("sendInfo: type=HINFO")) << log.text();
        std::optional<LiveAnswer> a = create("hostg");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 0) << a->message;
        EXPECT_TRUE(log.contains("sendInfo: type=HINFO, To=c2, nhosts=1")) << log.text();
    }
    clusterMap[ours] = nullptr;
    chanClose_(ours);
    close(theirs);
    dok::resetRemoteHosts();
}

// A new master says which row of the live copy it cannot take, and why; the
// rows it can take it takes.
TEST_F(LiveHostRequest, ATakeOverSaysWhichRowItCannotTake) {
    std::string copy = clusterText();
    const std::string end = "End Host\n";
    const size_t at = copy.find(end);
    const long line = std::count(copy.begin(), copy.begin() + (long)at, '\n') + 1;
    copy.insert(at, "nosuch.invalid  !  !  1  -  ()\nhostg  !  !  1  -  ()\n");
    dok::test::writeFile(livePath(), copy);
    dok::test::LogCapture log;
    EXPECT_EQ(LiC_rebuildMasterLiveConf(), 0);
    EXPECT_TRUE(log.contains(livePath() + "(" + std::to_string(line) +
                             "): host <nosuch.invalid> is not taken: the name does not resolve"))
        << log.text();
    EXPECT_TRUE(knows("hostg"));
}

// A new master without a live copy keeps the model it built from the file it
// read, and writes nothing.
TEST_F(LiveHostRequest, ATakeOverWithoutALiveCopyKeepsTheModelAsRead) {
    const std::string read = dok_whichFileRead != nullptr ? dok_whichFileRead : "";
    EXPECT_EQ(read, ordinary_);
    EXPECT_EQ(LiC_rebuildMasterLiveConf(), 0);
    EXPECT_STREQ(dok_whichFileRead, ordinary_.c_str());
    const std::string copy = dir_ / "model";
    ASSERT_EQ(LiC_writeLineList(copy.c_str(), LiC_getLineList(LIC_CLUSTER_FILE)), 0);
    EXPECT_EQ(readFile(copy), clusterText());
    EXPECT_NE(LiC_findItem(LiC_OBJECT_HOST, "hostc"), nullptr);
    EXPECT_TRUE(liveDirNames(live_).empty());
    // The engine still serves: the first create writes the copy.
    std::optional<LiveAnswer> a = create("hostg");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 0) << a->message;
    EXPECT_EQ(readFile(livePath() + ".bak"), clusterText());
}




// More creates than a child gets through before its kill.
constexpr int kLiveCreates = 40;

std::string liveCreated(long i) {
    return "hostg" + std::to_string(i);
}

struct LiveFileSeen {
    bool exists = false;
    std::string text;
    time_t mtime = 0;
};

LiveFileSeen liveSeen(const std::string& path) {
    LiveFileSeen f;
    struct stat st;
    f.exists = stat(path.c_str(), &st) == 0;
    if (f.exists) {
        f.mtime = st.st_mtime;
        f.text = readFile(path);
    }
    return f;
}

class LiveHostCrash : public LiveHostModel {
protected:
    int fillerLines() const override { return 1500; }
    // The copy after each number of creates (0: there is none yet), from a
    // run that nobody kills.
    void recordCopies() {
        copies_.assign(kLiveCreates + 1, "");
        ASSERT_NO_FATAL_FAILURE(forgetLookUps());
        dok::test::inForkedChild([&] {
            for (long i = 0; i < kLiveCreates; i++) {
                std::optional<LiveAnswer> a = create(liveCreated(i));
                ASSERT_TRUE(a.has_value());
                ASSERT_EQ(a->status, 0) << a->message;
                dok::test::writeFile(dir_ / ("copy." + std::to_string(i + 1)), readFile(livePath()));
            }
        });
        for (int n = 1; n <= kLiveCreates; n++)
            copies_[(size_t)n] = readFile(dir_ / ("copy." + std::to_string(n)));
    }
    // Called before each fork. A child has none of this process's look-up
    // threads: a look-up handed to one of them would never end (the child
    // waited out the test's deadline for it). Nor may a thread be running
    // when the process forks, or the child can inherit a lock it holds (the
    // sanitizer's allocator's: the child hung). So the pools are dropped,
    // their threads end, and the child's look-ups start threads of its own.
    static void forgetLookUps() {
        dok::resetSenderNames();
        ASSERT_TRUE(dok::test::waitFor([] { return dok::test::threadsOfThisProcess() == 1; }))
            << dok::test::threadsOfThisProcess() << " threads still run";
    }
    // The number of creates the live copy holds, or -1 when it is no copy a
    // finished request left.
    int createsIn(const LiveFileSeen& copy) const {
        if (!copy.exists)
            return 0;
        for (int n = 1; n <= kLiveCreates; n++)
            if (copy.text == copies_[(size_t)n])
                return n;
        return -1;
    }
    // The files as a kill may leave them; the number of creates in the copy.
    int checkWhole() const {
        const LiveFileSeen copy = liveSeen(livePath()), backup = liveSeen(livePath() + ".bak");
        const LiveFileSeen ordinary = liveSeen(ordinary_);
        const int n = createsIn(copy);
        EXPECT_GE(n, 0) << "a torn live copy:\n" << copy.text;
        EXPECT_TRUE(backup.exists || !copy.exists) << "a copy without its backup";
        if (backup.exists) {
            EXPECT_EQ(backup.text, clusterText());
            EXPECT_EQ(backup.mtime, ordinaryMtime_);
        }
        EXPECT_EQ(ordinary.text, clusterText());
        EXPECT_EQ(ordinary.mtime, ordinaryMtime_);
        return n;
    }
    // A killed writer's temporaries go, and the directory probe a kill can
    // leave (the next probe removes it first); nothing else may be there.
    void sweepLiveDir() const {
        DIR* d = opendir(live_.c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == "nuv.cluster.local" || name == "nuv.cluster.local.bak")
                continue;
            EXPECT_TRUE(name.find(".tmp.") != std::string::npos || name == ".test")
                << "left in the live directory: " << name;
            unlink((live_ + "/" + name).c_str());
        }
        closedir(d);
    }
    // The master starts again from the file as first read.
    void startAfresh() {
        unlink(livePath().c_str());
        unlink((livePath() + ".bak").c_str());
        ASSERT_EQ(readAgain(), 0);
        ASSERT_STREQ(dok_whichFileRead, ordinary_.c_str());
    }

    std::vector<std::string> copies_;
    time_t ordinaryMtime_ = 0;
};

TEST_F(LiveHostCrash, AKilledMasterLeavesTheLiveCopyWholeAndTheNextMasterReadsIt) {
    ordinaryMtime_ = liveSeen(ordinary_).mtime;
    ASSERT_NO_FATAL_FAILURE(recordCopies());
    for (int n = 1; n <= kLiveCreates; n++)
        ASSERT_NE(liveLineStarting(copies_[(size_t)n], liveCreated(n - 1)), "") << copies_[(size_t)n];
    int longest = 0;
    for (unsigned draw = 1; draw <= 10; draw++) {
        SCOPED_TRACE("draw " + std::to_string(draw));
        ASSERT_NO_FATAL_FAILURE(startAfresh());
        ASSERT_NO_FATAL_FAILURE(forgetLookUps());
        dok::test::killMidLoop(
            [&](long i) {
                std::optional<LiveAnswer> a = create(liveCreated(i));
                if (i < kLiveCreates && (!a.has_value() || a->status != 0))
                    _exit(3);
            },
            [&] { checkWhole(); }, draw * 7919u + 17u);
        const int n = checkWhole();
        ASSERT_GE(n, 0);
        longest = std::max(longest, n);
        ASSERT_NO_FATAL_FAILURE(sweepLiveDir());
        const LiveFileSeen copy = liveSeen(livePath());

        // A candidate that read the ordinary file takes the master role: its
        // model gains the copy's hosts, and the copy stays as it is.
        ASSERT_NO_FATAL_FAILURE(forgetLookUps());
        dok::test::inForkedChild([&] {
            setParam(DP_QAL_LIVE_CONFDIR, "");
            ASSERT_EQ(readAgain(), 0);
            setParam(DP_QAL_LIVE_CONFDIR, live_.c_str());
            ASSERT_EQ(LiC_rebuildMasterLiveConf(), 0);
            for (int i = 0; i < kLiveCreates; i++)
                EXPECT_EQ(knows(liveCreated(i).c_str()), i < n) << liveCreated(i);
            const LiveFileSeen after = liveSeen(livePath());
            EXPECT_EQ(after.text, copy.text);
            EXPECT_EQ(after.mtime, copy.mtime);
        });

        // The master restarted reads the copy (the file as first read when
        // there is none), and takes it for its own: the next create is served.
        ASSERT_EQ(readAgain(), 0);
        EXPECT_STREQ(dok_whichFileRead, (n > 0 ? livePath() : ordinary_).c_str());
        for (int i = 0; i < kLiveCreates; i++)
            EXPECT_EQ(knows(liveCreated(i).c_str()), i < n) << liveCreated(i);
        std::optional<LiveAnswer> next = create("hostg");
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->status, 0) << next->message;
    }
    // The kills landed after some requests were written, not all before the first.
    EXPECT_GT(longest, 0);
}

}  // namespace
}  // namespace daemontest
