// Readers of the processor-frequency attributes under /sys/devices/system/cpu
// and of the thermal zones under /sys/class/thermal, built on the sysfs readers.
#pragma once

#include <cstdint>

/// Positions in cpufreq_attribute: the first four are read as text, the others as numbers.
enum cpufreq_attribute_id : unsigned {
    CPUFREQ_SCALING_DRIVER = 0,
    CPUFREQ_SCALING_GOVERNOR = 1,
    CPUFREQ_SCALING_AVAILABLE_GOVERNORS = 2,
    CPUFREQ_SCALING_AVAILABLE_FREQUENCIES = 3,
    CPUFREQ_CPUINFO_CUR_FREQ = 4,
    CPUFREQ_CPUINFO_MIN_FREQ = 5,
    CPUFREQ_CPUINFO_MAX_FREQ = 6,
    CPUFREQ_CPUINFO_TRANSITION_LATENCY = 7,
    CPUFREQ_SCALING_CUR_FREQ = 8,
    CPUFREQ_SCALING_MIN_FREQ = 9,
    CPUFREQ_SCALING_MAX_FREQ = 10,
    CPUFREQ_ATTRIBUTE_COUNT = 11,
};

/// The attribute file names under /sys/devices/system/cpu/cpu<N>/cpufreq/, indexed by cpufreq_attribute_id.
extern const char* const cpufreq_attribute[CPUFREQ_ATTRIBUTE_COUNT];

/// The attribute of processor cpu read as a base-10 number; 0 when unreadable, not a number or out of range.
uint64_t cpufreq_read_number(unsigned cpu, cpufreq_attribute_id attribute);
/// The attribute's first line without its newline, as a new text the caller frees; null when unreadable or empty.
char* cpufreq_read_text(unsigned cpu, cpufreq_attribute_id attribute);
/// 0 after storing cpuinfo_min_freq and cpuinfo_max_freq; -EINVAL when a destination is null,
/// -ENODEV when the minimum (then the maximum is left alone) or the maximum reads as 0.
int cpufreq_limits(unsigned cpu, uint64_t* min_freq, uint64_t* max_freq);
/// scaling_cur_freq of the processor.
uint64_t cpufreq_current(unsigned cpu);
/// cpuinfo_transition_latency of the processor.
uint64_t cpufreq_latency(unsigned cpu);
/// scaling_available_frequencies as a new text, or null.
char* cpufreq_frequencies(unsigned cpu);
/// scaling_driver as a new text, or null.
char* cpufreq_driver(unsigned cpu);
/// scaling_governor as a new text, or null.
char* cpufreq_governor(unsigned cpu);
/// scaling_available_governors as a new text, or null.
char* cpufreq_governors(unsigned cpu);

/// The zone number that selects every zone in thermal_hottest_zone.
#define THERMAL_ALL_ZONES (-1)

/// True when the working directory could be changed to /sys/class/thermal (and now is).
bool thermal_present(void);
/// Temperature of the first of the zone's trip points 0..3 whose type begins with "critical"; all ones when none does.
uint32_t thermal_zone_critical_trip(unsigned zone);
/// Highest non-zero temperature of the selected zones (THERMAL_ALL_ZONES or one zone number), storing that
/// zone's number and its type text (a new text, or null, the caller frees it). Changes the working directory
/// to /sys/class/thermal; fatal when that fails or no selected zone has a non-zero temperature.
uint32_t thermal_hottest_zone(int zone, unsigned* zone_found, char** zone_type);
