// A shared library of the tests' own that no host has installed: the program
// that needs it (needs_library.cpp) starts only where it lies beside it.
extern "C" const char* neededLibraryBanner(void) {
    return "needs_library 1.0";
}
