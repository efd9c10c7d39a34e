// Reader of the engine's memory figures into a reference-counted record, from
// the first control-group layout that is present (see memory_stats.h).
#include "memory_stats.h"

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "sysfs.h"

namespace {

// A group's name: prefix, 64 lowercase hexadecimal digits (or, with any_middle, any text that is not
// empty), suffix. A null prefix names no group.
struct group_name {
    const char* prefix;
    const char* suffix;
    bool any_middle = false;
};

// A directory holding containers' groups, directly or one level down in holders (a pod's group, a
// service's unit) whose own container groups are named as held says.
struct group_parent {
    const char* directory;
    group_name container;  // the containers' groups directly in it
    group_name holder;     // the groups that hold containers' groups one level down
    group_name held;       // the containers' groups in a holder
};

// Where each layout keeps its figures, in the order the layouts of an engine are looked for. A Docker
// layout is present when its marker exists in its directory (and, for v2, the unified hierarchy is mounted
// at /sys/fs/cgroup); a Podman layout when libpod_parent or machine.slice exists, or a service's unit holds a
// split container's group (and, for v2, the same): Podman's cgroup manager is a setting that can differ from
// one container to the next, so every parent is summed. Podman's groups:
//   cgroupfs manager: libpod_parent/libpod-<id>, a pod's libpod_parent/<pod id>/libpod-<id>;
//   systemd manager: machine.slice/libpod-<id>.scope, a pod's
//     machine.slice/machine-libpod_pod_<pod id>.slice/libpod-<id>.scope;
//   --cgroups=split: system.slice/<unit>.service/libpod-payload-<id>, below the unit that started it.
// Its monitor's groups (conmon, libpod-conmon-<id>.scope, a split unit's runtime) match none of the names.
const size_t most_parents = 3;
struct layout_place {
    memory_layout layout;
    container_engine engine;
    const char* directory;  // Docker: the group, or the slice whose scopes are summed
    const char* marker;     // Docker only
    bool summed;            // one container per group below the parents
    bool v2;
    group_parent parents[most_parents];  // the parents of the containers' groups; a null directory ends the list
};
#define PODMAN_PARENTS(root)                                                                                          \
    {                                                                                                                 \
        {root "/libpod_parent", {"libpod-", ""}, {"", ""}, {"libpod-", ""}},                                          \
            {root "/machine.slice", {"libpod-", ".scope"}, {"machine-libpod_pod_", ".slice"}, {"libpod-", ".scope"}}, \
        {                                                                                                             \
            root "/system.slice", {}, {"", ".service", true}, {                                                       \
                "libpod-payload-", ""                                                                                 \
            }                                                                                                         \
        }                                                                                                             \
    }
const layout_place layout_places[] = {
    {MEMORY_LAYOUT_V1_CGROUPFS, ENGINE_DOCKER, "/sys/fs/cgroup/memory/docker", "memory.stat", false, false, {}},
    {MEMORY_LAYOUT_V1_SYSTEMD,
     ENGINE_DOCKER,
     "/sys/fs/cgroup/memory/system.slice",
     "docker.service",
     true,
     false,
     {{"/sys/fs/cgroup/memory/system.slice", {"docker-", ".scope"}, {}, {}}}},
    {MEMORY_LAYOUT_V2_CGROUPFS, ENGINE_DOCKER, "/sys/fs/cgroup/docker", "memory.stat", false, true, {}},
    {MEMORY_LAYOUT_V2_SYSTEMD,
     ENGINE_DOCKER,
     "/sys/fs/cgroup/system.slice",
     "docker.service",
     true,
     true,
     {{"/sys/fs/cgroup/system.slice", {"docker-", ".scope"}, {}, {}}}},
    {MEMORY_LAYOUT_V1_PODMAN, ENGINE_PODMAN, nullptr, nullptr, true, false, PODMAN_PARENTS("/sys/fs/cgroup/memory")},
    {MEMORY_LAYOUT_V2_PODMAN, ENGINE_PODMAN, nullptr, nullptr, true, true, PODMAN_PARENTS("/sys/fs/cgroup")},
};
#undef PODMAN_PARENTS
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
    return layout == MEMORY_LAYOUT_V2_CGROUPFS || layout == MEMORY_LAYOUT_V2_SYSTEMD ||
           layout == MEMORY_LAYOUT_V2_PODMAN;
}

// The place of a layout chosen by find_layout; fatal for any other value, which no reading can have.
const layout_place& place_of(memory_layout layout) {
    for (const auto& place : layout_places)
        if (place.layout == layout)
            return place;
    probe_fail(PROBE_UNKNOWN, 0, "memory layout %d is none of the cgroup v1 or v2 layouts", static_cast<int>(layout));
}

// True when name is the group name's prefix, middle and suffix, nothing else.
bool name_matches(const char* name, const group_name& pattern) {
    if (pattern.prefix == nullptr)
        return false;
    if (!pattern.any_middle)
        return memory_stats_container_group(name, pattern.prefix, pattern.suffix);
    const size_t length = strlen(name);
    const size_t prefix_length = strlen(pattern.prefix);
    const size_t suffix_length = strlen(pattern.suffix);
    return length > prefix_length + suffix_length && strncmp(name, pattern.prefix, prefix_length) == 0 &&
           strcmp(name + length - suffix_length, pattern.suffix) == 0;
}

// The errors by which the kernel says that a control group was removed: its directory is gone (ENOENT) or
// its files no longer answer (ENODEV, at the opening or the reading of a file opened before).
bool group_removed(int error) {
    return error == ENOENT || error == ENODEV;
}

// Calls found(directory, name, id) for each container's group of parent (directly in it, or in a holder one
// level down), never looking inside a group it matched: its figures hold what is nested. A holder removed
// since the parent was listed holds no container.
template <typename Found>
void walk_container_groups(const group_parent& parent, Found found) {
    DIR* listing = nullptr;
    sysfs_open_dir(&listing, "%s", parent.directory);
    while (struct dirent* entry = sysfs_next_entry(listing, SYSFS_TYPE_DIR)) {
        // The mask also lets block devices and sockets through: a group is a directory and nothing else.
        if (entry->d_type != DT_DIR)
            continue;
        if (name_matches(entry->d_name, parent.container)) {
            found(parent.directory, entry->d_name, entry->d_name + strlen(parent.container.prefix));
            continue;
        }
        if (!name_matches(entry->d_name, parent.holder))
            continue;
        char* holder = format_alloc("%s/%s", parent.directory, entry->d_name);
        DIR* held = opendir(holder);
        if (held == nullptr) {
            if (!group_removed(errno))
                probe_fail(PROBE_UNKNOWN, errno, "Cannot open %s", holder);
        } else {
            while (struct dirent* inner = sysfs_next_entry(held, SYSFS_TYPE_DIR))
                if (inner->d_type == DT_DIR && name_matches(inner->d_name, parent.held))
                    found(holder, inner->d_name, inner->d_name + strlen(parent.held.prefix));
            sysfs_close_dir(held);
        }
        free(holder);
    }
    sysfs_close_dir(listing);
}

// True when a parent of Podman's layout exists, or a unit of system.slice holds a split container's group.
bool podman_parent_present(const layout_place& place) {
    for (const auto& parent : place.parents) {
        if (parent.directory == nullptr || !sysfs_path_exists("%s", parent.directory))
            continue;
        if (parent.container.prefix != nullptr)
            return true;
        bool found_one = false;
        walk_container_groups(parent, [&](const char*, const char*, const char*) { found_one = true; });
        if (found_one)
            return true;
    }
    return false;
}

// True when the layout's place is there; otherwise false with errno set by the test that failed.
bool place_present(const layout_place& place) {
    if (place.v2 && !sysfs_path_exists("%s", unified_marker))
        return false;
    if (place.engine == ENGINE_DOCKER)
        return sysfs_path_exists("%s/%s", place.directory, place.marker);
    errno = ENOENT;
    return podman_parent_present(place);
}

// The engine's first layout present; fatal when there is none. Docker's report names the file of its first
// layout, the v1 group's memory.stat, with the error of looking for it.
memory_layout find_layout(container_engine engine) {
    int first_error = 0;
    bool first = true;
    for (const auto& place : layout_places) {
        if (place.engine != engine)
            continue;
        if (place_present(place))
            return place.layout;
        if (first)
            first_error = errno;
        first = false;
    }
    if (engine == ENGINE_PODMAN)
        probe_fail(PROBE_UNKNOWN, 0,
                   "no Podman container groups: neither libpod_parent nor machine.slice under "
                   "/sys/fs/cgroup");
    probe_fail(PROBE_UNKNOWN, first_error, "sysfs file not found: memory.stat");
}

enum group_result { GROUP_READ, GROUP_GONE };

// How a group is read.
struct group_reading {
    // A container's group, which its engine removes when the container stops: a group removed before or
    // while its files are read gives GROUP_GONE. Otherwise (the engine's own group) that is fatal.
    bool container;
    bool swap;  // v2: memory.swap.current too
};

// Opens directory/name of a group; null when the group was removed and how says that is no failure.
// A file missing from a group that is still there is fatal for memory.stat (no memory controller below
// the parent: its memory would go uncounted) and left to the caller otherwise (errno ENOENT).
FILE* open_group_file(const char* directory, const char* name, group_reading how, bool* gone) {
    char* path = format_alloc("%s/%s", directory, name);
    FILE* file = nullptr;
    const kernel_file_result opened = kernel_file_stream(path, &file);
    if (opened == KERNEL_FILE_OPEN) {
        free(path);
        return file;
    }
    int open_error = errno;
    // Something other than a regular file where the kernel keeps one: reading it could wait for good.
    if (opened == KERNEL_FILE_UNREADABLE)
        probe_fail(PROBE_UNKNOWN, open_error, "error reading %s", path);
    if (how.container && (open_error == ENODEV || (open_error == ENOENT && !sysfs_path_exists("%s", directory)))) {
        free(path);
        *gone = true;
        return nullptr;
    }
    if (open_error == ENOENT && strcmp(name, "memory.stat") != 0) {
        free(path);
        errno = open_error;
        return nullptr;
    }
    if (open_error == ENOENT && !how.container)
        probe_fail(PROBE_UNKNOWN, open_error, "sysfs file not found: memory.stat");
    probe_fail(PROBE_UNKNOWN, open_error, "error opening %s", path);
}

// Closes file after a reading of directory/name that gave result (below 0: failed, errno set): true when it
// failed because a container's group was removed meanwhile. Any other failure is fatal: a failed read would
// leave the figures of the previous reading (or zeros) to be reported as if they were current.
bool removed_while_read(int result, FILE* file, const char* directory, const char* name, group_reading how) {
    int read_error = errno;
    fclose(file);
    if (result >= 0)
        return false;
    if (how.container && group_removed(read_error))
        return true;
    probe_fail(PROBE_UNKNOWN, read_error, "error reading %s/%s", directory, name);
}

// Reads directory/memory.stat (and, with how.swap on v2, directory/memory.swap.current) into figures, which
// hold nothing of a group that gives GROUP_GONE. Every other failure is fatal.
group_result read_group(const char* directory, memory_layout layout, group_reading how, memory_stats* figures) {
    bool gone = false;
    FILE* file = open_group_file(directory, "memory.stat", how, &gone);
    if (gone)
        return GROUP_GONE;
    int scanned = memory_stats_scan(file, layout, figures);
    if (removed_while_read(scanned, file, directory, "memory.stat", how))
        return GROUP_GONE;
    // A file without any of the figures is not the statistics file of this layout: zeros would be reported
    // as a measurement.
    if (scanned == 0)
        probe_fail(PROBE_UNKNOWN, 0, "no memory figures in %s/memory.stat", directory);
    if (!is_v2(layout) || !how.swap)
        return GROUP_READ;

    // Without swap accounting the kernel has no memory.swap.current: no swap is charged.
    file = open_group_file(directory, "memory.swap.current", how, &gone);
    if (gone)
        return GROUP_GONE;
    if (file == nullptr) {
        figures->total_swap = 0;
        return GROUP_READ;
    }
    int swap_read = memory_stats_scan_swap(file, &figures->total_swap);
    return removed_while_read(swap_read, file, directory, "memory.swap.current", how) ? GROUP_GONE : GROUP_READ;
}

// Sums are taken modulo 2^64, as the probe takes every figure, so that no value of a file can make the
// arithmetic overflow.
int64_t wrapping_sum(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The page events of the containers' own groups at one reading, grown as groups are found.
struct group_list {
    memory_group_events* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

void add_group(group_list* list, const char* id, int32_t parent, const memory_stats& figures) {
    if (list->count == list->capacity) {
        list->capacity = list->capacity == 0 ? 16 : list->capacity * 2;
        list->items =
            static_cast<memory_group_events*>(resize_block(list->items, list->capacity * sizeof list->items[0]));
    }
    memory_group_events& entry = list->items[list->count++];
    memcpy(entry.id, id, sizeof entry.id - 1);
    entry.id[sizeof entry.id - 1] = '\0';
    entry.parent = parent;
    entry.pgfault = figures.total_pgfault;
    entry.pgmajfault = figures.total_pgmajfault;
    entry.pgpgin = figures.total_pgpgin;
    entry.pgpgout = figures.total_pgpgout;
}

// Groups ordered by parent, then by container id.
int compare_groups(const void* a, const void* b) {
    const auto* left = static_cast<const memory_group_events*>(a);
    const auto* right = static_cast<const memory_group_events*>(b);
    if (left->parent != right->parent)
        return left->parent < right->parent ? -1 : 1;
    return strcmp(left->id, right->id);
}

// Reads the memory.stat (and, with swap, the swap) of every container's group of parent and hands take the
// container's id and the figures. A group removed before or while it is read is passed over: its
// container stopped.
template <typename Take>
void read_container_groups(const group_parent& parent, memory_layout layout, bool swap, Take take) {
    walk_container_groups(parent, [&](const char* directory, const char* name, const char* id) {
        char* group = format_alloc("%s/%s", directory, name);
        memory_stats figures{};
        if (read_group(group, layout, {.container = true, .swap = swap}, &figures) == GROUP_READ)
            take(id, figures);
        free(group);
    });
}

// Every figure summed over the containers' groups below the layout's parents, in bytes and events; 0
// without a group. Only the group named after the container is read: on v1 its total_* lines and on v2
// all its figures already hold any group nested in it. A Podman parent that does not exist holds no
// container (the other cgroup manager is in use). Each group's events go to groups as well.
void sum_groups(memory_stats* stats, const layout_place& place, group_list* groups) {
    int64_t memory_stats::*const fields[] = {
        &memory_stats::total_cache,       &memory_stats::total_rss,     &memory_stats::total_swap,
        &memory_stats::total_unevictable, &memory_stats::total_pgfault, &memory_stats::total_pgmajfault,
        &memory_stats::total_pgpgin,      &memory_stats::total_pgpgout,
    };
    for (auto field : fields)
        stats->*field = 0;
    for (size_t index = 0; index < most_parents; ++index) {
        const group_parent& parent = place.parents[index];
        if (parent.directory == nullptr)
            break;
        if (place.engine == ENGINE_PODMAN && !sysfs_path_exists("%s", parent.directory))
            continue;
        read_container_groups(parent, place.layout, true, [&](const char* id, const memory_stats& figures) {
            for (auto field : fields)
                stats->*field = wrapping_sum(stats->*field, figures.*field);
            add_group(groups, id, static_cast<int32_t>(index), figures);
        });
    }
}

// A count's growth between two readings; 0 where it shrank, which no kernel counter does.
int64_t growth(int64_t earlier, int64_t later) {
    return later > earlier ? static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier)) : 0;
}

int64_t saturating_sum(int64_t sum, int64_t addend) {
    return addend > INT64_MAX - sum ? INT64_MAX : sum + addend;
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

void memory_stats_set_engine(memory_stats* stats, container_engine engine) {
    if (stats != nullptr)
        stats->engine = engine;
}

void memory_stats_read(memory_stats* stats) {
    if (stats->layout == MEMORY_LAYOUT_NONE)
        stats->layout = find_layout(stats->engine);
    const layout_place& place = place_of(stats->layout);
    group_list groups;
    if (place.summed) {
        sum_groups(stats, place, &groups);
    } else {
        read_group(place.directory, place.layout, {.container = false, .swap = true}, stats);
        // The events come from the containers' own groups (the directories named by their 64 hexadecimal
        // digits): reading a group's own memory.stat is what makes the kernel bring its counts up to date.
        const group_parent containers = {place.directory, {"", ""}, {}, {}};
        read_container_groups(containers, place.layout, false,
                              [&](const char* id, const memory_stats& figures) { add_group(&groups, id, 0, figures); });
    }
    if (groups.count > 1)
        qsort(groups.items, groups.count, sizeof groups.items[0], compare_groups);
    free(stats->earlier_groups);
    stats->earlier_groups = stats->groups;
    stats->earlier_group_count = stats->group_count;
    stats->groups = groups.items;
    stats->group_count = groups.count;
    stats->readings += 1;
}

memory_events memory_stats_interval_events(const memory_stats* stats) {
    if (stats == nullptr || stats->readings < 2)
        return memory_events{};
    return memory_events_between(stats->earlier_groups, stats->earlier_group_count, stats->groups, stats->group_count);
}

memory_events memory_events_between(const memory_group_events* earlier, size_t earlier_count,
                                    const memory_group_events* later, size_t later_count) {
    memory_events sum{};
    for (size_t i = 0; i < later_count; ++i) {
        const memory_group_events& now = later[i];
        const auto* before = earlier_count == 0 ? nullptr
                                                : static_cast<const memory_group_events*>(bsearch(
                                                      &now, earlier, earlier_count, sizeof earlier[0], compare_groups));
        // A group the earlier reading did not hold was created since: all its events fall in the interval.
        const memory_group_events start = before != nullptr ? *before : memory_group_events{};
        sum.pgfault = saturating_sum(sum.pgfault, growth(start.pgfault, now.pgfault));
        sum.pgmajfault = saturating_sum(sum.pgmajfault, growth(start.pgmajfault, now.pgmajfault));
        sum.pgpgin = saturating_sum(sum.pgpgin, growth(start.pgpgin, now.pgpgin));
        sum.pgpgout = saturating_sum(sum.pgpgout, growth(start.pgpgout, now.pgpgout));
    }
    return sum;
}

bool memory_stats_container_scope(const char* name) {
    return memory_stats_container_group(name, "docker-", ".scope");
}

bool memory_stats_container_group(const char* name, const char* prefix, const char* suffix) {
    const size_t digits = 64;
    const size_t prefix_length = strlen(prefix);
    if (strncmp(name, prefix, prefix_length) != 0)
        return false;
    const char* id = name + prefix_length;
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
    free(stats->groups);
    free(stats->earlier_groups);
    free(stats);
    return nullptr;
}
