// probe_failover: asks the multipath daemon for its list of paths over the daemon's command socket and reports
// the faulty paths of its maps (a standby path, and one whose check is still in flight, is none); with ranges,
// also asks for the map tree and judges the fewest usable paths (ready or standby) of any map.
// With --nvme it judges the paths of the kernel's native NVMe multipath from sysfs instead, by the same rules.
#include <getopt.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "multipath_client.h"
#include "multipath_reply.h"
#include "nvme_paths.h"
#include "probe.h"
#include "probe_frame.h"
#include "thresholds.h"

namespace {

// The commands. Every daemon generation knows both; the map tree is asked for only when ranges are given.
const char paths_command[] = "show paths";
const char topology_command[] = "show topology";

// clang-format off
const option long_options[] = {
    {"timeout", required_argument, nullptr, 't'},
    {"nvme", no_argument, nullptr, 'n'},  // long only: -n stays refused
    PROBE_FRAME_LONG_OPTIONS,
};
// clang-format on

void write_usage(FILE* stream) {
    print_usage_head(stream, "This plugin checks the multipath topology status.");
    fprintf(stream, "  %s [OPTION]...\n", probe_name);
    fputs("Options:\n", stream);
    fputs("  -w, --warning RANGE     warning range of the fewest healthy paths of any map\n", stream);
    fputs("  -c, --critical RANGE    critical range of the fewest healthy paths of any map\n", stream);
    fputs("                          (ready or standby; a map without one counts 0, and so does no map at all)\n",
          stream);
    fputs("      --nvme              judge the kernel's native NVMe multipath paths (sysfs) instead of the maps\n",
          stream);
    fputs("                          of multipathd, a namespace's paths for a map's\n", stream);
    fprintf(stream, "  -t, --timeout SECONDS   seconds to wait for multipathd (default: %d)\n", PROBE_DEFAULT_TIMEOUT);
    print_usage_frame_lines(stream, nullptr);
    fputs("Examples:\n", stream);
    fprintf(stream, "  %s\n", probe_name);
    fprintf(stream, "  %s -w 2: -c 1:    # WARNING below two healthy paths in a map, CRITICAL at none\n", probe_name);
    fprintf(stream, "  %s --nvme -c 2:   # CRITICAL below two usable paths of an NVMe namespace\n", probe_name);
}

// A range as the performance data writes it, rebuilt from what was read, so that no text of the command line
// reaches the line: [@][start:]end, start "~" for minus infinity, an empty end for plus infinity.
void format_range(const value_range* range, char* text, size_t size) {
    text[0] = '\0';
    if (range == nullptr)
        return;
    int used = snprintf(text, size, "%s", range->alert_mode == ALERT_WHEN_INSIDE ? "@" : "");
    if (range->low_unbounded)
        used += snprintf(text + used, size - static_cast<size_t>(used), "~:");
    else if (range->low != 0 || range->high_unbounded)
        used += snprintf(text + used, size - static_cast<size_t>(used), "%g:", range->low);
    if (!range->high_unbounded)
        snprintf(text + used, size - static_cast<size_t>(used), "%g", range->high);
}

// What the status line of a run with ranges reports: the daemon's maps or the NVMe namespaces.
struct redundancy_line {
    const char* group;         // "map", "namespace"
    const char* adjective;     // how the line calls a path in order: "healthy", "usable"
    const char* none;          // the text for no group at all
    const char* groups_label;  // the label of the group count in the performance data
    int paths;
    int healthy;
    int standby;  // usable paths behind a standby port (maps only)
    int faulty;
    int pending;  // paths whose check is still in flight, neither usable nor faulty (maps only)
    long groups;
    int fewest;           // the fewest paths in order of any group; 0 when there is none
    const char* weakest;  // the group with the fewest; null when there is none
};

// Writes the status line of a run with ranges and returns its status, the worse of the two verdicts: a faulty
// path is CRITICAL, the fewest usable paths of a group are judged by the ranges.
unsigned print_redundancy(const redundancy_line& line, const threshold_pair* thresholds) {
    unsigned status = thresholds_status(thresholds, line.fewest);
    if (line.faulty > 0)
        status = PROBE_CRITICAL;
    char warning_range[64];
    char critical_range[64];
    format_range(thresholds->warning_range, warning_range, sizeof warning_range);
    format_range(thresholds->critical_range, critical_range, sizeof critical_range);
    printf("%s %s: ", probe_short_name, status_label(status));
    if (line.faulty > 0)
        printf("found %d faulty path(s), ", line.faulty);
    if (line.weakest != nullptr)
        printf("%s %s has %d %s path(s)", line.group, line.weakest, line.fewest, line.adjective);
    else
        fputs(line.none, stdout);
    printf(" | paths=%d healthy=%d standby=%d faulty=%d pending=%d %s=%ld fewest_healthy=%d;%s;%s\n", line.paths,
           line.healthy, line.standby, line.faulty, line.pending, line.groups_label, line.groups, line.fewest,
           warning_range, critical_range);
    return status;
}

// Without ranges: CRITICAL naming how many paths are faulty, or OK when none is; returns the status.
unsigned print_faulty_paths(int faulty) {
    const unsigned status = faulty > 0 ? PROBE_CRITICAL : PROBE_OK;
    if (faulty > 0)
        printf("%s %s: found %d faulty path(s)\n", probe_short_name, status_label(status), faulty);
    else
        printf("%s %s\n", probe_short_name, status_label(status));
    return status;
}

// The run of --nvme: every path of the native NVMe multipath judged, the status line written in the shape
// of the daemon's, a namespace for a map; returns the status.
unsigned judge_nvme_paths(bool verbose, const threshold_pair* thresholds, bool ranges) {
    nvme_census census{};
    const int error = nvme_census_read(NVME_SUBSYSTEM_CLASS, &census);
    if (error != 0)
        probe_fail(PROBE_UNKNOWN, error, "cannot read %s", NVME_SUBSYSTEM_CLASS);
    if (verbose)
        nvme_census_list(&census, stdout);
    unsigned status = PROBE_CRITICAL;
    if (ranges) {
        const redundancy_line line = {.group = "namespace",
                                      .adjective = "usable",
                                      .none = "no NVMe namespace",
                                      .groups_label = "namespaces",
                                      .paths = census.usable + census.faulty,
                                      .healthy = census.usable,
                                      .standby = 0,
                                      .faulty = census.faulty,
                                      .pending = 0,
                                      .groups = static_cast<long>(census.namespace_count),
                                      .fewest = census.fewest_usable,
                                      .weakest = census.weakest};
        status = print_redundancy(line, thresholds);
    } else if (census.faulty == 0 && census.weakest != nullptr && census.fewest_usable == 0) {
        // A namespace the kernel keeps without a path is no better than one whose paths all failed.
        printf("%s %s: namespace %s has 0 usable path(s)\n", probe_short_name, status_label(status), census.weakest);
    } else {
        status = print_faulty_paths(census.faulty);
    }
    nvme_census_free(&census);
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    probe_set_name(argv[0]);

    frame_options frame{};
    bool nvme = false;
    const char* timeout_text = nullptr;
    int option;
    while ((option = getopt_long(argc, argv, "w:c:t:vhV", long_options, nullptr)) != -1) {
        switch (option) {
            case 't':
                timeout_text = optarg;
                break;
            case 'n':
                nvme = true;
                break;
            default:
                take_frame_option(option, optarg, &frame, write_usage);
        }
    }

    const unsigned timeout = read_timeout_argument(timeout_text);
    threshold_pair* thresholds = read_threshold_arguments(&frame, write_usage);
    const bool ranges = frame.warning_text != nullptr || frame.critical_text != nullptr;

    if (nvme) {
        const unsigned status = judge_nvme_paths(frame.verbose, thresholds, ranges);
        thresholds_free(thresholds);
        return static_cast<int>(status);
    }

    // No check of the caller's own user: daemons since 0.7.0 answer list and show commands from anyone, an
    // older one refuses with a text that is reported, and the daemon's socket is used only when root holds it.
    // One connection, one time limit for everything: an 8-byte length in host byte order, then the payload,
    // in each direction, once per request. A request the daemon was too busy for is sent again.
    const probe_deadline deadline = deadline_after(timeout);
    int fd = multipath_connect(deadline);
    FILE* listing = frame.verbose ? stdout : nullptr;
    path_census paths{};
    free(multipath_ask_for_list(fd, paths_command, deadline, [&](char* reply, const char** text) {
        return multipath_paths_judge(reply, listing, &paths, text);
    }));

    if (!ranges) {
        multipath_disconnect(fd);
        thresholds_free(thresholds);
        return static_cast<int>(print_faulty_paths(paths.faulty));
    }

    // The weakest map's name points into the tree, which is kept until the line is written.
    map_census maps{};
    char* tree = multipath_ask_for_list(fd, topology_command, deadline, [&](char* reply, const char** text) {
        return multipath_maps_judge(reply, listing, &maps, text);
    });
    multipath_disconnect(fd);

    const redundancy_line line = {.group = "map",
                                  .adjective = "healthy",
                                  .none = "no multipath map",
                                  .groups_label = "maps",
                                  .paths = paths.healthy + paths.standby + paths.faulty + paths.pending,
                                  .healthy = paths.healthy,
                                  .standby = paths.standby,
                                  .faulty = paths.faulty,
                                  .pending = paths.pending,
                                  .groups = maps.maps,
                                  .fewest = maps.fewest_healthy,
                                  .weakest = maps.weakest};
    const unsigned status = print_redundancy(line, thresholds);
    free(tree);
    thresholds_free(thresholds);
    return static_cast<int>(status);
}
