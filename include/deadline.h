// The time limit of a probe's wait for its peer: a point on the monotonic clock, fixed when the wait begins, that
// every connect, read, write and pause of the exchange is measured against, so that the limit holds for the whole
// exchange and a change of the wall clock does not move it.
#pragma once

#include <time.h>

#include <cstdint>

/// A time limit: the point it falls on and the seconds it was given, for the report.
struct probe_deadline {
    timespec at;       // on CLOCK_MONOTONIC
    unsigned seconds;  // the limit as given
};

/// The deadline that falls seconds from now.
probe_deadline deadline_after(unsigned seconds);

/// Stores the time left before the deadline at *left and returns true; returns false once it has passed.
bool deadline_left(const probe_deadline& deadline, timespec* left);

/// Whole milliseconds left before the deadline, rounded down; 0 or less once it has passed.
int64_t deadline_milliseconds_left(const probe_deadline& deadline);

/// Sleeps until the deadline; a signal that interrupts the sleep does not shorten it.
void deadline_wait(const probe_deadline& deadline);

/// The pause before a request is tried again: sleeps nanoseconds (a signal does not shorten it) and returns true,
/// or returns false at once when the deadline leaves no more than that, no room for another try.
bool pause_before_retry(const probe_deadline& deadline, long nanoseconds);
