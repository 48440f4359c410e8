// The main of every folder's test program that needs no set-up of its own.
#include "tests/support/suite_main.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return dok::test::runSuite();
}
