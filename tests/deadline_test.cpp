// The time limit shared by the probes' waits: what is left of it, and the pause before a retry, which is taken
// only when the limit leaves room for another try. Only lower bounds of elapsed time are asserted: a loaded host
// makes a pause longer, never shorter.
#include "deadline.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TEST(deadline, a_passed_limit_leaves_nothing_and_refuses_a_pause_at_once) {
    const probe_deadline passed = deadline_after(0);
    timespec left{12, 34};
    EXPECT_FALSE(deadline_left(passed, &left));
    EXPECT_LE(deadline_milliseconds_left(passed), 0);
    EXPECT_FALSE(pause_before_retry(passed, 1));
    EXPECT_EQ(passed.seconds, 0u);
}

TEST(deadline, a_far_limit_leaves_its_time_and_grants_a_whole_pause) {
    const probe_deadline far = deadline_after(3600);
    EXPECT_EQ(far.seconds, 3600u);
    timespec left{};
    ASSERT_TRUE(deadline_left(far, &left));
    EXPECT_LE(left.tv_sec, 3600);
    EXPECT_GE(left.tv_nsec, 0);
    EXPECT_LT(left.tv_nsec, 1000000000);
    EXPECT_LE(deadline_milliseconds_left(far), 3600000);
    const int64_t start = monotonic_ns();
    ASSERT_TRUE(pause_before_retry(far, 20000000));
    EXPECT_GE(monotonic_ns() - start, 20000000);
}

TEST(deadline, a_pause_that_would_outlast_the_limit_is_refused_without_sleeping) {
    // Were the pause taken, the call would not return within the hour.
    const probe_deadline hour = deadline_after(3600);
    EXPECT_FALSE(pause_before_retry(hour, 3601L * 1000000000));
    timespec left{};
    EXPECT_TRUE(deadline_left(hour, &left));
}

}  // namespace
