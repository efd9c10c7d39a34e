// The harness itself: fixtures staged at real paths are what a process reads,
// stand-in servers are up before it starts, and nothing leaks out of the namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace {

TEST(harness, stages_proc_fixtures_and_serves_in_the_namespace) {
    REQUIRE_NAMESPACES();
    harness::run_options options;
    options.args = {"-c",
                    "cat /proc/net/tcp; head -c 4 /proc/self/maps >/dev/null && echo maps-ok; "
                    "ls /var/run/stand-in.sock; echo oops >&2; exit 5"};
    options.new_net_namespace = true;
    options.stage = [] {
        harness::stage_proc_tmpfs();
        harness::write_file("/proc/net/tcp", "header\n");
        harness::mount_tmpfs("/run");
        harness::report("staged;");
    };
    options.serve = [] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, "/var/run/stand-in.sock");
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
            harness::stage_fail("bind");
        harness::report("listening;");
        harness::server_ready();
        pause();
    };
    auto result = harness::run_probe("/bin/sh", options);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out, "header\nmaps-ok\n/var/run/stand-in.sock\n");
    EXPECT_EQ(result.err, "oops\n");
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_EQ(result.report, "staged;listening;");
    EXPECT_NE(access("/var/run/stand-in.sock", F_OK), 0);
}

// The rewrites follow the reads, never the clock: cat opens its files back to back, without a pause
// in which a rewriter could catch up on its own.
TEST(harness, rewrites_a_file_before_the_open_that_must_see_it) {
    REQUIRE_NAMESPACES();
    const std::string counter = "/run/gate/counter";
    const std::string other = "/run/gate/other";
    harness::run_options options;
    options.args = {"-c", "cat " + counter + " " + counter + "; cat " + counter + " " + other};
    options.stage = [&] {
        harness::mount_tmpfs("/run");
        harness::write_file(counter, "1\n");
        harness::write_file(other, "a\n");
    };
    options.serve = [&] {
        harness::rewrite_as_read(
            {{counter, 1, counter, "2\n"}, {counter, 2, counter, "3\n"}, {counter, 1, other, "b\n"}});
    };
    auto result = harness::run_probe("/bin/sh", options);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out, "1\n2\n3\nb\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.report, "rewrote " + counter + "\nrewrote " + counter + "\nrewrote " + other + "\n");
}

TEST(harness, kills_a_probe_that_outlives_its_timeout) {
    harness::run_options options;
    options.new_mount_namespace = false;
    options.args = {"-c", "sleep 30"};
    options.timeout_seconds = 1;
    auto result = harness::run_probe("/bin/sh", options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
}

TEST(harness, runs_the_probe_as_another_user) {
    REQUIRE_NAMESPACES();
    harness::run_options options;
    options.args = {"-c", "id -u"};
    options.run_as_uid = 65534;
    auto result = harness::run_probe("/bin/sh", options);
    EXPECT_EQ(result.out, "65534\n");
}

}  // namespace
