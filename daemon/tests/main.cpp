// The daemon tests' entry point: the daemon's floors are joined as start-up
// joins them, so every test runs the code paths the daemon runs.
#include <gtest/gtest.h>

#include "daemon/core/core_init.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    dok::initDaemonFloors();
    return RUN_ALL_TESTS();
}
