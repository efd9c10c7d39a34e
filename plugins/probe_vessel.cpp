// probe_vessel: counts the containers the local Docker engine (or Podman, whose
// API is Docker's) runs, in total and per image or for one image; with
// --health, counts them by health and judges the unhealthy ones; or, with
// --memory, reports the memory the engine's containers use and their paging
// activity over the delay.
#include <getopt.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container_count.h"
#include "memory_stats.h"
#include "peer_text.h"
#include "probe.h"
#include "probe_frame.h"
#include "thresholds.h"

namespace {

// clang-format off
const option long_options[] = {
    {"image", required_argument, nullptr, 'i'},
    {"memory", no_argument, nullptr, 'M'},
    {"health", no_argument, nullptr, 'H'},  // long only: -H stays refused
    {"byte", no_argument, nullptr, 'b'},
    {"kilobyte", no_argument, nullptr, 'k'},
    {"megabyte", no_argument, nullptr, 'm'},
    {"gigabyte", no_argument, nullptr, 'g'},
    {"unit", required_argument, nullptr, 'u'},  // long only: -u stays refused
    {"timeout", required_argument, nullptr, 't'},
    {"socket", required_argument, nullptr, 's'},
    {"engine", required_argument, nullptr, 'e'},
    PROBE_FRAME_LONG_OPTIONS,
};
// clang-format on

const char docker_socket[] = "/var/run/docker.sock";
const char podman_socket[] = "/run/podman/podman.sock";

// The memory units by their --unit name, each with the option letter that means the same.
struct memory_unit {
    const char* label;   // as --unit takes it and the output writes it
    const char* option;  // the option that chooses the same unit
    unsigned shift;      // the figures in bytes are divided by 2^shift
};
const memory_unit memory_units[] = {{"B", "-b", 0}, {"kB", "-k", 10}, {"MB", "-m", 20}, {"GB", "-g", 30}};

// The unit named exactly (case counts: "mb" or "MiB" is no unit of the probe), or null. Its option is taken as
// a name too, and an empty name as the default, kB: Nagios services of release 25 pass "-m", or nothing, where the
// command now puts it after --unit.
const memory_unit* memory_unit_named(const char* name) {
    if (name[0] == '\0')
        return memory_unit_named("kB");
    for (const auto& unit : memory_units)
        if (strcmp(unit.label, name) == 0 || strcmp(unit.option, name) == 0)
            return &unit;
    return nullptr;
}

void write_usage(FILE* out) {
    print_usage_head(out, "This plugin returns some runtime metrics exposed by Docker");
    fprintf(out, "  %s [--image IMAGE] [-w COUNTER] [-c COUNTER]\n", probe_name);
    fprintf(out, "  %s --memory [-b,-k,-m,-g] [--unit UNIT] [-w COUNTER] [-c COUNTER] [delay]\n", probe_name);
    fprintf(out, "  %s --health [--image IMAGE] [-w COUNTER] [-c COUNTER]\n", probe_name);
    fputs("Options:\n", out);
    fputs("  -i, --image IMAGE   limit the investigation only to the containers running IMAGE\n", out);
    fputs("  -M, --memory    return the runtime memory metrics (alpha!)\n", out);
    fputs("  --health        count the running containers by health and judge the unhealthy ones\n", out);
    fputs("                  (without -w and -c any unhealthy container is critical)\n", out);
    fputs("  -e, --engine ENGINE   docker (the default) or podman: its default socket and its control groups\n", out);
    fprintf(out, "  -s, --socket PATH   the engine's Unix socket (default: %s; podman: %s)\n", docker_socket,
            podman_socket);
    fputs("  -b,-k,-m,-g     show output in bytes, KB (the default), MB, or GB\n", out);
    fputs("  --unit UNIT     the same by name: B, kB, MB or GB (or -b, -k, -m, -g; empty: kB)\n", out);
    fputs("  -w, --warning COUNTER    warning threshold\n", out);
    fputs(PROBE_USAGE_CRITICAL_LINE, out);
    fprintf(out, "  -t, --timeout SECONDS   seconds to wait for the Docker engine (default: %d)\n",
            PROBE_DEFAULT_TIMEOUT);
    print_usage_frame_lines(out, nullptr);
    fprintf(out, "  delay is the delay between updates in seconds (default: %dsec)\n", PROBE_DEFAULT_DELAY);
    fputs("  the kernel updates the paging counts about every 2 seconds: a delay below 3 can show 0\n", out);
    fputs("Examples:\n", out);
    fprintf(out, "  %s -w 100 -c 120\n", probe_name);
    fprintf(out, "  %s --image nginx -c 5:\n", probe_name);
    fprintf(out, "  %s --memory -m -w 512 -c 640 5\n", probe_name);
    fprintf(out, "  %s --health -w 0 -c 2\n", probe_name);
}

// The engine as the reports name it.
const char* engine_name(container_engine engine) {
    return engine == ENGINE_PODMAN ? "Podman" : "the Docker engine";
}

// What a mode hands to the status line: the verdict, the text after the subject, the performance data.
struct mode_report {
    unsigned status;
    const char* subject;  // " containers" or " memory"
    char* text;
    char* perfdata;
};

mode_report count_containers(const threshold_pair* thresholds, const char* socket_path, container_engine engine,
                             const char* image, unsigned timeout, bool verbose) {
    uint32_t count = 0;
    char* perfdata = nullptr;
    docker_running_containers(socket_path, engine_name(engine), &count, image, &perfdata, timeout, verbose);
    unsigned status = thresholds_status(thresholds, static_cast<double>(count));
    char* text = nullptr;
    if (image != nullptr) {
        // The argument goes into the status text: it must neither end the line nor start data.
        char* shown = peer_text_clean(image, strlen(image), SIZE_MAX);
        text = format_alloc("%s: %u running container(s) of type \"%s\"", status_label(status), count, shown);
        free(shown);
    } else {
        text = format_alloc("%s: %u running container(s)", status_label(status), count);
    }
    return {status, " containers", text, perfdata};
}

// The health states an engine filters its running containers by, in the order of the performance data.
const char* const health_states[] = {"healthy", "unhealthy", "starting", "none"};

// The running containers by health, and the restarting ones. Each count is one request with the engine's
// own filters, all within one time limit: the Status text the engine writes for people is not parsed.
// Podman 4's filter "none" matches no container and its API knows no restarting state (the filter is an
// error): there "none" is the running containers less the others, and restarting ones are not counted.
mode_report judge_health(const threshold_pair* thresholds, bool ranges_given, const char* socket_path,
                         container_engine engine, const char* image, unsigned timeout) {
    const probe_deadline deadline = deadline_after(timeout);
    const char* name = engine_name(engine);
    uint32_t counts[4] = {};
    uint32_t known = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (engine == ENGINE_PODMAN && strcmp(health_states[i], "none") == 0)
            continue;
        char* filters = format_alloc("{\"status\":{\"running\":true},\"health\":{\"%s\":true}}", health_states[i]);
        counts[i] = engine_count_matching(socket_path, name, filters, image, deadline);
        known += counts[i];
        free(filters);
    }
    uint32_t running = 0;
    if (engine == ENGINE_PODMAN) {
        running = engine_count_matching(socket_path, name, "{\"status\":{\"running\":true}}", image, deadline);
        // A container can change between the requests: the difference stops at 0.
        counts[3] = running > known ? running - known : 0;
    } else {
        running = known;
    }
    const bool restarts_known = engine != ENGINE_PODMAN;
    const uint32_t restarting =
        restarts_known ? engine_count_matching(socket_path, name, "{\"status\":{\"restarting\":true}}", image, deadline)
                       : 0;

    const uint32_t unhealthy = counts[1];
    unsigned status = ranges_given ? thresholds_status(thresholds, static_cast<double>(unhealthy))
                                   : (unhealthy > 0 ? PROBE_CRITICAL : PROBE_OK);
    char* shown = image != nullptr ? peer_text_clean(image, strlen(image), SIZE_MAX) : nullptr;
    char* of_type = shown != nullptr ? format_alloc(" of type \"%s\"", shown) : format_alloc("%s", "");
    char* restarts = restarts_known ? format_alloc(", %u restarting", restarting) : format_alloc("%s", "");
    char* text = format_alloc("%s: %u unhealthy of %u running container(s)%s%s", status_label(status), unhealthy,
                              running, of_type, restarts);
    char* perfdata =
        format_alloc("healthy=%u unhealthy=%u starting=%u none=%u", counts[0], counts[1], counts[2], counts[3]);
    if (restarts_known) {
        char* all = format_alloc("%s restarting=%u", perfdata, restarting);
        free(perfdata);
        perfdata = all;
    }
    free(shown);
    free(of_type);
    free(restarts);
    return {status, " health", text, perfdata};
}

// Bytes in the chosen unit. The figures are signed in memory.stat and are taken modulo 2^64,
// so that no value of the file can make the arithmetic overflow.
unsigned long long in_unit(int64_t kib, unsigned shift) {
    return (static_cast<uint64_t>(kib) * 1024u) >> shift;
}

mode_report measure_memory(const threshold_pair* thresholds, container_engine engine, unsigned delay,
                           const char* unit_label, unsigned unit_shift) {
    memory_stats* stats = nullptr;
    if (memory_stats_new(&stats) < 0)
        probe_fail(PROBE_UNKNOWN, ENOMEM, "memory exhausted");
    memory_stats_set_engine(stats, engine);

    memory_stats_read(stats);
    // Each figure is cut to whole KiB on its own; unevictable memory is not counted as used.
    int64_t cache_k = memory_stats_get_cache(stats) / 1024;
    int64_t rss_k = memory_stats_get_rss(stats) / 1024;
    int64_t swap_k = memory_stats_get_swap(stats) / 1024;
    int64_t unevictable_k = memory_stats_get_unevictable(stats) / 1024;
    int64_t used_k = static_cast<int64_t>(static_cast<uint64_t>(cache_k) + static_cast<uint64_t>(rss_k) +
                                          static_cast<uint64_t>(swap_k));

    probe_sleep(delay);

    // The counters are the containers' events over the delay, counted per container's group.
    memory_stats_read(stats);
    const memory_events events = memory_stats_interval_events(stats);
    bool page_charging = memory_stats_counts_page_charging(stats);
    memory_stats_release(stats);

    unsigned long long used = in_unit(used_k, unit_shift);
    unsigned status = thresholds_status(thresholds, static_cast<double>(used));
    char* text = format_alloc("%s: %llu %s memory used", status_label(status), used, unit_label);
    char* perfdata =
        format_alloc("cache=%llu%s rss=%llu%s swap=%llu%s unevictable=%llu%s pgfault=%lld pgmajfault=%lld",
                     in_unit(cache_k, unit_shift), unit_label, in_unit(rss_k, unit_shift), unit_label,
                     in_unit(swap_k, unit_shift), unit_label, in_unit(unevictable_k, unit_shift), unit_label,
                     static_cast<long long>(events.pgfault), static_cast<long long>(events.pgmajfault));
    // cgroup v2 keeps no page charging counters: zeros there would look measured, so they are left out.
    if (page_charging) {
        char* all = format_alloc("%s pgpgin=%lld pgpgout=%lld", perfdata, static_cast<long long>(events.pgpgin),
                                 static_cast<long long>(events.pgpgout));
        free(perfdata);
        perfdata = all;
    }
    return {status, " memory", text, perfdata};
}

// The socket a Unix address can hold: an absolute path that fits sun_path with its terminator. A relative
// path would depend on the directory the scheduler happens to start the probe in.
bool usable_socket_path(const char* path) {
    return path[0] == '/' && strlen(path) < sizeof(sockaddr_un::sun_path);
}

}  // namespace

int main(int argc, char* argv[]) {
    probe_set_name(argv[0]);

    frame_options frame{};
    const char* image = nullptr;
    const char* timeout_text = nullptr;
    const char* socket_path = nullptr;  // the engine's default unless -s chose one
    container_engine engine = ENGINE_DOCKER;
    bool memory_mode = false;
    bool health_mode = false;
    const memory_unit* unit = memory_unit_named("kB");  // unless a unit option chooses another
    int option;
    while ((option = getopt_long(argc, argv, "c:w:vi:Mbkmgt:s:e:hV", long_options, nullptr)) != -1) {
        switch (option) {
            case 'H':
                health_mode = true;
                break;
            case 'i':
                image = optarg;
                break;
            case 'M':
                memory_mode = true;
                break;
            case 'b':
                unit = memory_unit_named("B");
                break;
            case 'k':
                unit = memory_unit_named("kB");
                break;
            case 'm':
                unit = memory_unit_named("MB");
                break;
            case 'g':
                unit = memory_unit_named("GB");
                break;
            case 'u':
                unit = memory_unit_named(optarg);
                if (unit == nullptr)  // a unit read as another would judge the ranges in the wrong unit
                    refuse_arguments(write_usage);
                break;
            case 't':
                timeout_text = optarg;
                break;
            case 's':
                if (!usable_socket_path(optarg))
                    refuse_arguments(write_usage);
                socket_path = optarg;
                break;
            case 'e':
                if (strcmp(optarg, "docker") == 0)
                    engine = ENGINE_DOCKER;
                else if (strcmp(optarg, "podman") == 0)
                    engine = ENGINE_PODMAN;
                else
                    refuse_arguments(write_usage);
                break;
            default:
                take_frame_option(option, optarg, &frame, write_usage);
        }
    }

    // The time limit and the delay are validated in both modes; the memory mode talks to no peer and
    // ignores the limit, and only the memory mode waits for the delay.
    const unsigned timeout = read_timeout_argument(timeout_text);
    unsigned delay = PROBE_DEFAULT_DELAY;
    read_sampling_arguments(argc, argv, optind, &delay, nullptr);

    if ((image != nullptr || health_mode) && memory_mode)
        refuse_arguments(write_usage);

    threshold_pair* thresholds = read_threshold_arguments(&frame, write_usage);

    if (socket_path == nullptr)
        socket_path = engine == ENGINE_PODMAN ? podman_socket : docker_socket;

    // A scheduler passes an empty range for an argument left unset: that is no range.
    const bool ranges_given = (frame.warning_text != nullptr && *frame.warning_text != '\0') ||
                              (frame.critical_text != nullptr && *frame.critical_text != '\0');
    mode_report report = memory_mode ? measure_memory(thresholds, engine, delay, unit->label, unit->shift)
                         : health_mode
                             ? judge_health(thresholds, ranges_given, socket_path, engine, image, timeout)
                             : count_containers(thresholds, socket_path, engine, image, timeout, frame.verbose);

    printf("%s%s %s | %s\n", probe_short_name, report.subject, report.text, report.perfdata);
    free(report.text);
    free(report.perfdata);
    thresholds_free(thresholds);
    return static_cast<int>(report.status);
}
