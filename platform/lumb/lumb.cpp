// Stand-in for the parallel environment's network resource table library
// (liblumb.so): answers the network query from a file, so that tests decide
// what the host's networks are and when the query fails.
//
// LUMB_NETWORKS_FILE names the file, read at every query: one line per
// network, "<identifier> <total windows> <available windows>" (decimal;
// blank lines are skipped). The
// query fails (returns 1) when the variable is unset, the file cannot be read,
// its first word is "fail", a line cannot be read, or the version or command
// is not the network query's.
#include "platform/lumb/lumb.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int lumb_command(int version, int command, void* record) {
    if (version != LUMB_VERSION || command != LUMB_CMD_QUERY_NETWORKS || record == nullptr)
        return 1;
    auto* query = static_cast<lumbQuery*>(record);
    if (query->count == nullptr)
        return 1;
    const char* path = getenv("LUMB_NETWORKS_FILE");
    FILE* fp = path != nullptr ? fopen(path, "r") : nullptr;
    if (fp == nullptr)
        return 1;
    unsigned int count = 0;
    char line[256];
    int rc = 0;
    while (rc == 0 && fgets(line, sizeof line, fp) != nullptr) {
        if (strspn(line, " \t\r\n") == strlen(line))
            continue;
        if (count == 0 && strncmp(line, "fail", 4) == 0) {
            rc = 1;
            break;
        }
        uint64_t id = 0;
        unsigned total = 0, avail = 0;
        if (sscanf(line, "%" SCNu64 " %u %u", &id, &total, &avail) != 3) {
            rc = 1;
            break;
        }
        if (count < LUMB_MAX_NETWORKS) {
            lumbNetwork& n = query->networks[count];
            memset(&n, 0, sizeof n);
            n.networkId = id;
            n.totalWindows = static_cast<uint16_t>(total);
            n.availWindows = static_cast<uint16_t>(avail);
        }
        count++;
    }
    fclose(fp);
    if (rc == 0)
        *query->count = count;
    return rc;
}
