// Command-line helpers: the long-name and the single-letter option parsers,
// splitting a command line into an argument vector, replacing the program path
// at its start, and the version option every program answers.
#pragma once

#include <cstddef>

namespace dok {
// The version banner every program prints for -V (and the daemon for -C and
// at its start): product, version and build date, notice and binary type,
// each on its own line.
extern const char kVersionBanner[];
}  // namespace dok

// Longest option name my_getopt returns (longer names are cut).
#define MY_GETOPT_NAME_MAX 15

// Parses the option at the system's optind. spec lists option names, each ended
// by "|" (no argument) or ":" (takes an argument), e.g. "V|h|d:"; an option's
// argument is either glued to it ("-dvalue") or the next argument ("-d value")
// and lands in the system's optarg. Names are matched in spec order and a
// name also matches as a prefix of a longer option, so a longer name must come
// before a shorter one that begins it.
// Returns the option name (a static area the next call reuses), ":" for an
// error, or null when no option is left ("--" is skipped and ends the options).
// Errors are written into errMsg (errMsgSize bytes, always terminated) when it
// is given, else to standard error.
const char* my_getopt(int argc, char** argv, const char* spec, char* errMsg, size_t errMsgSize);

// State of linux_getopt, copied into the system's optind, optarg, optopt and
// opterr before each return. linux_optind starts at 1; set it back to 1 to scan
// a new vector.
extern int linux_optind;
extern char* linux_optarg;
extern int linux_optopt;
extern int linux_opterr;

// Classic single-letter option parser: letters followed by ':' take an
// argument. Returns the letter, '?' for an unknown letter or a missing
// argument (reported on standard error while linux_opterr is set), or -1 when
// no option is left.
int linux_getopt(int argc, char* const* argv, const char* letters);

// Splits text in place into a null-terminated argument vector, preceded by
// first when it is given. Blanks and tabs separate words; single and double
// quotes group and are removed; a backslash outside single quotes keeps the
// next character (a backslash at the very end is kept). The elements point
// into text (and at first); the caller frees the vector alone with free().
// A null text gives first alone. Null when memory runs out.
char** parseCommandArgs(const char* first, char* text);

// Start of the program path of a command line (after leading blanks, inside
// quotes when it is quoted); *len gets its length. Null for a null line.
const char* getCmdPathName_(const char* cmd, int* len);

// Writes into dest (size bytes) the old command line with its program path
// replaced by the program path of the new one. 0, or -1 when it does not fit.
int replace1stCmd_(const char* oldCmd, const char* newCmd, char* dest, int size);

// Directory part of a path (before its last "/" or "\") in a static area the
// next call reuses; null when the path has no separator, only a leading one,
// or a directory part longer than 4095 characters.
const char* getLowestDir_(const char* path);

// Sets QAL_INVOKE_CMD to the program's base name; when the only option is
// "-V", prints the version banner to standard error and exits with status 0.
void kx_checkOptionV(int argc, char** argv);
