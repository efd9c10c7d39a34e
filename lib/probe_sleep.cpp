// The delay between two samples of the sampling probes.
#include <unistd.h>

#include "probe.h"

void probe_sleep(unsigned seconds) {
    // sleep() returns the seconds left when a signal cut it short; the interval must stay whole,
    // or the frames and page counts of a shortened interval would read as a drop in traffic.
    for (unsigned left = seconds; left > 0;)
        left = sleep(left);
}
