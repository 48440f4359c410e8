// The daemon's command line.
#include "daemon/core/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cmdline.h"
#include "base/daemon_util.h"
#include "comm/names/name_service.h"
#include "daemon/runtime/startup_values.h"

// Words before a stop still leave their values in the result, but the outcome is that of the first
// word that ends the reading: -V followed by a bad word gives kVersion, the reverse order gives
// kUsage.
dok::CommandLine dok::parseCommandLine(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char* w = argv[i];
        bool hasNext = i + 1 < argc && argv[i + 1] != nullptr;
        if (strcmp(w, "-V") == 0) {
            cl.outcome = CommandLine::kVersion;
            return cl;
        }
        if (strcmp(w, "-d") == 0 || strcmp(w, "-m") == 0 || strcmp(w, "-n") == 0) {
            // These take the next word; without one the option is unknown.
            if (!hasNext) {
                cl.outcome = CommandLine::kUsage;
                return cl;
            }
            // Stepping i here keeps the option's word from being read as an option itself, even
            // when it starts with a dash. The word after -n is consumed and dropped.
            const char* next = argv[++i];
            if (w[1] == 'd')
                cl.envDir = next;
            else if (w[1] == 'm')
                cl.virtualHost = next;
        } else if (strcmp(w, "-1") == 0 || strcmp(w, "-2") == 0 || strcmp(w, "-3") == 0) {
            cl.debugLevel = w[1] - '0';
        } else if (strcmp(w, "-C") == 0) {
            cl.check = true;
            // The level is a plain assignment, so order decides: "-1 -C" ends at level 2, while
            // "-C -1" keeps the check but ends at level 1.
            cl.debugLevel = 2;
        } else if (strcmp(w, "-D") == 0) {
            cl.foreground = true;
        } else if (strcmp(w, "-t") == 0) {
            cl.hostTypeReport = true;
            cl.debugLevel = 1;
        } else if (strcmp(w, "-T") == 0) {
            cl.topologyReport = true;
            cl.debugLevel = 1;
        } else if (strcmp(w, "-vm") == 0) {
            cl.vmMode = true;
        } else {
            cl.outcome = CommandLine::kUsage;
            return cl;
        }
    }
    return cl;
}

void dok::applyCommandLine(const CommandLine& cl) {
    if (cl.debugLevel >= 0)
        dok_debug = cl.debugLevel;
    bool report = cl.hostTypeReport || cl.topologyReport;
    if (cl.check || report) {
        // readClusterModel looks for this variable and skips initSock when it is set, so the
        // options must be applied before the configuration step.
        setenv("RECONFIG_CHECK", "YES", 1);
        dok_CheckMode = 1;
    }
    if (report)
        dok_CheckHostModel = 1;
    if (cl.vmMode)
        dok_isVMMode = 1;
    // The mode globals are only ever raised here; an absent option leaves the value they had.
    if (cl.foreground)
        dok_foreground = 1;
    if (cl.virtualHost != nullptr)
        ns_setVirtualCluster_(1, cl.virtualHost);
}

void dok::printVersion(void) {
    fputs(kVersionBanner, stderr);
}

void dok::usage(const char* path) {
    fprintf(stderr, "Usage");
    fprintf(stderr, ": %s [-C] [-V] [-h] [-vm] [-t] [-T] [-debug_level] [-d conf_dir]\n", path != nullptr ? path : "dok");
    setServiceStopped_(-1);
    exit(-1);
}
