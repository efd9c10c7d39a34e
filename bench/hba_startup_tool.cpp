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

#include "startup_compare.h"

namespace {

using startup::figures;
using startup::measure;
using startup::print;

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
