// Start-up cost of probe_failover against /bin/true: wall time per run and peak resident memory, for the usage
// text (-h, any user) and for a whole run against a stand-in daemon on the daemon's socket (as root, inside a
// private mount and network namespace of this tool). Prints the figures and their ratios.
// Usage: failover_startup_tool [PROBE_PATH [RUNS]]   (default build/probe_failover, 2000 runs)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct figures {
    double median_ms;  // median wall time of one run, start to reaped
    long max_rss_kb;   // largest peak resident set (VmHWM) of the program itself, read at its exit
};

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs argv once with standard output and error on /dev/null; returns its wall time and exit code.
double run_once(const std::vector<const char*>& argv, int* exit_code) {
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
long peak_rss_kb(const std::vector<const char*>& argv) {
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
void measure(const std::vector<const char*>& a, const std::vector<const char*>& b, int runs, int expected_a,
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

void print(const char* what, const figures& probe, const figures& baseline) {
    printf("%-34s %8.3f ms %8.3f ms  ratio %5.2f   peak RSS %6ld KB %6ld KB  ratio %5.2f\n", what, probe.median_ms,
           baseline.median_ms, probe.median_ms / baseline.median_ms, probe.max_rss_kb, baseline.max_rss_kb,
           static_cast<double>(probe.max_rss_kb) / static_cast<double>(baseline.max_rss_kb));
}

// A stand-in daemon: answers every request with a header and two healthy path lines.
pid_t start_stand_in() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/var/run/multipathd.sock");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "stand-in: %s\n", strerror(errno));
        exit(1);
    }
    pid_t pid = fork();
    if (pid != 0) {
        close(fd);
        return pid;
    }
    const std::string payload =
        "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check\n"
        "3:0:0:1 sdb 8:16  50  active ready  running XXXXXXXXXX 19/20\n"
        "3:0:1:1 sdc 8:32  50  active ready  running XXXXXXXXXX 19/20\n";
    uint64_t length = payload.size();
    std::string answer(reinterpret_cast<const char*>(&length), sizeof length);
    answer += payload;
    for (;;) {
        int connection = accept(fd, nullptr, nullptr);
        if (connection < 0)
            continue;
        char request[64];
        size_t got = 0;
        while (got < 19) {
            ssize_t n = read(connection, request + got, sizeof request - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
            // the probe went away; nothing to do
        }
        close(connection);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* probe = argc > 1 ? argv[1] : "build/probe_failover";
    int runs = argc > 2 ? atoi(argv[2]) : 2000;
    if (access(probe, X_OK) != 0 || runs < 1) {
        fprintf(stderr, "usage: %s [PROBE_PATH [RUNS]]\n", argv[0]);
        return 2;
    }
    printf("%d runs each, median wall time and largest peak RSS: probe, /bin/true\n", runs);
    const std::vector<const char*> truth = {"/bin/true", nullptr};
    figures probe_figures, true_figures;
    measure({probe, "-h", nullptr}, truth, runs, 0, &probe_figures, &true_figures);
    print("probe_failover -h", probe_figures, true_figures);

    if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        printf("%-34s skipped: needs root for a private /run\n", "probe_failover vs stand-in");
        return 0;
    }
    pid_t stand_in = start_stand_in();
    measure({probe, nullptr}, truth, runs, 0, &probe_figures, &true_figures);
    print("probe_failover vs stand-in", probe_figures, true_figures);
    kill(stand_in, SIGTERM);
    waitpid(stand_in, nullptr, 0);
    return 0;
}
