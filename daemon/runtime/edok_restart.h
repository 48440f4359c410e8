// The restart of the external load programs as the daemon core asks for it:
// the one-shot stop flag the load sampler consumes, and the variables the
// restart request puts into the daemon's environment for the programs.
#pragma once

// Sets the stop flag (1) or clears it (0). The external-load-program
// supervisor stops the running program at its next turn, clears the flag and
// starts a new one under its own rules, so that it sees the new environment.
void setToStopCurrentEDOKs(int value);
// The stop flag: 1 while a stop is requested.
int isToStopCurrentEDOKs(void);

namespace dok {
// Puts "NUV_EDOKENV_<name>" = value (null: empty) into the daemon's
// environment, where the external load programs started afterwards find it.
// The programs run as root, so the restart request may set only names made of
// letters, digits and underscores: any other name (an empty one included)
// could form another variable and is refused. DOKE_OK, or DOKE_BAD_DATA with
// nothing set.
int putEdokEnv(const char* name, const char* value);

// Puts the stop flag back as in a new process.
void resetEdokRestart(void);
}  // namespace dok
