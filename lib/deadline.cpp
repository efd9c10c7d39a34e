// The time limit of a probe's wait for its peer, on the monotonic clock.
#include "deadline.h"

#include <cerrno>

namespace {

int64_t nanoseconds_left(const probe_deadline& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(deadline.at.tv_sec) - now.tv_sec) * 1000000000 + (deadline.at.tv_nsec - now.tv_nsec);
}

}  // namespace

probe_deadline deadline_after(unsigned seconds) {
    probe_deadline deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline.at);
    deadline.at.tv_sec += static_cast<time_t>(seconds);
    deadline.seconds = seconds;
    return deadline;
}

bool deadline_left(const probe_deadline& deadline, timespec* left) {
    const int64_t nanoseconds = nanoseconds_left(deadline);
    if (nanoseconds <= 0)
        return false;
    left->tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    left->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return true;
}

int64_t deadline_milliseconds_left(const probe_deadline& deadline) {
    return nanoseconds_left(deadline) / 1000000;
}

void deadline_wait(const probe_deadline& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.at, nullptr) == EINTR) {
    }
}

bool pause_before_retry(const probe_deadline& deadline, long nanoseconds) {
    if (nanoseconds_left(deadline) <= nanoseconds)
        return false;
    timespec pause = {static_cast<time_t>(nanoseconds / 1000000000), nanoseconds % 1000000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return true;
}
