// The daemon's command line: its options read left to right, the usage text
// and the version banner.
#pragma once

namespace dok {

// What the command line asked for. Later options override earlier ones.
struct CommandLine {
    enum Outcome {
        kRun,      // start (or check, or report)
        kVersion,  // -V: print the banner and end with 0
        kUsage,    // an unknown word, or an option without its word
    };
    Outcome outcome = kRun;
    const char* envDir = nullptr;       // -d dir (the last one)
    int debugLevel = -1;                // -1/-2/-3, -C (2), -t/-T (1); -1: none given
    bool check = false;                 // -C
    bool foreground = false;            // -D
    bool hostTypeReport = false;        // -t
    bool topologyReport = false;        // -T
    bool vmMode = false;                // -vm
    const char* virtualHost = nullptr;  // -m host
};

// Reads the words after the program's name from left to right; -V and the
// first bad word end the reading with their outcome. The texts point into
// argv.
CommandLine parseCommandLine(int argc, char** argv);

// Settles what the options decide for the process: the debug level, the
// check and report modes, the VM samplers, "RECONFIG_CHECK" for the check
// and report modes, and the virtual host name with the name service's
// virtual-cluster mode. The environment directory is settled later, once the
// mode is known.
void applyCommandLine(const CommandLine& cl);

// Writes the version banner to standard error.
void printVersion(void);

// Writes the usage line with the program's path to standard error, reports
// the service as stopped and ends with status 255.
[[noreturn]] void usage(const char* path);

}  // namespace dok
