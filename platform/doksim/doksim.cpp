// The stand-in host-attribute plug-in: serves host records read from the file
// named by DOKSIM_RECORDS, and writes what its initialisation received to the
// file named by DOKSIM_INIT_OUT.
//
// A record line: name procs cores threads maxMem maxSwap maxTmp nDisks type
// model numaNodes and the eleven loads; "-" as type or model gives none.
// Lines starting with '#' are skipped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "daemon/load/sim_records.h"

namespace {

// Answers host attribute queries from a table that sim_dokinit fills from a text file, so
// initialisation has to come before any lookup. Each entry keeps its type and model strings beside
// the attribute record, because the record only points at them. sim_dokgethostattr hands out
// pointers into the table, and these hold until the next sim_dokinit clears it.
struct Held {
    simHostAttr attr{};
    std::string type;
    std::string model;
};

std::map<std::string, Held>& records() {
    static std::map<std::string, Held> r;
    return r;
}

// With the variable unset or the file unreadable the table stays empty, and every lookup then
// returns 1.
void readRecords() {
    records().clear();
    const char* file = getenv("DOKSIM_RECORDS");
    if (file == nullptr)
        return;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string name;
        Held h;
        long long mem = 0;
        words >> name >> h.attr.procs >> h.attr.cores >> h.attr.threads >> mem >> h.attr.maxSwap >> h.attr.maxTmp >>
            h.attr.nDisks >> h.type >> h.model >> h.attr.numaNodes;
        h.attr.maxMem = mem;
        for (float& l : h.attr.load)
            words >> l;
        // One missing or malformed word fails the stream and all reads after it, so this single
        // test drops any incomplete line.
        if (!words)
            continue;
        // A name that occurs twice keeps its last line.
        records()[name] = h;
    }
    // The pointers are set only now, because the assignment above copies the strings; taken from
    // the local h they would dangle.
    for (auto& [name, h] : records()) {
        h.attr.hostType = h.type == "-" ? nullptr : h.type.data();
        h.attr.hostModel = h.model == "-" ? nullptr : h.model.data();
    }
}

__attribute__((format(printf, 3, 4))) void logVia(simLogFunc log, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log(level, format, args);
    va_end(args);
}

}  // namespace

extern "C" {

const char* sim_dokgetversion(void) {
    return "doksim 1.0";
}

// A requested failure is reported only at the end, after the records are read and the output file
// and log message are written.
int sim_dokinit(simInitRecord* r) {
    readRecords();
    if (const char* out = getenv("DOKSIM_INIT_OUT")) {
        if (FILE* f = fopen(out, "w")) {
            fprintf(f, "confDir=%s\nclusterName=%s\nlogClass=%d\nzarlPort=%d\nzarlTimeout=%d\nfrontNodePoll=%d\n"
                       "frontNodes=%s\nunifiedUnit=%d\nreserved=%d\n",
                    r->confDir ? r->confDir : "(null)", r->clusterName ? r->clusterName : "(null)", r->logClass,
                    r->zarlPort, r->zarlTimeout, r->frontNodePoll, r->frontNodes ? r->frontNodes : "(null)",
                    r->unifiedUnit, r->reserved);
            fclose(f);
        }
    }
    if (r->logFunc != nullptr)
        logVia(r->logFunc, 6, "doksim: serving %d hosts", static_cast<int>(records().size()));
    const char* fail = getenv("DOKSIM_INIT_FAIL");
    return fail != nullptr && fail[0] != '\0' ? 1 : 0;
}

#ifndef DOKSIM_WITHOUT_FIN
// Defining DOKSIM_WITHOUT_FIN builds the plug-in without this entry point.
int sim_dokfin(void) {
    return 0;
}
#endif

int sim_dokgethostattr(const char* name, simHostAttr** record, int mode, hostNode* host) {
    (void)mode;
    (void)host;
    // A null name is looked up as an empty one, which no record can have, so it returns 1 and
    // leaves *record alone.
    auto it = records().find(name != nullptr ? name : "");
    if (it == records().end())
        return 1;
    *record = &it->second.attr;
    return 0;
}
}
