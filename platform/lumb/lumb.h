// The network resource table library's interface as the daemon calls it: the
// entry point lumb_command and the query record of command 16 (version
// 1300), which the library fills with the host's networks.
#pragma once

#include <cstddef>
#include <cstdint>

// Version and command of the network query.
constexpr int LUMB_VERSION = 1300;
constexpr int LUMB_CMD_QUERY_NETWORKS = 16;
// Entries the query record has room for.
constexpr int LUMB_MAX_NETWORKS = 8;

// One network: 80 bytes, of which the caller reads the first twelve.
struct lumbNetwork {
    uint64_t networkId;       // offset 0
    uint16_t totalWindows;    // offset 8
    uint16_t availWindows;    // offset 10
    unsigned char rest[68];   // the library's own
};

// The query: an int the caller zeroes, then (after 4 bytes of padding) where
// the library writes the number of networks, then the entries. The count may
// exceed the room; only the first LUMB_MAX_NETWORKS entries are written.
struct lumbQuery {
    int op;
    unsigned int* count;
    lumbNetwork networks[LUMB_MAX_NETWORKS];
};

static_assert(sizeof(lumbNetwork) == 80, "a network entry is 80 bytes");
static_assert(offsetof(lumbNetwork, totalWindows) == 8 && offsetof(lumbNetwork, availWindows) == 10,
              "window counts at offsets 8 and 10");
static_assert(offsetof(lumbQuery, count) == 8 && offsetof(lumbQuery, networks) == 16,
              "count pointer after 4 bytes of padding, entries after it");

// The entry point: 0 when the command succeeded.
extern "C" int lumb_command(int version, int command, void* record);
using lumb_command_t = int (*)(int version, int command, void* record);
