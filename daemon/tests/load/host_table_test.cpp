// Tests of the host node and the host table: a new node, the keys, addHost
// with its refusals and messages, host numbers, removal, the master-list
// order and freeing.
#include "base/containers/bitset.h"
#include "daemon/load/topology_tree.h"
#include "daemon/model/resource_instance.h"
#include "daemon/tests/host_fixture.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/topology.h"

namespace daemontest {
namespace {

class HostTable : public HostModel {};

// This is 2 to the power 31, which a float holds exactly, so the tests can compare with EXPECT_EQ
// and need no tolerance.
const float kInfLoad = 2147483648.0f;

TEST_F(HostTable, ANewNodeIsUnavailableWithEveryLoadMissing) {
    // The literal indexes below depend on this: 13 load indices, with "uidx" at 11 and "didx" at
    // 12. A change to the fixture's indices stops the test here and not in a confusing later
    // check.
    ASSERT_EQ(allInfo.numIndx, 13);
    ASSERT_EQ(std::string(allInfo.resItems[11].name), "uidx");
    hostNode* n = initHostNode();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->status[0], 0x10000);
    EXPECT_EQ(n->status[1], 0);
    // With 13 indices the array has 13 / 32 + 2 = 2 words, so this is the last one, index 1.
    EXPECT_EQ(n->status[13 / 32 + 1], 0) << "numIndx / 32 + 2 words";
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(n->load[i], kInfLoad) << i;
        EXPECT_EQ(n->rawLoad[i], kInfLoad) << i;
    }
    for (int i = 0; i <= 10; i++)
        EXPECT_EQ(n->busyThreshold[i], 0.0f) << i;
    // An index that grows with load starts at plus infinity and one that shrinks starts at minus
    // infinity, so no real load is past a threshold nobody configured.
    EXPECT_EQ(n->busyThreshold[11], kInfLoad) << "uidx grows with load";
    EXPECT_EQ(n->busyThreshold[12], -kInfLoad) << "didx shrinks with load";
    EXPECT_EQ(n->placedTasks, -1);
    EXPECT_EQ(n->floatExpire, -1);
    EXPECT_EQ(n->statInfo.pct0, 2);
    EXPECT_EQ(n->statInfo.pct1, 0);
    EXPECT_EQ(n->hostNo, 0);
    EXPECT_EQ(n->flags, 0);
    EXPECT_EQ(n->name, nullptr);
    EXPECT_EQ(n->windows, nullptr);
    freeHostNodes(n, 0);
}

// A node's arrays share its block: each must keep its own values, and one
// replaced or grown must leave the others whole and be freed exactly once
// (the sanitizer build checks the frees).
TEST_F(HostTable, ANodesArraysAreApartAndEachCanBeReplacedOrGrown) {
    const int numIndx = allInfo.numIndx;
    // One word more than the index bits alone would need: 13 indices give 2 words, the flags of
    // word 0 among them.
    const int statusWords = numIndx / 32 + 2;
    const int resWords = dok::hostResWords();
    ASSERT_GE(resWords, 2) << "the fixture's resources fill more than one word";
    hostNode* n = initHostNode();
    ASSERT_NE(n, nullptr);
    // Every array is filled before the first check, so a write that ran into a neighbouring array
    // would already have happened when expectWhole reads the values back.
    for (int w = 0; w < statusWords; w++)
        n->status[w] = 100 + w;
    for (int i = 0; i < numIndx; i++) {
        n->busyThreshold[i] = 1.0f + (float)i;
        n->load[i] = 2.0f + (float)i;
        n->rawLoad[i] = 3.0f + (float)i;
    }
    for (int w = 0; w < resWords; w++) {
        n->resBitMaps[w] = 200 + w;
        n->dedResBitMaps[w] = 300 + w;
    }
    // Reads through n at the time of the call, so the same check follows an array to its new place
    // after it was replaced or grown.
    auto expectWhole = [&](const char* when) {
        for (int w = 0; w < statusWords; w++)
            EXPECT_EQ(n->status[w], 100 + w) << when << ": status word " << w;
        for (int i = 0; i < numIndx; i++) {
            EXPECT_EQ(n->busyThreshold[i], 1.0f + (float)i) << when << ": threshold " << i;
            EXPECT_EQ(n->load[i], 2.0f + (float)i) << when << ": load " << i;
            EXPECT_EQ(n->rawLoad[i], 3.0f + (float)i) << when << ": raw load " << i;
        }
        for (int w = 0; w < resWords; w++) {
            EXPECT_EQ(n->resBitMaps[w], 200 + w) << when << ": resource word " << w;
            EXPECT_EQ(n->dedResBitMaps[w], 300 + w) << when << ": dedicated word " << w;
        }
    };
    expectWhole("new");

    // Replaced twice: first the array of the block, then a heap array.
    for (int round = 0; round < 2; round++) {
        // The new array must come from malloc, because the node takes it over: the test never
        // frees it, and the second round hands the first round's array back to replaceHostArray.
        auto* fresh = static_cast<float*>(malloc((size_t)numIndx * sizeof(float)));
        ASSERT_NE(fresh, nullptr);
        // The values are copied before the swap, since the old array may not be read once
        // replaceHostArray has run.
        memcpy(fresh, n->load, (size_t)numIndx * sizeof(float));
        dok::replaceHostArray(n, &n->load, fresh);
        EXPECT_EQ(n->load, fresh);
        expectWhole("load replaced");
    }

    // More resource names than the bit arrays hold: they grow out of the
    // block, their words kept and the new ones clear, and grow again.
    ASSERT_EQ(insertHostAtTail(local_, n), 0);
    // The hook puts nRes back at the end of each pass, so both start from the fixture's count: 64
    // more names give resWords + 2 words, then 128 more give resWords + 4. In the second pass the
    // node's arrays have already left the block.
    for (int more : {64, 128}) {
        // Must be read before the hook raises nRes: growResBitArrays wants the old word count,
        // while the new one follows from nRes.
        const int words = dok::hostResWords();
        dok::test::ScopedHook<int> nRes{allInfo.nRes, allInfo.nRes + more};
        ASSERT_TRUE(dok::growResBitArrays(words));
        ASSERT_EQ(dok::hostResWords(), resWords + more / 32);
        for (int w = resWords; w < dok::hostResWords(); w++) {
            EXPECT_EQ(n->resBitMaps[w], 0) << "grown by " << more << ": word " << w;
            EXPECT_EQ(n->dedResBitMaps[w], 0) << "grown by " << more << ": word " << w;
        }
        expectWhole("resources grown");
    }
    // Unlink first, then free: freeing a node that is still linked would leave the list and the
    // key tables pointing at released memory.
    removeHost(local_, n);
    freeHostNodes(n, 0);

    // A caller that believes the arrays hold more words than the block has:
    // the words the block holds are kept, nothing is read past it.
    hostNode* fresh = initHostNode();
    ASSERT_NE(fresh, nullptr);
    fresh->dedResBitMaps[0] = 7;
    ASSERT_EQ(insertHostAtTail(local_, fresh), 0);
    {
        // 640 more names add 20 words, so the last valid word is resWords + 19. The count passed
        // as the old size is 10 words too high, and the node must be copied by what its block
        // really holds.
        dok::test::ScopedHook<int> nRes{allInfo.nRes, allInfo.nRes + 32 * 20};
        ASSERT_TRUE(dok::growResBitArrays(resWords + 10));
        EXPECT_EQ(fresh->dedResBitMaps[0], 7);
        EXPECT_EQ(fresh->dedResBitMaps[resWords + 19], 0);
    }
    removeHost(local_, fresh);
    freeHostNodes(fresh, 0);
}

TEST_F(HostTable, KeysOfHostNumbersAndAddresses) {
    struct Case {
        int hostNo;
        const char* key;
    };
    // The number is narrowed to a signed 16-bit value before it is printed: 40000 - 65536 =
    // -25536, and 65535 becomes -1. 32767 is the largest that comes through unchanged.
    for (const Case& c : {Case{0, "_ID_=0"}, Case{-1, "_ID_=-1"}, Case{65535, "_ID_=-1"}, Case{40000, "_ID_=-25536"},
                          Case{32767, "_ID_=32767"}})
        EXPECT_STREQ(getHostNoKey(c.hostNo), c.key) << c.hostNo;

    struct sockaddr_storage v4 = nstest::addrOf("198.18.0.1", 7869);
    uint32_t raw;
    // Copying the four bytes without ntohl gives the same number as the key on machines of either
    // byte order. The port 7869 takes no part in the key.
    memcpy(&raw, &reinterpret_cast<sockaddr_in*>(&v4)->sin_addr, 4);
    const std::string v4Key = "_ADDR_=" + std::to_string(raw);
    EXPECT_EQ(getHostAddrKey(&v4), v4Key) << "the address field in memory order";
    // The port differs from the one above as well, so a host reached over a mapped address and
    // another port is still found under the same key.
    struct sockaddr_storage mapped = nstest::addrOf("::ffff:198.18.0.1", 1);
    EXPECT_EQ(getHostAddrKey(&mapped), v4Key) << "an IPv4-mapped address has its IPv4 key";

    struct sockaddr_storage v6 = nstest::addrOf("2001:db8::1");
    uint32_t w[4];
    memcpy(w, &reinterpret_cast<sockaddr_in6*>(&v6)->sin6_addr, 16);
    EXPECT_EQ(getHostAddrKey(&v6), "_ADDR_=" + std::to_string(w[0]) + " " + std::to_string(w[1]) + " " +
                                       std::to_string(w[2]) + " " + std::to_string(w[3]));
    // The longest key there can be: 7 characters of prefix, four numbers of 10 digits and 3 spaces
    // make 50, plus the terminator.
    struct sockaddr_storage longest = nstest::addrOf("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_STREQ(getHostAddrKey(&longest), "_ADDR_=4294967295 4294967295 4294967295 4294967295");

    // A family other than IPv4 and IPv6, like a null address, gives an empty string and not a null
    // pointer, so callers can compare the result without a check.
    struct sockaddr_storage other = {};
    other.ss_family = AF_UNIX;
    EXPECT_STREQ(getHostAddrKey(&other), "");
    EXPECT_STREQ(getHostAddrKey(nullptr), "");
}

TEST_F(HostTable, AServerAndAClientTakeTheirPlaces) {
    // Two addresses and a different official name: the node must take the official name and be
    // reachable under both addresses.
    nstest::dns().add("hosta", {"198.18.0.1", "198.18.0.11"}, "hosta.example");
    nstest::dns().add("hostc", {"198.18.0.3"});
    Entry a;
    a.name = "hosta";
    a.model = "m1";
    a.type = "LINUX64";
    a.nd = 3;
    a.rexPriority = 5;
    // One value per load index, so the threshold of "didx" at 12 also loses its starting value of
    // minus infinity.
    a.thresholds.assign(13, 0.5f);
    a.res = {"bigmem"};
    hostNode* na = add(a, "8:00-17:00 18:00-19:00");
    ASSERT_NE(na, nullptr);
    EXPECT_STREQ(na->name, "hosta.example") << "the official name";
    // An exact comparison: with model and type both given, no detection flag may be set. The
    // client below gives neither and gets both flags.
    EXPECT_EQ(na->flags, HFLAG_STATIC_SERVER);
    EXPECT_EQ(na->modelNo, 2);
    EXPECT_EQ(na->typeNo, 2);
    EXPECT_EQ(na->hostNo, 0);
    EXPECT_EQ(na->inactivityCount, 0);
    EXPECT_EQ(na->statInfo.nDisks, 3);
    EXPECT_EQ(na->rexPriority, 5);
    EXPECT_EQ(na->busyThreshold[12], 0.5f);
    EXPECT_STREQ(na->windows, "8:00-17:00 18:00-19:00");
    EXPECT_NE(na->week[1], nullptr);
    ASSERT_EQ(na->numAddrs, 2);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.1"), na);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.11"), na);
    EXPECT_EQ(byKey(local_->serverTable, "hosta.example"), na);
    EXPECT_EQ(byKey(local_->serverTable, "_ID_=0"), na);
    EXPECT_EQ(na->cluster, local_) << "linked when added, before any query walks the list";

    Entry c;
    c.name = "hostc";
    c.server = HENTRY_CLIENT;
    // A window is passed on purpose, to show that it is dropped for a client: the text becomes "-"
    // and no day gets an interval.
    hostNode* nc = add(c, "8:00-17:00");
    ASSERT_NE(nc, nullptr);
    EXPECT_STREQ(nc->windows, "-") << "a client has no run windows";
    for (windowInterval_t* day : nc->week)
        EXPECT_EQ(day, nullptr);
    // Neither server flag is set. A client is recognised by their absence and by an inactivity
    // count of -1, where a server starts at 0.
    EXPECT_EQ(nc->flags, HFLAG_DETECT_TYPE | HFLAG_DETECT_MODEL);
    EXPECT_EQ(nc->inactivityCount, -1);
    // hosta already has number 0, so a number identifies a host only together with its list.
    EXPECT_EQ(nc->hostNo, 0) << "numbered in its own list";
    EXPECT_EQ(local_->clients, nc);
    EXPECT_EQ(nc->cluster, local_);
    EXPECT_EQ(byKey(local_->clientTable, "hostc"), nc);
    EXPECT_EQ(byKey(local_->serverTable, "hostc"), nullptr);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.3"), nc);
    EXPECT_EQ(numHostNodes, 2);
}

TEST_F(HostTable, HostNumbersFollowTheTails) {
    server("s0", "198.18.1.10");
    server("s1", "198.18.1.11");
    hostNode* s2 = server("s2", "198.18.1.12", HENTRY_DYNAMIC_SERVER);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->hostNo, 2);
    EXPECT_EQ(s2->flags & (HFLAG_STATIC_SERVER | HFLAG_DYNAMIC_SERVER), HFLAG_DYNAMIC_SERVER);
    // Removing the tail frees its number: s1 with 1 is the tail again, so the next server gets 2
    // once more.
    removeHost(local_, s2);
    freeHostNodes(s2, 0);
    hostNode* s3 = server("s3", "198.18.1.13");
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->hostNo, 2) << "the tail s1 is 1";
    // A made-up number on the tail tells the two possible rules apart: tail plus one gives 10,
    // while counting the servers would give 3.
    local_->serversTail->hostNo = 9;
    EXPECT_EQ(server("s4", "198.18.1.14")->hostNo, 10);
}

TEST_F(HostTable, RefusalsAndTheirMessages) {
    // Only "known" is given to the fake DNS. "ghost" stays unresolvable, which the last three
    // cases depend on.
    nstest::dns().add("known", {"198.18.0.5"});
    struct Case {
        std::string what;
        std::string name;
        std::string model;
        std::string type;
        std::string addr;
        bool disableUnresolvable;
        bool live;
        std::string logged;     // a log line holding this, when not empty
        std::string requester;  // the live message buffer, exactly
    };
    // Messages about a file entry start with the file and line it came from. The live cases have
    // no such place, and their text goes to the requester.
    const std::string place = "addHost(): cluster.conf(7): ";
    const Case cases[] = {
        {"unknown model", "known", "m9", "", "", false, false, place + "Unknown host model m9. Ignoring host.", ""},
        {"unknown type", "known", "", "T9", "", false, false, place + "Unknown host type T9. Ignoring host.", ""},
        {"unknown model, live", "known", "m9", "", "", false, true, "addHost(): Unknown host model <m9>",
         "Unknown host model <m9>"},
        {"unknown type, live", "known", "", "T9", "", false, true, "", "Unknown host type <T9>"},
        {"no name, no address", "ghost", "", "", "", false, false, place + "Invalid hostname ghost. Ignoring host.", ""},
        {"unresolvable refused", "ghost", "", "", "198.18.0.9", true, false,
         place + "Cannot resolve the name of host <ghost>. NUV_DISABLE_UNRESOLVABLE_HOST is configured so the host "
                 "has not been added. The system will keep trying to add the host or you can change "
                 "NUV_DISABLE_UNRESOLVABLE_HOST",
         ""},
        {"unresolvable refused, live", "ghost", "", "", "198.18.0.9", true, true, "",
         "Cannot resolve the name of host <ghost>. NUV_DISABLE_UNRESOLVABLE_HOST is configured so the host has not "
         "been added"},
    };
    for (const Case& c : cases) {
        LevelLog log;
        // Set on every pass, so a case does not inherit the setting of the one before it.
        disableNotDNSHost = c.disableUnresolvable ? 1 : 0;
        Entry e;
        e.name = c.name;
        e.model = c.model;
        e.type = c.type;
        e.addr = c.addr;
        // The two paths differ in where the refusal is told: add() logs it, while addLive() also
        // leaves a message for the requester, which is compared in full.
        hostNode* n = c.live ? addLive(e) : add(e);
        EXPECT_EQ(n, nullptr) << c.what;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.has(c.logged)) << c.what << "\n" << log.all();
        }
        if (c.live) {
            EXPECT_EQ(liveText(), c.requester) << c.what;
        }
        // A refused host must leave no trace, whichever check turned it down: no list entry, no
        // address key and no counted node. A key left behind would point at a freed node.
        EXPECT_EQ(local_->servers, nullptr) << c.what;
        EXPECT_EQ(local_->addrTable.numEnts, 0) << c.what << ": no key left behind";
        EXPECT_EQ(numHostNodes, 0) << c.what;
    }
}

TEST_F(HostTable, AnUnresolvableNameWithAnAddressIsTakenByItsAddress) {
    LevelLog log;
    Entry e;
    e.name = "dhcp1";
    e.addr = "198.18.0.77";
    // Set before the add, so that the trace class is on when the assumption about the DHCP client
    // is logged at LOG_DEBUG.
    logclass = LC_TRACE;
    hostNode* n = add(e);
    ASSERT_NE(n, nullptr);
    // Masked, because an entry without type and model may carry other flags as well.
    EXPECT_EQ(n->flags & HFLAG_ADDR_ONLY, HFLAG_ADDR_ONLY);
    EXPECT_STREQ(n->name, "dhcp1");
    EXPECT_EQ(byAddrKey(local_, "198.18.0.77"), n);
    EXPECT_EQ(log.levelOf("addHost(): cluster.conf(7): cannot validate hostname dhcp1 in the host section. Assuming it "
                          "is a DHCP client"),
              LOG_DEBUG)
        << log.all();
}

TEST_F(HostTable, ADuplicateEntryGivesTheFirstNode) {
    nstest::dns().add("hosta", {"198.18.0.1"});
    // The second name leads to the same address and the same official name, so the entry is a
    // duplicate although its own name differs from the first.
    nstest::dns().add("hosta-if1", {"198.18.0.1"}, "hosta");
    Entry a;
    a.name = "hosta";
    hostNode* first = add(a);
    ASSERT_NE(first, nullptr);

    const std::string warning =
        "addHost(): cluster.conf(7): You have duplicate host entries <hosta-if1> in the Host section of the cluster "
        "configuration file. Only the first entry in the file will be used. Duplicate entries that follow the first "
        "occurrence will be ignored.";
    Entry again;
    again.name = "hosta-if1";
    {
        LevelLog log;
        // A duplicate is no failure: the caller gets the existing node, not null, and the warning
        // names the entry as it was written.
        EXPECT_EQ(add(again), first);
        EXPECT_EQ(log.levelOf(warning), LOG_WARNING) << log.all();
    }
    // The host-cache replay takes the node silently and learns whether the
    // cluster file defined it.
    for (int inFile : {0, 1}) {
        // Both values are tried to show that out follows the node's inClusterFile and is not a
        // fixed answer.
        LevelLog log;
        first->inClusterFile = inFile;
        int out = 0;
        EXPECT_EQ(add(again, nullptr, ADDHOST_ACCEPT_EXISTING, &out), first);
        EXPECT_EQ(out, inFile);
        EXPECT_FALSE(log.has("duplicate")) << log.all();
    }
    EXPECT_EQ(numHostNodes, 1);
    EXPECT_EQ(names(local_->servers), std::vector<std::string>{"hosta"});
}

TEST_F(HostTable, AClientIsNeitherDuplicatedNorConverted) {
    nstest::dns().add("c1", {"198.18.0.21"});
    Entry c;
    c.name = "c1";
    c.server = HENTRY_CLIENT;
    hostNode* client = add(c);
    ASSERT_NE(client, nullptr);
    // Set by hand so that the value can be recognised in out below.
    client->inClusterFile = 1;
    Entry asServer;
    asServer.name = "c1";
    asServer.server = HENTRY_DYNAMIC_SERVER;
    LevelLog log;
    // Unlike a server listed twice, this gives null: the entry asks for a dynamic server, and the
    // existing client may not become one.
    EXPECT_EQ(add(asServer), nullptr);
    EXPECT_TRUE(log.has("addHost(): cluster.conf(7): host <c1>  is a client host, cannot convert to a dynamic server."))
        << log.all();
    EXPECT_TRUE(log.has("You have duplicate host entries <c1>"));
    int out = 0;
    // With ADDHOST_ACCEPT_EXISTING the same entry gives the client node as it stands. It is not
    // converted, so the server list stays empty.
    EXPECT_EQ(add(asServer, nullptr, ADDHOST_ACCEPT_EXISTING, &out), client);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(local_->servers, nullptr);
}

TEST_F(HostTable, ResourcesFillBothBitArrays) {
    nstest::dns().add("r1", {"198.18.0.31"});
    // Looks for a resource whose index is 32 or more by trying b0, b1 and so on; starting at -1
    // lets the loop begin. Such an index does not fit in the single int of resClass.
    int high = -1;
    std::string highName;
    for (int i = 0; i < 30 && high < 32; i++) {
        highName = "b" + std::to_string(i);
        high = validResource(highName.c_str());
    }
    ASSERT_GE(high, 32) << "the fixture has resources beyond the first class word";
    const int bigmem = validResource("bigmem");
    ASSERT_GE(bigmem, 0);
    ASSERT_LT(bigmem, 32);

    LevelLog log;
    Entry e;
    e.name = "r1";
    // The "!" marks a resource as dedicated, which sets its bit in both the plain and the
    // dedicated array. The unknown name between the two valid ones shows that it is skipped and
    // the rest still read.
    e.res = {"!bigmem", "nosuch", "!" + highName};
    hostNode* n = add(e);
    ASSERT_NE(n, nullptr);
    // Compared as a whole word: the high resource must add no bit here, for instance by its index
    // wrapping round to a low one.
    EXPECT_EQ(n->resClass, 1 << bigmem);
    EXPECT_EQ(n->dedResClass, 1 << bigmem);
    EXPECT_TRUE(dok::wordBitIsSet(n->resBitMaps, bigmem));
    EXPECT_TRUE(dok::wordBitIsSet(n->dedResBitMaps, bigmem));
    EXPECT_TRUE(dok::wordBitIsSet(n->resBitMaps, high)) << "index 32 or more: the bit array only";
    EXPECT_TRUE(dok::wordBitIsSet(n->dedResBitMaps, high));
    EXPECT_EQ(log.levelOf("addHost(): cluster.conf(7): Invalid resource name <nosuch> for host r1 in section Host; "
                          "ignoring nosuch"),
              LOG_ERR)
        << log.all();
    EXPECT_EQ(dok_CheckError, -2);

    // In live mode an unknown resource refuses the host.
    Entry live;
    live.name = "r1";
    live.res = {"nosuch"};
    // The first r1 has to go before the live add, so that the add meets no node of that name or
    // address and the refusal comes from the resource.
    removeHost(local_, n);
    freeHostNodes(n, 0);
    EXPECT_EQ(addLive(live), nullptr);
    EXPECT_EQ(liveText(), "<nosuch> is not a valid resource name");
}

TEST_F(HostTable, TwoProcessorCountDefinitionsAreReportedAndTheHostKept) {
    struct Case {
        std::vector<std::string> res;
        bool reported;
    };
    const Case cases[] = {
        {{"define_ncpus_procs"}, false},
        {{"define_ncpus_procs", "define_ncpus_threads"}, true},
        {{"define_ncpus_cores", "define_ncpus_threads", "define_ncpus_procs"}, true},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::string name = "n" + std::to_string(++k);
        nstest::dns().add(name, {"198.18.2." + std::to_string(k)});
        LevelLog log;
        Entry e;
        e.name = name;
        e.res = c.res;
        // The conflict is only reported: the host is added in all three cases.
        EXPECT_NE(add(e), nullptr) << name;
        EXPECT_EQ(log.has("The resources define_ncpus_procs, define_ncpus_cores and define_ncpus_threads are mutually "
                          "exclusive.  Two or more of these resources are defined for host " +
                          name),
                  c.reported)
            << log.all();
    }
}

TEST_F(HostTable, ProvisioningFlagsFromTheResources) {
    struct Case {
        std::vector<std::string> res;
        int flags;
        bool warned;
    };
    const Case cases[] = {
        {{"vyhost"}, HFLAG_VY_SERVER, false},
        {{"jobvm"}, HFLAG_VY_JOBVM, false},
        {{"vyhost", "jobvm"}, 0, true},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::string name = "p" + std::to_string(++k);
        nstest::dns().add(name, {"198.18.3." + std::to_string(k)});
        LevelLog log;
        Entry e;
        e.name = name;
        e.res = c.res;
        // With both resources the message speaks of ignoring the host, yet the node is still
        // returned; it just gets neither flag.
        hostNode* n = add(e);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->flags & (HFLAG_VY_SERVER | HFLAG_VY_JOBVM), c.flags) << name;
        EXPECT_EQ(log.has("rvmod_set_hostflag: host " + name +
                          " cannot be a Quelt server host and a job virtual machine host at the same time, ignore "
                          "this host"),
                  c.warned);
    }
    // Of the three hosts only p2 counts as a container. The conflicting p3 is left out of the
    // count, as it is of the flags.
    EXPECT_EQ(numVYvmjobContainers, 1);
}

TEST_F(HostTable, ABadSecondWindowWordKeepsTheFirstWordsLists) {
    nstest::dns().add("w1", {"198.18.0.41"});
    LevelLog log;
    Entry e;
    e.name = "w1";
    // Three words with the bad one in the middle, to show both sides: what was read before it
    // stays, and what follows it is not read.
    hostNode* n = add(e, "8:00-12:00 25:99-3 13:00-14:00");
    ASSERT_NE(n, nullptr);
    // The text is reset to "-" while the interval lists keep 8:00 to 12:00. So "-" alone does not
    // prove that a node has no windows; the week array has to be looked at.
    EXPECT_STREQ(n->windows, "-");
    EXPECT_TRUE(log.has("addHost(): cluster.conf(7): Bad time expression 25:99-3; ignored")) << log.all();
    EXPECT_EQ(dok_CheckError, -2);
    ASSERT_NE(n->week[1], nullptr) << "the first word's lists stay";
    EXPECT_EQ(n->week[1]->begin, 8.0f);
    EXPECT_EQ(n->week[1]->end, 12.0f);
    EXPECT_EQ(n->week[1]->next, nullptr) << "nothing after the bad word";
}

TEST_F(HostTable, AVirtualNodeKeepsItsOwnNameAndTheEntrysFlags) {
    nstest::dns().add("vn1", {"198.18.0.51"}, "vn1.example");
    Entry e;
    e.name = "vn1";
    // The entry says client, but HFLAG_VNODE outweighs it: the node goes to the server list and
    // starts with a server's inactivity count of 0.
    e.server = HENTRY_CLIENT;
    e.flags = HFLAG_VNODE | 0x1000;
    e.res = {"vnode"};
    hostNode* n = add(e);
    ASSERT_NE(n, nullptr);
    // Other hosts take the official name, here vn1.example. A virtual node keeps the name of its
    // entry.
    EXPECT_STREQ(n->name, "vn1");
    // The flags are the entry's, unchanged: no server flag and no detection flag is added, and the
    // extra 0x1000 bit comes through.
    EXPECT_EQ(n->flags, HFLAG_VNODE | 0x1000);
    EXPECT_EQ(local_->servers, n) << "a virtual node is a server";
    EXPECT_EQ(n->inactivityCount, 0);
}

TEST_F(HostTable, RemovingKeepsTheListAndTheOtherHostsKeys) {
    hostNode* a = server("a", "198.18.0.61");
    hostNode* b = server("b", "198.18.0.62");
    hostNode* c = server("c", "198.18.0.63");
    ASSERT_NE(c, nullptr);
    // b also answers on a's address: the key now names b.
    ASSERT_EQ(addHostIPAddr(b, &a->addrs[0]), 0);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.61"), b);

    // Removal may delete an address key only while it still leads to the node being removed.
    // Deleting by address alone would make b unreachable under the address it took over.
    EXPECT_EQ(removeHost(local_, a), 1);
    EXPECT_EQ(names(local_->servers), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(local_->serversTail, c);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.61"), b) << "a's removal leaves b's entry";
    EXPECT_EQ(byKey(local_->serverTable, "a"), nullptr);
    freeHostNodes(a, 0);

    EXPECT_EQ(removeHost(local_, c), 1);
    EXPECT_EQ(local_->serversTail, b) << "the tail moves back";
    freeHostNodes(c, 0);
    EXPECT_EQ(removeHost(local_, b), 1);
    EXPECT_EQ(local_->servers, nullptr);
    EXPECT_EQ(local_->serversTail, nullptr);
    // Both tables end empty, so b's removal also cleared the key it had taken from a.
    EXPECT_EQ(local_->addrTable.numEnts, 0);
    EXPECT_EQ(local_->serverTable.numEnts, 0);
    freeHostNodes(b, 0);
}

TEST_F(HostTable, InsertionTakesOverAKeyAndRefusesNull) {
    hostNode* a = server("a", "198.18.0.61");
    hostNode* n = initHostNode();
    ASSERT_NE(n, nullptr);
    n->name = strdup("a");
    // Null for the cluster or for the node gives -1 before anything is linked, so n is still free
    // to be inserted below.
    EXPECT_EQ(insertHostAtTail(nullptr, n), -1);
    EXPECT_EQ(insertClientAtTail(local_, nullptr), -1);
    ASSERT_EQ(insertClientAtTail(local_, n), 0);
    EXPECT_EQ(byKey(local_->clientTable, "a"), n);
    // Servers and clients have separate name tables, so a client called "a" leaves the server of
    // that name in place.
    EXPECT_EQ(byKey(local_->serverTable, "a"), a);
    EXPECT_EQ(local_->clientsTail, n);
}

TEST_F(HostTable, TheMasterListOrdersTheServers) {
    struct Case {
        std::vector<std::string> masters;
        int result;
        std::vector<std::string> order;
        std::vector<int> numbers;
        std::string logged;
        bool firstFreed;  // the first candidate's name was freed
    };
    // Listed masters come first in list order, then the others in their old order. In the second
    // case x is unknown but keeps candidate number 0, so a gets 1 and the rest follow. With x
    // alone the call fails and order and numbers stay. "C.example" finds c, so letter case and
    // domain do not count.
    const Case cases[] = {
        {{"b", "a"}, 0, {"b", "a", "c"}, {0, 1, 2}, "", false},
        {{"x", "a"}, 0, {"a", "b", "c"}, {1, 2, 3},
         "the master candidate <x> doesn't belong to this cluster. Ignoring master candidate", true},
        {{"x"}, -1, {"a", "b", "c"}, {0, 1, 2}, "There is no valid host in NUV_MASTER_LIST", true},
        {{"C.example"}, 0, {"c", "a", "b"}, {0, 1, 2}, "", false},
    };
    for (const Case& c : cases) {
        dok::freeClusters();
        // freeClusters ends the old cluster, so both pointers to it are set anew before servers
        // are added.
        local_ = myClusterPtr = addCluster("local", nullptr, "f", 1);
        server("a", "198.18.0.61");
        server("b", "198.18.0.62");
        server("c", "198.18.0.63");
        setMasterList(c.masters);
        LevelLog log;
        EXPECT_EQ(adjHostListOrder(), c.result);
        EXPECT_EQ(names(local_->servers), c.order) << c.masters[0];
        std::vector<int> numbers;
        for (hostNode* p = local_->servers; p != nullptr; p = p->next)
            numbers.push_back(p->hostNo);
        EXPECT_EQ(numbers, c.numbers) << c.masters[0];
        // Reordering relinks the nodes, so the tail has to be moved too: later additions hang on
        // it and take their number from it.
        EXPECT_STREQ(local_->serversTail->name, c.order.back().c_str());
        EXPECT_EQ(local_->serversTail->next, nullptr);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.has(c.logged)) << log.all();
        }
        EXPECT_EQ(getMasterCandidateNameByNo_(0) == nullptr, c.firstFreed) << c.masters[0];
    }

    // Without a master list every server is a candidate.
    numMasterCandidates = 0;
    EXPECT_EQ(adjHostListOrder(), 0);
    EXPECT_EQ(numMasterCandidates, 3);
}

TEST_F(HostTable, NodesAreFreedOnceWithWhatTheyOwn) {
    hostNode* a = server("a", "198.18.0.61");
    hostNode* b = server("b", "198.18.0.62");
    hostNode* c = server("c", "198.18.0.63");
    hostNode* d = server("d", "198.18.0.64");
    ASSERT_NE(d, nullptr);
    // Instances belong to their record: a freed host leaves them, an instance
    // only it held goes with it, one that still has hosts stays.
    hostResource* record = addResource("bigmem", 1, &a, "", -1, nullptr, 0);
    ASSERT_NE(record, nullptr);
    hostNode* ac[] = {a, c};
    // The second instance is held by a and c together, while the first is held by a alone. That
    // gives one instance to vanish with a and one to survive it.
    ASSERT_EQ(addHostInstance(record, 2, ac, "", -1, nullptr, 0), 0);
    resourceInstance* shared = record->instances[1];
    // Allocated on the heap because the node owns it and frees it with itself.
    a->callEdokBits = static_cast<int*>(calloc(2, sizeof(int)));
    removeHost(local_, a);
    removeHost(local_, b);
    // Linked by hand after both nodes left the cluster, and b's next is cleared so that freeing
    // the chain stops there and does not run on into c and d.
    a->next = b;
    b->next = nullptr;
    freeHostNodes(a, 1);
    // The instance of a alone is gone and the shared one has moved from index 1 to 0, with a taken
    // out of its hosts. Indexes into instances do not survive the freeing of a host.
    ASSERT_EQ(record->numInstances, 1);
    EXPECT_EQ(record->instances[0], shared);
    ASSERT_EQ(shared->numHosts, 1);
    EXPECT_EQ(shared->hosts[0], c);
    // Chain flag 0 frees one node only; the last host of the record takes
    // the instance and the record with it.
    removeHost(local_, c);
    freeHostNodes(c, 0);
    EXPECT_EQ(local_->servers, d);
    EXPECT_EQ(numHostResources, 0);
    EXPECT_EQ(inHostResourcs("bigmem"), nullptr);
}

// This host's node shares the sampler's tree: freeing the node leaves the
// tree to the sampler (freeing it twice would crash the daemon).
TEST_F(HostTable, FreeingThisHostsNodeLeavesTheSamplersTree) {
    dok::test::Tree sampler = dok::test::treeNode(XTREE_HOST);
    dok::test::addNode(sampler.get(), XTREE_SOCKET);
    // Makes the test's tree the one topHost names, for this test only, so that mine can share it
    // as this host's node does.
    dok::test::ScopedHook<xtree*> shared{topHost, sampler.get()};
    hostNode* mine = initHostNode();
    ASSERT_NE(mine, nullptr);
    mine->topology = topHost;
    hostNode* other = initHostNode();
    ASSERT_NE(other, nullptr);
    // A tree of its own, which the node owns: freeing this node has to free the copy, whereas mine
    // must leave the shared tree alone. What decides is whether the pointer equals topHost.
    other->topology = xtree_duplicate(sampler.get());
    freeHostNodes(mine, 0);
    freeHostNodes(other, 0);
    // Reads the tree after both nodes are gone, so a tree freed with mine would show here in the
    // sanitizer build.
    EXPECT_EQ(xtree_getNodeAmt(sampler.get(), XTREE_SOCKET), 1) << "the sampler's tree is whole";
}

}  // namespace
}  // namespace daemontest
