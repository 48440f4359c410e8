// wmc_probe's commands over the module's files: the records of an event
// file, and an inventory file written from or read into stable lines.
#pragma once

// wmc_probe events <file>: one line per record read; 0, or 1 when the file
// cannot be opened.
struct wmc_event_iter_filter_t;
// With a filter, only the records it lets through (see wmc_event_iter.h).
int runEvents(const char* path, wmc_event_iter_filter_t* filter);
// wmc_probe inventory-file write|read <workdir>: write builds the library
// records from the lines on standard input (as read prints them) and writes
// <workdir>/vy.inventory; read replays that file and prints one line per
// hypervisor, physical machine, VM and template. 0 or 1.
int runInventoryFile(const char* op, const char* workdir);
