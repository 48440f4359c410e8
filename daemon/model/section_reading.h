// What every reader of a shared-file section does alike: logging a problem the
// check mode reports, and reading the section's next line with misplaced
// "#include" lines flagged.
#pragma once

#include <cstdio>

#include "base/lines.h"
#include "base/log.h"
#include "daemon/runtime/startup_values.h"

// Logs the line and marks the configuration faulty for the check mode.
#define CONFIG_PROBLEM(level, ...)       \
    do {                                 \
        kx_syslog((level), __VA_ARGS__); \
        dok_CheckError = -2;             \
    } while (0)

namespace dok {

// Next line of the section (null at the end of the file); a misplaced
// "#include" line, which the line reader logs, sets dok_CheckError.
inline char* nextSectionLine(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile) {
    int badInclude = 0;
    char* line = getNextLineFilterInclude(fp, lineNum, 0, fileName, inIncludedFile, &badInclude);
    if (badInclude)
        dok_CheckError = -2;
    return line;
}

}  // namespace dok
