// Stages the control groups that the memory mode reads at their real paths
// inside a private mount namespace (called in a harness child, as root).
#pragma once

#include <sys/stat.h>

#include <string>

#include "harness.h"

// The path the probe reads; tests/fixtures/cgroup_memory is shaped like /sys/fs/cgroup/memory.
inline const char* const memory_stat_path = "/sys/fs/cgroup/memory/docker/memory.stat";

/// tmpfs over /sys/fs/cgroup/memory with an empty docker group directory. On a host without the
/// version-1 controller the tmpfs goes over /sys/fs/cgroup, so that no real control group is made.
inline void stage_memory_group() {
    struct stat status;
    if (stat("/sys/fs/cgroup/memory", &status) == 0) {
        harness::mount_tmpfs("/sys/fs/cgroup/memory");
    } else {
        harness::mount_tmpfs("/sys/fs/cgroup");
        harness::make_dirs("/sys/fs/cgroup/memory");
    }
    harness::make_dirs("/sys/fs/cgroup/memory/docker");
}

/// tmpfs over the whole of /sys/fs/cgroup holding a copy of each fixture tree named (each shaped like a
/// host's /sys/fs/cgroup, e.g. "fixtures/cgroup_v2_systemd"), later ones over earlier ones.
inline void stage_cgroup_root(std::initializer_list<const char*> fixtures) {
    harness::mount_tmpfs("/sys/fs/cgroup");
    for (const char* fixture : fixtures)
        harness::copy_tree(fixture, "/sys/fs/cgroup");
}
