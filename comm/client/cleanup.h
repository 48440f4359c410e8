// Releases what the libraries keep for the life of a process, for a program
// that wants to end with nothing allocated or to start over.
#pragma once

// Frees, in this order, the library host cache, the channel table, the
// name-service caches, the kept host-information reply, the line readers'
// buffers, the environment files' paths, the task tables, the hosts-file and
// shared directories, the master list of the daemon call and the kept
// placement reply. The caches and tables fill again on their next use; the
// channel table only once chanInit_ has made it again, so a program that goes
// on calling the daemon calls chanInit_ first. 0.
int cleanup4Base(void);
