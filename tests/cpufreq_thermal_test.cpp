// Processor-frequency and thermal readers on fixture trees staged at the real
// sysfs paths in a private mount namespace. Each case runs in a child that
// prints what the readers gave; the test compares that text.
#include "cpufreq_thermal.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "probe.h"

namespace {

// Fatal reports carry the program name; children print it.
const bool named = (probe_set_name("cpufreq_thermal_test"), true);

// Runs before the first mount of a case, so that the tmpfs mounted over a sysfs path stays in the
// child's own mount namespace and the host's /sys is left as it was.
void private_mounts() {
    harness::private_mount_namespace();
}

// /sys/devices/system/cpu/cpu{0,1,2}/cpufreq from tests/fixtures/cpufreq.
void stage_cpufreq() {
    private_mounts();
    // The tmpfs hides the host's own processors. Without it, a host with ten or more could supply
    // the cpu9 that the tests expect to be missing.
    harness::mount_tmpfs("/sys/devices/system/cpu");
    harness::copy_tree("fixtures/cpufreq", "/sys/devices/system/cpu");
}

// /sys/class/thermal from tests/fixtures/thermal: zone0 45000 acpitz, zone1 52000 x86_pkg_temp, zone2 0.
void stage_thermal(bool with_zones) {
    private_mounts();
    // The mount covers the parent directory because sysfs lets nobody create directories: on a
    // host without /sys/class/thermal there would be nothing to mount over, while on the tmpfs it
    // can simply be made.
    harness::mount_tmpfs("/sys/class");
    harness::make_dirs("/sys/class/thermal");
    if (with_zones)
        harness::copy_tree("fixtures/thermal", "/sys/class/thermal");
}

// Takes ownership of text and frees it, so a reader's result can be passed straight in. The quotes
// keep trailing blanks visible and tell an empty string ('') from a null pointer (none).
std::string text_or_none(char* text) {
    std::string shown = text != nullptr ? std::string("'") + text + "'" : "none";
    free(text);
    return shown;
}

TEST(cpufreq, reads_numbers_in_base_ten_and_texts_as_first_lines) {
    REQUIRE_NAMESPACES();
    auto result = harness::run_in_child([] {
        stage_cpufreq();
        printf("current %llu latency %llu\n", static_cast<unsigned long long>(cpufreq_current(0)),
               static_cast<unsigned long long>(cpufreq_latency(0)));
        // The temporary string lives until the end of the full expression, so the pointer from
        // c_str() stays valid while printf runs.
        printf("driver %s\n", text_or_none(cpufreq_driver(0)).c_str());
        printf("governor %s\n", text_or_none(cpufreq_governor(0)).c_str());
        printf("governors %s\n", text_or_none(cpufreq_governors(0)).c_str());
        printf("frequencies %s\n", text_or_none(cpufreq_frequencies(0)).c_str());
        printf("scaling %llu..%llu\n",
               static_cast<unsigned long long>(cpufreq_read_number(0, CPUFREQ_SCALING_MIN_FREQ)),
               static_cast<unsigned long long>(cpufreq_read_number(0, CPUFREQ_SCALING_MAX_FREQ)));
        // cpu1: "0x10" is 0 in base ten, an out-of-range latency is 0; cpu2: an empty driver file.
        printf("cpu1 current %llu latency %llu\n", static_cast<unsigned long long>(cpufreq_current(1)),
               static_cast<unsigned long long>(cpufreq_latency(1)));
        printf("cpu2 driver %s governor %s\n", text_or_none(cpufreq_driver(2)).c_str(),
               text_or_none(cpufreq_governor(2)).c_str());
        // The staged tree has no cpu9. A missing file reads as 0, just as the "0x10" of cpu1 does,
        // so the number alone does not tell the two apart.
        printf("cpu9 current %llu\n", static_cast<unsigned long long>(cpufreq_current(9)));
    });
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              "current 1800123 latency 20000\n"  // the file holds 020000: decimal, not octal
              "driver 'intel_cpufreq'\n"
              "governor 'schedutil'\n"
              "governors 'conservative ondemand userspace powersave performance schedutil'\n"
              "frequencies '3600000 2800000 2000000 800000 '\n"
              "scaling 800000..4200000\n"
              "cpu1 current 0 latency 0\n"
              "cpu2 driver none governor none\n"
              "cpu9 current 0\n");
}

// On Linux -19 is -ENODEV, given when either limit reads 0, and -22 is -EINVAL, given when a
// destination is null.
TEST(cpufreq, limits_need_both_destinations_and_nonzero_readings) {
    REQUIRE_NAMESPACES();
    auto result = harness::run_in_child([] {
        stage_cpufreq();
        for (unsigned cpu : {0u, 1u, 2u, 9u}) {
            // Start values that no fixture holds, so the output shows which destinations were
            // written. For cpu1 the minimum becomes 0 and the maximum keeps 22, so the call stops
            // at the first zero; for cpu2 both are written, 1200000 and then 0.
            uint64_t min = 11, max = 22;
            int rc = cpufreq_limits(cpu, &min, &max);
            printf("cpu%u %d %llu %llu\n", cpu, rc, static_cast<unsigned long long>(min),
                   static_cast<unsigned long long>(max));
        }
        uint64_t only = 11;
        printf("no max %d %llu\n", cpufreq_limits(0, &only, nullptr), static_cast<unsigned long long>(only));
        printf("no min %d %llu\n", cpufreq_limits(0, nullptr, &only), static_cast<unsigned long long>(only));
    });
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out,
              "cpu0 0 800000 4200000\n"
              "cpu1 -19 0 22\n"       // minimum 0: the maximum is left alone
              "cpu2 -19 1200000 0\n"  // no cpuinfo_max_freq
              "cpu9 -19 0 22\n"
              "no max -22 11\n"
              "no min -22 11\n");
}

// 4294967295 is the largest 32-bit value and stands for "no critical trip point", also for a zone
// that does not exist. It differs from 0, which means that a critical trip point was found but its
// temperature could not be read.
TEST(thermal, critical_trip_is_the_first_critical_of_trip_points_0_to_3) {
    REQUIRE_NAMESPACES();
    auto result = harness::run_in_child([] {
        stage_thermal(true);
        for (unsigned zone : {0u, 1u, 2u, 9u})
            printf("zone%u %u\n", zone, thermal_zone_critical_trip(zone));
    });
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out,
              "zone0 105000\n"      // trip point 2, not the later critical trip point 3
              "zone1 4294967295\n"  // no critical trip point
              "zone2 0\n"           // critical, but its temperature cannot be read
              "zone9 4294967295\n");
}

TEST(thermal, hottest_zone_passes_over_zones_that_read_zero) {
    REQUIRE_NAMESPACES();
    auto result = harness::run_in_child([] {
        stage_thermal(true);
        // THERMAL_ALL_ZONES prints as -1 and compares the zones: 52000 of zone1 beats 45000 of
        // zone0. A zone number restricts the search to that zone, so 0 gives 45000 although zone1
        // is hotter.
        for (int zone : {THERMAL_ALL_ZONES, 0, 1}) {
            // No staged zone has the number 99, so a call that left found unwritten would show in
            // the output.
            unsigned found = 99;
            char* type = nullptr;
            uint32_t temperature = thermal_hottest_zone(zone, &found, &type);
            printf("%d: %u zone%u %s\n", zone, temperature, found, text_or_none(type).c_str());
        }
        // The search leaves the process inside the thermal directory, a side effect that callers
        // using relative paths must allow for. Here it ends with the child.
        char cwd[PATH_MAX];
        printf("cwd %s\n", getcwd(cwd, sizeof cwd));
    });
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              "-1: 52000 zone1 'x86_pkg_temp'\n"
              "0: 45000 zone0 'acpitz'\n"
              "1: 52000 zone1 'x86_pkg_temp'\n"
              "cwd /sys/class/thermal\n");
}

// zones matters only when class_dir is true; without the class directory no fixture is copied at
// all.
struct thermal_failure {
    const char* name;
    bool class_dir;
    bool zones;
    int zone;
    const char* out;
};

TEST(thermal, hottest_zone_reports_what_it_could_not_find) {
    REQUIRE_NAMESPACES();
    const thermal_failure cases[] = {
        {"no class directory", false, false, THERMAL_ALL_ZONES,
         "cpufreq_thermal_test: no ACPI thermal support in kernel or incorrect path (\"/sys/class/thermal\")\n"},
        {"no zones", true, false, THERMAL_ALL_ZONES, "cpufreq_thermal_test: no thermal information has been found\n"},
        {"zone reading zero", true, true, 2, "cpufreq_thermal_test: no thermal information for zone '2'\n"},
        {"missing zone", true, true, 7, "cpufreq_thermal_test: no thermal information for zone '7'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = harness::run_in_child([&] {
            if (c.class_dir) {
                stage_thermal(c.zones);
            } else {
                // stage_thermal would create the thermal directory, so this case mounts only an
                // empty /sys/class, which also hides the host's own zones.
                private_mounts();
                harness::mount_tmpfs("/sys/class");
            }
            unsigned found = 0;
            char* type = nullptr;
            // Nothing is printed after the call because it does not return in these cases: it
            // writes its message to standard output and ends the child with status 3.
            thermal_hottest_zone(c.zone, &found, &type);
        });
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST(thermal, present_only_with_the_class_directory) {
    REQUIRE_NAMESPACES();
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        auto result = harness::run_in_child([&] {
            private_mounts();
            harness::mount_tmpfs("/sys/class");
            if (present)
                harness::make_dirs("/sys/class/thermal");
            // A known starting directory makes the printed one meaningful: it changes to
            // /sys/class/thermal when the directory exists and remains / when it does not.
            if (chdir("/") != 0)
                harness::stage_fail("chdir /");
            // The answer is stored before the printf because the order in which arguments are
            // evaluated is unspecified, and getcwd has to run after thermal_present to show where
            // it left the process.
            bool answer = thermal_present();
            char cwd[PATH_MAX];
            printf("%d %s\n", answer, getcwd(cwd, sizeof cwd));
        });
        EXPECT_EQ(result.out, present ? "1 /sys/class/thermal\n" : "0 /\n");
    }
}

}  // namespace
