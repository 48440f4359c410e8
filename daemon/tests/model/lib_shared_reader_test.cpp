// One shared file read by the configuration library's reader and by the
// daemon's: where the two are meant to differ (room of the resource table,
// predefined types and models, the "!" type, redefined indices), and that the
// library's reading leaves the daemon's model alone.
#include <cstring>

#include "conf/shared_reader.h"
#include "daemon/tests/shared_fixture.h"

namespace daemontest {
namespace {

class LibAndDaemonShared : public SharedModel {};

const resItem* findIn(const kxInfo& info, const char* name) {
    for (int i = 0; i < info.nRes; i++) {
        if (strcmp(info.resItems[i].name, name) == 0)
            return &info.resItems[i];
    }
    return nullptr;
}

TEST_F(LibAndDaemonShared, OneFileTwoReaders) {
    std::string text = clusterSection() + typeSection() + modelSection() +
                       section("Resource",
                               "RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                               "extres ! - - (external)\nbigmem Boolean - - (big memory)\n") +
                       section("NewIndex", "NAME INTERVAL INCREASING DESCRIPTION\nmyidx 30 y mine\n") +
                       section("NewIndex", "NAME INTERVAL INCREASING DESCRIPTION\nmyidx 60 n again\n");
    ASSERT_EQ(readSharedText(text), 0);
    sharedConf* lib = kx_readshared(lastPath_.c_str());
    ASSERT_NE(lib, nullptr);
    const kxInfo& l = *lib->info;

    // The library's own record, not the daemon's.
    EXPECT_NE(&l, &allInfo);
    EXPECT_EQ(sizeofRes, 1000);
    EXPECT_EQ(sizeOfResTable, 300);

    // No predefined types or models in the library.
    EXPECT_EQ(l.nTypes, 1);
    EXPECT_STREQ(l.hostTypes[0], "LINUX64");
    EXPECT_GT(allInfo.nTypes, 1);
    EXPECT_STREQ(allInfo.hostTypes[0], "UNKNOWN_AUTO_DETECT");
    EXPECT_EQ(l.nModels, 1);
    EXPECT_STREQ(l.hostModels[0], "m1");
    EXPECT_GT(allInfo.nModels, 1);

    // TYPE "!": value type 3 in the library, an external resource in the daemon.
    const resItem* libExt = findIn(l, "extres");
    const resItem* dokExt = findIn(allInfo, "extres");
    ASSERT_NE(libExt, nullptr);
    ASSERT_NE(dokExt, nullptr);
    EXPECT_EQ(libExt->valueType, 3);
    EXPECT_EQ(libExt->flags & RSRC_EXTERNAL, 0);
    EXPECT_NE(dokExt->flags & RSRC_EXTERNAL, 0);

    // A user index defined again: the library overrides it, the daemon keeps it.
    ASSERT_NE(findIn(l, "myidx"), nullptr);
    EXPECT_EQ(findIn(l, "myidx")->interval, 60);
    ASSERT_NE(findIn(allInfo, "myidx"), nullptr);
    EXPECT_EQ(findIn(allInfo, "myidx")->interval, 30);

    // The same built-in rows start both tables.
    for (int i = 0; i < 11; i++)
        EXPECT_STREQ(l.resItems[i].name, allInfo.resItems[i].name);
}

}  // namespace
}  // namespace daemontest
