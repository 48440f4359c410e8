// The dok executable: the daemon's entry point, outside the daemon library so
// that the tests link everything it runs.
#include "daemon/core/startup.h"

int main(int argc, char** argv) {
    dok::dokMain(argc, argv);
}
