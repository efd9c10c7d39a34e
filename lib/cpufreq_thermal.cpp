// Processor-frequency and thermal-zone readers over sysfs.
#include "cpufreq_thermal.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "sysfs.h"

// Reads processor-frequency attributes and thermal zones from sysfs, one small file per value. The
// cpufreq accessors go through two readers, one for numbers and one for text, which pick the file
// name from this table by attribute id, so its order must match the enum. Failure shows up as 0
// for a number and nullptr for text; text that is returned is heap memory. The thermal functions
// probe trip points or walk the zone directory, and the walk ends in probe_fail when nothing
// usable turns up.
const char* const cpufreq_attribute[CPUFREQ_ATTRIBUTE_COUNT] = {
    "scaling_driver",
    "scaling_governor",
    "scaling_available_governors",
    "scaling_available_frequencies",
    "cpuinfo_cur_freq",
    "cpuinfo_min_freq",
    "cpuinfo_max_freq",
    "cpuinfo_transition_latency",
    "scaling_cur_freq",
    "scaling_min_freq",
    "scaling_max_freq",
};

namespace {

const char* const cpufreq_path = "/sys/devices/system/cpu/cpu%u/cpufreq/%s";
const char* const thermal_dir = "/sys/class/thermal";
const char* const zone_prefix = "thermal_zone";

}  // namespace

// A result of 0 stands for a bad id, a missing file, text without a number or a genuine 0; callers
// can't tell these apart.
uint64_t cpufreq_read_number(unsigned cpu, cpufreq_attribute_id attribute) {
    if (attribute >= CPUFREQ_ATTRIBUTE_COUNT)
        return 0;
    char* line = sysfs_first_line(cpufreq_path, cpu, cpufreq_attribute[attribute]);
    if (line == nullptr)
        return 0;
    char* end = nullptr;
    // strtoull sets errno only on failure, so an ERANGE left by an earlier call would otherwise
    // discard a good value.
    errno = 0;
    unsigned long long value = strtoull(line, &end, 10);
    // With no digits, as in "<unknown>", end stays at line; an overflowing number sets ERANGE.
    // Both become 0.
    if (end == line || errno == ERANGE)
        value = 0;
    free(line);
    return value;
}

char* cpufreq_read_text(unsigned cpu, cpufreq_attribute_id attribute) {
    if (attribute >= CPUFREQ_ATTRIBUTE_COUNT)
        return nullptr;
    return sysfs_first_line(cpufreq_path, cpu, cpufreq_attribute[attribute]);
}

// The outputs are meaningful only when 0 is returned: a failed minimum leaves *max_freq untouched,
// and a failed maximum leaves *min_freq already written.
int cpufreq_limits(unsigned cpu, uint64_t* min_freq, uint64_t* max_freq) {
    if (min_freq == nullptr || max_freq == nullptr)
        return -EINVAL;
    *min_freq = cpufreq_read_number(cpu, CPUFREQ_CPUINFO_MIN_FREQ);
    if (*min_freq == 0)
        return -ENODEV;
    *max_freq = cpufreq_read_number(cpu, CPUFREQ_CPUINFO_MAX_FREQ);
    if (*max_freq == 0)
        return -ENODEV;
    return 0;
}

uint64_t cpufreq_current(unsigned cpu) {
    return cpufreq_read_number(cpu, CPUFREQ_SCALING_CUR_FREQ);
}

uint64_t cpufreq_latency(unsigned cpu) {
    return cpufreq_read_number(cpu, CPUFREQ_CPUINFO_TRANSITION_LATENCY);
}

char* cpufreq_frequencies(unsigned cpu) {
    return cpufreq_read_text(cpu, CPUFREQ_SCALING_AVAILABLE_FREQUENCIES);
}

char* cpufreq_driver(unsigned cpu) {
    return cpufreq_read_text(cpu, CPUFREQ_SCALING_DRIVER);
}

char* cpufreq_governor(unsigned cpu) {
    return cpufreq_read_text(cpu, CPUFREQ_SCALING_GOVERNOR);
}

char* cpufreq_governors(unsigned cpu) {
    return cpufreq_read_text(cpu, CPUFREQ_SCALING_AVAILABLE_GOVERNORS);
}

// Success also moves the process's working directory to thermal_dir, which affects later relative
// paths.
bool thermal_present(void) {
    return chdir(thermal_dir) == 0;
}

// Tries trip points 0 to 3 and skips gaps. If point 0 is "passive" and point 1 "critical",
// trip_point_1_temp is returned; UINT32_MAX means none was critical.
uint32_t thermal_zone_critical_trip(unsigned zone) {
    for (int trip = 0; trip < 4; ++trip) {
        char* type = sysfs_first_line("/sys/class/thermal/thermal_zone%u/trip_point_%d_type", zone, trip);
        if (type == nullptr)
            continue;
        bool critical = strncmp(type, "critical", 8) == 0;
        free(type);
        if (critical)
            return static_cast<uint32_t>(
                sysfs_read_number("/sys/class/thermal/thermal_zone%u/trip_point_%d_temp", zone, trip));
    }
    return UINT32_MAX;
}

// The caller receives *zone_type as heap memory, or nullptr if the zone's type could not be read.
uint32_t thermal_hottest_zone(int zone, unsigned* zone_found, char** zone_type) {
    if (chdir(thermal_dir) != 0)
        probe_fail(PROBE_UNKNOWN, 0, "no ACPI thermal support in kernel or incorrect path (\"%s\")", thermal_dir);
    DIR* dir = opendir(".");
    if (dir == nullptr)
        probe_fail(PROBE_UNKNOWN, errno, "cannot open() /sys/class/thermal");

    const size_t prefix_length = strlen(zone_prefix);
    bool found = false;
    uint64_t highest = 0;
    unsigned hottest_number = 0;
    char* hottest_type = nullptr;
    // A read error ends the walk as the end of the directory does.
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (strncmp(entry->d_name, zone_prefix, prefix_length) != 0)
            continue;
        unsigned number = 0;
        // For "thermal_zone12" number goes 1, then 1 * 10 + 2 = 12.
        for (const char* digit = entry->d_name + prefix_length; *digit >= '0' && *digit <= '9'; ++digit)
            number = number * 10 + static_cast<unsigned>(*digit - '0');
        if (zone != THERMAL_ALL_ZONES && number != static_cast<unsigned>(zone))
            continue;
        uint64_t temperature = sysfs_read_number("/sys/class/thermal/%s/temp", entry->d_name);
        if (temperature == 0)
            continue;
        found = true;
        // Readings here are above 0, so the first one is always taken and found implies a set zone
        // number. On a tie the zone read first stays.
        if (temperature > highest) {
            highest = temperature;
            hottest_number = number;
            // Only the hottest zone's type is handed back; a cooler one read earlier is released.
            free(hottest_type);
            hottest_type = sysfs_first_line("/sys/class/thermal/%s/type", entry->d_name);
        }
    }
    closedir(dir);
    if (found) {
        *zone_found = hottest_number;
        *zone_type = hottest_type;
        return static_cast<uint32_t>(highest);
    }
    if (zone == THERMAL_ALL_ZONES)
        probe_fail(PROBE_UNKNOWN, 0, "no thermal information has been found");
    probe_fail(PROBE_UNKNOWN, 0, "no thermal information for zone '%u'", static_cast<unsigned>(zone));
}
