// The single readiness wait of the process over every channel and the
// caller's own descriptors, with the buffered transfer that assembles whole
// received messages and writes queued ones as the sockets accept them.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>

#include "comm/channel/channel.h"

// Read, write and exception sets: indexed by descriptor in the socket mask,
// by channel number in the channel mask.
struct Masks {
    fd_set rmask;
    fd_set wmask;
    fd_set emask;
};

// Waits until a channel or one of the caller's descriptors (read set of
// sockmask; its write set for room to write) is ready, or the time-out
// (null: none) passes; buffered channels
// are read and written meanwhile. On a positive result chanmask holds the
// channels with a complete message at the head of their receive queue or a
// connection or datagram waiting (read set), the connected and writable ones
// (write set) and the failed ones, to be closed (exception set); sockmask no
// longer shows the sockets of healthy buffered channels, so the caller tests
// its own descriptors there. Every channel's events field reports the same
// (CHAN_READABLE, CHAN_WRITABLE, CHAN_FAILED), which is where channels
// numbered beyond the sets are found. The wait itself is poll, so descriptors
// of any number work. Returns the number of ready events, 0 on time-out
// (chanmask untouched), -1 with errno when the wait failed.
int chanSelect_(struct Masks* sockmask, struct Masks* chanmask, struct timeval* timeout);
// As chanSelect_, but the caller's descriptors above the highest watched
// channel socket are not examined.
int chanSelect2_(struct Masks* sockmask, struct Masks* chanmask, struct timeval* timeout);

// The poll form: the caller's items (negative descriptors ignored) get their
// revents; each channel's events field is filled; readyList (sized like the
// channel table) receives the channels with CHAN_READABLE or CHAN_FAILED and
// *nready their count; *table the table's address. Waits whole seconds of the
// time-out. Takes the epoll form while the epoll back-end is on. The number of
// ready events, 0, or -1.
int chanPoll2_(struct pollfd* items, int nitems, chanEntry** table, int* nready, int* readyList,
               struct timeval* timeout);
// chanPoll2_ with a ready list of its own; the caller reads events in the
// table. -1 with KXE_ALLOC_FAILED when the list cannot be allocated.
int chanPoll_(struct pollfd* items, int nitems, chanEntry** table, struct timeval* timeout);
// The epoll form (the time-out counts in milliseconds); -1 without an epoll
// descriptor or when the wait failed.
int chanEPoll_(struct pollfd* items, int nitems, chanEntry** table, int* nready, int* readyList,
               struct timeval* timeout);
