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

#include "startup_compare.h"

namespace {

using startup::figures;
using startup::measure;
using startup::print;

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
