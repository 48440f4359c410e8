// A program that needs the tests' own shared library (needed_library.cpp),
// found beside the program alone: run where it was built it prints a banner
// with -V and ends with 0, as the daemon does; a copy without the library is
// a program the host lacks a library for, which the dynamic loader refuses.
#include <cstdio>
#include <cstring>

extern "C" const char* neededLibraryBanner(void);

int main(int argc, char** argv) {
    fprintf(stderr, "%s\n", neededLibraryBanner());
    return argc == 2 && strcmp(argv[1], "-V") == 0 ? 0 : 2;
}
