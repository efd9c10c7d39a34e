// probe_vessel end to end: the real binary with its command line, against a
// stand-in engine on /var/run/docker.sock and with memory.stat fixtures staged
// at /sys/fs/cgroup/memory/docker, each in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cgroup_memory_fixture.h"
#include "harness.h"

namespace {

const std::string usage_text =
    "probe_vessel (quorvel) v" QUORVEL_VERSION
    "\n"
    "This plugin returns some runtime metrics exposed by Docker\n"
    "Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n"
    "Usage:\n"
    "  probe_vessel [--image IMAGE] [-w COUNTER] [-c COUNTER]\n"
    "  probe_vessel --memory [-b,-k,-m,-g] [--unit UNIT] [-w COUNTER] [-c COUNTER] [delay]\n"
    "  probe_vessel --health [--image IMAGE] [-w COUNTER] [-c COUNTER]\n"
    "Options:\n"
    "  -i, --image IMAGE   limit the investigation only to the containers running IMAGE\n"
    "  -M, --memory    return the runtime memory metrics (alpha!)\n"
    "  --health        count the running containers by health and judge the unhealthy ones\n"
    "                  (without -w and -c any unhealthy container is critical)\n"
    "  -e, --engine ENGINE   docker (the default) or podman: its default socket and its control groups\n"
    "  -s, --socket PATH   the engine's Unix socket (default: /var/run/docker.sock; podman: /run/podman/podman.sock)\n"
    "  -b,-k,-m,-g     show output in bytes, KB (the default), MB, or GB\n"
    "  --unit UNIT     the same by name: B, kB, MB or GB (or -b, -k, -m, -g; empty: kB)\n"
    "  -w, --warning COUNTER    warning threshold\n"
    "  -c, --critical COUNTER   critical threshold\n"
    "  -t, --timeout SECONDS   seconds to wait for the Docker engine (default: 10)\n"
    "  -v, --verbose   show details for command-line debugging (the monitoring host may truncate the output)\n"
    "  -h, --help      display this help and exit\n"
    "  -V, --version   output version information and exit\n"
    "  delay is the delay between updates in seconds (default: 1sec)\n"
    "  the kernel updates the paging counts about every 2 seconds: a delay below 3 can show 0\n"
    "Examples:\n"
    "  probe_vessel -w 100 -c 120\n"
    "  probe_vessel --image nginx -c 5:\n"
    "  probe_vessel --memory -m -w 512 -c 640 5\n"
    "  probe_vessel --health -w 0 -c 2\n";

// Runs the real binary once and returns its output streams, exit code, any harness error and
// whatever the server reported. The stage callback prepares the files the probe will see, and the
// serve callback plays the other side during the run, as the engine or as the rewriter of
// memory.stat. Both default to empty functions, which is enough for command lines that end before
// touching either.
harness::probe_result run_vessel(const std::vector<std::string>& args, std::function<void()> stage = {},
                                 std::function<void()> serve = {}) {
    harness::run_options options;
    options.args = args;
    options.stage = std::move(stage);
    options.serve = std::move(serve);
    // A probe that waited for a delay argument of 60 in the container mode would be killed and show no output.
    options.timeout_seconds = 30;
    return harness::run_probe(harness::probe_path("probe_vessel"), options);
}

// --- the command line -------------------------------------------------------

struct command_line_case {
    std::vector<std::string> args;
    // The two streams are checked apart because the probe uses them differently: a bad delay or
    // timeout value gives one line on stdout and nothing on stderr, while a usage refusal leaves
    // stdout empty and writes to stderr.
    std::string out;
    std::string err;
    int exit_code;
};

TEST(vessel_command_line, usage_version_and_refusals) {
    REQUIRE_NAMESPACES();
    // The option parser names the program by argv[0] as run: the binary's full path.
    const std::string parser = harness::probe_path("probe_vessel") + ": ";
    const std::string diagnostic = parser + "unrecognized option '--nope'\n";
    const command_line_case cases[] = {
        {{"-h"}, usage_text, "", 0},
        {{"--help", "--nope"}, usage_text, "", 0},
        {{"-V"},
         "probe_vessel (quorvel) v" QUORVEL_VERSION "\n"
         "Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n",
         "",
         0},
        {{"--nope", "-V"}, "", diagnostic + usage_text, 3},
        {{"-i"}, "", parser + "option requires an argument -- 'i'\n" + usage_text, 3},
        {{"--warning"}, "", parser + "option '--warning' requires an argument\n" + usage_text, 3},
        {{"-x"}, "", parser + "invalid option -- 'x'\n" + usage_text, 3},
        // --image with --memory is refused, but only after the delay has been read.
        {{"--image", "nginx", "--memory"}, "", usage_text, 3},
        {{"--image", "nginx", "--memory", "0"}, "probe_vessel: delay must be positive integer\n", "", 3},
        {{"-M", "-w", "20:10"}, "", usage_text, 3},
        {{"--health", "--memory"}, "", usage_text, 3},
        {{"-H"}, "", parser + "invalid option -- 'H'\n" + usage_text, 3},
        {{"-c", "10:abc"}, "", usage_text, 3},
        // The delay is validated in the container mode too.
        {{"0"}, "probe_vessel: delay must be positive integer\n", "", 3},
        {{"61"}, "probe_vessel: too large delay value (greater than 60)\n", "", 3},
        {{"-1"}, "", parser + "invalid option -- '1'\n" + usage_text, 3},
        {{"--", "-1"}, "probe_vessel: too large delay value (greater than 60)\n", "", 3},
        {{"5s"}, "probe_vessel: failed to parse argument: '5s'\n", "", 3},
        // The time limit, read like the delay, before it and in both modes.
        {{"-t", "0"}, "probe_vessel: timeout must be positive integer\n", "", 3},
        {{"--timeout=3601"}, "probe_vessel: too large timeout value (greater than 3600)\n", "", 3},
        {{"-t", "-1", "--memory"}, "probe_vessel: too large timeout value (greater than 3600)\n", "", 3},
        {{"-t10s", "0"}, "probe_vessel: failed to parse argument: '10s'\n", "", 3},
        {{"-t", "3600", "0"}, "probe_vessel: delay must be positive integer\n", "", 3},
        {{"-t", "5", "-t", "0"}, "probe_vessel: timeout must be positive integer\n", "", 3},
        {{"-t"}, "", parser + "option requires an argument -- 't'\n" + usage_text, 3},
        // A socket is an absolute path that a Unix address can hold (107 bytes and its terminator), in
        // both modes; an engine is docker or podman, written so.
        {{"-s", "docker.sock"}, "", usage_text, 3},
        {{"--socket", "./run/docker.sock", "-M"}, "", usage_text, 3},
        {{"--socket="}, "", usage_text, 3},
        {{"-s", ""}, "", usage_text, 3},
        {{"-s", "/run/" + std::string(103, 'x')}, "", usage_text, 3},
        {{"-s", "/run/docker.sock", "-s", "run/docker.sock"}, "", usage_text, 3},
        {{"-s"}, "", parser + "option requires an argument -- 's'\n" + usage_text, 3},
        {{"-e", "Podman"}, "", usage_text, 3},
        {{"--engine", "podman "}, "", usage_text, 3},
        {{"--engine="}, "", usage_text, 3},
        {{"-e", "docker,podman", "-M"}, "", usage_text, 3},
        {{"-e", "containerd"}, "", usage_text, 3},
        {{"--engine"}, "", parser + "option '--engine' requires an argument\n" + usage_text, 3},
        // A unit is named exactly as the output writes it (or as its option); any other name is refused, never read
        // as kB.
        {{"-M", "--unit", "MiB"}, "", usage_text, 3},
        {{"-M", "--unit=mb"}, "", usage_text, 3},
        {{"-M", "--unit", "MB "}, "", usage_text, 3},
        {{"-M", "--unit", "-M"}, "", usage_text, 3},
        {{"-M", "--unit", "m"}, "", usage_text, 3},
        {{"-M", "--unit"}, "", parser + "option '--unit' requires an argument\n" + usage_text, 3},
        {{"-M", "-u", "MB"}, "", parser + "invalid option -- 'u'\n" + usage_text, 3},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args)
            joined += arg + " ";
        SCOPED_TRACE(joined);
        auto result = run_vessel(c.args);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// --- the container mode against a stand-in engine ---------------------------

// Answers every request on the socket at path with one HTTP/1.1 reply holding the body answer gives for its
// request line, and reports the request line, the host and the user agent of each request it got.
std::function<void()> stand_in_engine(std::function<std::string(const std::string&)> answer,
                                      const std::string& path = "/var/run/docker.sock") {
    return [answer, path] {
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            harness::stage_fail("stand-in engine: socket path too long");
        strcpy(address.sun_path, path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0)
            harness::stage_fail(std::string("stand-in engine: ") + strerror(errno));
        harness::server_ready();
        for (;;) {
            int client = accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request = harness::read_request_head(client);
            size_t line_end = request.find("\r\n");
            auto header = [&request](const std::string& name) {
                size_t at = request.find("\r\n" + name + ": ");
                return at == std::string::npos ? std::string()
                                               : request.substr(at + 2, request.find("\r\n", at + 2) - at - 2);
            };
            harness::report(request.substr(0, line_end) + "|" + header("Host") + "|" + header("User-Agent") + "\n");
            const std::string body = answer(request.substr(0, line_end));
            std::string reply =
                "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            ssize_t ignored = write(client, reply.data(), reply.size());
            (void)ignored;
            close(client);
        }
    };
}

// The same body for every request.
std::function<void()> stand_in_engine(const std::string& body, const std::string& path = "/var/run/docker.sock") {
    return stand_in_engine([body](const std::string&) { return body; }, path);
}

// The fresh tmpfs hides the host's own /run, so an engine really running there cannot answer, and
// no leftover socket file can make bind fail. The mount has to come first, as directories made
// before it would be hidden by it. Both engines' default socket directories are made, whichever
// one a test uses.
void stage_run_dir() {
    harness::mount_tmpfs("/run");  // /var/run is /run on this system
    harness::make_dirs("/var/run");
    harness::make_dirs("/run/podman");
}

// Builds one element of the engine's container list. Elements differ only in the image, which is
// pasted in without JSON escaping, so it must hold no quote or backslash. ImageID and the nested
// objects are further keys that the probe has to pass over to find Image.
std::string container(const std::string& image) {
    return R"({"Id":"8dfafdbc3a40","Names":["/c"],"Image":")" + image +
           R"(","ImageID":"sha256:4e5f","Command":"sleep 60","State":"running","Status":"Up 2 minutes",)"
           R"("Labels":{"com.example.role":"web"},"HostConfig":{"NetworkMode":"none"},"Mounts":[]})";
}

struct container_case {
    std::vector<std::string> args;
    std::string body;
    std::string out;
    int exit_code;
};

// Runs the census against a list of two nginx containers and one redis, and against an empty list,
// and checks the status line, the exit code and the exact request sent.
TEST(vessel_containers, counts_per_image_or_for_one_image) {
    REQUIRE_NAMESPACES();
    // Appended piece by piece: GCC 12 at -O2 takes "[" + a string for an overlapping copy (-Wrestrict).
    std::string three = "[";
    three += container("nginx");
    three += ",";
    three += container("redis");
    three += ",";
    three += container("nginx");
    three += "]";
    // A plain threshold alerts above its value and one with a trailing colon below it: 3
    // containers exceed -w 2, and 1 redis container is below -c 2:. When both thresholds are
    // broken, critical wins. With --image the count of that image is judged and no total is
    // printed. The name must match exactly, so nginx:latest finds none of the containers listed as
    // nginx. The 60 in the second row is accepted but not waited for.
    const container_case cases[] = {
        {{},
         three,
         "vessel containers OK: 3 running container(s) | containers_nginx=2 containers_redis=1 containers_total=3\n",
         0},
        {{"-v", "-b", "60"},
         three,
         "vessel containers OK: 3 running container(s) | containers_nginx=2 containers_redis=1 containers_total=3\n",
         0},
        {{"-w", "2"},
         three,
         "vessel containers WARNING: 3 running container(s) | containers_nginx=2 containers_redis=1 "
         "containers_total=3\n",
         1},
        {{"-w", "1", "-c", "2"},
         three,
         "vessel containers CRITICAL: 3 running container(s) | containers_nginx=2 containers_redis=1 "
         "containers_total=3\n",
         2},
        {{"--image", "redis", "-c", "2:"},
         three,
         "vessel containers CRITICAL: 1 running container(s) of type \"redis\" | containers_redis=1\n",
         2},
        {{"-i", "nginx", "-w", "1"},
         three,
         "vessel containers WARNING: 2 running container(s) of type \"nginx\" | containers_nginx=2\n",
         1},
        {{"-i", "nginx:latest"},
         three,
         "vessel containers OK: 0 running container(s) of type \"nginx:latest\" | containers_nginx:latest=0\n",
         0},
        {{}, "[]", "vessel containers OK: 0 running container(s) | containers_total=0\n", 0},
        {{"-c", "1:"}, "[]", "vessel containers CRITICAL: 0 running container(s) | containers_total=0\n", 2},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args)
            joined += arg + " ";
        // Two rows have no arguments at all; the first two characters of the body, "[{" or "[]",
        // tell them apart in a failure message.
        SCOPED_TRACE(joined + c.body.substr(0, 2));
        auto result = run_vessel(c.args, stage_run_dir, stand_in_engine(c.body));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
        // Decoded, the filter is {"status":{"running":true}}. It is the same with --image, which
        // shows that the probe picks out the image itself after the reply. The comparison also
        // requires exactly one request and lower-case hex digits in the escapes.
        EXPECT_EQ(result.report,
                  "GET /containers/json?filters=%7b%22status%22%3a%7b%22running%22%3atrue%7d%7d HTTP/1.1"
                  "|Host: v1.18|User-Agent: libcurl-agent/1.0\n");
    }
}

struct socket_case {
    std::vector<std::string> args;
    std::string listening;  // the stand-in's socket
    std::string out;
    int exit_code;
};

// The census asks the engine on the socket that --socket names, else on the default of the engine that
// --engine names; a socket the engine does not listen on is a failed census.
TEST(vessel_containers, asks_the_engine_on_the_socket_chosen) {
    REQUIRE_NAMESPACES();
    // Appended piece by piece: GCC 12 at -O2 takes "[" + a string for an overlapping copy (-Wrestrict).
    std::string body = "[";
    body += container("docker.io/library/nginx:latest");
    body += ",";
    body += container("localhost/tiny:1");
    body += "]";
    const std::string counted =
        "vessel containers OK: 2 running container(s) | containers_docker.io/library/nginx:latest=1 "
        "containers_localhost/tiny:1=1 containers_total=2\n";
    // A report about reaching the engine names the engine and the socket asked.
    auto absent = [](const char* engine, const std::string& socket) {
        return "probe_vessel: " + std::string(engine) + " at " + socket +
               ": Couldn't connect to server (No such file or directory)\n";
    };
    const std::string longest = "/run/" + std::string(102, 'x');  // 107 bytes
    const socket_case cases[] = {
        {{"--engine", "podman"}, "/run/podman/podman.sock", counted, 0},
        {{"-e", "podman", "-s", "/run/engine.sock"}, "/run/engine.sock", counted, 0},
        {{"--socket=/run/engine.sock", "-e", "docker"}, "/run/engine.sock", counted, 0},
        {{"-s", "/run/other.sock", "-s", "/run/engine.sock"}, "/run/engine.sock", counted, 0},
        {{"-e", "podman", "-e", "docker"}, "/var/run/docker.sock", counted, 0},
        {{"-s", longest}, longest, counted, 0},
        {{"-e", "podman", "--image", "localhost/tiny:1", "-c", "2:"},
         "/run/podman/podman.sock",
         "vessel containers CRITICAL: 1 running container(s) of type \"localhost/tiny:1\" | "
         "containers_localhost/tiny:1=1\n",
         2},
        {{}, "/run/podman/podman.sock", absent("the Docker engine", "/var/run/docker.sock"), 3},
        {{"-e", "podman"}, "/var/run/docker.sock", absent("Podman", "/run/podman/podman.sock"), 3},
        {{"-s", "/run/engine.sock"}, "/var/run/docker.sock", absent("the Docker engine", "/run/engine.sock"), 3},
        {{"-e", "podman", "-s", longest}, "/run/engine.sock", absent("Podman", longest), 3},
        // The path is the operator's text, shown cleaned: the report stays one line.
        {{"-s", "/run/a\nb|c=1"}, "/run/engine.sock", absent("the Docker engine", "/run/a?b?c=1"), 3},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args)
            joined += arg + " ";
        SCOPED_TRACE(joined + "on " + c.listening);
        auto result = run_vessel(c.args, stage_run_dir, stand_in_engine(body, c.listening));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.report,
                  c.exit_code == 3
                      ? ""
                      : "GET /containers/json?filters=%7b%22status%22%3a%7b%22running%22%3atrue%7d%7d HTTP/1.1"
                        "|Host: v1.18|User-Agent: libcurl-agent/1.0\n");
    }
}

TEST(vessel_containers, an_absent_engine_is_unknown_without_a_status_line) {
    REQUIRE_NAMESPACES();
    auto result = run_vessel({"-w", "1"}, stage_run_dir);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(
        result.out.rfind("probe_vessel: the Docker engine at /var/run/docker.sock: Couldn't connect to server", 0), 0u)
        << result.out;
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 3);
}

// The status line is the verdict: a run that could not write it ends with 3, not with the status
// of the line it lost.
TEST(vessel_containers, a_status_line_that_cannot_be_written_ends_with_3) {
    REQUIRE_NAMESPACES();
    // Filled in by hand because the same options serve two runs. The arguments stay empty, which
    // selects the container mode without thresholds.
    harness::run_options options;
    options.stage = stage_run_dir;
    options.serve = stand_in_engine("[]");
    options.timeout_seconds = 30;
    // The ordinary run comes first to show that this setup gives an OK line and exit 0. Only then
    // can the 3 expected below be put down to the lost output.
    auto written = harness::run_probe(harness::probe_path("probe_vessel"), options);
    EXPECT_EQ(written.out, "vessel containers OK: 0 running container(s) | containers_total=0\n");
    EXPECT_EQ(written.exit_code, 0);
    harness::expect_unknown_when_stdout_fails(harness::probe_path("probe_vessel"), options);
}

// --- the memory mode --------------------------------------------------------

std::function<void()> stage_memory_stat(const std::string& content) {
    // The group has to be staged before the file is written into it. The content is captured by
    // value, since the stage runs after this function has returned.
    return [content] {
        stage_memory_group();
        harness::write_file(memory_stat_path, content);
    };
}

TEST(vessel_memory, reports_first_reading_and_counter_deltas_over_the_delay) {
    REQUIRE_NAMESPACES();
    const std::string first = harness::fixture_text("fixtures/cgroup_memory/docker/memory.stat");
    const std::string later = harness::fixture_text("fixtures/cgroup_memory/memory.stat.later");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(later.empty());
    // One container's group below the engine's, its file as the kernel writes a v1 group's.
    const std::string container_stat =
        "/sys/fs/cgroup/memory/docker/0e76292fb3a3f4ef7c6b2b3a9a8c4f1e2d3c4b5a69788796a5b4c3d2e1f00112/memory.stat";
    // Both groups start from the same text, so only the later rewrites can make their counters
    // differ. Cutting the container's path at its last slash gives the directory that must exist
    // before the file is written.
    auto stage = [first, container_stat] {
        stage_memory_group();
        harness::write_file(memory_stat_path, first);
        harness::make_dirs(container_stat.substr(0, container_stat.rfind('/')));
        harness::write_file(container_stat, first);
    };
    // The probe's second readings, after its sleep, find the later texts. The memory figures are those of the
    // engine's group at the first reading; the counters are the container group's changes (the engine group's
    // own counters, which the kernel may bring up to date late, are not used).
    auto result = run_vessel({"--memory", "1"}, stage, [later, container_stat] {
        // The engine group's later text gets an extra total_pgfault of 999999. Had the probe taken
        // its counters from that group, the pgfault figure could not come out as the 10 expected
        // below.
        harness::rewrite_as_read({{memory_stat_path, 1, memory_stat_path, later + "total_pgfault 999999\n"},
                                  {container_stat, 1, container_stat, later}});
    });
    EXPECT_EQ(result.harness_error, "");
    // Memory used is cache + rss + swap, here 1024 + 2048 + 0 = 3072 kB; the 4 kB of unevictable
    // memory are shown but not added. The four paging figures are differences between the two
    // readings, not totals.
    EXPECT_EQ(result.out,
              "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB "
              "pgfault=10 pgmajfault=0 pgpgin=5 pgpgout=3\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    // Each file was rewritten once, in whichever order the server met the opens.
    std::vector<std::string> report;
    // Splits the report at its newlines; each pass moves at just beyond the newline found. Text
    // after the last newline would be dropped, so every report line has to end with one.
    for (size_t at = 0, end; (end = result.report.find('\n', at)) != std::string::npos; at = end + 1)
        report.push_back(result.report.substr(at, end - at));
    std::sort(report.begin(), report.end());
    // In sorted order the container's path comes first, because the 0 that starts its directory
    // name sorts before the m of memory.stat.
    EXPECT_EQ(report,
              (std::vector<std::string>{"rewrote " + container_stat, std::string("rewrote ") + memory_stat_path}));
}

// Nothing rewrites the file between the two readings, so all counter differences are 0. A complete
// status line with exit 0 shows that the run of 2 seconds outlasted the limit of 1.
TEST(vessel_memory, ignores_the_time_limit_it_has_no_peer_for) {
    REQUIRE_NAMESPACES();
    // A delay longer than the limit: a limit applied to the whole run would cut the second reading off.
    auto result = run_vessel({"--memory", "-t", "1", "2"},
                             stage_memory_stat(harness::fixture_text("fixtures/cgroup_memory/docker/memory.stat")));
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out,
              "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB "
              "pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

struct unit_case {
    std::vector<std::string> args;
    std::string out;
    int exit_code;
};

TEST(vessel_memory, reports_in_the_unit_chosen_last) {
    REQUIRE_NAMESPACES();
    // 1.5 GiB cache, 512 MiB + 1000 B rss, 3 MiB + 512 B swap, 5000 B unevictable: each cut to whole KiB.
    const std::string stat =
        "cache 1\ntotal_cache 1610612736\ntotal_rss 536871912\ntotal_rss_huge 2097152\ntotal_swap 3146240\n"
        "total_swapcached 7\ntotal_unevictable 5000\ntotal_pgfault 100\ntotal_pgmajfault 2\ntotal_pgpgin 30\n"
        "total_pgpgout 40\n";
    const std::string zero = " pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n";
    const unit_case cases[] = {
        {{"-M"},
         "vessel memory OK: 2100224 kB memory used | cache=1572864kB rss=524288kB swap=3072kB unevictable=4kB" + zero,
         0},
        {{"-M", "-k"},
         "vessel memory OK: 2100224 kB memory used | cache=1572864kB rss=524288kB swap=3072kB unevictable=4kB" + zero,
         0},
        {{"--memory", "--byte"},
         "vessel memory OK: 2150629376 B memory used | cache=1610612736B rss=536870912B swap=3145728B "
         "unevictable=4096B" +
             zero,
         0},
        {{"-M", "-m"},
         "vessel memory OK: 2051 MB memory used | cache=1536MB rss=512MB swap=3MB unevictable=0MB" + zero,
         0},
        {{"-M", "--gigabyte"},
         "vessel memory OK: 2 GB memory used | cache=1GB rss=0GB swap=0GB unevictable=0GB" + zero,
         0},
        {{"-g", "-b", "--kilobyte", "-M"},
         "vessel memory OK: 2100224 kB memory used | cache=1572864kB rss=524288kB swap=3072kB unevictable=4kB" + zero,
         0},
        {{"-M", "-m", "--megabyte", "-w", "2000", "-c", "3000"},
         "vessel memory WARNING: 2051 MB memory used | cache=1536MB rss=512MB swap=3MB unevictable=0MB" + zero,
         1},
        {{"-M", "-g", "-c", "1"},
         "vessel memory CRITICAL: 2 GB memory used | cache=1GB rss=0GB swap=0GB unevictable=0GB" + zero,
         2},
        // --unit names the unit of -b, -k, -m or -g; the last unit given, by letter or name, holds.
        {{"-M", "--unit", "B"},
         "vessel memory OK: 2150629376 B memory used | cache=1610612736B rss=536870912B swap=3145728B "
         "unevictable=4096B" +
             zero,
         0},
        {{"-M", "--unit=kB", "-w", "2100223"},
         "vessel memory WARNING: 2100224 kB memory used | cache=1572864kB rss=524288kB swap=3072kB unevictable=4kB" +
             zero,
         1},
        {{"-M", "-g", "--unit", "MB", "-c", "3000"},
         "vessel memory OK: 2051 MB memory used | cache=1536MB rss=512MB swap=3MB unevictable=0MB" + zero,
         0},
        {{"--unit", "MB", "-M", "--unit", "GB", "-c", "1"},
         "vessel memory CRITICAL: 2 GB memory used | cache=1GB rss=0GB swap=0GB unevictable=0GB" + zero,
         2},
        // The option of a unit after --unit, as Nagios services of release 25 pass it, means that unit.
        {{"--memory", "--unit", "-m", "-w", "1536", "-c", "4096"},
         "vessel memory WARNING: 2051 MB memory used | cache=1536MB rss=512MB swap=3MB unevictable=0MB" + zero,
         1},
        // An empty unit, as a Nagios service of release 25 leaves it, is the default.
        {{"-M", "-m", "--unit", "", "-w", "2100223"},
         "vessel memory WARNING: 2100224 kB memory used | cache=1572864kB rss=524288kB swap=3072kB unevictable=4kB" +
             zero,
         1},
        {{"-M", "--unit", "-b"},
         "vessel memory OK: 2150629376 B memory used | cache=1610612736B rss=536870912B swap=3145728B "
         "unevictable=4096B" +
             zero,
         0},
        {{"-M", "--unit", "GB", "-b"},
         "vessel memory OK: 2150629376 B memory used | cache=1610612736B rss=536870912B swap=3145728B "
         "unevictable=4096B" +
             zero,
         0},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args)
            joined += arg + " ";
        SCOPED_TRACE(joined);
        auto result = run_vessel(c.args, stage_memory_stat(stat));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

TEST(vessel_memory, judges_the_memory_in_use_in_megabytes) {
    REQUIRE_NAMESPACES();
    // With a warning limit of 512 and a critical limit of 640, the three sizes fall between the
    // limits, above both and below both.
    const std::pair<const char*, std::string> cases[] = {
        {"600", "vessel memory WARNING: 600 MB memory used | cache=0MB rss=600MB swap=0MB unevictable=0MB"},
        {"700", "vessel memory CRITICAL: 700 MB memory used | cache=0MB rss=700MB swap=0MB unevictable=0MB"},
        {"500", "vessel memory OK: 500 MB memory used | cache=0MB rss=500MB swap=0MB unevictable=0MB"},
    };
    for (const auto& [megabytes, line] : cases) {
        SCOPED_TRACE(megabytes);
        // The size in MB becomes bytes, 600 giving 629145600. It is the only key in the file: the
        // others are missing and have to count as 0, not as an error.
        std::string stat = "total_rss " + std::to_string(std::stoll(megabytes) * 1048576) + "\n";
        auto result = run_vessel({"--memory", "-m", "-w", "512", "-c", "640", "1"}, stage_memory_stat(stat));
        EXPECT_EQ(result.out, line + " pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n");
        // The expected exit code is taken from the status word in the expected line, so the two
        // cannot drift apart when a row is added.
        EXPECT_EQ(result.exit_code, line.find("WARNING") != std::string::npos    ? 1
                                    : line.find("CRITICAL") != std::string::npos ? 2
                                                                                 : 0);
    }
}

// Three ways of having no reading: no file in the group, no group at all, and a file that may not
// be opened. Each must end with 3 and one line on stdout.
TEST(vessel_memory, a_missing_or_unreadable_file_is_unknown) {
    REQUIRE_NAMESPACES();
    auto no_file = run_vessel({"-M"}, [] { stage_memory_group(); });
    EXPECT_EQ(no_file.out, "probe_vessel: sysfs file not found: memory.stat (No such file or directory)\n");
    EXPECT_EQ(no_file.err, "");
    EXPECT_EQ(no_file.exit_code, 3);

    // rmdir takes away the group's directory, which must be empty for that. The probe's message is
    // the same as for a missing file, and the threshold does not change the result.
    auto no_group = run_vessel({"-M", "-w", "10"}, [] {
        stage_memory_group();
        rmdir("/sys/fs/cgroup/memory/docker");
    });
    EXPECT_EQ(no_group.out, "probe_vessel: sysfs file not found: memory.stat (No such file or directory)\n");
    EXPECT_EQ(no_group.exit_code, 3);

    // Set up without run_vessel, which has no way to choose the user the probe runs as.
    harness::run_options options;
    options.args = {"--memory"};
    options.stage = [] {
        stage_memory_group();
        // The last argument is the file mode: 0 leaves no read permission for anyone.
        harness::write_file(memory_stat_path, "total_cache 4096\n", 0);
    };
    // Root may read a file whatever its mode, so the refusal only happens if the probe runs as an
    // unprivileged user.
    options.run_as_uid = 65534;
    auto unreadable = harness::run_probe(harness::probe_path("probe_vessel"), options);
    EXPECT_EQ(unreadable.harness_error, "");
    // A file that exists but cannot be opened is reported with its full path and the system's
    // reason, unlike a missing one, which is named only as memory.stat.
    EXPECT_EQ(unreadable.out,
              "probe_vessel: error opening /sys/fs/cgroup/memory/docker/memory.stat (Permission denied)\n");
    EXPECT_EQ(unreadable.err, "");
    EXPECT_EQ(unreadable.exit_code, 3);
}

// --- the health mode against a stand-in engine ------------------------------

// The request line of a census of the filters (the JSON object as the probe writes it), URL-encoded as it sends it.
std::string request_of(const std::string& filters) {
    std::string encoded;
    for (unsigned char c : filters) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02x", c);
        encoded += isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return "GET /containers/json?filters=" + encoded + " HTTP/1.1|Host: v1.18|User-Agent: libcurl-agent/1.0\n";
}

std::string health_filter(const std::string& state) {
    return R"({"status":{"running":true},"health":{")" + state + R"(":true}})";
}

// Each health state is one request with the engine's filters; the stand-in answers each with its own list.
// Docker's engine answers "none" and "restarting" itself; Podman's answers neither (its "none" matches
// nothing and "restarting" is an error), so there none is the running containers less the others and no
// restarting count is shown.
TEST(vessel_health, counts_each_state_with_the_engines_filters) {
    REQUIRE_NAMESPACES();
    auto list = [](int n, const std::string& image) {
        std::string body = "[";
        // Appended piece by piece: GCC 12's Release build draws a false -Wrestrict from "," + std::string.
        for (int i = 0; i < n; ++i) {
            if (i > 0)
                body += ',';
            body += container(image);
        }
        return body + "]";
    };
    // healthy 2 (one of them of image redis), unhealthy 1, starting 1, none 3, restarting 1; 7 running.
    auto answer = [list](const std::string& line) {
        // The request target alone, between "GET " and " HTTP/1.1".
        auto asks = [&line](const std::string& filters) {
            const std::string request = request_of(filters);
            return line.find(request.substr(4, request.find(' ', 4) - 4)) != std::string::npos;
        };
        if (asks(health_filter("unhealthy")))
            return list(1, "nginx");
        if (asks(health_filter("healthy")))
            return std::string("[").append(container("nginx")).append(",").append(container("redis")).append("]");
        if (asks(health_filter("starting")))
            return list(1, "nginx");
        if (asks(health_filter("none")))
            return list(3, "nginx");
        if (asks(R"({"status":{"restarting":true}})"))
            return list(1, "redis");
        return list(6, "nginx");  // Podman's running list: its none are 6 - 4 = 2
    };
    const std::string docker_requests = request_of(health_filter("healthy")) + request_of(health_filter("unhealthy")) +
                                        request_of(health_filter("starting")) + request_of(health_filter("none")) +
                                        request_of(R"({"status":{"restarting":true}})");
    const std::string podman_requests = request_of(health_filter("healthy")) + request_of(health_filter("unhealthy")) +
                                        request_of(health_filter("starting")) +
                                        request_of(R"({"status":{"running":true}})");
    struct health_case {
        std::vector<std::string> args;
        std::string out;
        int exit_code;
        std::string requests;
    };
    const health_case cases[] = {
        {{"--health"},
         "vessel health CRITICAL: 1 unhealthy of 7 running container(s), 1 restarting | healthy=2 unhealthy=1 "
         "starting=1 none=3 restarting=1\n",
         2,
         docker_requests},
        // Empty ranges, as a scheduler passes arguments left unset, are no ranges.
        {{"--health", "-w", "", "-c", ""},
         "vessel health CRITICAL: 1 unhealthy of 7 running container(s), 1 restarting | healthy=2 unhealthy=1 "
         "starting=1 none=3 restarting=1\n",
         2,
         docker_requests},
        // Ranges, when given, judge the unhealthy count.
        {{"--health", "-w", "0", "-c", "2"},
         "vessel health WARNING: 1 unhealthy of 7 running container(s), 1 restarting | healthy=2 unhealthy=1 "
         "starting=1 none=3 restarting=1\n",
         1,
         docker_requests},
        {{"--health", "-c", "1"},
         "vessel health OK: 1 unhealthy of 7 running container(s), 1 restarting | healthy=2 unhealthy=1 "
         "starting=1 none=3 restarting=1\n",
         0,
         docker_requests},
        {{"--health", "--image", "redis"},
         "vessel health OK: 0 unhealthy of 1 running container(s) of type \"redis\", 1 restarting | healthy=1 "
         "unhealthy=0 starting=0 none=0 restarting=1\n",
         0,
         docker_requests},
        {{"--health", "-e", "podman", "-s", "/var/run/docker.sock"},
         "vessel health CRITICAL: 1 unhealthy of 6 running container(s) | healthy=2 unhealthy=1 starting=1 none=2\n",
         2,
         podman_requests},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        auto result = run_vessel(c.args, stage_run_dir, stand_in_engine(answer));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.report, c.requests);
    }
}

// A failed request ends the run as the census does, naming the engine and its socket: no partial counts.
TEST(vessel_health, an_absent_engine_is_unknown) {
    REQUIRE_NAMESPACES();
    auto result = run_vessel({"--health", "-e", "podman"}, stage_run_dir);
    EXPECT_EQ(
        result.out,
        "probe_vessel: Podman at /run/podman/podman.sock: Couldn't connect to server (No such file or directory)\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 3);
}

}  // namespace
