// Millisecond deadlines for a loop that keeps several of them and waits (for
// instance in poll) only until the earliest one.
#pragma once

#include <sys/time.h>

// Sets the deadline to now + delay milliseconds and counts it towards the
// earliest pending deadline.
void setTimer(struct timeval* deadline, unsigned int delayMs);

// 1 when the deadline is at or before now; otherwise 0, and the deadline counts
// towards the earliest pending one again (so a deadline that outlived a
// timeUntilEvent is not forgotten).
int timerIsExpired(struct timeval* deadline);

// Fills *wait with the time from now until the earliest pending deadline (zero
// when it has passed) and forgets that deadline. With none pending the wait is
// until 2147483647 seconds after the epoch. One thread only: the earliest
// deadline is kept process-wide without a lock.
void timeUntilEvent(struct timeval* wait);
