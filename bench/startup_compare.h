// Start-up cost of a probe beside a baseline program (usually /bin/true): the
// median wall time of alternating runs and the peak resident set of the
// program's own address space. Shared by the start-up tools of the probes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

extern char** environ;

namespace startup {

struct figures {
    double median_ms;  // median wall time of one run, start to reaped
    long max_rss_kb;   // largest peak resident set (VmHWM) of the program itself, read at its exit
};

inline double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs argv once with standard output and error on /dev/null; returns its wall time and exit code.
inline double run_once(const std::vector<const char*>& argv, int* exit_code) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    double start = now_ms();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", argv[0]);
        exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = now_ms() - start;
    posix_spawn_file_actions_destroy(&actions);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return elapsed;
}

// The peak resident set of argv's own address space. The rusage of a child also counts the address space it
// had before exec (the launcher's), so the program is stopped at its exit under ptrace and its VmHWM read.
inline long peak_rss_kb(const std::vector<const char*>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);  // stopped after exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long peak = -1;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            char path[64];
            snprintf(path, sizeof path, "/proc/%d/status", pid);
            if (FILE* file = fopen(path, "r")) {
                char line[256];
                while (fgets(line, sizeof line, file) != nullptr)
                    if (sscanf(line, "VmHWM: %ld kB", &peak) == 1)
                        break;
                fclose(file);
            }
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
            // Pass any other signal on.
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        }
    }
    return peak;
}

// Runs a and b alternately, runs times each, so both see the same machine load; then a few traced runs of
// each for the peak resident set.
inline void measure(const std::vector<const char*>& a, const std::vector<const char*>& b, int runs, int expected_a,
                    figures* fa, figures* fb) {
    std::vector<double> ta, tb;
    for (int i = 0; i < runs; ++i) {
        int code;
        ta.push_back(run_once(a, &code));
        if (code != expected_a) {
            fprintf(stderr, "%s exited with %d, expected %d\n", a[0], code, expected_a);
            exit(1);
        }
        tb.push_back(run_once(b, &code));
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    fa->median_ms = ta[ta.size() / 2];
    fb->median_ms = tb[tb.size() / 2];
    fa->max_rss_kb = fb->max_rss_kb = 0;
    for (int i = 0; i < 20; ++i) {
        fa->max_rss_kb = std::max(fa->max_rss_kb, peak_rss_kb(a));
        fb->max_rss_kb = std::max(fb->max_rss_kb, peak_rss_kb(b));
    }
}

inline void print(const char* what, const figures& probe, const figures& baseline) {
    printf("%-34s %8.3f ms %8.3f ms  ratio %5.2f   peak RSS %6ld KB %6ld KB  ratio %5.2f\n", what, probe.median_ms,
           baseline.median_ms, probe.median_ms / baseline.median_ms, probe.max_rss_kb, baseline.max_rss_kb,
           static_cast<double>(probe.max_rss_kb) / static_cast<double>(baseline.max_rss_kb));
}

}  // namespace startup
