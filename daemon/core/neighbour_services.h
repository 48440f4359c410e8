// What the daemon core uses of the load-information and requirement-language
// subsystems before their daemon parts exist: the least state and calls, with
// their final names, each to be replaced in place by the real one.
#pragma once

// Process id of the running external load program (or its launcher); -1 while
// none runs. The reaper clears it when that child ends.
extern int edok_pid;
// Set once this host's own load has been read for the first time.
extern int flagLLU;

// Frees the strict requirement parser.
void finiNewParser(void);

namespace dok {
// Calls of finiNewParser so far: it only records them until the strict
// parser's daemon side exists.
extern int finiNewParserCalls;
}  // namespace dok
