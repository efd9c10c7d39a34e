// The delay between two samples: a child process sleeps while this one sends
// it a handled signal again and again; each signal cuts the sleep short, and
// the child must still have slept the whole delay. The child measures its own
// sleep on the monotonic clock. Only the lower bound is asserted: a loaded host
// makes a sleep longer, never shorter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "probe.h"

namespace {

volatile sig_atomic_t signals_handled = 0;

void count_signal(int) {
    signals_handled = signals_handled + 1;
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct sleep_report {
    int64_t elapsed_ns;
    int64_t signals;
};

// Runs probe_sleep(seconds) in a child while signalling it every 50 ms; false when the child
// did not report (it ended otherwise, or outlived the delay by 10 s and was killed).
bool sleep_while_signalled(unsigned seconds, sleep_report* report) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);  // inherited by the child, so no signal comes before it
    int report_pipe[2];
    if (pipe(report_pipe) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        close(report_pipe[0]);
        int64_t start = monotonic_ns();
        probe_sleep(seconds);
        sleep_report mine{monotonic_ns() - start, signals_handled};
        _exit(write(report_pipe[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    close(report_pipe[1]);
    const int64_t give_up = monotonic_ns() + (static_cast<int64_t>(seconds) + 10) * 1000000000;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (monotonic_ns() > give_up) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        kill(child, SIGUSR1);
        usleep(50000);
    }
    sigaction(SIGUSR1, &previous, nullptr);
    ssize_t got = read(report_pipe[0], report, sizeof *report);
    close(report_pipe[0]);
    return got == static_cast<ssize_t>(sizeof *report) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(probe_sleep, sleeps_the_whole_delay_whatever_signals_arrive) {
    for (unsigned seconds : {1u, 2u}) {
        SCOPED_TRACE(seconds);
        sleep_report report{};
        ASSERT_TRUE(sleep_while_signalled(seconds, &report));
        EXPECT_GE(report.signals, 3) << "the signals must have reached the sleep";
        EXPECT_GE(report.elapsed_ns, static_cast<int64_t>(seconds) * 1000000000);
    }
}

}  // namespace
