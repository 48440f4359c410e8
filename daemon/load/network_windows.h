// The parallel environment's network windows: a query thread asks the
// network resource table library ("/usr/lib64/liblumb.so" under the
// kernel-file root) for this host's networks every
// QAL_YV_NETWORK_UPDATE_INTERVAL seconds, and each exchange turn of the
// sampling cycle copies its latest answer into this host's instances of the
// network resource (YVNetworkResName) and the network-service resource
// (orsk_enabled), unless this host's external load program reported them.
//
// Threads: the query thread writes g_yv_net_info and g_orsk, the main thread
// reads them, both only under yv_net_info_mutex; both texts are replaced,
// never edited. The library handle, vorp_command and the query record belong
// to the query thread.
#pragma once

#include <pthread.h>
#include <string>

// The latest network text ("ID=<id>:win=<windows>" per network, joined by
// ";"; "-" without networks, before the first answer and after a failed
// query) and the service state ("Y" after a successful query, "N" after a
// failed one, "-" before the first answer). Heap texts; null until the first
// exchange turn with the feature on.
extern char* g_yv_net_info;
extern char* g_orsk;
extern pthread_mutex_t yv_net_info_mutex;
// The query thread, started at the first exchange turn with the feature on.
extern pthread_t lumb_thread;
// The library's entry point lumb_command, once resolved; null before.
extern int (*vorp_command)(int version, int command, void* record);

// At every exchange turn with QAL_YV_NETWORK_NUM above 0: starts the query
// thread at the first call, then sets this host's two instances from the
// external load program's values when it reported them, else from the
// thread's latest answer. The instances' update time and updater stay.
void fill_networks_info(void);

// The query thread's body: queries, publishes and waits the interval (arg:
// the configured interval in seconds, as an intptr_t), one second longer
// after each failure in a row and back to the interval after a success,
// until stopped (dok::stopNetworkWindows). Returns null.
void* load_networks_info(void* arg);

// Opens the library (immediate binding, global symbols) once and resolves
// lumb_command: 0 ready, 1 the library cannot be opened (tried again at the
// next call), 2 the entry point is missing (the library stays open). Query
// thread only.
int load_vorp_functions(void);

namespace dok {
// The default wait of the query thread between two queries: seconds, or until
// stopNetworkWindows. True when the thread is to end.
bool networkWindowsWait(int seconds);
// Ends the query thread, when this process started one, and waits (a few
// seconds at most) until it has ended. At daemon exit and in tests.
void stopNetworkWindows(void);
// Whether fill_networks_info has started the query thread in this process.
bool networkWindowsStarted(void);
// The network text and the service state as the main thread reads them
// (empty while null). For tests.
void networkWindowsTexts(std::string* net, std::string* orsk);
// As in a new process: the thread ended, the library closed, the texts
// gone. For tests.
void resetNetworkWindows(void);
}  // namespace dok
