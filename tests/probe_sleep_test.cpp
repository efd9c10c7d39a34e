// The delay between two samples: a sleep that a signal cuts short is resumed
// for the seconds left, until the whole delay has passed. The platform's sleep
// is replaced in this program by a stand-in that records each request and
// returns the seconds left as a sleep interrupted by a signal does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "probe.h"

namespace {

std::vector<unsigned> requests;
std::vector<unsigned> seconds_left;  // what the calls return, in turn; 0 once none is left

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
    requests.push_back(seconds);
    if (seconds_left.empty())
        return 0;
    unsigned left = seconds_left.front();
    seconds_left.erase(seconds_left.begin());
    return left;
}

namespace {

struct sleep_case {
    unsigned seconds;
    std::vector<unsigned> seconds_left;
    std::vector<unsigned> requests;
};

TEST(probe_sleep, resumes_until_the_whole_delay_has_passed) {
    const sleep_case cases[] = {
        {5, {}, {5}},
        {5, {3, 1}, {5, 3, 1}},
        {60, {60}, {60, 60}},  // interrupted at once: the whole delay again
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        requests.clear();
        seconds_left = c.seconds_left;
        probe_sleep(c.seconds);
        EXPECT_EQ(requests, c.requests);
    }
}

}  // namespace
