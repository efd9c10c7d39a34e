// Memory accounting of the engine's containers, from the kernel's memory
// controller, read into a reference-counted record. The first of the engine's
// layouts that is present is used for every reading of a record. Docker's:
//   cgroup v1, cgroupfs driver: /sys/fs/cgroup/memory/docker/memory.stat, whose
//     total_* lines are the hierarchical totals of the group and its containers;
//   cgroup v1, systemd driver: /sys/fs/cgroup/memory/system.slice/docker.service
//     exists: the total_* lines summed over system.slice/docker-<id>.scope;
//   cgroup v2, cgroupfs driver: /sys/fs/cgroup/cgroup.controllers and
//     /sys/fs/cgroup/docker/memory.stat exist: that file (v2 figures are hierarchical);
//   cgroup v2, systemd driver: cgroup.controllers and
//     /sys/fs/cgroup/system.slice/docker.service exist: summed over the scopes.
// A scope is a directory docker-<64 lowercase hex digits>.scope. Podman's:
//   cgroup v1: /sys/fs/cgroup/memory/libpod_parent or .../memory/machine.slice
//     exists: the total_* lines summed over libpod_parent/libpod-<id> (its
//     cgroupfs manager) and machine.slice/libpod-<id>.scope (its systemd manager);
//   cgroup v2: cgroup.controllers and /sys/fs/cgroup/libpod_parent or
//     /sys/fs/cgroup/machine.slice exist: summed over the same groups there.
// Podman's monitor (conmon) has groups of its own beside the containers', and a
// container's group may hold a nested group; the container's group is read,
// whose figures cover what is nested in it. On v2 the figures are file, anon,
// unevictable, pgfault and pgmajfault of memory.stat and the group's
// memory.swap.current; v2 keeps no page charging counters.
// The page event counters are taken from each container's own group, in every
// layout: the kernel brings a group's event counts up to date when that group's
// memory.stat is read and many updates are pending, but a parent's counts (the
// engine's group of the cgroupfs driver) can wait for its periodic flush, which a
// loaded host delays past a few seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Where the figures come from, in the order the layouts are looked for.
enum memory_layout : int32_t {
    MEMORY_LAYOUT_NONE = 0,     // no reading yet
    MEMORY_LAYOUT_V1_CGROUPFS,  // /sys/fs/cgroup/memory/docker
    MEMORY_LAYOUT_V1_SYSTEMD,   // /sys/fs/cgroup/memory/system.slice/docker-<id>.scope, summed
    MEMORY_LAYOUT_V2_CGROUPFS,  // /sys/fs/cgroup/docker
    MEMORY_LAYOUT_V2_SYSTEMD,   // /sys/fs/cgroup/system.slice/docker-<id>.scope, summed
    MEMORY_LAYOUT_V1_PODMAN,    // /sys/fs/cgroup/memory/{libpod_parent/libpod-<id>,machine.slice/libpod-<id>.scope}
    MEMORY_LAYOUT_V2_PODMAN,    // /sys/fs/cgroup/{libpod_parent/libpod-<id>,machine.slice/libpod-<id>.scope}
};

/// The engine whose containers' groups are read.
enum container_engine : int32_t {
    ENGINE_DOCKER = 0,
    ENGINE_PODMAN,
};

/// Page events of one container's own group at one reading.
struct memory_group_events {
    char id[65];      // the container's 64 hexadecimal digits
    int32_t parent;   // which of the layout's parents holds the group (0 for a single group's layout)
    int64_t pgfault;  // the group's total_pgfault (v1) or pgfault (v2); the others alike, 0 on v2 for the last two
    int64_t pgmajfault;
    int64_t pgpgin;
    int64_t pgpgout;
};

/// Page events over an interval, summed over the containers.
struct memory_events {
    int64_t pgfault;
    int64_t pgmajfault;
    int64_t pgpgin;
    int64_t pgpgout;
};

/// Eight figures, each named after its v1 memory.stat line; a line never met leaves 0. The four byte figures
/// are what the memory line reports (see the accessors). The four event counts are where memory_stats_scan
/// puts one group's events, which go on to the groups lists; the record's own hold those of the last single
/// group read (the engine's group of a cgroupfs layout), which nothing reports: the events reported are the
/// containers' own, memory_stats_interval_events.
struct memory_stats {
    int32_t ref_count;          // 1 after creation; the last release frees the record
    int64_t total_cache;        // bytes; v2: file
    int64_t total_rss;          // bytes; v2: anon
    int64_t total_swap;         // bytes; v2: memory.swap.current, 0 when the file is missing
    int64_t total_unevictable;  // bytes; v2: unevictable
    int64_t total_pgfault;      // page faults since the group was created; v2: pgfault
    int64_t total_pgmajfault;   // major page faults; v2: pgmajfault
    int64_t total_pgpgin;       // page charging events; v1 only, 0 on v2
    int64_t total_pgpgout;      // page uncharging events; v1 only, 0 on v2
    memory_layout layout;       // chosen by the first reading, kept for the later ones
    container_engine engine;    // ENGINE_DOCKER after creation
    int32_t readings;           // readings made so far
    // The page events of each container's own group at the last reading and at the one before, sorted by
    // parent and id: the interval between the two is counted per container (see memory_stats_interval_events).
    memory_group_events* groups;
    size_t group_count;
    memory_group_events* earlier_groups;
    size_t earlier_group_count;
};

/// Stores a new zero-filled record (count 1) at *stats and returns 0; -ENOMEM, storing nothing, when it
/// cannot be allocated.
int memory_stats_new(memory_stats** stats);
/// Chooses the engine whose layouts the first reading looks for; nothing without a record.
void memory_stats_set_engine(memory_stats* stats, container_engine engine);
/// Fills the figures from the layout chosen at the first reading: a single group file overwrites the figures
/// whose lines it holds, summed scopes replace every figure (0 without a scope); a scope gone before its
/// memory.stat is opened is passed over. It also keeps the page events of every container's own group (for
/// a single group's layout, each <64 hex digits> directory in it) and those of the reading before. Fatal when
/// none of the engine's layouts is present, when a file cannot be opened or read, or when a memory.stat holds
/// none of the layout's keys.
void memory_stats_read(memory_stats* stats);
/// The containers' page events between the record's last two readings (all 0 before the second reading and
/// without a record): see memory_events_between.
memory_events memory_stats_interval_events(const memory_stats* stats);
/// The page events between two readings of the containers' groups, each list sorted by parent and id (earlier
/// must be; later may be in any order): each group of the later reading adds its growth since the earlier one
/// (0 where a count shrank), or its whole counts when the earlier reading did not hold it (it was created
/// between the two). A group gone by the later reading adds nothing. Sums stop at INT64_MAX.
memory_events memory_events_between(const memory_group_events* earlier, size_t earlier_count,
                                    const memory_group_events* later, size_t later_count);
/// total_cache, 0 without a record.
int64_t memory_stats_get_cache(const memory_stats* stats);
/// total_rss, 0 without a record.
int64_t memory_stats_get_rss(const memory_stats* stats);
/// total_swap, 0 without a record.
int64_t memory_stats_get_swap(const memory_stats* stats);
/// total_unevictable, 0 without a record.
int64_t memory_stats_get_unevictable(const memory_stats* stats);
/// The layout the readings use; MEMORY_LAYOUT_NONE before the first reading and without a record.
memory_layout memory_stats_get_layout(const memory_stats* stats);
/// True when the layout keeps the page charging counters pgpgin and pgpgout (v1); false without a record.
bool memory_stats_counts_page_charging(const memory_stats* stats);
/// Drops one reference: the record while references remain, null once it is freed (and for null).
memory_stats* memory_stats_release(memory_stats* stats);

/// True when name is a container's scope: "docker-", 64 lowercase hexadecimal digits, ".scope", nothing else.
bool memory_stats_container_scope(const char* name);
/// True when name is prefix, 64 lowercase hexadecimal digits and suffix, nothing else: a container's group
/// of an engine ("libpod-", "" and "libpod-", ".scope" for Podman's two cgroup managers).
bool memory_stats_container_group(const char* name, const char* prefix, const char* suffix);
/// Reads memory.stat lines from file into the figures of the layout's keys (v1 total_* lines or v2 keys,
/// each matched as a whole key), leaving the other fields alone: 1 when a key matched, 0 when none did,
/// -1 on a read error (errno set).
int memory_stats_scan(FILE* file, memory_layout layout, memory_stats* figures);
/// Reads the byte count of memory.swap.current (base 10, clamped to 64 bits; 0 without digits) into *bytes:
/// 0, or -1 on a read error (errno set).
int memory_stats_scan_swap(FILE* file, int64_t* bytes);
