// The entry point of the daemon's test programs, one per floor: the floors
// up to the program's own (DOK_TEST_FLOOR: 0 runtime ... 5 core) are joined
// as start-up joins them, so every test runs the code paths the daemon runs
// at that floor.
#include "daemon/runtime/runtime_init.h"
#include "tests/support/suite_main.h"
#if DOK_TEST_FLOOR >= 1
#include "daemon/model/model_init.h"
#endif
#if DOK_TEST_FLOOR >= 2
#include "daemon/load/load_init.h"
#endif
#if DOK_TEST_FLOOR >= 3
#include "daemon/master/master_init.h"
#endif
#if DOK_TEST_FLOOR >= 4
#include "daemon/membership/membership_init.h"
#endif
#if DOK_TEST_FLOOR >= 5
#include "daemon/core/core_init.h"
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    dok::test::guardTheRun();
#if DOK_TEST_FLOOR >= 5
    dok::initDaemonFloors();
#else
    dok::initRuntimeFloor();
#if DOK_TEST_FLOOR >= 1
    dok::initModelFloor();
#endif
#if DOK_TEST_FLOOR >= 2
    dok::initLoadFloor();
#endif
#if DOK_TEST_FLOOR >= 3
    dok::initMasterFloor();
#endif
#if DOK_TEST_FLOOR >= 4
    dok::initMembershipFloor();
#endif
#endif
    return dok::test::runSuite();
}
