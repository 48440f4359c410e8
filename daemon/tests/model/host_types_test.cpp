// Tests of host types and models: the HostType and HostModel sections, the
// adders' limits and duplicates, and the best-match look-up of architectures.
#include "daemon/tests/shared_fixture.h"

namespace daemontest {
namespace {

// Each test passes a section body through readWith to dotypelist or dohostmodel, then checks the
// return value, the global records allInfo and shortInfo, the captured log and dok_CheckError.
// Slot 0 holds UNKNOWN_AUTO_DETECT and slot 1 DEFAULT before any row is read, so the rows of a
// fresh model start at slot 2 and the expected counts include these two. Line numbers in the
// expected messages count the keyword line as 1. The ArchMatch tests build on a model section read
// in SetUp and look architectures up in the slots it filled.
class HostTypes : public SharedModel {
protected:
    // Row t<i> stands on line i + 2, after the keyword line, which is how the limit test knows the
    // line of the refused row.
    std::string typeRows(int n) {
        std::string rows = "TYPENAME\n";
        for (int i = 0; i < n; i++)
            rows += "t" + std::to_string(i) + "\n";
        return rows + "End HostType\n";
    }
};

TEST_F(HostTypes, FixedSlotsAndTheFirstDefaultRow) {
    LevelLog log;
    EXPECT_EQ(readWith(dotypelist, "TYPENAME\nLINUX\nDEFAULT\nDEFAULT\nLINUX\nEnd HostType\n"), 1);
    ASSERT_EQ(allInfo.nTypes, 4);
    EXPECT_STREQ(allInfo.hostTypes[0], "UNKNOWN_AUTO_DETECT");
    EXPECT_STREQ(allInfo.hostTypes[1], "DEFAULT");
    EXPECT_STREQ(allInfo.hostTypes[2], "LINUX");
    EXPECT_STREQ(allInfo.hostTypes[3], "DEFAULT");
    EXPECT_EQ(shortInfo.nTypes, 4);
    // This compares addresses, not text: both records must point to the same string.
    EXPECT_EQ(shortInfo.hostTypes[3], allInfo.hostTypes[3]);
    EXPECT_TRUE(log.has("addHostType(): " + lastPath_ + " around line 4: host type DEFAULT multiply defined"));
    EXPECT_TRUE(log.has("addHostType(): " + lastPath_ + " around line 5: host type LINUX multiply defined"));
    EXPECT_EQ(dok_CheckError, -2);
    // With DEFAULT in slots 1 and 3, the look-up gives the lower one.
    EXPECT_EQ(validHostType("DEFAULT"), 1);
}

TEST_F(HostTypes, NamesAndLimits) {
    LevelLog log;
    // The two names straddle the limit: 39 characters are kept whole, 40 cost the row its slot.
    // Bad rows don't fail the section, so the reading still returns 1.
    const std::string ok39(39, 'a');
    const std::string long40(40, 'b');
    EXPECT_EQ(readWith(dotypelist, "TYPENAME\n" + ok39 + "\n" + long40 + "\n9lives\nbad.name\nEnd HostType\n"), 1);
    ASSERT_EQ(allInfo.nTypes, 3);
    EXPECT_EQ(allInfo.hostTypes[2], ok39);
    const std::string p = lastPath_;
    EXPECT_TRUE(log.has("addHostType(): " + p + " around line 3: Name " + long40 +
                        " is too long (maximum is 39 chars); ignoring host type"));
    EXPECT_TRUE(log.has("dotypelist(): " + p + "(4): Type name <9lives> begun with a digit is illegal; ignored"));
    EXPECT_TRUE(log.has("dotypelist(): " + p + "(5): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring type "
                        "bad.name"));

    // The types kept above would use up slots, so the limit is counted on a rebuilt model.
    resetShared();
    dok::freeResTable();
    initResTable();
    EXPECT_EQ(readWith(dotypelist, typeRows(127)), 1);
    EXPECT_EQ(allInfo.nTypes, 128);
    EXPECT_TRUE(log.has("addHostType(): " + lastPath_ + " around line 128: Too many host types defined in section "
                        "HostType. You can only define up to 128 host types; host type t126 ignored"))
        << log.all();
}

TEST_F(HostTypes, BrokenSectionsFail) {
    // In turn: no keyword line, an empty file, the horizontal form, a keyword line without
    // TYPENAME, and a section that is never ended. Unlike a bad row, each makes the whole reading
    // return 0.
    const char* bodies[] = {
        "End HostType\n",
        "",
        "TYPENAME = x\nEnd HostType\n",
        "NAME\nx\nEnd HostType\n",
        "TYPENAME\nx\n",
    };
    for (const char* b : bodies)
        EXPECT_EQ(readWith(dotypelist, b), 0) << b;
}

// Of the five names in the parameter, LINUX is defined by the section and NTX86 and NTIA64 are
// accepted without a row, so the message lists WIN1 and WIN2 alone.
TEST_F(HostTypes, WindowsTypesMustBeDefined) {
    LevelLog log;
    setParam(DP_QAL_WINDOWS_HOST_TYPES, "NTX86 WIN1 LINUX NTIA64 WIN2");
    EXPECT_EQ(readWith(dotypelist, "TYPENAME\nLINUX\nEnd HostType\n"), 1);
    EXPECT_TRUE(log.has("dotypelist(): " + lastPath_ +
                        ": the host type defined by QAL_WINDOWS_HOST_TYPES WIN1 WIN2  should also be defined in "
                        "qal.shared."))
        << log.all();

    resetShared();
    dok::freeResTable();
    initResTable();
    setParam(DP_QAL_WINDOWS_HOST_TYPES, "NTX64 LINUX");
    // The first reading may have left the flag set; cleared here, it can be set by the second
    // reading alone.
    dok_CheckError = 0;
    EXPECT_EQ(readWith(dotypelist, "TYPENAME\nLINUX\nEnd HostType\n"), 1);
    EXPECT_EQ(dok_CheckError, 0);
}

class HostModels : public SharedModel {};

TEST_F(HostModels, OneRowFillsASlotPerArchitecture) {
    // The list (a1 a2) makes two slots with the same model and factor, and "-" makes one slot with
    // an empty architecture: 2 fixed + 2 + 1 = 5.
    EXPECT_EQ(readWith(dohostmodel, "MODELNAME CPUFACTOR ARCHITECTURE\nm1 10.0 (a1 a2)\nm2 3 -\nEnd HostModel\n"), 1);
    ASSERT_EQ(allInfo.nModels, 5);
    EXPECT_STREQ(allInfo.hostModels[0], "UNKNOWN_AUTO_DETECT");
    EXPECT_STREQ(allInfo.hostArchs[1], "DEFAULT");
    struct Slot {
        const char* model;
        const char* arch;
        float factor;
    };
    const Slot slots[] = {{"m1", "a1", 10}, {"m1", "a2", 10}, {"m2", "", 3}};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(allInfo.hostModels[i + 2], slots[i].model);
        EXPECT_STREQ(allInfo.hostArchs[i + 2], slots[i].arch);
        EXPECT_FLOAT_EQ(allInfo.cpuFactor[i + 2], slots[i].factor);
    }
    EXPECT_EQ(shortInfo.nModels, 5);
    // The model table has one entry per name, whose data is the CPU factor, however many slots the
    // name fills.
    hEnt* ent = h_getEnt_(&hostModelTbl, "m1");
    ASSERT_NE(ent, nullptr);
    EXPECT_FLOAT_EQ(*static_cast<float*>(ent->hData), 10.0f);
}

TEST_F(HostModels, DefaultRowSetsSlotOneUntilTheNextSection) {
    // The DEFAULT row changes the factor of slot 1 and takes no slot of its own; its "-" leaves
    // the architecture text DEFAULT in place.
    EXPECT_EQ(readWith(dohostmodel, "MODELNAME CPUFACTOR ARCHITECTURE\nDEFAULT 2.5 -\nEnd HostModel\n"), 1);
    EXPECT_EQ(allInfo.nModels, 2);
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[1], 2.5f);
    EXPECT_STREQ(allInfo.hostArchs[1], "DEFAULT");
    // A section without a DEFAULT row puts the factor back to 1.0, so 2.5 does not outlive the
    // section that gave it.
    EXPECT_EQ(readWith(dohostmodel, "MODELNAME CPUFACTOR\nm9 1.5\nEnd HostModel\n"), 1);
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[1], 1.0f);
}

TEST_F(HostModels, BadRowsAreDropped) {
    LevelLog log;
    EXPECT_EQ(readWith(dohostmodel, "MODELNAME CPUFACTOR ARCHITECTURE\n"
                                    "m1 1 a1\n"
                                    "m2 1 a1\n"
                                    "m3 0 a3\n"
                                    "m4 fast a4\n"
                                    "5m 1 a5\n"
                                    "m@6 1 a6\n"
                                    "m7 1 -\n"
                                    "m7 2 -\n"
                                    "m8 1 " + std::string(128, 'z') + "\n"
                                    "End HostModel\n"),
              1);
    const std::string p = "dohostmodel(): " + lastPath_;
    EXPECT_TRUE(log.has("addHostModel(): " + lastPath_ + " around line 3: host architecture a1 defined multiple times"));
    EXPECT_TRUE(log.has(p + "(4): Bad cpuFactor for host model m3, ignoring line"));
    EXPECT_TRUE(log.has(p + "(5): Bad cpuFactor for host model m4, ignoring line"));
    EXPECT_TRUE(log.has(p + "(6): Model name <5m> begun with a digit is illegal; ignored"));
    EXPECT_TRUE(log.has(p + "(7): illegal character (one of"));
    EXPECT_TRUE(log.has("addHostModel(): " + lastPath_ + " around line 9: host model m7 multiply defined"));
    EXPECT_TRUE(log.has("is too long (maximum is 127 chars); ignoring host model m8"));
    EXPECT_EQ(allInfo.nModels, 4) << "m1 a1 and m7";
    EXPECT_EQ(dok_CheckError, -2);
}

TEST_F(HostModels, The1025thModelIsRefused) {
    LevelLog log;
    std::string body = "MODELNAME CPUFACTOR ARCHITECTURE\n";
    for (int i = 0; i < 1024; i++)
        body += "m" + std::to_string(i) + " 1 a" + std::to_string(i) + "\n";
    body += "over 1 (x1 x2)\nEnd HostModel\n";
    EXPECT_EQ(readWith(dohostmodel, body), 1);
    EXPECT_EQ(allInfo.nModels, 1026);
    EXPECT_TRUE(log.has("Too many host models defined in section HostModel. You can only define up to 1024 host "
                        "models; host model over ignored"));
    EXPECT_TRUE(log.has("dohostmodel(): " + lastPath_ + "(1026): Too many host models, ignoring model over"));
    EXPECT_EQ(h_getEnt_(&hostModelTbl, "over"), nullptr);
}

class ArchMatch : public SharedModel {
protected:
    // The three rows take slots 2, 3 and 4, the numbers the look-ups below expect.
    void SetUp() override {
        SharedModel::SetUp();
        ASSERT_EQ(readWith(dohostmodel, "MODELNAME CPUFACTOR ARCHITECTURE\n"
                                        "ma 1 x1_100_alpha\nmb 2 x1_200_alpha\nmc 3 x1_300_beta\n"
                                        "End HostModel\n"),
                  1);
    }
};

TEST_F(ArchMatch, BestMatchOverThreeSlots) {
    struct Case {
        const char* arch;
        int best;
        int chosen;
    };
    // x1_190_alpha goes to x1_200_alpha, the nearer number. z9_100_alpha differs from slot 2 in
    // its first part alone, yet matches nothing and falls back to slot 1. A name beginning with a
    // digit gets -1, not the default.
    const Case cases[] = {
        {"x1_190_alpha", 3, 3}, {"x1_250_beta", 4, 4}, {"x1_0_gamma", 4, 4}, {"x1", 4, 4},
        {"x1_100_alpha", 2, 2}, {"z9_100_alpha", -1, 1}, {"9x_100_alpha", -1, -1}, {"UNKNOWN_AUTO_DETECT", -1, 1},
    };
    for (const Case& c : cases) {
        // The best match is checked just for names this test accepts; the final choice is checked
        // for every case.
        if (isarchNameLeague(c.arch)) {
            EXPECT_EQ(archNameToNo(c.arch), c.best) << c.arch;
        }
        EXPECT_EQ(doarchNameToNo(c.arch), c.chosen) << c.arch;
    }
}

TEST_F(ArchMatch, UnknownArchitecturesAreLoggedAndTakeTheDefault) {
    LevelLog log;
    EXPECT_EQ(doarchNameToNo("z9_100_alpha"), 1);
    EXPECT_TRUE(log.has("doarchNameToNo: Unknown host architecture <z9_100_alpha>, using <DEFAULT>"));
    EXPECT_EQ(doarchNameToNo("9x_100_alpha"), -1);
    EXPECT_FALSE(log.has("9x_100_alpha"));

    // A text wider than any slot is never cut into another architecture.
    std::string wide = "x1_100_alpha" + std::string(200, 'a');
    // The name is 212 characters long and begins with the whole of slot 2's architecture, but that
    // must not count as a match.
    EXPECT_EQ(archNameToNo(wide.c_str()), -1);
    EXPECT_EQ(doarchNameToNo(wide.c_str()), 1);

    logclass = LC_EXEC;
    EXPECT_EQ(doarchNameToNo("x1_190_alpha"), 3);
    EXPECT_EQ(log.levelOf("Unknown host architecture <x1_190_alpha>, using best match <x1_200_alpha>, model <mb>"),
              LOG_WARNING);
}

TEST_F(ArchMatch, AnExactMatchOnTheDefaultSlotStillRunsTheBestMatch) {
    // The ma row repeats an architecture the fixture already defined and is dropped, so mz gets
    // slot 5, not 6.
    ASSERT_EQ(readWith(dohostmodel, "MODELNAME CPUFACTOR ARCHITECTURE\n"
                                    "DEFAULT 1 x1_150_alpha\nma 1 x1_100_alpha\nmz 2 x1_150_alphax\n"
                                    "End HostModel\n"),
              1);
    // Slot 1 holds x1_150_alpha exactly; slot 5 (x1_150_alphax, after the
    // fixture's three) is as near and later.
    EXPECT_EQ(exactHostModelMatch("x1_150_alpha"), 1);
    // An exact match in slot 1 is not final and the later, equally near slot 5 wins, while the
    // exact match in slot 2 is returned as it is.
    EXPECT_EQ(doarchNameToNo("x1_150_alpha"), 5);
    EXPECT_EQ(doarchNameToNo("x1_100_alpha"), 2);
}

}  // namespace
}  // namespace daemontest
