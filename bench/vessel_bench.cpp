// probe_vessel against a real Docker engine running N containers (default 200):
// wall time of one run beside a minimal libcurl program making the same request
// (curl_get_tool) and beside `docker ps -q | wc -l`, then the peak resident
// memory of the probe and of the libcurl program beside the reply size.
// Starts the engine unless one answers (tests/docker_engine.sh), makes the
// containers of a busybox image, and removes them again unless --keep is given.
// Usage: vessel_bench [--containers=N] [--keep] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "startup_compare.h"

namespace {

const std::string source_dir = [] {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}();
const char* const docker = "/usr/bin/docker";
const char* const bench_label = "quorvel-bench=vessel";
const char* const bench_image = "quorvel-bench-busybox:1";

std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

size_t line_count(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// argv with the terminating null pointer that startup's runners take.
std::vector<const char*> terminated(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    return argv;
}

// One run of argv with its output to /dev/null; a failed run ends the benchmark.
void spawn_and_wait(const std::vector<const char*>& argv) {
    int exit_code = 0;
    startup::run_once(terminated(argv), &exit_code);
    if (exit_code != 0) {
        fprintf(stderr, "%s ended with %d\n", argv[0], exit_code);
        exit(1);
    }
}

long peak_rss_kb(const std::vector<const char*>& argv) {
    return startup::peak_rss_kb(terminated(argv));
}

const std::string probe = std::string(PROBE_BIN_DIR) + "/probe_vessel";
const std::string curl_tool = std::string(PROBE_BIN_DIR) + "/bench/curl_get_tool";
std::vector<double> medians;  // probe, curl tool, docker ps: median wall time in ms

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Each iteration runs the three programs one after the other, so that a change in the engine's or
// the machine's load falls on all three alike; the ratios are those of the median wall times.
void round_robin(benchmark::State& state) {
    const std::vector<std::vector<const char*>> programs = {
        {probe.c_str()}, {curl_tool.c_str()}, {"/bin/sh", "-c", "/usr/bin/docker ps -q | wc -l"}};
    std::vector<std::vector<double>> times(programs.size());
    for (auto _ : state) {
        for (size_t i = 0; i < programs.size(); ++i) {
            double start = startup::now_ms();
            spawn_and_wait(programs[i]);
            times[i].push_back(startup::now_ms() - start);
        }
    }
    double probe_ms = median_of(times[0]), curl_ms = median_of(times[1]), ps_ms = median_of(times[2]);
    state.counters["probe_ms"] = probe_ms;
    state.counters["curl_ms"] = curl_ms;
    state.counters["docker_ps_ms"] = ps_ms;
    state.counters["probe/curl"] = probe_ms / curl_ms;
    state.counters["probe/docker_ps"] = probe_ms / ps_ms;
    medians = {probe_ms, curl_ms, ps_ms};
}

std::string started_engine;  // the pid of an engine this program started

// Brings the running bench containers to exactly n.
void set_up_containers(size_t n) {
    // The same lock as the tests against the engine: they would count these containers.
    int lock_fd = open("/var/tmp/quorvel-docker.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX) != 0) {
        perror("/var/tmp/quorvel-docker.lock");
        exit(1);
    }
    int status = 0;
    std::string engine = shell(source_dir + "/tests/docker_engine.sh start", &status);
    if (status != 0) {
        fprintf(stderr, "no engine: %s\n", engine.c_str());
        exit(1);
    }
    if (shell(std::string(docker) + " image inspect " + bench_image + " >/dev/null 2>&1; echo $?") != "0\n") {
        std::string dir = shell("mktemp -d /tmp/quorvel-bench.XXXXXX");
        dir.pop_back();
        shell("mkdir -p " + dir + "/bin && cp /bin/busybox " + dir + "/bin/ && tar -C " + dir + " -c . | " + docker +
              " import - " + bench_image + " >/dev/null && rm -rf " + dir);
    }
    std::string filter = std::string(" --filter label=") + bench_label;
    size_t running = line_count(shell(std::string(docker) + " ps -q" + filter));
    if (running < n)
        shell("seq " + std::to_string(n - running) + " | xargs -P 16 -I{} " + docker +
              " run -d --network none --label " + bench_label + " " + bench_image +
              " /bin/busybox sleep 86400 >/dev/null");
    else if (running > n)
        shell(std::string(docker) + " ps -q" + filter + " | head -n " + std::to_string(running - n) + " | xargs -r " +
              docker + " rm -f >/dev/null");
    if (engine.rfind("started ", 0) == 0) {
        started_engine = engine.substr(8, engine.find('\n') - 8);
        fprintf(stderr, "started an engine, pid %s\n", started_engine.c_str());
    }
}

void tear_down_containers() {
    shell(std::string(docker) + " ps -aq --filter label=" + bench_label + " | xargs -r -n 50 " + docker +
          " rm -f >/dev/null");
    shell(std::string(docker) + " rmi " + bench_image + " >/dev/null 2>&1");
    if (!started_engine.empty())
        shell(source_dir + "/tests/docker_engine.sh stop " + started_engine);
}

double median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    size_t containers = 200;
    bool keep = false;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--containers=", 13) == 0)
            containers = strtoul(argv[i] + 13, nullptr, 10);
        else if (strcmp(argv[i], "--keep") == 0)
            keep = true;
        else
            rest.push_back(argv[i]);
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());

    set_up_containers(containers);
    size_t running = line_count(shell(std::string(docker) + " ps -q"));
    std::string reply_bytes = shell(curl_tool);
    reply_bytes.erase(reply_bytes.find_last_not_of('\n') + 1);
    printf("engine runs %zu containers; reply %s bytes\n", running, reply_bytes.c_str());
    printf("probe says: %s", shell(probe).substr(0, 80).c_str());
    printf("...\n");

    benchmark::RegisterBenchmark("probe_curl_dockerps_round", round_robin)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(150);
    benchmark::RunSpecifiedBenchmarks();

    std::vector<long> probe_rss, curl_rss;
    for (int i = 0; i < 7; ++i) {
        probe_rss.push_back(peak_rss_kb({probe.c_str()}));
        curl_rss.push_back(peak_rss_kb({curl_tool.c_str()}));
    }
    double probe_ms = medians[0], curl_ms = medians[1], ps_ms = medians[2];
    printf("\n%zu containers, reply %s bytes\n", running, reply_bytes.c_str());
    printf("median wall: probe_vessel %.2f ms, curl_get_tool %.2f ms, docker ps -q | wc -l %.2f ms\n", probe_ms,
           curl_ms, ps_ms);
    printf("probe_vessel / curl_get_tool = %.3f (target <= 1.05)\n", probe_ms / curl_ms);
    printf("probe_vessel / docker ps     = %.3f (target <= 0.8)\n", probe_ms / ps_ms);
    printf("peak RSS: probe_vessel %.0f KiB, curl_get_tool %.0f KiB, difference %.0f KiB (target <= 1536 at 500)\n",
           median(probe_rss), median(curl_rss), median(probe_rss) - median(curl_rss));

    if (!keep)
        tear_down_containers();
    benchmark::Shutdown();
    return 0;
}
