// wmc_probe run --full: the module in full mode as a host program embeds it,
// with callbacks of the probe's own that print each call and answer from a
// table, requests handed in through wmc_provision, the library's calls
// printed as the library thread makes them, and a settable clock.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ProbeFullOptions {
    const char* libDir;
    const char* confDir;
    const char* cluster;
    int passes = 1;
    int advance = 0;                   // seconds the clock moves before each pass
    const char* callbacks = nullptr;   // the table file, or none
    // Request texts, each with the workinfo given before it ("QAL" when none).
    std::vector<std::pair<std::string, std::string>> submits;
    bool finishAndRestart = false;
};

// Runs; 0, or 1 when the module cannot start.
int runFull(const ProbeFullOptions& o);
