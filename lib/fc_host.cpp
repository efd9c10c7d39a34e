// Fibre Channel host ports: the census of online ports with sampled traffic
// and summed link-error counters, and the attribute listing of -i.
#include "fc_host.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "sysfs.h"

namespace {

// Entry types admitted as ports: directories and symbolic links, the latter
// being what the kernel puts in a class directory (the mask is 14).
constexpr unsigned PORT_ENTRY_MASK = SYSFS_TYPE_DIR | SYSFS_TYPE_LINK;
// Entry types admitted as attributes: regular files (the mask 8, which links share).
constexpr unsigned ATTRIBUTE_ENTRY_MASK = SYSFS_TYPE_FILE;
constexpr size_t PATH_BUFFER_SIZE = 4096;

// The counters summed without sampling, in the order they are read.
const char* const error_counter_names[] = {"error_frames", "invalid_crc_count", "link_failure_count",
                                           "loss_of_signal_count", "loss_of_sync_count"};

// A port's state file yields "Online" exactly (after its newline is removed) when the port is online.
// A state file that is missing, unreadable or empty yields no line: that port is not online.
bool port_is_online(const char* class_dir, const char* port) {
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, "%s/%s/port_state", class_dir, port);
    char* state = sysfs_first_line("%s", path);
    bool online = state != nullptr && strcmp(state, "Online") == 0;
    free(state);
    return online;
}

// Drivers write all ones for a counter they do not keep, and for every counter while the
// adapter is down: that is no count at all.
constexpr uint64_t COUNTER_NOT_KEPT = UINT64_MAX;

// A single reading as a count: all ones, summed, would wrap the total.
uint64_t kept_count(fc_reading reading) {
    return reading.value == COUNTER_NOT_KEPT ? 0 : reading.value;
}

// The names of the class directory's ports, in the order reading it yields them: every sample
// reads the same ports in the same order.
struct port_list {
    char** names;
    size_t count;
};

void port_list_read(port_list* list, const char* class_dir) {
    list->names = nullptr;
    list->count = 0;
    size_t capacity = 0;
    DIR* dir = nullptr;
    sysfs_open_dir(&dir, "%s", class_dir);
    while (const dirent* entry = sysfs_next_entry(dir, PORT_ENTRY_MASK)) {
        if (list->count == capacity) {
            capacity = capacity == 0 ? 16 : capacity * 2;
            list->names = static_cast<char**>(resize_block(list->names, capacity * sizeof *list->names));
        }
        list->names[list->count++] = dup_string(entry->d_name);
    }
    sysfs_close_dir(dir);
}

void port_list_free(port_list* list) {
    for (size_t i = 0; i < list->count; ++i)
        free(list->names[i]);
    free(list->names);
}

// One sample: every port's received and transmitted frames, [port * 2] and [port * 2 + 1].
void read_frames(const char* class_dir, const port_list* ports, fc_reading* readings) {
    for (size_t i = 0; i < ports->count; ++i) {
        readings[i * 2] = fc_counter_reading(class_dir, ports->names[i], "rx_frames");
        readings[i * 2 + 1] = fc_counter_reading(class_dir, ports->names[i], "tx_frames");
    }
}

}  // namespace

uint64_t fc_port_counter(const char* class_dir, const char* port, const char* counter) {
    return kept_count(fc_counter_reading(class_dir, port, counter));
}

fc_reading fc_counter_reading(const char* class_dir, const char* port, const char* counter) {
    fc_reading reading{false, 0};
    reading.taken = sysfs_try_read_number(&reading.value, "%s/%s/statistics/%s", class_dir, port, counter) != 0;
    return reading;
}

uint64_t fc_counter_interval(fc_reading first, fc_reading second) {
    // A reading that failed at either end (the file missing or holding no number, as while an
    // adapter resets) leaves the interval without a count: a first reading taken as 0 would count
    // the whole total since boot as one interval.
    if (!first.taken || !second.taken)
        return 0;
    // All ones at either end: the port was down (or the counter not kept) during the interval,
    // which then has no count.
    if (first.value == COUNTER_NOT_KEPT || second.value == COUNTER_NOT_KEPT)
        return 0;
    // A counter that went down was reset during the interval (an adapter reset, a write to
    // reset_statistics): what it holds now are the frames since the reset.
    if (second.value < first.value)
        return second.value;
    return second.value - first.value;
}

void fc_ports_collect_in(const char* class_dir, int* ports, int* online, fc_port_stats* stats, unsigned delay,
                         unsigned count) {
    port_list list{};
    port_list_read(&list, class_dir);
    *ports = static_cast<int>(list.count);
    *online = 0;

    // All ports are read in one sample, then the delay, then all again: the ports share one window,
    // and a run takes (count - 1) x delay seconds however many ports there are. Without a port there
    // is nothing to sample, and nothing to wait for.
    fc_reading* earlier = static_cast<fc_reading*>(alloc_array(list.count * 2 + 1, sizeof *earlier));
    fc_reading* latest = static_cast<fc_reading*>(alloc_array(list.count * 2 + 1, sizeof *latest));
    read_frames(class_dir, &list, latest);
    for (unsigned pass = 1; pass < count && list.count > 0; ++pass) {
        fc_reading* swap = earlier;
        earlier = latest;
        latest = swap;
        probe_sleep(delay);
        read_frames(class_dir, &list, latest);
    }
    uint64_t rx_sum = 0;
    uint64_t tx_sum = 0;
    for (size_t i = 0; i < list.count; ++i) {
        if (count > 1) {
            rx_sum += fc_counter_interval(earlier[i * 2], latest[i * 2]);
            tx_sum += fc_counter_interval(earlier[i * 2 + 1], latest[i * 2 + 1]);
        } else {  // without sampling the frames are the counters since boot
            rx_sum += kept_count(latest[i * 2]);
            tx_sum += kept_count(latest[i * 2 + 1]);
        }
    }
    free(earlier);
    free(latest);
    stats->rx_frames = rx_sum;
    stats->tx_frames = tx_sum;

    // The states and the error counters are read once sampling has ended, from the same listing: a port
    // that went down during the window is not counted online, and the verdict is as fresh as the counters.
    for (size_t i = 0; i < list.count; ++i) {
        if (port_is_online(class_dir, list.names[i]))
            ++*online;
        uint64_t* error_fields[] = {&stats->error_frames, &stats->invalid_crc_count, &stats->link_failure_count,
                                    &stats->loss_of_signal_count, &stats->loss_of_sync_count};
        for (size_t field = 0; field < sizeof error_fields / sizeof error_fields[0]; ++field)
            *error_fields[field] += fc_port_counter(class_dir, list.names[i], error_counter_names[field]);
    }
    port_list_free(&list);
}

void fc_ports_collect(int* ports, int* online, fc_port_stats* stats, unsigned delay, unsigned count) {
    fc_ports_collect_in(FC_HOST_CLASS_DIR, ports, online, stats, delay, count);
}

void fc_host_info_show_in(const char* class_dir, bool verbose) {
    DIR* dir = nullptr;
    sysfs_open_dir(&dir, "%s", class_dir);
    char path[PATH_BUFFER_SIZE];
    while (const dirent* entry = sysfs_next_entry(dir, PORT_ENTRY_MASK)) {
        const char* port = entry->d_name;
        printf("Class Device = \"%s\"\n", port);
        if (!verbose)
            continue;

        snprintf(path, sizeof path, "%s/%s/device", class_dir, port);
        char* device_path = realpath(path, nullptr);
        if (device_path != nullptr)
            printf("Class Device path = \"%s\"\n", device_path);
        else  // a missing or dangling device link: say so and list the attributes all the same
            printf("Class Device path = \"(unresolved: %s)\"\n", strerror(errno));

        DIR* port_dir = nullptr;
        sysfs_open_dir(&port_dir, "%s/%s", class_dir, port);
        while (const dirent* attribute = sysfs_next_entry(port_dir, ATTRIBUTE_ENTRY_MASK)) {
            snprintf(path, sizeof path, "%s/%s/%s", class_dir, port, attribute->d_name);
            // Write-only, empty and unreadable attributes, and links to directories, yield no line.
            char* value = sysfs_first_line("%s", path);
            if (value == nullptr)
                continue;
            printf("%25s = \"%s\"\n", attribute->d_name, value);
            free(value);
        }
        putchar('\n');
        sysfs_close_dir(port_dir);
        free(device_path);
    }
    sysfs_close_dir(dir);
}

void fc_host_info_show(bool verbose) {
    fc_host_info_show_in(FC_HOST_CLASS_DIR, verbose);
}
