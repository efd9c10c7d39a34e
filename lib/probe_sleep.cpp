// The delay between two samples of the sampling probes.
#include "deadline.h"
#include "probe.h"

void probe_sleep(unsigned seconds) {
    // The interval must stay whole, or the frames and page counts of a shortened interval would read as a
    // drop in traffic. sleep() hands back only the whole seconds left when a signal cuts it short, so each
    // interruption would lose up to a second; a deadline on the monotonic clock loses nothing, and a change
    // of the wall clock does not move it.
    deadline_wait(deadline_after(seconds));
}
