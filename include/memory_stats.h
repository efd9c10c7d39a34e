// Memory accounting of the Docker engine's control group (memory controller,
// version 1): the hierarchical totals of /sys/fs/cgroup/memory/docker/memory.stat
// for the group and every container below it, read into a reference-counted record.
#pragma once

#include <cstdint>

/// Eight figures of memory.stat, each named after its line; a line never met leaves 0.
struct memory_stats {
    int32_t ref_count;          // 1 after creation; the last release frees the record
    int64_t total_cache;        // bytes
    int64_t total_rss;          // bytes
    int64_t total_swap;         // bytes
    int64_t total_unevictable;  // bytes
    int64_t total_pgfault;      // page faults since the group was created
    int64_t total_pgmajfault;   // major page faults
    int64_t total_pgpgin;       // page charging events
    int64_t total_pgpgout;      // page uncharging events
};

/// Stores a new zero-filled record (count 1) at *stats and returns 0; -ENOMEM, storing nothing, when it
/// cannot be allocated.
int memory_stats_new(memory_stats** stats);
/// Overwrites every figure whose line memory.stat holds; fatal when the file is absent or cannot be opened.
void memory_stats_read(memory_stats* stats);
/// total_cache, 0 without a record.
int64_t memory_stats_get_cache(const memory_stats* stats);
/// total_rss, 0 without a record.
int64_t memory_stats_get_rss(const memory_stats* stats);
/// total_swap, 0 without a record.
int64_t memory_stats_get_swap(const memory_stats* stats);
/// total_unevictable, 0 without a record.
int64_t memory_stats_get_unevictable(const memory_stats* stats);
/// total_pgfault, 0 without a record.
int64_t memory_stats_get_pgfault(const memory_stats* stats);
/// total_pgmajfault, 0 without a record.
int64_t memory_stats_get_pgmajfault(const memory_stats* stats);
/// total_pgpgin, 0 without a record.
int64_t memory_stats_get_pgpgin(const memory_stats* stats);
/// total_pgpgout, 0 without a record.
int64_t memory_stats_get_pgpgout(const memory_stats* stats);
/// Drops one reference: the record while references remain, null once it is freed (and for null).
memory_stats* memory_stats_release(memory_stats* stats);
