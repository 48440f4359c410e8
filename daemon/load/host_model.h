// The host's architecture string, built from the processor description, that
// the cluster model matches against the host models' architecture names.
#pragma once

// The architecture string of this host's processor from "/proc/cpuinfo", for
// example "x6_5187_XeonE52670": the family (an 'x' in front when it starts
// with a digit), then the bogomips speed and the model name. The empty string
// without a family line or a readable file. A static buffer, overwritten by
// the next call.
char* getHostModel(void);

// Removes, in place, every character of s that is not a letter or a digit;
// returns s.
char* stripIllegalChars(char* s);
