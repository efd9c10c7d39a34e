// probe_failover --nvme end to end: the unchanged binary on sysfs trees copied from a real kernel
// (tests/fixtures/nvme, see its README), staged at /sys/class and /sys/devices in a private mount namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// Stages the fixture's class and devices trees; an empty name stages both directories empty (no nvme_core).
std::function<void()> stage_tree(const std::string& fixture) {
    return [fixture] {
        harness::mount_tmpfs("/sys/devices");
        harness::mount_tmpfs("/sys/class");
        if (fixture.empty())
            return;
        harness::copy_tree("fixtures/nvme/" + fixture + "/devices", "/sys/devices");
        harness::copy_tree("fixtures/nvme/" + fixture + "/class", "/sys/class");
    };
}

harness::probe_result run_nvme(const std::string& fixture, std::vector<std::string> args, uid_t uid = 0) {
    harness::run_options options;
    args.insert(args.begin(), "--nvme");
    options.args = args;
    options.stage = stage_tree(fixture);
    options.run_as_uid = uid;
    return harness::run_probe(harness::probe_path("probe_failover"), options);
}

// The run ended with this status line alone and this exit code.
void expect_run(const harness::probe_result& result, const std::string& out, int exit_code) {
    ASSERT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, exit_code);
}

struct nvme_case {
    const char* fixture;
    std::vector<std::string> args;
    const char* out;
    int exit_code;
};

TEST(probe_failover_nvme, judges_the_native_paths_as_the_kernel_shows_them) {
    REQUIRE_NAMESPACES();
    const nvme_case cases[] = {
        {"whole", {}, "failover OK\n", 0},
        {"ana-non-optimized", {}, "failover OK\n", 0},
        {"ana-inaccessible", {}, "failover CRITICAL: found 1 faulty path(s)\n", 2},
        {"ana-persistent-loss", {}, "failover CRITICAL: found 1 faulty path(s)\n", 2},
        {"ana-change", {}, "failover CRITICAL: found 1 faulty path(s)\n", 2},
        {"connecting", {}, "failover CRITICAL: found 1 faulty path(s)\n", 2},
        {"all-inaccessible", {}, "failover CRITICAL: found 2 faulty path(s)\n", 2},
        {"removed", {}, "failover OK\n", 0},
        {"", {}, "failover OK\n", 0},
        {"whole",
         {"-w", "2:", "-c", "1:"},
         "failover OK: namespace nvme0n1 has 2 usable path(s) | paths=2 healthy=2 standby=0 faulty=0 pending=0 "
         "namespaces=1 "
         "fewest_healthy=2;2:;1:\n",
         0},
        {"removed",
         {"-w", "2:", "-c", "1:"},
         "failover WARNING: namespace nvme0n1 has 1 usable path(s) | paths=1 healthy=1 standby=0 faulty=0 pending=0 "
         "namespaces=1 "
         "fewest_healthy=1;2:;1:\n",
         1},
        {"removed",
         {"-c", "2:"},
         "failover CRITICAL: namespace nvme0n1 has 1 usable path(s) | paths=1 healthy=1 standby=0 faulty=0 pending=0 "
         "namespaces=1 "
         "fewest_healthy=1;;2:\n",
         2},
        {"connecting",
         {"-w", "2:", "-c", "1:"},
         "failover CRITICAL: found 1 faulty path(s), namespace nvme0n1 has 1 usable path(s) | paths=2 healthy=1 "
         "standby=0 faulty=1 pending=0 namespaces=1 fewest_healthy=1;2:;1:\n",
         2},
        {"",
         {"-c", "1:"},
         "failover CRITICAL: no NVMe namespace | paths=0 healthy=0 standby=0 faulty=0 pending=0 namespaces=0 "
         "fewest_healthy=0;;1:\n",
         2},
        {"ana-inaccessible",
         {"-v"},
         "nvme0n1 nvme0c0n1 controller nvme0 tcp traddr=127.0.0.1,trsvcid=4421,src_addr=127.0.0.1 state live ana "
         "inaccessible\n"
         " \\ faulty path detected! (ANA inaccessible: the namespace cannot be reached through this controller)\n"
         "nvme0n1 nvme0c1n1 controller nvme1 tcp traddr=127.0.0.1,trsvcid=4422,src_addr=127.0.0.1 state live ana "
         "optimized\n"
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
    };
    for (const auto& c : cases) {
        std::string trace = std::string(c.fixture[0] != '\0' ? c.fixture : "(no subsystem)");
        for (const auto& arg : c.args)
            trace += " " + arg;
        SCOPED_TRACE(trace);
        expect_run(run_nvme(c.fixture, c.args), c.out, c.exit_code);
    }
}

// sysfs is readable by every user: the monitoring user needs no root and no sudo rule.
TEST(probe_failover_nvme, runs_as_the_monitoring_user) {
    REQUIRE_NAMESPACES();
    expect_run(run_nvme("ana-inaccessible", {}, 65534), "failover CRITICAL: found 1 faulty path(s)\n", 2);
}

// A class directory that cannot be read is no verdict.
TEST(probe_failover_nvme, an_unreadable_class_directory_is_unknown) {
    REQUIRE_NAMESPACES();
    harness::run_options options;
    options.args = {"--nvme"};
    options.stage = [] {
        harness::mount_tmpfs("/sys/class");
        harness::make_dirs("/sys/class/nvme-subsystem", 0700);
    };
    options.run_as_uid = 65534;
    expect_run(harness::run_probe(harness::probe_path("probe_failover"), options),
               "probe_failover: cannot read /sys/class/nvme-subsystem (Permission denied)\n", 3);
}

}  // namespace
