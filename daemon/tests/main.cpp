// The daemon tests' entry point: the daemon's floors are joined as start-up
// joins them, so every test runs the code paths the daemon runs.
#include "daemon/core/core_init.h"
#include "tests/support/suite_main.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    dok::initDaemonFloors();
    return dok::test::runSuite();
}
