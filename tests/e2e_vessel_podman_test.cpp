// probe_vessel --engine podman against a real Podman: its API service on a
// socket of the test's own (--socket), over a storage of the test's own, so
// that the census sees exactly the test's containers, counted by the probe and
// by `podman ps`; and the memory mode against the kernel's figures of every
// Podman container's group on the host (other storages may run containers of
// their own beside the test's). The service is started by the test and stopped
// by its PID; the storage goes with the test. Podman, like Docker, needs a /
// that is a mount point: in a chroot the test gives itself one first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char* const podman_path = "/usr/bin/podman";
const std::string run_id = std::to_string(getpid());
const std::string scratch = "/var/tmp/quorvel-podman-" + run_id;
const std::string socket_path = scratch + "/api/podman.sock";
// The storage of this run alone: the service lists only the containers made here.
const std::string podman = std::string(podman_path) + " --root " + scratch + "/root --runroot " + scratch + "/run";
const std::vector<std::string> image_names = {"quorvel-alpha:1", "quorvel-beta:latest"};

using harness::run_shell;

using harness::lines_of;

// "label=value" items of a status line's performance data.
std::map<std::string, std::string> perfdata_of(const std::string& line) {
    std::map<std::string, std::string> items;
    size_t bar = line.find(" | ");
    if (bar == std::string::npos)
        return items;
    std::istringstream in(line.substr(bar + 3));
    std::string item;
    while (in >> item) {
        size_t equals = item.rfind('=');
        items[item.substr(0, equals)] = item.substr(equals + 1);
    }
    return items;
}

harness::probe_result run_vessel(const std::vector<std::string>& args, uid_t uid = 0) {
    harness::run_options options;
    options.args = args;
    // The real socket and the real control groups; a run as another user needs a mount namespace for the
    // copy of the probe it runs, and leaves the rest of the host's mounts as they are.
    options.new_mount_namespace = uid != 0;
    options.run_as_uid = uid;
    return harness::run_probe(harness::probe_path("probe_vessel"), options);
}

bool accepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

int64_t file_number(const std::string& path) {
    std::ifstream in(path);
    int64_t value = 0;
    in >> value;
    return value;
}

// The figures of one memory.stat line, 0 when the key is missing.
int64_t stat_figure(const std::string& group, const std::string& key) {
    std::ifstream in(group + "/memory.stat");
    std::string name;
    int64_t value;
    while (in >> name >> value)
        if (name == key)
            return value;
    return 0;
}

class podman_engine : public ::testing::Test {
   protected:
    void SetUp() override {
        REQUIRE_NAMESPACES();  // root
        harness::root_mount_for_engines();
        if (access(podman_path, X_OK) != 0 || access("/bin/busybox", X_OK) != 0) {
            if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true")
                FAIL() << "podman and busybox-static must be installed (scripts/deps.sh)";
            GTEST_SKIP() << "podman or busybox-static is not installed";
        }
        // The memory mode reads every Podman container's group of the host: runs of other build trees
        // take turns.
        lock_fd = open("/var/tmp/quorvel-podman.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock_fd, 0);
        ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
        std::filesystem::create_directories(scratch + "/api");
        ASSERT_EQ(chmod((scratch + "/api").c_str(), 0700), 0);
        // A static busybox is the whole image, under two names.
        auto image = run_shell("set -e; mkdir -p " + scratch + "/rootfs/bin; cp /bin/busybox " + scratch +
                               "/rootfs/bin/; ln -s busybox " + scratch + "/rootfs/bin/sh; ln -s busybox " + scratch +
                               "/rootfs/bin/sleep; tar -C " + scratch + "/rootfs -c . | " + podman +
                               " import - localhost/" + image_names[0] + " && " + podman + " tag localhost/" +
                               image_names[0] + " localhost/" + image_names[1]);
        ASSERT_EQ(image.status, 0) << image.out;
        start_service();
        // crun refuses a host whose v2 hierarchy is mounted beside the v1 controllers; runc runs there.
        if (access("/sys/fs/cgroup/unified", F_OK) == 0 && access("/usr/sbin/runc", X_OK) == 0)
            runtime = " --runtime /usr/sbin/runc";
    }

    void TearDown() override {
        if (lock_fd < 0)
            return;
        if (service_pid > 0) {
            kill(service_pid, SIGTERM);
            int status;
            waitpid(service_pid, &status, 0);
        }
        // Whatever the storage still has mounted goes before the storage itself.
        run_shell(podman + " rm -f -t 0 -a >/dev/null 2>&1; " + podman + " rmi -f -a >/dev/null 2>&1; awk '$2 ~ \"^" +
                  scratch + "/\" {print $2}' /proc/mounts | sort -r | xargs -r umount");
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
        close(lock_fd);
    }

    void start_service() {
        service_pid = fork();
        ASSERT_GE(service_pid, 0);
        if (service_pid == 0) {
            const std::string root = scratch + "/root";
            const std::string runroot = scratch + "/run";
            const std::string address = "unix://" + socket_path;
            int log = open((scratch + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            execl(podman_path, podman_path, "--root", root.c_str(), "--runroot", runroot.c_str(), "system", "service",
                  "--time=0", address.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once its socket answers; bounded.
        for (int i = 0; i < 300; ++i) {
            if (accepts(socket_path))
                return;
            usleep(100000);
        }
        std::ifstream log(scratch + "/service.log");
        std::stringstream text;
        text << log.rdbuf();
        FAIL() << "podman system service did not answer on " << socket_path << "; its output:\n" << text.str();
    }

    // Runs a container of the image that sleeps, with the run options given; returns its full id.
    std::string run_container(const std::string& image, const std::string& options = "") {
        auto run = run_shell(podman + runtime +
                             " run -d --network none --ulimit nofile=1024:1024 --ulimit nproc=32768:32768 " + options +
                             " localhost/" + image + " sleep 3600");
        EXPECT_EQ(run.status, 0) << run.out;
        auto lines = lines_of(run.out);
        return lines.empty() ? std::string() : lines.back();
    }

    // The image of every running container, as Podman's own client lists them.
    std::map<std::string, int> podman_ps_images() {
        auto ps = run_shell(podman + " ps --format '{{.Image}}'");
        EXPECT_EQ(ps.status, 0) << ps.out;
        std::map<std::string, int> counts;
        for (const auto& image : lines_of(ps.out))
            counts[image]++;
        return counts;
    }

    // The memory group of the container's process: its v1 memory controller's or its v2 group, the
    // container's own group when the process sits in a group nested in it.
    std::string memory_group(const std::string& id) {
        auto pid = run_shell(podman + " inspect --format '{{.State.Pid}}' " + id);
        EXPECT_EQ(pid.status, 0) << pid.out;
        std::ifstream in("/proc/" + lines_of(pid.out).at(0) + "/cgroup");
        std::string line, v2_path, v1_path;
        while (std::getline(in, line)) {
            size_t first = line.find(':'), second = line.find(':', first + 1);
            std::string controllers = line.substr(first + 1, second - first - 1);
            std::string path = line.substr(second + 1);
            if (controllers.empty())
                v2_path = path;
            std::istringstream list(controllers);
            std::string controller;
            while (std::getline(list, controller, ','))
                if (controller == "memory")
                    v1_path = path;
        }
        std::string group = v1_path.empty() ? "/sys/fs/cgroup" + v2_path : "/sys/fs/cgroup/memory" + v1_path;
        if (std::filesystem::path(group).filename() == "container")
            group = std::filesystem::path(group).parent_path().string();
        return group;
    }

    int lock_fd = -1;
    pid_t service_pid = -1;
    std::string runtime;
};

// The census over the test's socket counts what `podman ps` lists, in total and per image, with Podman's
// full image names.
TEST_F(podman_engine, census_equals_podman_ps) {
    run_container(image_names[0]);
    run_container(image_names[0]);
    run_container(image_names[1]);
    auto expected = podman_ps_images();
    ASSERT_EQ(expected.size(), 2u);

    auto result = run_vessel({"--engine", "podman", "--socket", socket_path});
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.rfind("vessel containers OK: 3 running container(s) | ", 0), 0u) << result.out;
    std::map<std::string, std::string> items;
    for (const auto& [image, count] : expected)
        items["containers_" + image] = std::to_string(count);
    items["containers_total"] = "3";
    EXPECT_EQ(perfdata_of(result.out), items) << result.out;

    const std::string alpha = "localhost/" + image_names[0];
    auto one = run_vessel({"-e", "podman", "-s", socket_path, "--image", alpha, "-c", "3:"});
    EXPECT_EQ(one.out, "vessel containers CRITICAL: " + std::to_string(expected[alpha]) +
                           " running container(s) of type \"" + alpha + "\" | containers_" + alpha + "=" +
                           std::to_string(expected[alpha]) + "\n");
    EXPECT_EQ(one.exit_code, 2);
}

// Podman's socket is root's: another user gets libcurl's refusal. With the group and modes the README's
// drop-in and tmpfiles.d entry give the socket and its directory, a member of the group counts.
TEST_F(podman_engine, the_monitoring_user_counts_through_the_group) {
    run_container(image_names[1]);
    const uid_t nobody = 65534;  // run with gid 65534 alone
    auto refused = run_vessel({"-e", "podman", "-s", socket_path}, nobody);
    EXPECT_EQ(refused.out,
              "probe_vessel: Podman at " + socket_path + ": Couldn't connect to server (Permission denied)\n");
    EXPECT_EQ(refused.exit_code, 3);

    ASSERT_EQ(chown((scratch + "/api").c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod((scratch + "/api").c_str(), 0750), 0);
    ASSERT_EQ(chown(socket_path.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0660), 0);
    ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
    auto counted = run_vessel({"-e", "podman", "-s", socket_path}, nobody);
    EXPECT_EQ(counted.harness_error, "");
    EXPECT_EQ(counted.out, "vessel containers OK: 1 running container(s) | containers_localhost/" + image_names[1] +
                               "=1 containers_total=1\n");
    EXPECT_EQ(counted.exit_code, 0);
}

// A container's group by its directory name: libpod-<64 hex> or libpod-payload-<64 hex>, either with ".scope".
// Matched by hand: std::regex draws false -Wmaybe-uninitialized warnings from GCC 12 in the sanitizer build.
bool is_container_group(std::string name) {
    if (name.ends_with(".scope"))
        name.resize(name.size() - strlen(".scope"));
    if (!name.starts_with("libpod-"))
        return false;
    name.erase(0, strlen("libpod-"));
    if (name.starts_with("payload-"))
        name.erase(0, strlen("payload-"));
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every Podman container's memory group on the host, whatever storage made it: a directory named
// libpod-<64 hex> (".scope" under systemd) or libpod-payload-<64 hex>, at any depth; a group nested in
// one is already in its hierarchical figures and is not listed again. conmon's groups are no container.
// Below dir: a group that goes while it is listed (another user's container stopping) ends only its own
// listing, not the whole walk.
void collect_container_groups(const std::filesystem::path& dir, std::vector<std::string>* groups) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code kind_error;
        if (!entry->is_directory(kind_error))
            continue;
        if (is_container_group(entry->path().filename().string()))
            groups->push_back(entry->path().string());
        else
            collect_container_groups(entry->path(), groups);
    }
}

std::vector<std::string> podman_container_groups() {
    const bool v2 = access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0;
    std::vector<std::string> groups;
    collect_container_groups(v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory", &groups);
    return groups;
}

struct memory_reading {
    int64_t cache = 0, rss = 0, swap = 0, unevictable = 0;
};

// The kernel's figures summed over every Podman container group of the host, each cut to whole KiB as
// the probe reports them.
memory_reading kernel_reading() {
    const bool v2 = access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0;
    memory_reading sum;
    for (const auto& group : podman_container_groups()) {
        sum.cache += stat_figure(group, v2 ? "file" : "total_cache");
        sum.rss += stat_figure(group, v2 ? "anon" : "total_rss");
        sum.swap += v2 ? file_number(group + "/memory.swap.current") : stat_figure(group, "total_swap");
        sum.unevictable += stat_figure(group, v2 ? "unevictable" : "total_unevictable");
    }
    for (int64_t* figure : {&sum.cache, &sum.rss, &sum.swap, &sum.unevictable})
        *figure = *figure / 1024 * 1024;
    return sum;
}

// The memory mode sums the groups of every running Podman container of the host: each figure lies
// between the kernel's sums read just before and just after the probe, and the total is the sum of the
// figures it reports. Other containers may change their memory meanwhile; a figure that moved both ways
// across the run cannot be judged, so the run is made again, a bounded number of times.
TEST_F(podman_engine, memory_bytes_equal_the_kernels_sums) {
    for (const auto& image : {image_names[0], image_names[1]}) {
        std::string id = run_container(image);
        ASSERT_FALSE(id.empty());
        const std::string group = memory_group(id);
        ASSERT_NE(group.find("libpod-" + id), std::string::npos) << group;
        auto groups = podman_container_groups();
        ASSERT_NE(std::find(groups.begin(), groups.end(), group), groups.end()) << group;
    }
    auto between = [](int64_t figure, int64_t before, int64_t after) {
        return figure >= std::min(before, after) && figure <= std::max(before, after);
    };
    std::string verdict;
    for (int attempt = 0; attempt < 10; ++attempt) {
        memory_reading before = kernel_reading();
        auto result = run_vessel({"--engine", "podman", "--memory", "-b", "1"});
        memory_reading after = kernel_reading();
        ASSERT_EQ(result.err, "");
        ASSERT_EQ(result.exit_code, 0) << result.out;
        // "vessel memory OK: <used> B memory used | ..."
        const std::string head = "vessel memory OK: ";
        const std::string tail = " B memory used | ";
        const size_t digits_end = result.out.find_first_not_of("0123456789", head.size());
        ASSERT_TRUE(result.out.starts_with(head) && digits_end != std::string::npos && digits_end > head.size() &&
                    result.out.compare(digits_end, tail.size(), tail) == 0)
            << result.out;
        const long long used = std::stoll(result.out.substr(head.size(), digits_end - head.size()));
        auto items = perfdata_of(result.out);
        auto figure = [&](const char* name) { return std::stoll(items[name].substr(0, items[name].size() - 1)); };
        const int64_t cache = figure("cache"), rss = figure("rss"), swap = figure("swap"),
                      unevictable = figure("unevictable");
        EXPECT_EQ(used, cache + rss + swap) << result.out;
        verdict = result.out + "the kernel before: cache=" + std::to_string(before.cache) +
                  " rss=" + std::to_string(before.rss) + " swap=" + std::to_string(before.swap) +
                  " unevictable=" + std::to_string(before.unevictable) +
                  "; after: cache=" + std::to_string(after.cache) + " rss=" + std::to_string(after.rss) +
                  " swap=" + std::to_string(after.swap) + " unevictable=" + std::to_string(after.unevictable);
        if (between(cache, before.cache, after.cache) && between(rss, before.rss, after.rss) &&
            between(swap, before.swap, after.swap) && between(unevictable, before.unevictable, after.unevictable)) {
            printf("%s\n", verdict.c_str());
            return;
        }
    }
    FAIL() << "no run's figures lay between the kernel's readings; the last: " << verdict;
}

// Real containers of each health: Podman runs health commands from systemd timers, which a host without
// systemd lacks, so each check is run once by hand (podman healthcheck run). --health counts them as Podman's
// own client filters them, none as the running containers less the others, and no restarting count.
TEST_F(podman_engine, health_counts_agree_with_podman_ps) {
    const std::string check = "--health-interval 1h --health-retries 1 --health-cmd ";
    const std::string sick = run_container(image_names[0], check + "'/bin/busybox false'");
    const std::string well = run_container(image_names[0], check + "'/bin/busybox true'");
    run_container(image_names[1], check + "'/bin/busybox true'");  // never checked: starting
    run_container(image_names[1]);
    ASSERT_FALSE(HasFailure());
    run_shell(podman + " healthcheck run " + sick);
    ASSERT_EQ(run_shell(podman + " healthcheck run " + well).status, 0);
    auto count = [](const std::string& filter) {
        auto ps = run_shell(podman + " ps -q --filter " + filter);
        EXPECT_EQ(ps.status, 0) << ps.out;
        return std::to_string(lines_of(ps.out).size());
    };
    EXPECT_EQ(count("health=unhealthy"), "1");
    EXPECT_EQ(count("health=healthy"), "1");
    const std::string line = "vessel health CRITICAL: 1 unhealthy of " + count("status=running") +
                             " running container(s) | healthy=1 unhealthy=1 starting=" + count("health=starting") +
                             " none=1\n";
    auto result = run_vessel({"--health", "-e", "podman", "-s", socket_path});
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2);

    ASSERT_EQ(run_shell(podman + " rm -f -t 0 " + sick).status, 0);
    auto healthy =
        run_vessel({"--health", "-e", "podman", "-s", socket_path, "--image", "localhost/" + image_names[0]});
    EXPECT_EQ(healthy.out, "vessel health OK: 0 unhealthy of 1 running container(s) of type \"localhost/" +
                               image_names[0] + "\" | healthy=1 unhealthy=0 starting=0 none=0\n");
    EXPECT_EQ(healthy.exit_code, 0);
}

}  // namespace
