// Tests of the resource values applied to a host from outside the sampling
// cycle: who owns a shared instance's value (copyResValues), and the static
// values of a host's static programs, which set the host's instances or
// become resource maps of the host (updateStaticResPairs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/wire/load_vector.h"
#include "daemon/load/copy_res_values.h"
#include "daemon/tests/map_fixture.h"

namespace daemontest {
namespace {

using Names = std::vector<std::string>;

class StaticPairs : public MapModel {
protected:
    // Applies name=value pairs reported by the host.
    static int update(hostNode* host, const std::vector<std::pair<std::string, std::string>>& given) {
        std::vector<std::string> texts;
        for (const auto& [n, v] : given) {
            texts.push_back(n);
            texts.push_back(v);
        }
        std::vector<resPair> pairs;
        for (size_t i = 0; i < texts.size(); i += 2)
            pairs.push_back(resPair{texts[i].data(), texts[i + 1].data()});
        return updateStaticResPairs(host, static_cast<int>(pairs.size()), pairs.data());
    }
    static bool reported(const char* name) { return flags(name) >= 0 && (flags(name) & RSRC_STATIC_REPORTED) != 0; }
};

TEST_F(StaticPairs, PairsSetTheHostsInstancesOrBecomeMapsOfTheHost) {
    ASSERT_EQ(record("snum", "5@[h1 h2]"), 0);
    LevelLog log;
    EXPECT_EQ(update(h1_, {{"snum", "125"}, {"sstr", "hello"}}), 0);
    EXPECT_EQ(instancesOf(h1_), (Names{"snum=125", "sstr=hello"}));
    EXPECT_EQ(instancesOf(h2_), (Names{"snum=125"})) << "the instance h1 owns";
    EXPECT_EQ(instance("snum", 0)->updHost, h1_);
    // The new map names the reporting host alone.
    ASSERT_EQ(instances("sstr"), 1);
    EXPECT_EQ(hostsOf(instance("sstr", 0)), (Names{"h1"}));
    EXPECT_TRUE(reported("snum"));
    EXPECT_TRUE(reported("sstr"));
    EXPECT_FALSE(reported("dnum"));
    EXPECT_EQ(log.all().find("LOG_ERR"), std::string::npos) << log.all();

    EXPECT_EQ(updateStaticResPairs(nullptr, 0, nullptr), -1);
}

// The master applies the pairs another host sent with its static
// information in the same way; the maps' messages name that host.
TEST_F(StaticPairs, PairsOfAnotherHostAreMapsOfThatHost) {
    LevelLog log;
    EXPECT_EQ(update(h2_, {{"sstr", "x86"}, {"nosuch", "1"}}), 0);
    EXPECT_EQ(instancesOf(h2_), (Names{"sstr=x86"}));
    EXPECT_TRUE(instancesOf(h1_).empty());
    EXPECT_TRUE(log.has("checkAndAddResourceMap(): Processing resources from host <h2>(0): Resource name <nosuch> is  "
                        "not defined; ignoring line"))
        << log.all();
    EXPECT_FALSE(reported("nosuch"));
}

TEST_F(StaticPairs, ANumericValueOfAnInstanceIsDecimalDigitsAlone) {
    ASSERT_EQ(record("snum", "5@[h1]"), 0);
    struct Case {
        const char* value;
        const char* after;
    } cases[] = {{"12.5", "5"}, {"-3", "5"}, {"1e3", "5"}, {"", "5"}, {"125", "125"}, {"0042", "0042"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        LevelLog log;
        EXPECT_EQ(update(h1_, {{"snum", c.value}}), 0);
        EXPECT_STREQ(instance("snum", 0)->value, c.after);
        bool refused = std::string(c.after) != c.value;
        std::string message =
            "updateStaticResPairs: Invalid characters (" + std::string(c.value) + ") used as NUMERIC resource value; ignoring";
        EXPECT_EQ(log.levelOf(message), refused ? LOG_ERR : -1) << log.all();
        EXPECT_EQ(reported("snum"), !refused || std::string(c.value) == "125");
    }
}

// A value becomes "<value>@[<host>]": one that would name other hosts, or
// more instances, is refused.
TEST_F(StaticPairs, AValueThatWouldChangeItsMapIsRefused) {
    for (const char* value : {"1@[all]", "1]", "[h2", "a b", "2\t3", "x@y"}) {
        SCOPED_TRACE(value);
        LevelLog log;
        EXPECT_EQ(update(h1_, {{"sstr", value}}), 0);
        EXPECT_TRUE(log.has("updateStaticResPairs: Invalid characters in value <" + std::string(value) +
                            "> of resource <sstr> reported by host <h1>; ignoring"))
            << log.all();
        EXPECT_EQ(instances("sstr"), 0);
        EXPECT_FALSE(reported("sstr"));
    }
    EXPECT_TRUE(instancesOf(h2_).empty());
}

// The first host of an instance that reports a value owns it; a later host
// fills it only while it is "-", and a report of "-" clears nothing.
TEST_F(StaticPairs, TheFirstReportingHostOfAnInstanceOwnsItsValue) {
    ASSERT_EQ(record("dstr", "[h1 h2 h3]"), 0);
    resourceInstance* inst = instance("dstr", 0);
    ASSERT_NE(inst, nullptr);
    ASSERT_STREQ(inst->value, "-");
    struct Step {
        hostNode* host;
        const char* value;
        const char* after;
        hostNode* updater;
    } steps[] = {
        {h2_, "b", "b", h2_},     // nobody reported yet
        {h3_, "c", "b", h2_},     // after the owner: only into "-"
        {h1_, "a", "a", h1_},     // before the owner: takes it over
        {h2_, "-", "a", h1_},     // a later host never clears it
        {h1_, "-", "a", h1_},     // nor does the owner's own "-"
        {h1_, "d", "d", h1_},     // the owner's new value
        {h3_, "c", "d", h1_},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.host->name) + "=" + s.value);
        std::string value = s.value;
        std::string name = "dstr";
        resPair pair{name.data(), value.data()};
        loadVector v{};
        v.numResPairs = 1;
        v.resPairs = &pair;
        copyResValues(s.host, &v);
        EXPECT_STREQ(inst->value, s.after);
        EXPECT_EQ(inst->updHost, s.updater);
    }
    // A resource without instances, or an instance without the host.
    ASSERT_EQ(record("sstr", "v@[h1]"), 0);
    std::string a = "sstr", b = "w", c = "nosuch";
    resPair pairs[] = {{a.data(), b.data()}, {c.data(), b.data()}};
    loadVector v{};
    v.numResPairs = 2;
    v.resPairs = pairs;
    copyResValues(h2_, &v);
    EXPECT_STREQ(instance("sstr", 0)->value, "v");
}

}  // namespace
}  // namespace daemontest
