// probe_vessel --memory over 1,000 containers' control groups in each layout's
// shape, beside `cat` reading the same memory.stat files: the median wall time
// of the probe's two readings (its run less the 1 s delay between them) against
// two runs of cat over the files, and their ratio. Each tree is staged on a
// tmpfs over /sys/fs/cgroup in a mount namespace of the benchmark's own (run as
// root), every group holding a copy of a real group's files from the fixtures.
// Usage: vessel_groups_bench [--groups=N] [--runs=N]
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "startup_compare.h"

namespace {

const std::string source_dir = [] {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}();

std::string read_whole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        exit(1);
    }
    return text.str();
}

void write_whole(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

void make_dirs(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// The n-th container id: 64 lowercase hexadecimal digits.
std::string container_id(int n) {
    char id[65];
    snprintf(id, sizeof id, "%064x", n + 1);
    return id;
}

// One layout's shape: where its groups go, the real group whose files each copy holds, and the probe's options.
struct layout_shape {
    const char* name;
    std::vector<const char*> args;
    std::string (*group_path)(int n);  // a container's group, below /sys/fs/cgroup
    const char* real_group;            // below tests/fixtures
    bool v2;
};

const layout_shape shapes[] = {
    {"Docker, v1 systemd",
     {"--memory", "1"},
     [](int n) { return "memory/system.slice/docker-" + container_id(n) + ".scope"; },
     "cgroup_v1_systemd/memory/system.slice/"
     "docker-8254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a.scope",
     false},
    {"Docker, v2 systemd",
     {"--memory", "1"},
     [](int n) { return "system.slice/docker-" + container_id(n) + ".scope"; },
     "cgroup_v2_systemd/system.slice/docker-ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.scope",
     true},
    {"Podman, v1 cgroupfs, pods of 4",
     {"--memory", "-e", "podman", "1"},
     [](int n) { return "memory/libpod_parent/" + container_id(100000 + n / 4) + "/libpod-" + container_id(n); },
     "cgroup_v1_podman_pod/memory/libpod_parent/3c970000a80988e7323b6c7992023a4c2681923614eea7e62739692d9a584038/"
     "libpod-2dc758959c32c76b4fbd05a942deaa44ed22538ea21be325b09e6b0a8b7d61fd",
     false},
    {"Podman, v2 split units",
     {"--memory", "-e", "podman", "1"},
     [](int n) { return "system.slice/app" + std::to_string(n) + ".service/libpod-payload-" + container_id(n); },
     "cgroup_v2_podman_systemd/machine.slice/"
     "libpod-44879899fac0691d9903d6e624f09942b047fdd015a3b53bfdf6df92d2f8a07d.scope",
     true},
};

// Stages the shape's groups on a fresh tmpfs over /sys/fs/cgroup; returns the memory.stat paths.
std::vector<std::string> stage(const layout_shape& shape, int groups) {
    umount2("/sys/fs/cgroup", MNT_DETACH);
    if (mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, "mode=0755") != 0) {
        perror("mount tmpfs on /sys/fs/cgroup");
        exit(1);
    }
    const std::string real = source_dir + "/tests/fixtures/" + shape.real_group;
    const std::string stat_text = read_whole(real + "/memory.stat");
    if (shape.v2)
        write_whole("/sys/fs/cgroup/cgroup.controllers", "cpu memory pids\n");
    // The Docker engine's service marks its systemd layouts; the other hierarchy stays empty.
    make_dirs(shape.v2 ? "/sys/fs/cgroup/system.slice/docker.service"
                       : "/sys/fs/cgroup/memory/system.slice/docker.service");
    std::vector<std::string> files;
    for (int n = 0; n < groups; ++n) {
        const std::string group = "/sys/fs/cgroup/" + shape.group_path(n);
        make_dirs(group);
        write_whole(group + "/memory.stat", stat_text);
        files.push_back(group + "/memory.stat");
        if (shape.v2) {
            write_whole(group + "/memory.swap.current", "0\n");
            files.push_back(group + "/memory.swap.current");
        }
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    int groups = 1000;
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--groups=", 9) == 0)
            groups = atoi(argv[i] + 9);
        else if (strncmp(argv[i], "--runs=", 7) == 0)
            runs = atoi(argv[i] + 7);
    }
    if (groups < 1 || runs < 1 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "usage: vessel_groups_bench [--groups=N] [--runs=N], as root (a mount namespace)\n");
        return 1;
    }
    const std::string probe = std::string(PROBE_BIN_DIR) + "/probe_vessel";
    printf("%d groups, median of %d runs: the probe's two readings (its run less the 1 s delay) against cat twice\n",
           groups, runs);
    printf("%-34s %10s %10s %7s\n", "layout", "probe", "cat x2", "ratio");
    for (const auto& shape : shapes) {
        std::vector<std::string> files = stage(shape, groups);
        std::vector<const char*> probe_argv = {probe.c_str()};
        probe_argv.insert(probe_argv.end(), shape.args.begin(), shape.args.end());
        probe_argv.push_back(nullptr);
        std::vector<const char*> cat_argv = {"/bin/cat"};
        for (const auto& file : files)
            cat_argv.push_back(file.c_str());
        cat_argv.push_back(nullptr);
        // The probe must count every group: its rss in bytes is the copies' sum.
        std::string command = probe + " -b";
        for (const char* arg : shape.args)
            command += std::string(" ") + arg;
        FILE* pipe = popen(command.c_str(), "r");
        char line[4096] = {};
        const bool got = pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr;
        if (pipe != nullptr)
            pclose(pipe);
        const std::string text = read_whole(source_dir + "/tests/fixtures/" + shape.real_group + "/memory.stat");
        const std::string key = shape.v2 ? "\nanon " : "\ntotal_rss ";
        const long long rss = std::stoll(text.substr(text.find(key) + key.size()));
        // The probe cuts the sum to whole KiB before it shows it in bytes.
        const std::string expected = " rss=" + std::to_string(rss * groups / 1024 * 1024) + "B ";
        if (!got || strstr(line, expected.c_str()) == nullptr) {
            fprintf(stderr, "%s: the probe did not count every group (%s expected): %s\n", shape.name, expected.c_str(),
                    line);
            return 1;
        }
        std::vector<double> probe_ms, cat_ms;
        for (int i = 0; i < runs; ++i) {
            int code = 0;
            probe_ms.push_back(startup::run_once(probe_argv, &code) - 1000.0);
            if (code != 0) {
                fprintf(stderr, "%s: the probe exited with %d\n", shape.name, code);
                return 1;
            }
            cat_ms.push_back(startup::run_once(cat_argv, &code) + startup::run_once(cat_argv, &code));
        }
        std::sort(probe_ms.begin(), probe_ms.end());
        std::sort(cat_ms.begin(), cat_ms.end());
        const double p = probe_ms[probe_ms.size() / 2];
        const double c = cat_ms[cat_ms.size() / 2];
        printf("%-34s %7.2f ms %7.2f ms %7.2f%s\n", shape.name, p, c, p / c, p / c > 1.5 ? "  above 1.5" : "");
    }
    return 0;
}
