// The failure line the command-line tools print: the library's error number
// and text, with what an operator needs to mend it where the number alone
// would not say (the environment file that could not be opened, a host name
// nobody knows).
#pragma once

namespace dok {

// Prints "<program>: <kxerrno> <text>" on standard error and returns 1 (the
// tools' failure status). An environment file that could not be opened is
// named; a failure that left no error number while this host's own name is
// unknown says so instead of "0 Error 0".
int reportToolFailure(const char* program);

}  // namespace dok
