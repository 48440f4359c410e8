// Tests of resource maps: the ResourceMap section and its records, location
// texts with their reserved words and refusals, the flags a map leaves on its
// resource, external and built-in default maps, and the steps after the
// cluster file (default run of load programs, the hosts' bit arrays).
#include "base/log_mask.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/model/builtin_ext_res.h"
#include "daemon/model/shared_sections.h"
#include "daemon/tests/map_fixture.h"

namespace daemontest {
namespace {

using Names = std::vector<std::string>;

// The tests share three hosts of the local cluster: h1 and h2 of type LINUX64, h2 being the one of
// model m2, and h3 of type SOL. The resources they map differ in kind: dnum is a dynamic numeric
// one and the only user load index, snum a static numeric one, sstr a static one that needs a
// value, dstr a dynamic one that is no load index, and bigmem a static Boolean.
class ResourceMap : public MapModel {};

TEST_F(ResourceMap, DefaultMapOfADynamicNumericResourceIsALoadIndex) {
    EXPECT_EQ(readMap("dnum [default]\n"), 0);
    EXPECT_EQ(inHostResourcs("dnum"), nullptr) << "every host reports its own value: no instance";
    EXPECT_EQ(sharedInstanceCount, 0);
    // The resource stays global, as a load index must, but the flags still record that it was
    // mapped and that the map came from the section.
    int f = flags("dnum");
    EXPECT_TRUE(f & RSRC_GLOBAL);
    EXPECT_FALSE(f & RSRC_SHARED);
    EXPECT_TRUE(f & RSRC_IN_MAP);
    EXPECT_TRUE(f & RSRC_MAP_SECTION);
    // The map's record is kept although no instance was made; its kind, and the null instance
    // pointer, tell the default map from one with hosts.
    rsrcmapEnt* e = dok::findRsrcmapEnt("dnum");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, RSRCMAP_DEFAULT);
    EXPECT_STREQ(e->value, "-");
    EXPECT_EQ(e->instance, nullptr);
    EXPECT_EQ(defaultRunEdok, 1);
    EXPECT_EQ(dok_CheckError, 0);
}

TEST_F(ResourceMap, StaticNumericValuesOnHostSetsAndAHostNamedTwice) {
    LevelLog log;
    // The third instance names h1 again, which the first already holds. The first one wins: h1
    // keeps 5 and the instance with 7 is dropped, leaving two.
    EXPECT_EQ(readMap("snum (5@[h1 h2] 3@[h3] 7@[h1])\n"), 0);
    ASSERT_EQ(instances("snum"), 2);
    EXPECT_STREQ(instance("snum", 0)->value, "5");
    EXPECT_STREQ(instance("snum", 0)->orgValue, "5");
    EXPECT_EQ(hostsOf(instance("snum", 0)), (Names{"h1", "h2"}));
    EXPECT_STREQ(instance("snum", 1)->value, "3");
    EXPECT_EQ(hostsOf(instance("snum", 1)), (Names{"h3"}));
    EXPECT_EQ(instance("snum", 0)->resName, inHostResourcs("snum")->name) << "the record's name, not a copy";
    EXPECT_EQ(instancesOf(h1_), (Names{"snum=5"}));
    EXPECT_EQ(instancesOf(h3_), (Names{"snum=3"}));
    EXPECT_EQ(log.levelOf("parseHostList4Resource: Host <h1> is defined in more than one instance for resource "
                          "<snum>; ignoring"),
              LOG_ERR)
        << log.all();
    EXPECT_TRUE(log.has(at("addResourceMap", 2) +
                        "parseHostList4Resource(h1) failed; ignoring the instance <7@[h1]>"))
        << log.all();
    // A refused instance marks the configuration as faulty even though the section was read with
    // result 0.
    EXPECT_EQ(dok_CheckError, -2);
    // A static resource's instances share one placeholder node in no list.
    EXPECT_EQ(sharedInstanceCount, 0);
    int f = flags("snum");
    // The mask includes the global flag to show that it was taken away: a resource mapped to host
    // sets is shared and no longer global.
    EXPECT_EQ(f & (RSRC_GLOBAL | RSRC_SHARED | RSRC_IN_MAP | RSRC_MAP_SECTION),
              RSRC_SHARED | RSRC_IN_MAP | RSRC_MAP_SECTION);
    rsrcmapEnt* e = dok::findRsrcmapEnt("snum");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->instance, instance("snum", 1)) << "the newest instance";
}

TEST_F(ResourceMap, ANonIntegerNumericValueFailsTheWholeRecord) {
    LevelLog log;
    EXPECT_EQ(readMap("snum (1.5@[h1] 3@[h3])\n"), 0);
    // The bad value comes first, so the valid 3@[h3] after it is never reached. A host named twice
    // costs one instance; a value that is no integer costs the record.
    EXPECT_EQ(inHostResourcs("snum"), nullptr) << "the instances after it are not read";
    EXPECT_EQ(h3_->numInstances, 0);
    EXPECT_TRUE(log.has(at("addResourceMap", 2) + "Invalid characters (1.5) used as NUMERIC resource value; ignoring"))
        << log.all();
    EXPECT_TRUE(log.has(at("checkAndAddResourceMap()", 2) + "addResourceMap() failed for resource <snum>; ignoring line"))
        << log.all();
    EXPECT_EQ(dok_CheckError, -2);
    // A failed record leaves the flags as they were: still global, neither shared nor mapped.
    EXPECT_EQ(flags("snum") & (RSRC_GLOBAL | RSRC_SHARED | RSRC_IN_MAP), RSRC_GLOBAL);
}

TEST_F(ResourceMap, ALocationEndingInBlanksIsReadWhole) {
    // Set by the call when the location is the reserved word default; the first location has none
    // and leaves it 0.
    int defaultSeen = 0;
    EXPECT_EQ(addResourceMap("sstr", "a@[h1] b@[h2]   ", "hosts", 4, &defaultSeen), 0);
    // The blanks at the end neither start a third instance nor raise a format error.
    EXPECT_EQ(instances("sstr"), 2);
    EXPECT_EQ(defaultSeen, 0);
    // Blanks around the brackets are skipped as well, so the reserved word is still recognized.
    EXPECT_EQ(addResourceMap("bigmem", "  [default]  ", "hosts", 4, &defaultSeen), 0);
    EXPECT_EQ(defaultSeen, 1);
    EXPECT_EQ(dok_CheckError, 0);
}

TEST_F(ResourceMap, AHostReReadingHandedOverConfigurationRepeatsNoWarnings) {
    // The flag silences the messages only. The second instance is refused as usual because h1 is
    // already taken, which the error value and the single instance below show.
    hiddenLog = 1;
    LevelLog log;
    EXPECT_EQ(record("snum", "5@[h1] 6@[h1]"), 0);
    EXPECT_EQ(log.all().find("h1"), std::string::npos) << log.all();
    EXPECT_EQ(dok_CheckError, -2) << "still a configuration problem";
    EXPECT_EQ(instances("snum"), 1);
}

TEST_F(ResourceMap, AllHostsButSomeAreRewrittenAndTheExcludedRecorded) {
    // "all" with "~" words is turned into the list of the remaining hosts before the instance is
    // made: without h2 that is h1 and h3.
    EXPECT_EQ(readMap("snum (5@[all ~h2])\n"), 0);
    ASSERT_EQ(instances("snum"), 1);
    EXPECT_EQ(hostsOf(instance("snum", 0)), (Names{"h1", "h3"}));
    rsrcmapEnt* e = dok::findRsrcmapEnt("snum");
    ASSERT_NE(e, nullptr);
    // The record remembers how the location was written, the word all and the excluded names, and
    // not only the hosts it came to.
    EXPECT_EQ(e->kind, RSRCMAP_ALL);
    ASSERT_EQ(e->numExcluded, 1);
    EXPECT_STREQ(e->excludedHosts[0], "h2");
    EXPECT_EQ(dok_CheckError, 0);

    // Excluding every host, or a "~" word that names nothing, is reported
    // without making the configuration faulty.
    LevelLog log;
    EXPECT_EQ(record("sstr", "x@[all ~h1 ~h2 ~h3]"), 0);
    EXPECT_TRUE(log.has("checkAndAddResourceMap(): cluster.conf(9): convertNegNotation_: all the hosts are to be "
                        "excluded x@[] !"))
        << log.all();
    // The malformed "~" word is reported and excludes nobody, so the map covers all three hosts.
    EXPECT_EQ(record("bigmem", "[all ~-h1]"), 0);
    EXPECT_TRUE(log.has("checkAndAddResourceMap(): cluster.conf(9): convertNegNotation_: Wrong syntax '[all ~-h1]'"))
        << log.all();
    EXPECT_EQ(hostsOf(instance("bigmem", 0)), (Names{"h1", "h2", "h3"}));
}

TEST_F(ResourceMap, ReservedWordsOfAnInstance) {
    struct Case {
        const char* name;
        const char* location;
        // An empty outer list means that no instance is made at all, as for two hosts of which one
        // belongs to another cluster and the other is unknown.
        std::vector<Names> hosts;  // of each instance
        std::string message;       // "" for none
    } cases[] = {
        {"snum", "5@[h1] 3@[all]", {{"h1"}},
         "parseHostList4Resource: Shared resource <snum> has more than one instance, reserved word <all> can not be "
         "specified;ignoring"},
        {"sstr", "a@[h2] b@[others]", {{"h2"}, {"h1", "h3"}}, ""},
        {"sstr", "a@[all h3]", {{"h1", "h2", "h3"}}, ""},
        {"sstr", "a@[h1] b@[default]", {{"h1"}},
         "parseHostList4Resource: cluster.conf(9):  Other instances are specified with the instance <b@[default]> for "
         "resource <sstr>; ignoring the instance"},
        {"bigmem", "[h1 default h2]", {{"h1"}, {"h2"}, {"h3"}},
         "parseHostList4Resource: cluster.conf(9): Other host is specified with reserved word <default> in the "
         "instance <[h1 default h2]> for resource <bigmem>;ignoring other hosts"},
        {"sstr", "a@[h9 nohost]", {},
         "parseHostList4Resource: Host <h9> is not used by cluster <local>;ignoring"},
        {"sstr", "a@[nohost h3]", {{"h3"}},
         "parseHostList4Resource: cluster.conf(9): Invalid hostname <nohost>;ignoring the host"},
    };
    // The cases show how reserved words combine. "all" is refused once the resource has an
    // instance. "others" takes the hosts no earlier instance holds, h1 and h3 when h2 is taken.
    // "default" next to other instances is dropped, but inside one list it wins over the hosts
    // named beside it and gives one instance per server.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // Cleared for each case, since several map the same resource and a leftover instance would
        // make its hosts count as taken.
        dok::resetResourceMaps();
        LevelLog log;
        // The record as a whole succeeds even when one or all of its instances are refused; the
        // messages carry the detail.
        EXPECT_EQ(record(c.name, c.location), 0);
        // Asserted, because the loop below asks for each instance by its number.
        ASSERT_EQ(instances(c.name), (int)c.hosts.size()) << log.all();
        for (size_t i = 0; i < c.hosts.size(); i++)
            EXPECT_EQ(hostsOf(instance(c.name, (int)i)), c.hosts[i]);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has(c.message)) << log.all();
        }
    }
}

TEST_F(ResourceMap, TypesAndModelsAddTheirServersAndEndOneValuePerHost) {
    struct Case {
        const char* name;
        const char* location;
        Names hosts;
        // Whether the per-host flag survives. A type, a model or "all" puts one value on a group
        // of hosts and ends it; naming a single host or using the default map does not.
        bool perHostKept;
    } cases[] = {
        {"bigmem", "[LINUX64]", {"h1", "h2"}, false},
        {"sstr", "x@[m2]", {"h2"}, false},
        {"fast", "[SOL h1]", {"h3", "h1"}, false},
        {"sstr", "x@[h3]", {"h3"}, true},
        {"sstr", "x@[all]", {"h1", "h2", "h3"}, false},
        {"snum", "4@[default]", {"h1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        dok::resetResourceMaps();
        // Set again for each case, because the cases before may have cleared it.
        allInfo.resItems[resNameDefined(c.name)].flags |= RSRC_PER_HOST;
        EXPECT_EQ(record(c.name, c.location), 0);
        ASSERT_GE(instances(c.name), 1);
        // The order is part of the check: in "[SOL h1]" the type comes first, so its server h3
        // stands before h1. Only the first instance is compared, because a default map makes one
        // for each server.
        EXPECT_EQ(hostsOf(instance(c.name, 0)), c.hosts);
        EXPECT_EQ((flags(c.name) & RSRC_PER_HOST) != 0, c.perHostKept);
    }
}

TEST_F(ResourceMap, RefusedRecordsAndInstancesSayWhy) {
    struct Case {
        std::string row;       // RESOURCENAME and LOCATION
        std::string message;   // after "<function>: <path>(2): " unless it starts with "!"
        const char* function;  // null: the message is whole
        // How much a fault costs. Brackets that do not pair up stop the record before an instance
        // is made. A stray character between "@" and "[" is skipped and the instance kept. Faults
        // in one instance leave the later ones: "(x y[h1] z@[h2])" still gives the one on h2.
        int instances;         // of the row's resource afterwards
    } cases[] = {
        {"snum (5@[h1 3@[h2])", "number of '[' is not match that of ']' in <5@[h1 3@[h2]> for resource <snum>; ignoring",
         "addResourceMap", 0},
        {"snum (5@xy[h1] 3@[h3])", "No <[>  for instance in <5@xy[h1] 3@[h3]>; ignoring", "addResourceMap", 1},
        {"snum (5@x[h1])", "Bad character <x> in instance; ignoring", "addResourceMap", 1},
        {"sstr (]x@[h1)", "Bad format for instance <]x@[h1>; ignoring the instance", "addResourceMap", 0},
        {"sstr (x y[h1] z@[h2])", "Bad format for instance <x y[h1]>; ignoring the instance", "addResourceMap", 1},
        {"sstr ([h1])", "Value must be defined for static resource; ignoring resource <sstr>, instance <[h1]>",
         "addResourceMap", 0},
        {"snum ([default])", "Value must be defined for static resource; ignoring resource <snum>, instance <[default]>",
         "addResourceMap", 0},
        {"dstr (v@[h1])", "Value <v> ignored for dynamic resource <dstr>, instance <v@[h1]>", "addResourceMap", 1},
        {"nosuch [h1]", "Resource name <nosuch> is  not defined; ignoring line", "checkAndAddResourceMap()", 0},
        {"r15s [h1]", "Built-in resource r15s can't be redefined as shared resource here. Ignoring line",
         "checkAndAddResourceMap()", 0},
        {"snum -", "No LOCATION specified for resource <snum>; ignoring the line", "checkAndAddResourceMap()", 0},
        {"nprocs [h1]",
         "Resource <nprocs> is already specified as a predefined external resource in qal.conf or nuv.conf with the "
         "parameter NUV_PREDEFINED_RESOURCES; ignoring resource <nprocs> as a shared resource",
         "checkAndAddResourceMap()", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        dok::resetResourceMaps();
        dok_CheckError = 0;
        LevelLog log;
        // Each refusal is reported through the log and the error value; the section itself returns
        // 0.
        EXPECT_EQ(readMap(c.row + "\n"), 0);
        EXPECT_TRUE(log.has(at(c.function, 2) + c.message)) << log.all();
        EXPECT_EQ(dok_CheckError, -2);
        // The resource name is the text up to the first blank of the row. For a name that is not
        // defined the count is 0 too.
        std::string name = c.row.substr(0, c.row.find(' '));
        EXPECT_EQ(instances(name.c_str()), c.instances);
    }
    // The dynamic resource's instance was kept without the value.
    dok::resetResourceMaps();
    // "-" is the value that stands for none; a dynamic resource gets its real one later, so the
    // "v" in the location is not stored.
    EXPECT_EQ(record("dstr", "v@[h1]"), 0);
    EXPECT_STREQ(instance("dstr", 0)->value, "-");
}

TEST_F(ResourceMap, FlagsAndSharedNodesAfterASuccessfulRecord) {
    EXPECT_EQ(readMap("dstr ([h1 h2] [h3])\nbigmem ([h1] [h2])\n"), 0);
    // Each instance of a dynamic resource has a node of its own.
    EXPECT_EQ(sharedInstanceCount, 2);
    // New nodes go to the front of the list, so the instance read last, on h3, comes first.
    EXPECT_EQ(sharedNodes(), (Names{"dstr: h3", "dstr: h1 h2"}));
    // On the host, instances stand in the order they were read.
    EXPECT_EQ(instancesOf(h1_), (Names{"dstr=-", "bigmem=-"}));
    for (const char* name : {"dstr", "bigmem"}) {
        EXPECT_EQ(flags(name) & (RSRC_GLOBAL | RSRC_SHARED | RSRC_IN_MAP | RSRC_MAP_SECTION),
                  RSRC_SHARED | RSRC_IN_MAP | RSRC_MAP_SECTION)
            << name;
    }
    // A record handed over outside the section is not marked as from it.
    EXPECT_EQ(record("sstr", "a@[h1]"), 0);
    EXPECT_EQ(flags("sstr") & (RSRC_SHARED | RSRC_MAP_SECTION), RSRC_SHARED);
    // The last argument tells that the record comes from the section; with it the same kind of
    // record gets the section flag that sstr above lacks.
    EXPECT_EQ(record("fast", "[h2]", 1), 0);
    EXPECT_TRUE(flags("fast") & RSRC_MAP_SECTION);
    EXPECT_EQ(dok_CheckError, 0);
    // Static resources share one node that is in no list.
    sharedResourceInstance* placeholder = addSharedResourceInstance(1, &h1_, "snum");
    // The pointers are equal although host and resource differ, and the count stays at 2: the
    // placeholder stands for all static resources, so nothing about a particular one can be read
    // from it.
    EXPECT_EQ(addSharedResourceInstance(1, &h2_, "bigmem"), placeholder);
    EXPECT_EQ(sharedInstanceCount, 2);
    // With the load-program and trace classes on, each new node lists them all.
    LevelLog log;
    // Both classes are needed only for this one call and are turned off before the log is checked.
    logclass = LC_EDOK | LC_TRACE;
    ASSERT_NE(addSharedResourceInstance(1, &h3_, "dstr"), nullptr);
    logclass = 0;
    // Numbers run from the front of the list: the node just added is 0, the older one on h3 is 1,
    // and the first, on h1 and h2, is 2.
    EXPECT_EQ(log.levelOf("0 dstr: h3 "), LOG_DEBUG) << log.all();
    EXPECT_TRUE(log.has("2 dstr: h1 h2 ")) << log.all();
}

TEST_F(ResourceMap, AStaticBooleanDefaultMapGivesEveryServerItsOwnInstance) {
    EXPECT_EQ(readMap("bigmem [default]\n"), 0);
    // Unlike a dynamic numeric resource, which stays one load index, a static one is split into an
    // instance per server, in the order of the hosts.
    ASSERT_EQ(instances("bigmem"), 3);
    Names want[] = {{"h1"}, {"h2"}, {"h3"}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(hostsOf(instance("bigmem", i)), want[i]);
        EXPECT_STREQ(instance("bigmem", i)->value, "-");
    }
    EXPECT_EQ(flags("bigmem") & (RSRC_GLOBAL | RSRC_SHARED), RSRC_SHARED);
    EXPECT_EQ(defaultRunEdok, 0) << "a static resource runs no load program";
    rsrcmapEnt* e = dok::findRsrcmapEnt("bigmem");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, RSRCMAP_DEFAULT);
    // The record points at the newest instance, here that of the last server.
    EXPECT_EQ(e->instance, instance("bigmem", 2));
    EXPECT_EQ(dok_CheckError, 0);
}

TEST_F(ResourceMap, SectionShapes) {
    struct Case {
        std::string body;
        // Faults in the shape of the section or its keyword line give -1 and leave the error value
        // at 0. Faults from the first row on give 0 and set the error value, since the rows read
        // so far are kept.
        int result;
        std::string message;  // after "doresourcemap(): <path>(<line>): "
        int line;
        bool checkError;
    } cases[] = {
        {"", -1, "Premature EOF in section resourceMap", 0, false},
        {"End ResourceMap\n", -1, "Empty resourceMap, no keywords or resources defined.", 1, false},
        {"RESOURCENAME = snum\nEnd ResourceMap\n", -1,
         "Horizontal resourceMap section not supported; use the vertical format", 1, false},
        {"RESOURCENAME\nsnum\nEnd ResourceMap\n", -1,
         "keyword line format error for section resourceMap, ignoring section", 1, false},
        {"RESOURCENAME LOCATION\nsnum\nsstr (a@[h1])\nEnd ResourceMap\n", 0,
         "values do not match keys for resourceMap section, ignoring line", 2, true},
        {"RESOURCENAME LOCATION\nsstr (a@[h1])\n", 0, "Premature EOF in section resourceMap", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        dok::resetResourceMaps();
        // Reset per case so that the comparison below sees only what this text caused.
        dok_CheckError = 0;
        LevelLog log;
        EXPECT_EQ(readMapText(c.body), c.result);
        EXPECT_TRUE(log.has(at("doresourcemap()", c.line) + c.message)) << log.all();
        EXPECT_EQ(dok_CheckError == -2, c.checkError);
    }
    // The rows after a refused one are still read.
    EXPECT_EQ(instances("sstr"), 1);
}

TEST_F(ResourceMap, AnExternalLocationFallsBackToTheDefaultMap) {
    LevelLog log;
    // "!" asks for the locations to be fetched from outside. That is not supported here, so each
    // of the three resources gets the default map instead.
    EXPECT_EQ(readMap("dnum !\ndstr !\nbigmem !\n"), 0);
    EXPECT_EQ(log.levelOf("getExtResourcesLoc: external resource object is current not support in this platform"),
              LOG_ERR)
        << log.all();
    EXPECT_EQ(log.levelOf("setExtResourcesLoc: Failed to get LOCATION specified for external resource <dstr>; Set "
                          "to default"),
              LOG_INFO)
        << log.all();
    // A dynamic Numeric resource stays a load index; the others are shared.
    EXPECT_EQ(flags("dnum") & (RSRC_GLOBAL | RSRC_SHARED | RSRC_EXTERNAL), RSRC_GLOBAL | RSRC_EXTERNAL);
    EXPECT_EQ(inHostResourcs("dnum"), nullptr);
    for (const char* name : {"dstr", "bigmem"}) {
        EXPECT_EQ(flags(name) & (RSRC_GLOBAL | RSRC_SHARED | RSRC_EXTERNAL), RSRC_SHARED | RSRC_EXTERNAL) << name;
        EXPECT_EQ(instances(name), 3) << name;
        // The instances come from the fallback, so the flag for a mapped record stays clear.
        EXPECT_FALSE(flags(name) & RSRC_IN_MAP) << "the record itself is ignored";
    }
    // Falling back is logged but does not make the configuration faulty.
    EXPECT_EQ(dok_CheckError, 0);

    // A static resource that needs a value gets no instance from the default.
    LevelLog refused;
    // The fallback is "[default]" without a value. bigmem can do without one, but sstr is static
    // and needs it, so the instance is refused and this time the configuration counts as faulty.
    EXPECT_EQ(readMap("sstr !\n"), 0);
    EXPECT_TRUE(refused.has("addResourceMap: setExtResourcesLoc()(0): Value must be defined for static resource; "
                            "ignoring resource <sstr>, instance <[default]>"))
        << refused.all();
    EXPECT_EQ(instances("sstr"), 0);
    EXPECT_EQ(dok_CheckError, -2);
}

TEST_F(ResourceMap, UserIndicesMappedToHostsRunTheLoadPrograms) {
    // The one user index is dnum; with more of them an unmapped one could change what is checked
    // below.
    ASSERT_EQ(allInfo.numUsrIndx, 1);
    // Run before any map is read: a user index that exists but is mapped nowhere does not switch
    // the load programs on.
    chkUIdxAndSetDfltRunEdok();
    EXPECT_EQ(defaultRunEdok, 0) << "no user index is mapped";
    // Mapping dnum to a host makes it shared, but the map flag on its entry is what the second
    // call goes by.
    EXPECT_EQ(record("dnum", "[h1]"), 0);
    EXPECT_TRUE(flags("dnum") & RSRC_IN_MAP);
    chkUIdxAndSetDfltRunEdok();
    EXPECT_EQ(defaultRunEdok, 1);
}

TEST_F(ResourceMap, BitArraysOverSharedNodesAreSizedOnceForACount) {
    // Each call makes a node of its own, even for the same host and resource.
    for (int i = 0; i < 40; i++)
        ASSERT_NE(addSharedResourceInstance(1, &h1_, "dstr"), nullptr);
    EXPECT_EQ(sharedInstanceCount, 40);
    setupHostNodeResBitArrays();
    for (hostNode* h : {h1_, h2_, h3_}) {
        ASSERT_NE(h->callEdokBits, nullptr);
        // The size is count / 32 + 2 words, so 40 instances give 1 + 2 = 3 and the last word is
        // index 2.
        EXPECT_EQ(h->callEdokWords, 3) << h->name;
        EXPECT_EQ(h->callEdokBits[2], 0);
    }
    // The same count again leaves the arrays as they are.
    int* kept = h1_->callEdokBits;
    // A mark that clearing or reallocating the array would wipe out.
    h1_->callEdokBits[2] = 5;
    setupHostNodeResBitArrays();
    EXPECT_EQ(h1_->callEdokBits, kept);
    EXPECT_EQ(h1_->callEdokBits[2], 5);
    // A new node clears them.
    ASSERT_NE(addSharedResourceInstance(1, &h2_, "dstr"), nullptr);
    // 41 instances still need 3 words, so the size does not change; the array is cleared because
    // the count did.
    setupHostNodeResBitArrays();
    EXPECT_EQ(h1_->callEdokBits[2], 0);
}

// A join gives the new host its array and leaves every other host's array,
// marks included, alone; only a changed instance count clears them all.
// With no instances at all this held too: each join used to clear and
// reallocate every host's array.
TEST_F(ResourceMap, AJoiningHostGetsAnArrayAndTheOthersKeepTheirs) {
    // The counts cover the edges of the size. 0 gives 2 words and one more instance leaves it at
    // 2; 40 gives 3 and 41 gives 3; 63 gives 3 but 64 gives 4, so only the last case really grows
    // the arrays.
    for (int count : {0, 40, 63}) {
        SCOPED_TRACE(count);
        dok::resetResourceMaps();
        for (hostNode* h : {h1_, h2_, h3_}) {
            // Brings the hosts back to the state before any set-up. The pointer must be nulled
            // after the free, because a null array is what marks a host as still without one.
            free(h->callEdokBits);
            h->callEdokBits = nullptr;
            h->callEdokWords = 0;
        }
        for (int i = 0; i < count; i++)
            ASSERT_NE(addSharedResourceInstance(1, &h1_, "dstr"), nullptr);
        ASSERT_EQ(sharedInstanceCount, count);
        setupHostNodeResBitArrays();
        const int words = count / 32 + 2;
        ASSERT_EQ(h1_->callEdokWords, words);
        int* kept = h1_->callEdokBits;
        // The marks on h1 and h2 differ on purpose: a bit value that clearing would wipe out, and
        // a word count of 0 that a renewed sizing would set back to the full number.
        h1_->callEdokBits[0] = 5;
        h2_->callEdokWords = 0;  // what an announcement that carried the mask leaves

        // Name and address are made from the count so that each pass adds new hosts: h10, h50 and
        // h73.
        hostNode* joined = host("h" + std::to_string(10 + count), "198.18.1." + std::to_string(count + 1),
                                "LINUX64", "m1");
        ASSERT_NE(joined, nullptr);
        // A new host starts without an array; the call below is what gives it one.
        ASSERT_EQ(joined->callEdokBits, nullptr);
        dok::setupResBitArrayOf(joined);
        ASSERT_NE(joined->callEdokBits, nullptr);
        EXPECT_EQ(joined->callEdokWords, words);
        // The new array starts with all its words zero, whatever the other hosts have marked.
        EXPECT_EQ(std::vector<int>(joined->callEdokBits, joined->callEdokBits + words), std::vector<int>(words, 0));
        EXPECT_EQ(h1_->callEdokBits, kept);
        EXPECT_EQ(h1_->callEdokBits[0], 5);
        // h2 keeps its array with a word count of 0: the set-up must go by the missing array, not
        // by the word count, or it would undo what the announcement left.
        EXPECT_EQ(h2_->callEdokWords, 0);

        // The reader of the host cache adds many hosts, then sets up once:
        // the new ones get arrays, the others stay as they were.
        hostNode* cached = host("h" + std::to_string(110 + count), "198.18.2." + std::to_string(count + 1),
                                "LINUX64", "m1");
        ASSERT_NE(cached, nullptr);
        // The call for all hosts follows the same rule as the one for a single host as long as the
        // instance count is unchanged.
        setupHostNodeResBitArrays();
        ASSERT_NE(cached->callEdokBits, nullptr);
        EXPECT_EQ(cached->callEdokWords, words);
        EXPECT_EQ(h1_->callEdokBits[0], 5);
        EXPECT_EQ(h2_->callEdokWords, 0);

        // One more instance renumbers the bits: every array is cleared and
        // sized for the new count, whichever node the call names.
        ASSERT_NE(addSharedResourceInstance(1, &h2_, "dstr"), nullptr);
        // The call names one host, but the changed count makes it renew the arrays of all five,
        // including h2, whose word count was 0.
        dok::setupResBitArrayOf(joined);
        const int grown = (count + 1) / 32 + 2;
        for (hostNode* h : {h1_, h2_, h3_, joined, cached}) {
            ASSERT_NE(h->callEdokBits, nullptr) << h->name;
            EXPECT_EQ(h->callEdokWords, grown) << h->name;
            // The 5 in h1's first word must be gone: after renumbering, an old mark would stand
            // for another instance.
            EXPECT_EQ(std::vector<int>(h->callEdokBits, h->callEdokBits + grown), std::vector<int>(grown, 0))
                << h->name;
        }
    }
}

TEST_F(ResourceMap, EachRecordIsTimedAtTimingLevelTwo) {
    int saved = timinglevel;
    timinglevel = 2;
    LevelLog log;
    EXPECT_EQ(record("sstr", "a@[h1]"), 0);
    // Put back before the check, so a failing expectation cannot leave the level changed for later
    // tests.
    timinglevel = saved;
    // The text stops before the measured time, which differs from run to run.
    EXPECT_EQ(log.levelOf("L1 addResourceMap rtime "), LOG_INFO) << log.all();
}

class DefaultMaps : public MapModel {
protected:
    void SetUp() override {
        // Has to be set before the base set-up, which defines the resources: this makes tlu a
        // predefined one and leaves llu undefined.
        predefined_ = "tlu";
        MapModel::SetUp();
    }
};

TEST_F(DefaultMaps, EnabledUpdateTimesGetADefaultMapAndOthersArePassedOver) {
    // The test rests on this difference: both names are built-in candidates, and only one is in
    // the resource table.
    ASSERT_GE(resNameDefined("tlu"), 0);
    ASSERT_LT(resNameDefined("llu"), 0);
    LevelLog log;
    addBuiltInExtResourceMap();
    rsrcmapEnt* e = dok::findRsrcmapEnt("tlu");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, RSRCMAP_DEFAULT);
    EXPECT_EQ(dok::findRsrcmapEnt("llu"), nullptr) << "not in the table: passed over";
    // Checked before the second half, which does log into the same capture.
    EXPECT_EQ(log.all(), "") << "silently";
    // As with a default map written in the file, a dynamic numeric resource is neither shared nor
    // given instances.
    EXPECT_EQ(flags("tlu") & (RSRC_GLOBAL | RSRC_SHARED | RSRC_IN_MAP), RSRC_GLOBAL) << "still a load index";
    // This is where it differs from dnum, whose default map sets the switch to 1.
    EXPECT_EQ(defaultRunEdok, 0) << "the daemon itself gives predefined values";

    // Without servers the map fails under the file name "built-in".
    dok::resetResourceMaps();
    // Taken away for this one call and put back at once, so that the checks and the tear-down find
    // the cluster again.
    myClusterPtr = nullptr;
    addBuiltInExtResourceMap();
    myClusterPtr = local_;
    EXPECT_TRUE(log.has("addResourceMap: built-in(0): parseHostList4Resource(default) failed; ignoring the instance "
                        "<[default]>"))
        << log.all();
}

}  // namespace
}  // namespace daemontest
