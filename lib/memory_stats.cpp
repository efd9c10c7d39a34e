// Reader of the engine group's memory.stat into a reference-counted record.
#include "memory_stats.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "probe.h"
#include "sysfs.h"

namespace {

const char* const docker_group = "/sys/fs/cgroup/memory/docker";

// The lines read, in the order they are tried, and the field each one fills.
struct stat_key {
    const char* key;
    int64_t memory_stats::*field;
};
const stat_key stat_keys[] = {
    {"total_cache", &memory_stats::total_cache},     {"total_rss", &memory_stats::total_rss},
    {"total_swap", &memory_stats::total_swap},       {"total_unevictable", &memory_stats::total_unevictable},
    {"total_pgfault", &memory_stats::total_pgfault}, {"total_pgmajfault", &memory_stats::total_pgmajfault},
    {"total_pgpgin", &memory_stats::total_pgpgin},   {"total_pgpgout", &memory_stats::total_pgpgout},
};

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
    if (!sysfs_path_exists("%s/memory.stat", docker_group))
        probe_fail(PROBE_UNKNOWN, errno, "sysfs file not found: memory.stat");
    char* path = format_alloc("%s/memory.stat", docker_group);
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        probe_fail(PROBE_UNKNOWN, errno, "error opening %s", path);
    // One line buffer for the whole file, grown as long lines need.
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, file) != -1) {
        for (const auto& key : stat_keys) {
            if (line_key_value(line, key.key, &(stats->*key.field)) == 1)
                break;
        }
    }
    // A failed read would leave the figures of the previous reading (or zeros) to be reported as
    // if they were current: it ends the run like a file that cannot be opened.
    if (ferror(file))
        probe_fail(PROBE_UNKNOWN, errno, "error reading %s", path);
    fclose(file);
    free(line);
    free(path);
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
