// This host's type and model at the end of the configuration step: explicit
// ones kept, detected ones from the platform's type name and the processor's
// architecture string, and the local cluster's masks on a master candidate.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/containers/bitset.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/post_read.h"
#include "daemon/load/type_model.h"
#include "daemon/tests/host_fixture.h"
#include "tests/support/fake_proc.h"

namespace {

using daemontest::LevelLog;

class TypeModel : public daemontest::HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        // The model is added before reCheckClusterClass so that the cluster's masks are set up
        // with it already in the table. Its architecture string is the one the processor
        // description in cpuinfo() leads to.
        ASSERT_EQ(addHostModel("mx", "x6_5000_IntelXeon", "f", 1, 7.0f), 1);
        ASSERT_EQ(reCheckClusterClass(local_), 0);
    }
    void TearDown() override {
        // The node is freed while the host model it was made under is still in place.
        node_.reset();
        HostModel::TearDown();
    }
    // The fixture owns the node, and each call frees the one before, so a pointer from an earlier
    // call must not be used again.
    hostNode* node(int typeNo, int modelNo) {
        node_.reset(initHostNode());
        node_->typeNo = (short)typeNo;
        node_->modelNo = (short)modelNo;
        return node_.get();
    }
    // The architecture string is put together from these three values: family 6, bogomips 5000.00
    // and the name Intel Xeon give x6_5000_IntelXeon, which is the model mx. Another family
    // matches no model.
    static void cpuinfo(dok::test::FakeProc& proc, const std::string& family) {
        proc.write("/proc/cpuinfo", "cpu family\t: " + family + "\nmodel name\t: Intel Xeon\nbogomips\t: 5000.00\n");
    }
    struct Free {
        void operator()(hostNode* n) const { freeHostNodes(n, 0); }
    };
    std::unique_ptr<hostNode, Free> node_;
};

// The cluster's type array made while the table was small holds a type
// added later: marking it writes inside the array, and the array goes out
// whole.
TEST_F(TypeModel, ATypeAddedAfterTheClusterArraysWereMadeIsMarkedInside) {
    // The loop ends on the table's size, not on i, which only makes the names differ. The last
    // type is then number 69, which lies in the third 32-bit word of the mask.
    for (int i = 0; allInfo.nTypes < 70; i++)
        ASSERT_EQ(addHostType(("T" + std::to_string(i)).c_str(), "f", 1), 1);
    const int last = allInfo.nTypes - 1;
    hostNode* h = node(last, 0);
    h->name = strdup("grown");
    insertHostAtTail(local_, h);
    EXPECT_EQ(reCheckClusterClass(local_), 0);
    EXPECT_TRUE(dok::wordBitIsSet(local_->typeBitMaps, last));
    // node_ still owns the host, so it has to leave the cluster's list before TearDown frees it.
    removeHost(local_, h);
}

TEST_F(TypeModel, AnExplicitTypeAndModelAreKept) {
    dok::test::FakeProc proc;
    cpuinfo(proc, "6");
    int linux64 = typeNameToNo("LINUX64");
    int m1 = modelNameToNo("m1");
    hostNode* h = node(linux64, m1);
    int before = allInfo.modelCounts[m1];
    isMasterCandidate = 1;
    EXPECT_EQ(initTypeModel(h), 0);
    EXPECT_EQ(h->typeNo, linux64);
    EXPECT_EQ(h->modelNo, m1);
    EXPECT_STREQ(h->statInfo.hostType, "LINUX64");
    // The architecture comes from the table entry of m1, although the processor description in
    // place would lead to mx.
    EXPECT_STREQ(h->statInfo.hostArch, "a1");
    EXPECT_EQ(allInfo.modelCounts[m1], before + 1);
    // Even on a master candidate, this call leaves the cluster's classes alone when type and model
    // were given; only detected ones are marked.
    EXPECT_EQ(local_->typeClass, 0);
    EXPECT_EQ(local_->modelClass, 0);
}

TEST_F(TypeModel, ADetectedTypeAndModel) {
    struct Case {
        const char* name;
        bool platformType;  // the shared file has X86_64
        bool candidate;
        const char* family;  // null: no processor description
        const char* type;
        const char* arch;
        int result;
        bool unknownType;
    } cases[] = {
        {"the platform's type and an exact architecture", true, true, "6", "X86_64", "x6_5000_IntelXeon", 0, false},
        {"not a master candidate", true, false, "6", "X86_64", "x6_5000_IntelXeon", 0, false},
        {"no platform type", false, true, "6", "DEFAULT", "x6_5000_IntelXeon", 0, true},
        {"an unknown architecture", true, true, "POWER", "X86_64", "DEFAULT", 0, false},
        {"no architecture at all", true, true, nullptr, "X86_64", "", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A model of a new process for every case.
        node_.reset();
        // The base class steps are called directly because the platform's type, when a case has
        // one, must be added before reCheckClusterClass; this fixture's own SetUp would run that
        // too early.
        HostModel::TearDown();
        HostModel::SetUp();
        if (c.platformType) {
            ASSERT_EQ(addHostType("X86_64", "f", 1), 1);
        }
        ASSERT_EQ(addHostModel("mx", "x6_5000_IntelXeon", "f", 1, 7.0f), 1);
        ASSERT_EQ(reCheckClusterClass(local_), 0);
        isMasterCandidate = c.candidate ? 1 : 0;
        dok::test::FakeProc proc;
        if (c.family != nullptr)
            cpuinfo(proc, c.family);
        // Number 0 for type and model stands for not configured and starts the detection.
        hostNode* h = node(0, 0);
        LevelLog log;
        EXPECT_EQ(initTypeModel(h), c.result);
        EXPECT_STREQ(allInfo.hostTypes[h->typeNo], c.type);
        EXPECT_STREQ(h->statInfo.hostType, c.type);
        EXPECT_STREQ(h->statInfo.hostArch, c.arch);
        EXPECT_EQ(log.has("initTypeModel: Unknown host type <X86_64>, using <DEFAULT>"), c.unknownType) << log.all();
        // typeClass is compared as a whole, so a candidate must have this one bit and no other;
        // type 5, for example, would need exactly 32.
        int typeBit = 1 << (h->typeNo % 32);
        EXPECT_EQ(local_->typeClass == typeBit, c.candidate);
        EXPECT_EQ(dok::wordBitIsSet(local_->typeBitMaps, h->typeNo), c.candidate);
        if (c.result == 0) {
            EXPECT_EQ(allInfo.modelCounts[h->modelNo], 1);
            EXPECT_EQ(dok::wordBitIsSet(local_->modelBitMaps, h->modelNo), c.candidate);
        } else {
            // Without an architecture the call fails only after the type has been set and marked,
            // as the checks above hold for this case too. The model stays 0 and its class
            // unmarked.
            EXPECT_EQ(h->modelNo, 0);
            EXPECT_EQ(local_->modelClass, 0);
        }
    }
}

}  // namespace
