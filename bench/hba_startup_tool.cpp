// Start-up cost of probe_hba against /bin/true: median wall time per run and peak resident memory, for the
// usage text and, as root inside a private mount namespace of this tool with a class directory staged on
// tmpfs, for whole runs: an empty class directory (default arguments, and count 1), four ports (count 1, no
// sampling) and the verbose listing of the four. Prints the figures and their ratios.
// Usage: hba_startup_tool [PROBE_PATH [RUNS]]   (default build/probe_hba, 2000 runs)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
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

void write_text(const std::string& path, const char* text) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    fputs(text, file);
    fclose(file);
}

// Four ports as the kernel lays them out: class entries linking into /sys/devices, a state file, the
// counters in "0x%llx\n" form and a handful of attributes.
void stage_ports() {
    const char* const counters[] = {"rx_frames",          "tx_frames",          "error_frames",
                                    "invalid_crc_count",  "link_failure_count", "loss_of_signal_count",
                                    "loss_of_sync_count", "lip_count",          "seconds_since_last_reset"};
    const char* const attributes[] = {"port_name",         "node_name",   "port_id",       "port_type",      "speed",
                                      "supported_classes", "fabric_name", "symbolic_name", "tgtid_bind_type"};
    for (int host = 1; host <= 4; ++host) {
        std::string device =
            "/sys/devices/pci0000:00/0000:07:00." + std::to_string(host) + "/host" + std::to_string(host);
        std::string dir = device + "/fc_host/host" + std::to_string(host);
        std::filesystem::create_directories(dir + "/statistics");
        write_text(dir + "/port_state", host % 2 != 0 ? "Online\n" : "Linkdown\n");
        for (const char* counter : counters)
            write_text(dir + "/statistics/" + counter, "0x1a2b3c\n");
        for (const char* attribute : attributes)
            write_text(dir + "/" + attribute, "0x21000024ff3dd4a2\n");
        std::string link = "../../../host" + std::to_string(host);
        std::string entry = "/sys/class/fc_host/host" + std::to_string(host);
        if (symlink(link.c_str(), (dir + "/device").c_str()) != 0 || symlink(dir.c_str(), entry.c_str()) != 0) {
            perror("symlink");
            exit(1);
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* probe = argc > 1 ? argv[1] : "build/probe_hba";
    int runs = argc > 2 ? atoi(argv[2]) : 2000;
    if (access(probe, X_OK) != 0 || runs < 1) {
        fprintf(stderr, "usage: %s [PROBE_PATH [RUNS]]\n", argv[0]);
        return 2;
    }
    printf("%d runs each, median wall time and largest peak RSS: probe, /bin/true\n", runs);
    const std::vector<const char*> truth = {"/bin/true", nullptr};
    figures probe_figures, true_figures;
    measure({probe, "-h", nullptr}, truth, runs, 0, &probe_figures, &true_figures);
    print("probe_hba -h", probe_figures, true_figures);

    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0 ||
        mount("tmpfs", "/sys/devices", "tmpfs", 0, "mode=0755") != 0 || mkdir("/sys/class/fc_host", 0755) != 0) {
        printf("%-34s skipped: needs root for a private /sys/class\n", "probe_hba on a staged class");
        return 0;
    }
    // The default command line: with no port there is nothing to sample and nothing to sleep for.
    measure({probe, nullptr}, truth, runs, 0, &probe_figures, &true_figures);
    print("probe_hba, no ports", probe_figures, true_figures);
    measure({probe, "1", "1", nullptr}, truth, runs, 0, &probe_figures, &true_figures);
    print("probe_hba 1 1, no ports", probe_figures, true_figures);
    stage_ports();
    measure({probe, "1", "1", nullptr}, truth, runs, 0, &probe_figures, &true_figures);
    print("probe_hba 1 1, four ports", probe_figures, true_figures);
    measure({probe, "-i", "-v", nullptr}, truth, runs, 3, &probe_figures, &true_figures);
    print("probe_hba -i -v, four ports", probe_figures, true_figures);
    return 0;
}
