// A configuration read from an environment file of the test's own, as a
// program reads it at start-up: for tests (usually in a fresh process) of
// what is decided only once the configuration has been read.
#pragma once

#include <cstdio>
#include <string>

#include "base/errors.h"
#include "conf/env_file.h"
#include "tests/support/temp_dir.h"

namespace dok::test {

// Reads the process's configuration from an environment file of the base keys
// and the lines given (rows set before are forgotten first); initenv_'s
// result, with kxerrno reported on standard error when it fails.
inline int readConfigurationWith(const std::string& lines) {
    TempDir dir;
    writeFile(dir / "qal.conf", "QAL_CONFDIR=" + dir.path() + "\nQAL_SERVERDIR=" + dir.path() + "\n" + lines);
    writeFile(dir / "nuv.conf", "");
    cleanupConfParams4Base();
    int rc = initenv_(nullptr, dir.path().c_str());
    if (rc != 0)
        fprintf(stderr, "initenv_ failed: kxerrno %d\n", kxerrno);
    return rc;
}

}  // namespace dok::test
