// The paths of NVMe namespaces under the kernel's native multipath, read from sysfs: each subsystem of
// /sys/class/nvme-subsystem links its controllers (nvme<C>) and holds its namespace heads (nvme<S>n<N>);
// each controller holds one path device per namespace it reaches (nvme<S>c<C>n<N>). A path is usable when
// its controller's state is "live" and its ANA state, where the kernel shows one, is "optimized" or
// "non-optimized". A namespace a controller holds without a head (multipath off, or a controller that
// cannot share namespaces) is no path of a multipath namespace and is not counted.
#pragma once

#include <cstddef>
#include <cstdio>

/// The class directory the kernel lists its NVMe subsystems in.
#define NVME_SUBSYSTEM_CLASS "/sys/class/nvme-subsystem"

/// One path of a namespace, as its controller's and its own attribute files show it.
struct nvme_path {
    char* name;         // the path device, "nvme0c1n1"
    char* head;         // its namespace head, "nvme0n1"
    char* controller;   // the controller it goes through, "nvme1"
    char* transport;    // the controller's transport ("tcp", "rdma", "fc", "loop", "pcie"); null when unreadable
    char* address;      // the controller's address ("traddr=...,trsvcid=..."); null when unreadable or empty
    char* state;        // the controller's state ("live", "connecting", ...); null when unreadable
    char* ana_state;    // the path's ana_state; null when the kernel shows none (no ANA)
    const char* fault;  // null when the path is usable, else why not (nvme_path_fault)
};

/// One namespace head and its paths.
struct nvme_namespace {
    char* head;  // "nvme0n1"
    int paths;   // its paths
    int usable;  // of them usable
};

/// Every path and namespace of the host, each list in natural order of the device names.
struct nvme_census {
    nvme_path* paths;
    size_t path_count;
    nvme_namespace* namespaces;
    size_t namespace_count;
    int usable;           // usable paths
    int faulty;           // paths that are not
    int fewest_usable;    // the fewest usable paths of any namespace; 0 when there is no namespace
    const char* weakest;  // head of the first namespace with the fewest; null when there is none
};

/// Why a path with this controller state and ANA state (null: the kernel shows none) is not usable, as a
/// static text; null when it is usable. A null controller state is unreadable, and is not usable.
const char* nvme_path_fault(const char* controller_state, const char* ana_state);

/// The namespace head of a path device name nvme<S>c<C>n<N>, "nvme<S>n<N>", written into head (size
/// bytes); false, writing nothing, for any other name or a head that does not fit.
bool nvme_path_head(const char* path_name, char* head, size_t size);

/// True for a namespace head's name, nvme<S>n<N>; with controller true instead for a controller's, nvme<C>.
bool nvme_device_name(const char* name, bool controller);

/// Reads every subsystem under class_dir into *census (zeroed first; nvme_census_free releases it) and
/// judges its paths; 0, or the error number when class_dir exists and cannot be read. A class directory
/// that does not exist (nvme_core not loaded) is a host without subsystems.
int nvme_census_read(const char* class_dir, nvme_census* census);

/// Writes one line per path: namespace, path, controller, transport, address, controller state and ANA
/// state ("-" where there is none), the outside texts cleaned; each faulty path followed by a mark line with
/// its reason, and a line for each namespace without a path.
void nvme_census_list(const nvme_census* census, FILE* listing);

/// Releases what nvme_census_read allocated.
void nvme_census_free(nvme_census* census);
