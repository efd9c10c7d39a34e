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

// The counter as its file reads, all ones kept: sampling must tell "not kept" from a count.
uint64_t counter_reading(const char* class_dir, const char* port, const char* counter) {
    return sysfs_read_number("%s/%s/statistics/%s", class_dir, port, counter);
}

// A single reading as a count: all ones, summed, would wrap the total.
uint64_t kept_count(uint64_t reading) {
    return reading == COUNTER_NOT_KEPT ? 0 : reading;
}

}  // namespace

uint64_t fc_port_counter(const char* class_dir, const char* port, const char* counter) {
    return kept_count(counter_reading(class_dir, port, counter));
}

uint64_t fc_counter_interval(uint64_t first, uint64_t second) {
    // All ones at either end: the port was down (or the counter not kept) during the interval,
    // which then has no count.
    if (first == COUNTER_NOT_KEPT || second == COUNTER_NOT_KEPT)
        return 0;
    // A counter that went down was reset during the interval (an adapter reset, a write to
    // reset_statistics): what it holds now are the frames since the reset. A vanished file
    // reads as 0 and so counts 0.
    if (second < first)
        return second;
    return second - first;
}

void fc_ports_collect_in(const char* class_dir, int* ports, int* online, fc_port_stats* stats, unsigned delay,
                         unsigned count) {
    *ports = 0;
    *online = 0;
    DIR* dir = nullptr;
    sysfs_open_dir(&dir, "%s", class_dir);
    uint64_t rx_sum = 0;
    uint64_t tx_sum = 0;
    while (const dirent* entry = sysfs_next_entry(dir, PORT_ENTRY_MASK)) {
        const char* port = entry->d_name;
        ++*ports;
        if (port_is_online(class_dir, port))
            ++*online;

        // Two slots of readings that swap roles on every pass: [slot][0] received, [slot][1] transmitted.
        uint64_t readings[2][2];
        int previous = 0;
        readings[previous][0] = counter_reading(class_dir, port, "rx_frames");
        readings[previous][1] = counter_reading(class_dir, port, "tx_frames");
        // Without sampling the frames are the counters since boot.
        uint64_t rx = kept_count(readings[previous][0]);
        uint64_t tx = kept_count(readings[previous][1]);
        for (unsigned pass = 1; pass < count; ++pass) {
            probe_sleep(delay);
            int next = previous ^ 1;
            readings[next][0] = counter_reading(class_dir, port, "rx_frames");
            readings[next][1] = counter_reading(class_dir, port, "tx_frames");
            rx = fc_counter_interval(readings[previous][0], readings[next][0]);
            tx = fc_counter_interval(readings[previous][1], readings[next][1]);
            previous = next;
        }
        rx_sum += rx;
        tx_sum += tx;

        uint64_t* error_fields[] = {&stats->error_frames, &stats->invalid_crc_count, &stats->link_failure_count,
                                    &stats->loss_of_signal_count, &stats->loss_of_sync_count};
        for (size_t i = 0; i < sizeof error_fields / sizeof error_fields[0]; ++i)
            *error_fields[i] += fc_port_counter(class_dir, port, error_counter_names[i]);
    }
    sysfs_close_dir(dir);
    stats->rx_frames = rx_sum;
    stats->tx_frames = tx_sum;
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
