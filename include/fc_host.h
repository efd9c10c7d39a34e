// Fibre Channel host ports of the kernel's fc_host class: the port census with
// its traffic sampling and link-error counters, and the attribute listing.
#pragma once

#include <cstdint>

/// The class directory the kernel lists its Fibre Channel host ports in.
#define FC_HOST_CLASS_DIR "/sys/class/fc_host"

/// Counters summed over all ports; each named after its file in a port's statistics/ directory.
struct fc_port_stats {
    uint64_t rx_frames;     // frames received over the last sampled interval, or the counter since boot
    uint64_t tx_frames;     // frames transmitted: as rx_frames
    uint64_t error_frames;  // the counters below are absolute, as the kernel keeps them
    uint64_t invalid_crc_count;
    uint64_t link_failure_count;
    uint64_t loss_of_signal_count;
    uint64_t loss_of_sync_count;
};

/// A statistics counter of a port; missing, unreadable, no number, or all ones (not kept) give 0.
uint64_t fc_port_counter(const char* class_dir, const char* port, const char* counter);

/// One reading of a frame counter as its file reads, all ones kept.
struct fc_reading {
    bool taken;      // false when the file was missing, unreadable or held no number
    uint64_t value;  // the number read; 0 when not taken
};

/// The counter's file read once, a failed reading kept apart from a reading of 0.
fc_reading fc_counter_reading(const char* class_dir, const char* port, const char* counter);

/// Frames of one interval from its two readings: 0 when either failed or reads all ones; the second
/// reading when it is lower (the counter was reset); otherwise the difference.
uint64_t fc_counter_interval(fc_reading first, fc_reading second);

/// Counts the ports and the online ones in class_dir and adds their counters to stats (zeroed by the
/// caller); rx/tx are the frames of the last of count-1 intervals of delay seconds (fc_counter_interval),
/// every port read in each sample, so a run sleeps (count-1) x delay seconds whatever the number of ports
/// (and not at all without one); absolute when count is 0 or 1. The port states and the error counters are
/// read once sampling has ended. An unopenable directory is fatal.
void fc_ports_collect_in(const char* class_dir, int* ports, int* online, fc_port_stats* stats, unsigned delay,
                         unsigned count);
/// fc_ports_collect_in of FC_HOST_CLASS_DIR.
void fc_ports_collect(int* ports, int* online, fc_port_stats* stats, unsigned delay, unsigned count);

/// Prints a "Class Device" line per port of class_dir and, when verbose, its device path and readable
/// attributes. An unopenable directory is fatal.
void fc_host_info_show_in(const char* class_dir, bool verbose);
/// fc_host_info_show_in of FC_HOST_CLASS_DIR.
void fc_host_info_show(bool verbose);
