// Reader of the engine's memory figures into a reference-counted record, from
// the first control-group layout that is present (see memory_stats.h).
#include "memory_stats.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "sysfs.h"

namespace {

// Where each layout keeps its figures, in the order the layouts are looked for. A layout is present when
// its marker exists in its directory (and, for v2, the unified hierarchy is mounted at /sys/fs/cgroup).
struct layout_place {
    memory_layout layout;
    const char* directory;  // the group, or the slice whose scopes are summed
    const char* marker;
    bool summed;  // one container per docker-<id>.scope directory
    bool v2;
};
const layout_place layout_places[] = {
    {MEMORY_LAYOUT_V1_CGROUPFS, "/sys/fs/cgroup/memory/docker", "memory.stat", false, false},
    {MEMORY_LAYOUT_V1_SYSTEMD, "/sys/fs/cgroup/memory/system.slice", "docker.service", true, false},
    {MEMORY_LAYOUT_V2_CGROUPFS, "/sys/fs/cgroup/docker", "memory.stat", false, true},
    {MEMORY_LAYOUT_V2_SYSTEMD, "/sys/fs/cgroup/system.slice", "docker.service", true, true},
};
const char* const unified_marker = "/sys/fs/cgroup/cgroup.controllers";

// The lines read, in the order they are tried, and the field each one fills.
struct stat_key {
    const char* key;
    int64_t memory_stats::*field;
};
const stat_key v1_keys[] = {
    {"total_cache", &memory_stats::total_cache},     {"total_rss", &memory_stats::total_rss},
    {"total_swap", &memory_stats::total_swap},       {"total_unevictable", &memory_stats::total_unevictable},
    {"total_pgfault", &memory_stats::total_pgfault}, {"total_pgmajfault", &memory_stats::total_pgmajfault},
    {"total_pgpgin", &memory_stats::total_pgpgin},   {"total_pgpgout", &memory_stats::total_pgpgout},
};
// v2 memory.stat: page cache is "file", anonymous memory "anon"; swap has a file of its own and the page
// charging counters do not exist.
const stat_key v2_keys[] = {
    {"file", &memory_stats::total_cache},
    {"anon", &memory_stats::total_rss},
    {"unevictable", &memory_stats::total_unevictable},
    {"pgfault", &memory_stats::total_pgfault},
    {"pgmajfault", &memory_stats::total_pgmajfault},
};

bool is_v2(memory_layout layout) {
    return layout == MEMORY_LAYOUT_V2_CGROUPFS || layout == MEMORY_LAYOUT_V2_SYSTEMD;
}

const layout_place& place_of(memory_layout layout) {
    for (const auto& place : layout_places)
        if (place.layout == layout)
            return place;
    return layout_places[0];
}

// The first layout present; fatal when there is none, with the error that the test of the v1 group's file
// left, the report of a host without any of them.
memory_layout find_layout() {
    int v1_error = 0;
    for (const auto& place : layout_places) {
        bool present = (!place.v2 || sysfs_path_exists("%s", unified_marker)) &&
                       sysfs_path_exists("%s/%s", place.directory, place.marker);
        if (present)
            return place.layout;
        if (place.layout == MEMORY_LAYOUT_V1_CGROUPFS)
            v1_error = errno;
    }
    probe_fail(PROBE_UNKNOWN, v1_error, "sysfs file not found: memory.stat");
}

enum group_result { GROUP_READ, GROUP_GONE };

// Reads directory/memory.stat (and, on v2, directory/memory.swap.current) into figures. When may_vanish,
// a group whose directory is gone by the time its memory.stat is opened gives GROUP_GONE: a container's
// scope removed since its slice was listed. Every other failure is fatal, a group that is still there
// without its memory.stat (no memory controller below the slice) too: its memory would go uncounted.
group_result read_group(const char* directory, memory_layout layout, bool may_vanish, memory_stats* figures) {
    char* path = format_alloc("%s/memory.stat", directory);
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        int open_error = errno;
        if (may_vanish && open_error == ENOENT && !sysfs_path_exists("%s", directory)) {
            free(path);
            return GROUP_GONE;
        }
        probe_fail(PROBE_UNKNOWN, open_error, "error opening %s", path);
    }
    int scanned = memory_stats_scan(file, layout, figures);
    // A failed read would leave the figures of the previous reading (or zeros) to be reported as
    // if they were current: it ends the run like a file that cannot be opened.
    if (scanned < 0)
        probe_fail(PROBE_UNKNOWN, errno, "error reading %s", path);
    // A file without any of the figures is not the statistics file of this layout: zeros would be reported
    // as a measurement.
    if (scanned == 0)
        probe_fail(PROBE_UNKNOWN, 0, "no memory figures in %s", path);
    fclose(file);
    free(path);
    if (!is_v2(layout))
        return GROUP_READ;

    // Without swap accounting the kernel has no memory.swap.current: no swap is charged.
    path = format_alloc("%s/memory.swap.current", directory);
    file = fopen(path, "r");
    if (file == nullptr) {
        if (errno != ENOENT)
            probe_fail(PROBE_UNKNOWN, errno, "error opening %s", path);
        figures->total_swap = 0;
    } else {
        if (memory_stats_scan_swap(file, &figures->total_swap) < 0)
            probe_fail(PROBE_UNKNOWN, errno, "error reading %s", path);
        fclose(file);
    }
    free(path);
    return GROUP_READ;
}

// Sums are taken modulo 2^64, as the probe takes every figure, so that no value of a file can make the
// arithmetic overflow.
int64_t wrapping_sum(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Every figure summed over the container scopes of the slice, in bytes and events; 0 without a scope.
void sum_scopes(memory_stats* stats, const layout_place& place) {
    int64_t memory_stats::*const fields[] = {
        &memory_stats::total_cache,       &memory_stats::total_rss,     &memory_stats::total_swap,
        &memory_stats::total_unevictable, &memory_stats::total_pgfault, &memory_stats::total_pgmajfault,
        &memory_stats::total_pgpgin,      &memory_stats::total_pgpgout,
    };
    for (auto field : fields)
        stats->*field = 0;
    DIR* slice = nullptr;
    sysfs_open_dir(&slice, "%s", place.directory);
    while (struct dirent* entry = sysfs_next_entry(slice, SYSFS_TYPE_DIR)) {
        // The mask also lets block devices and sockets through: a scope is a directory and nothing else.
        if (entry->d_type != DT_DIR || !memory_stats_container_scope(entry->d_name))
            continue;
        char* scope = format_alloc("%s/%s", place.directory, entry->d_name);
        memory_stats figures{};
        if (read_group(scope, place.layout, true, &figures) == GROUP_READ)
            for (auto field : fields)
                stats->*field = wrapping_sum(stats->*field, figures.*field);
        free(scope);
    }
    sysfs_close_dir(slice);
}

}  // namespace

int memory_stats_new(memory_stats** stats) {
    // Failure is reported by the result: the caller makes it fatal.
    auto* record = static_cast<memory_stats*>(calloc(1, sizeof(memory_stats)));
    if (record == nullptr)
        return -ENOMEM;
    record->ref_count = 1;
    *stats = record;
    return 0;
}

void memory_stats_read(memory_stats* stats) {
    if (stats->layout == MEMORY_LAYOUT_NONE)
        stats->layout = find_layout();
    const layout_place& place = place_of(stats->layout);
    if (place.summed) {
        sum_scopes(stats, place);
        return;
    }
    if (!sysfs_path_exists("%s/memory.stat", place.directory))
        probe_fail(PROBE_UNKNOWN, errno, "sysfs file not found: memory.stat");
    read_group(place.directory, place.layout, false, stats);
}

bool memory_stats_container_scope(const char* name) {
    const char prefix[] = "docker-";
    const char suffix[] = ".scope";
    const size_t digits = 64;
    if (strncmp(name, prefix, sizeof prefix - 1) != 0)
        return false;
    const char* id = name + sizeof prefix - 1;
    for (size_t i = 0; i < digits; ++i)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')))
            return false;
    return strcmp(id + digits, suffix) == 0;
}

int memory_stats_scan(FILE* file, memory_layout layout, memory_stats* figures) {
    const stat_key* keys = is_v2(layout) ? v2_keys : v1_keys;
    size_t key_count = is_v2(layout) ? sizeof v2_keys / sizeof v2_keys[0] : sizeof v1_keys / sizeof v1_keys[0];
    // One line buffer for the whole file, grown as long lines need.
    char* line = nullptr;
    size_t capacity = 0;
    bool matched = false;
    while (getline(&line, &capacity, file) != -1) {
        for (size_t i = 0; i < key_count; ++i) {
            if (line_key_value(line, keys[i].key, &(figures->*keys[i].field)) == 1) {
                matched = true;
                break;
            }
        }
    }
    int saved = errno;
    bool failed = ferror(file) != 0;
    free(line);
    errno = saved;
    return failed ? -1 : matched ? 1 : 0;
}

int memory_stats_scan_swap(FILE* file, int64_t* bytes) {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, file);
    int saved = errno;
    bool failed = ferror(file) != 0;
    *bytes = length > 0 ? strtoll(line, nullptr, 10) : 0;
    free(line);
    errno = saved;
    return failed ? -1 : 0;
}

int64_t memory_stats_get_cache(const memory_stats* stats) {
    return stats != nullptr ? stats->total_cache : 0;
}

int64_t memory_stats_get_rss(const memory_stats* stats) {
    return stats != nullptr ? stats->total_rss : 0;
}

int64_t memory_stats_get_swap(const memory_stats* stats) {
    return stats != nullptr ? stats->total_swap : 0;
}

int64_t memory_stats_get_unevictable(const memory_stats* stats) {
    return stats != nullptr ? stats->total_unevictable : 0;
}

int64_t memory_stats_get_pgfault(const memory_stats* stats) {
    return stats != nullptr ? stats->total_pgfault : 0;
}

int64_t memory_stats_get_pgmajfault(const memory_stats* stats) {
    return stats != nullptr ? stats->total_pgmajfault : 0;
}

int64_t memory_stats_get_pgpgin(const memory_stats* stats) {
    return stats != nullptr ? stats->total_pgpgin : 0;
}

int64_t memory_stats_get_pgpgout(const memory_stats* stats) {
    return stats != nullptr ? stats->total_pgpgout : 0;
}

memory_layout memory_stats_get_layout(const memory_stats* stats) {
    return stats != nullptr ? stats->layout : MEMORY_LAYOUT_NONE;
}

bool memory_stats_counts_page_charging(const memory_stats* stats) {
    return stats != nullptr && stats->layout != MEMORY_LAYOUT_NONE && !is_v2(stats->layout);
}

memory_stats* memory_stats_release(memory_stats* stats) {
    if (stats == nullptr)
        return nullptr;
    int32_t remaining = stats->ref_count - 1;
    if (remaining > 0) {
        stats->ref_count = remaining;
        return stats;
    }
    free(stats);
    return nullptr;
}
