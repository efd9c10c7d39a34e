// probe_vessel against a real Docker engine: containers of a tiny image (a
// static busybox) under three names, counted by the probe and by `docker ps`;
// the memory mode against the kernel's own memory.stat of the engine's group.
// The engine is started for the test unless one already answers, and stopped
// again; every container and image the test makes is removed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char* const docker = "/usr/bin/docker";
// Names of this run's own: nothing of another user of the engine matches them.
const std::string run_id = std::to_string(getpid());
const std::string test_label = "quorvel-test=vessel-" + run_id;
const std::vector<std::string> image_names = {"quorvel-test-alpha-" + run_id + ":1", "quorvel-test-beta-" + run_id,
                                              "quorvel-test-gamma-" + run_id + ":2"};

using harness::run_shell;

using harness::lines_of;

// The running containers as docker ps lists them: "<id> <image>" a line, sorted.
std::vector<std::string> docker_ps_listing() {
    auto ps = run_shell(std::string(docker) + " ps --no-trunc --format '{{.ID}} {{.Image}}'");
    EXPECT_EQ(ps.status, 0) << ps.out;
    auto lines = lines_of(ps.out);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The image of each container of such a listing.
std::vector<std::string> images_of(const std::vector<std::string>& listing) {
    std::vector<std::string> images;
    for (const auto& line : listing)
        images.push_back(line.substr(line.find(' ') + 1));
    return images;
}

harness::probe_result run_vessel(const std::vector<std::string>& args) {
    harness::run_options options;
    options.args = args;
    options.new_mount_namespace = false;  // the real socket and the real control groups
    return harness::run_probe(harness::probe_path("probe_vessel"), options);
}

// The engine, the image under its three names and the test's containers, for the life of one test.
class docker_engine : public ::testing::Test {
   protected:
    void SetUp() override {
        REQUIRE_NAMESPACES();  // root
        if (access("/usr/sbin/dockerd", X_OK) != 0 || access(docker, X_OK) != 0 || access("/bin/busybox", X_OK) != 0) {
            if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true")
                FAIL() << "docker.io and busybox-static must be installed (scripts/deps.sh)";
            GTEST_SKIP() << "docker.io or busybox-static is not installed";
        }
        // Test runs of other build trees on this host share the one engine: one at a time, or one
        // run's clean-up would take the other's containers and engine away.
        lock_fd = open("/var/tmp/quorvel-docker.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock_fd, 0);
        ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
        auto engine = run_shell(harness::docker_engine_command() + " start");
        ASSERT_EQ(engine.status, 0) << engine.out;
        if (engine.out.rfind("started ", 0) == 0)
            started_pid = std::stoi(engine.out.substr(8));
        remove_leftovers();

        // The image: one folder holding /bin/busybox, imported and tagged under three names.
        char pattern[] = "/tmp/quorvel-image.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        image_dir = pattern;
        std::filesystem::create_directories(image_dir + "/bin");
        std::filesystem::copy_file("/bin/busybox", image_dir + "/bin/busybox");
        // The engine runs a health command through /bin/sh -c.
        std::filesystem::create_symlink("busybox", image_dir + "/bin/sh");
        auto import = run_shell("tar -C " + image_dir + " -c . | " + docker + " import - " + image_names[0]);
        ASSERT_EQ(import.status, 0) << import.out;
        for (size_t i = 1; i < image_names.size(); ++i) {
            auto tag = run_shell(std::string(docker) + " tag " + image_names[0] + " " + image_names[i]);
            ASSERT_EQ(tag.status, 0) << tag.out;
        }
    }

    void TearDown() override {
        remove_leftovers();
        if (!image_dir.empty())
            std::filesystem::remove_all(image_dir);
        if (started_pid > 0) {
            auto stop = run_shell(harness::docker_engine_command() + " stop " + std::to_string(started_pid));
            EXPECT_EQ(stop.status, 0) << stop.out;
        }
        if (lock_fd >= 0)
            close(lock_fd);  // releases the lock
    }

    // Containers and images of this test, also those an interrupted earlier run left behind (the lock
    // keeps any other run of this test from working at the same time).
    void remove_leftovers() {
        auto ids = run_shell(std::string(docker) + " ps -aq --filter label=quorvel-test");
        for (const auto& id : lines_of(ids.out))
            run_shell(std::string(docker) + " rm -f " + id);
        auto images = run_shell(std::string(docker) +
                                " images --format '{{.Repository}}:{{.Tag}}' --filter 'reference=quorvel-test-*'");
        for (const auto& name : lines_of(images.out))
            run_shell(std::string(docker) + " rmi -f " + name);
    }

    std::string start_container(const std::string& image, const std::string& command = "/bin/busybox sleep 600") {
        auto run = run_shell(std::string(docker) + " run -d --network none --label " + test_label + " " + image + " " +
                             command);
        EXPECT_EQ(run.status, 0) << run.out;
        auto lines = lines_of(run.out);
        return lines.empty() ? std::string() : lines.back();
    }

    // Stores the id of a container that keeps starting processes, so that pages fault all through a
    // delay, once its own group counts faults. Fails the test (skips it outside CI) when the engine
    // that answers keeps no cgroupfs v1 group.
    void start_faulting_container(std::string* id);

    int started_pid = 0;
    int lock_fd = -1;
    std::string image_dir;
};

// Runs the probe until docker ps, taken just before and just after it, agrees with itself (another
// client of the same engine may change the set in between: compared by ids, as a container removed and
// another of the same image started leave the images as they were), then checks the probe against it.
void expect_counts_equal_docker_ps() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto listing = docker_ps_listing();
        auto result = run_vessel({});
        if (docker_ps_listing() != listing)
            continue;
        const auto before = images_of(listing);
        std::map<std::string, unsigned> expected;
        for (const auto& image : before)
            ++expected[image];
        ASSERT_EQ(result.exit_code, 0) << result.out;
        EXPECT_EQ(result.err, "");
        std::string head = "vessel containers OK: " + std::to_string(before.size()) + " running container(s) | ";
        ASSERT_EQ(result.out.rfind(head, 0), 0u) << result.out;
        ASSERT_EQ(result.out.back(), '\n');
        std::map<std::string, unsigned> counted;
        std::string total;
        std::istringstream items(result.out.substr(head.size()));
        std::string item;
        while (items >> item) {
            ASSERT_EQ(item.rfind("containers_", 0), 0u) << item;
            size_t equals = item.rfind('=');
            std::string name = item.substr(11, equals - 11);
            if (name == "total")
                total = item.substr(equals + 1);
            else
                counted[name] = static_cast<unsigned>(std::stoul(item.substr(equals + 1)));
        }
        EXPECT_EQ(counted, expected) << result.out;
        EXPECT_EQ(total, std::to_string(before.size())) << result.out;
        return;
    }
    FAIL() << "docker ps kept changing while the probe ran";
}

void expect_image_count(const std::string& image, unsigned expected, const std::vector<std::string>& range,
                        const char* word, int exit_code) {
    SCOPED_TRACE(image);
    std::vector<std::string> args = {"--image", image};
    args.insert(args.end(), range.begin(), range.end());
    auto result = run_vessel(args);
    std::string count = std::to_string(expected);
    EXPECT_EQ(result.out, std::string("vessel containers ") + word + ": " + count + " running container(s) of type \"" +
                              image + "\" | containers_" + image + "=" + count + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, exit_code);
}

unsigned count_in_ps(const std::string& image) {
    unsigned n = 0;
    for (const auto& name : images_of(docker_ps_listing()))
        n += name == image ? 1 : 0;
    return n;
}

TEST_F(docker_engine, counts_equal_docker_ps_before_and_after_a_container_stops) {
    const unsigned per_image[] = {3, 2, 1};
    std::vector<std::string> alpha;
    for (size_t i = 0; i < image_names.size(); ++i)
        for (unsigned n = 0; n < per_image[i]; ++n) {
            std::string id = start_container(image_names[i]);
            if (i == 0)
                alpha.push_back(id);
        }
    ASSERT_FALSE(HasFailure());
    expect_counts_equal_docker_ps();
    for (size_t i = 0; i < image_names.size(); ++i) {
        ASSERT_EQ(count_in_ps(image_names[i]), per_image[i]);
        expect_image_count(image_names[i], per_image[i], {}, "OK", 0);
    }
    expect_image_count(image_names[0], 3, {"-c", "3:"}, "OK", 0);
    expect_image_count("quorvel-test-absent", 0, {}, "OK", 0);
    // The name must match as the engine writes it: the tag belongs to it.
    expect_image_count("quorvel-test-alpha-" + run_id, 0, {}, "OK", 0);

    auto kill = run_shell(std::string(docker) + " kill " + alpha[0]);
    ASSERT_EQ(kill.status, 0) << kill.out;
    // The engine only sends the signal; the container counts as running until its exit is handled.
    auto stopped = run_shell("timeout 60 " + std::string(docker) + " wait " + alpha[0]);
    ASSERT_EQ(stopped.status, 0) << "the killed container did not stop: " << stopped.out;
    ASSERT_EQ(count_in_ps(image_names[0]), 2u);
    expect_counts_equal_docker_ps();
    expect_image_count(image_names[0], 2, {"-c", "3:"}, "CRITICAL", 2);
    expect_image_count(image_names[1], 2, {"-w", "1"}, "WARNING", 1);
}

struct memory_figures {
    int64_t cache = 0, rss = 0, swap = 0, unevictable = 0;
    int64_t pgfault = 0, pgmajfault = 0, pgpgin = 0, pgpgout = 0;
};

const std::string engine_group = "/sys/fs/cgroup/memory/docker";

// The hierarchical figures of a memory group of version 1 (the engine's, or a container's below it).
memory_figures read_kernel_memory_stat(const std::string& group = engine_group) {
    memory_figures figures;
    FILE* file = fopen((group + "/memory.stat").c_str(), "r");
    EXPECT_NE(file, nullptr) << group;
    if (file == nullptr)
        return figures;
    const std::pair<const char*, int64_t*> keys[] = {
        {"total_cache", &figures.cache},     {"total_rss", &figures.rss},
        {"total_swap", &figures.swap},       {"total_unevictable", &figures.unevictable},
        {"total_pgfault", &figures.pgfault}, {"total_pgmajfault", &figures.pgmajfault},
        {"total_pgpgin", &figures.pgpgin},   {"total_pgpgout", &figures.pgpgout},
    };
    char key[128];
    long long value;
    while (fscanf(file, "%127s %lld", key, &value) == 2)
        for (const auto& [name, field] : keys)
            if (std::string(key) == name)
                *field = value;
    fclose(file);
    return figures;
}

// The events the kernel may hold back from a group's memory.stat until its next flush: it folds a
// group's pending updates in once they pass 64 (its charge batch) for every processor online.
int64_t unflushed_events() {
    return 64 * sysconf(_SC_NPROCESSORS_ONLN);
}

// Polls every 50 ms until ready() holds, for at most a minute; true once it held.
bool wait_until(const std::function<bool()>& ready) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
        if (ready())
            return true;
        usleep(50 * 1000);
    }
    return ready();
}

// A figure of the probe's first reading lies between the kernel's readings just before and just after
// the run, cut to whole KiB, give or take what an idle group's memory moves in a few seconds.
void expect_between(const char* name, int64_t probe, int64_t before, int64_t after) {
    const int64_t slack = 4 << 20;
    int64_t low = (std::min(before, after) / 1024) * 1024 - slack;
    int64_t high = (std::max(before, after) / 1024) * 1024 + slack;
    EXPECT_GE(probe, low) << name;
    EXPECT_LE(probe, high) << name;
}

// The kernel folds the per-CPU event counts into memory.stat in batches: true once the container's own
// group shows its faults growing, so that they are counted before the probe starts.
bool faults_grow(const std::string& container) {
    const std::string group = engine_group + "/" + container;
    int64_t seen = read_kernel_memory_stat(group).pgfault;
    return wait_until([&] {
        int64_t now = read_kernel_memory_stat(group).pgfault;
        bool grew = seen > 0 && now > seen;
        seen = now;
        return grew;
    });
}

void docker_engine::start_faulting_container(std::string* id) {
    *id = start_container(image_names[1], "/bin/busybox sh -c 'while :; do /bin/busybox true; done'");
    ASSERT_FALSE(HasFailure());
    if (access((engine_group + "/memory.stat").c_str(), R_OK) != 0) {
        const char* ci = getenv("CI");
        if (ci != nullptr && std::string(ci) == "true")
            FAIL() << "the engine keeps no " << engine_group << " group: it must use the cgroupfs driver";
        GTEST_SKIP() << "the engine that answers keeps no " << engine_group << " group (not cgroupfs v1)";
    }
    ASSERT_TRUE(faults_grow(*id)) << "the busy container never faulted a page";
}

// The arguments of the NRPE example's memory command, the probe's path left out.
std::vector<std::string> shipped_memory_arguments() {
    std::ifstream example(std::string(TEST_SOURCE_DIR) + "/../schedulers/nrpe/quorvel.cfg.in");
    const std::string key = "command[probe_vessel_memory]=";
    std::string line;
    while (std::getline(example, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::istringstream words(line.substr(key.size()));
        std::vector<std::string> arguments;
        std::string word;
        words >> word;  // the probe
        while (words >> word)
            arguments.push_back(word);
        return arguments;
    }
    return {};
}

TEST_F(docker_engine, memory_figures_agree_with_the_kernel) {
    start_container(image_names[0]);
    std::string busy;
    start_faulting_container(&busy);
    if (HasFailure() || IsSkipped())
        return;

    // The engine group's hierarchical figures, just before and just after the run, hold every container's,
    // other users' containers that come and go meanwhile included: a removed group's events stay counted
    // in its parent.
    const int delay = 4;
    memory_figures before = read_kernel_memory_stat();
    auto result = run_vessel({"--memory", "--byte", std::to_string(delay)});
    memory_figures after = read_kernel_memory_stat();
    auto running = run_shell(std::string(docker) + " inspect -f '{{.State.Running}}' " + busy);

    ASSERT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.err, "");
    unsigned long long used = 0, cache = 0, rss = 0, swap = 0, unevictable = 0;
    long long pgfault = 0, pgmajfault = 0, pgpgin = 0, pgpgout = 0;
    int consumed = 0;
    int fields = sscanf(result.out.c_str(),
                        "vessel memory OK: %llu B memory used | cache=%lluB rss=%lluB swap=%lluB unevictable=%lluB "
                        "pgfault=%lld pgmajfault=%lld pgpgin=%lld pgpgout=%lld\n%n",
                        &used, &cache, &rss, &swap, &unevictable, &pgfault, &pgmajfault, &pgpgin, &pgpgout, &consumed);
    ASSERT_EQ(fields, 9) << result.out;
    EXPECT_EQ(static_cast<size_t>(consumed), result.out.size()) << result.out;
    EXPECT_EQ(used, cache + rss + swap);
    for (unsigned long long figure : {cache, rss, swap, unevictable})
        EXPECT_EQ(figure % 1024, 0u);
    expect_between("cache", static_cast<int64_t>(cache), before.cache, after.cache);
    expect_between("rss", static_cast<int64_t>(rss), before.rss, after.rss);
    expect_between("swap", static_cast<int64_t>(swap), before.swap, after.swap);
    expect_between("unevictable", static_cast<int64_t>(unevictable), before.unevictable, after.unevictable);
    // The counters only grow: the probe's delta over its delay lies within the engine group's over the
    // whole run, give or take what the kernel had not yet folded into the engine group's figures.
    const std::tuple<const char*, long long, int64_t, int64_t> counters[] = {
        {"pgfault", pgfault, before.pgfault, after.pgfault},
        {"pgmajfault", pgmajfault, before.pgmajfault, after.pgmajfault},
        {"pgpgin", pgpgin, before.pgpgin, after.pgpgin},
        {"pgpgout", pgpgout, before.pgpgout, after.pgpgout},
    };
    for (const auto& [name, delta, first, last] : counters) {
        SCOPED_TRACE(name);
        EXPECT_GE(delta, 0);
        EXPECT_LE(delta, last - first + unflushed_events());
    }
    EXPECT_EQ(running.out, "true\n") << "the busy container stopped during the run";
    EXPECT_GT(after.pgfault, before.pgfault) << "the kernel counted no fault of the busy container";
    EXPECT_GT(pgfault, 0) << "the busy container faulted all through the delay";
}

// The kernel brings a group's event counts up to date when its memory.stat is read with many updates
// pending, or on its periodic flush (every 2 seconds, later on a loaded host): read from the containers'
// own groups, a container that faults all the time shows faults in every run of the shipped command,
// never 0, however busy the host is.
TEST_F(docker_engine, the_shipped_memory_command_sees_faults_in_every_run) {
    std::string busy;
    start_faulting_container(&busy);
    if (HasFailure() || IsSkipped())
        return;
    const std::vector<std::string> arguments = shipped_memory_arguments();
    ASSERT_FALSE(arguments.empty()) << "no probe_vessel_memory command in the NRPE example";

    std::string faults;
    int runs_without_faults = 0;
    for (int run = 0; run < 20; ++run) {
        auto result = run_vessel(arguments);
        long long pgfault = -1;
        size_t at = result.out.find(" pgfault=");
        if (at != std::string::npos)
            pgfault = std::atoll(result.out.c_str() + at + 9);
        EXPECT_NE(at, std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
        faults += std::to_string(pgfault) + " ";
        runs_without_faults += pgfault > 0 ? 0 : 1;
    }
    auto running = run_shell(std::string(docker) + " inspect -f '{{.State.Running}}' " + busy);
    EXPECT_EQ(running.out, "true\n") << "the busy container stopped during the runs";
    EXPECT_EQ(runs_without_faults, 0) << "pgfault of each run: " << faults;
    printf("pgfault of each run: %s\n", faults.c_str());
}

// The number of containers docker ps lists for the filters (e.g. "--filter health=unhealthy").
unsigned docker_ps_count(const std::string& filters) {
    auto ps = run_shell(std::string(docker) + " ps -q " + filters);
    EXPECT_EQ(ps.status, 0) << ps.out;
    return static_cast<unsigned>(lines_of(ps.out).size());
}

// The --health line for counts: healthy, unhealthy, starting, none, restarting.
std::string health_line(const std::vector<unsigned>& counts) {
    const unsigned running = counts[0] + counts[1] + counts[2] + counts[3];
    const char* word = counts[1] > 0 ? "CRITICAL" : "OK";
    return std::string("vessel health ") + word + ": " + std::to_string(counts[1]) + " unhealthy of " +
           std::to_string(running) + " running container(s), " + std::to_string(counts[4]) +
           " restarting | healthy=" + std::to_string(counts[0]) + " unhealthy=" + std::to_string(counts[1]) +
           " starting=" + std::to_string(counts[2]) + " none=" + std::to_string(counts[3]) +
           " restarting=" + std::to_string(counts[4]) + "\n";
}

// The lines the probe may print, from the engine's own filters asked just before and just after it, once the
// two agree (another client of the engine may change the set in between); none when they never do. The
// container that keeps restarting (its full id given) runs for a blink between its restarts: each request,
// the probe's and docker ps's alike, may meet it in either state. It is left out of docker ps's counts, and
// the probe may count it as running without a health command, as restarting, as both or as neither.
std::vector<std::string> expected_health_lines(const std::vector<std::string>& args, const std::string& flapping,
                                               harness::probe_result* result) {
    const char* const states[] = {"healthy", "unhealthy", "starting", "none"};
    // The ids, not only their number: a container that another client removes and one it starts meanwhile
    // leave the number as it was.
    auto ids_without_flapping = [&](const std::string& filters) {
        auto ps = run_shell(std::string(docker) + " ps -q --no-trunc " + filters);
        EXPECT_EQ(ps.status, 0) << ps.out;
        std::set<std::string> ids;
        for (const auto& id : lines_of(ps.out))
            if (id != flapping)
                ids.insert(id);
        return ids;
    };
    auto census = [&] {
        std::vector<std::set<std::string>> listed;
        for (const char* state : states)
            listed.push_back(ids_without_flapping(std::string("--filter status=running --filter health=") + state));
        listed.push_back(ids_without_flapping("--filter status=restarting"));
        return listed;
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto listed = census();
        *result = run_vessel(args);
        if (census() != listed)
            continue;
        std::vector<unsigned> before;
        for (const auto& ids : listed)
            before.push_back(static_cast<unsigned>(ids.size()));
        std::vector<std::string> lines;
        for (unsigned as_running : {0u, 1u})
            for (unsigned as_restarting : {0u, 1u}) {
                auto counts = before;
                counts[3] += as_running;
                counts[4] += as_restarting;
                lines.push_back(health_line(counts));
            }
        return lines;
    }
    return {};
}

// Real containers of every health (a failing health command, a passing one, one whose first check is an
// hour away, none) and one that keeps restarting: --health counts them as the engine's own filters do and
// an unhealthy container is CRITICAL; with the unhealthy one gone the run is OK.
TEST_F(docker_engine, health_counts_agree_with_the_engines_filters) {
    const std::string health = " --health-interval 1s --health-retries 1 --health-cmd ";
    const std::string sick = start_container(health + "'/bin/busybox false' " + image_names[0]);
    start_container(health + "'/bin/busybox true' " + image_names[0]);
    start_container("--health-interval 1h --health-start-period 1h --health-cmd '/bin/busybox true' " + image_names[1]);
    start_container(image_names[1]);
    const std::string flapping = start_container("--restart always " + image_names[2], "/bin/busybox false");
    ASSERT_FALSE(HasFailure());
    // The first checks run within a second or two: wait for their verdicts, bounded.
    for (int i = 0; i < 600; ++i) {
        if (docker_ps_count("--filter label=" + test_label + " --filter health=unhealthy") == 1 &&
            docker_ps_count("--filter label=" + test_label + " --filter health=healthy") == 1)
            break;
        usleep(100000);
    }
    ASSERT_EQ(docker_ps_count("--filter label=" + test_label + " --filter health=unhealthy"), 1u);

    harness::probe_result result;
    auto expected = expected_health_lines({"--health"}, flapping, &result);
    ASSERT_FALSE(expected.empty()) << "docker ps kept changing while the probe ran";
    EXPECT_THAT(expected, ::testing::Contains(result.out));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2);

    // Of one image: the unhealthy one and the healthy one.
    auto one = run_vessel({"--health", "--image", image_names[0], "-w", "0", "-c", "5"});
    EXPECT_EQ(one.out, "vessel health WARNING: 1 unhealthy of 2 running container(s) of type \"" + image_names[0] +
                           "\", 0 restarting | healthy=1 unhealthy=1 starting=0 none=0 restarting=0\n");
    EXPECT_EQ(one.exit_code, 1);

    ASSERT_EQ(run_shell(std::string(docker) + " rm -f " + sick).status, 0);
    expected = expected_health_lines({"--health"}, flapping, &result);
    ASSERT_FALSE(expected.empty()) << "docker ps kept changing while the probe ran";
    EXPECT_THAT(expected, ::testing::Contains(result.out));
    EXPECT_EQ(result.exit_code, result.out.find(" CRITICAL: ") == std::string::npos ? 0 : 2);
}

}  // namespace
