// The harness itself: fixtures staged at real paths are what a process reads,
// stand-in servers are up before it starts, and nothing leaks out of the namespace.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

// The build tree and a wrapper script in the source tree may lie below a
// directory the other user cannot enter (a clone in /root, mode 0700): that user
// still runs them, and argv[0] still names the program as given.
TEST(harness, another_user_runs_programs_from_a_directory_closed_to_it) {
    REQUIRE_NAMESPACES();
    char dir[] = "/tmp/quorvel-closed.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);  // mode 0700, root's
    const std::string program = std::string(dir) + "/sh";
    const std::string wrapper = std::string(dir) + "/wrapper.sh";
    std::filesystem::copy_file("/bin/sh", program);
    std::ofstream(wrapper) << "#!/bin/sh\necho wrapped\nshift\nexec \"$QUORVEL_PROBE_PATH\" \"$@\"\n";
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    const char* outer = getenv("QUORVEL_PROBE_WRAPPER");
    const std::string outer_wrapper = outer != nullptr ? outer : "";

    harness::run_options options;
    options.args = {"-c", "id -u; echo \"$0\""};
    options.run_as_uid = 65534;
    options.allow_wrapper = false;  // a wrapper such as valgrind passes on only the base name of argv[0]
    auto plain = harness::run_probe(program, options);

    setenv("QUORVEL_PROBE_WRAPPER", wrapper.c_str(), 1);
    options.args = {"-c", "id -u"};
    options.allow_wrapper = true;
    auto wrapped = harness::run_probe(program, options);
    if (outer != nullptr)
        setenv("QUORVEL_PROBE_WRAPPER", outer_wrapper.c_str(), 1);
    else
        unsetenv("QUORVEL_PROBE_WRAPPER");
    std::filesystem::remove_all(dir);

    EXPECT_EQ(plain.harness_error, "");
    EXPECT_EQ(plain.out, "65534\n" + program + "\n");
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(wrapped.harness_error, "");
    EXPECT_EQ(wrapped.out, "wrapped\n65534\n");
    EXPECT_EQ(wrapped.err, "");
    EXPECT_EQ(wrapped.exit_code, 0);
}

// A set-up that fails fails the test, and the failure carries the reason.
TEST(harness, a_failed_set_up_fails_the_test_with_its_reason) {
    REQUIRE_NAMESPACES();
    harness::run_options options;
    options.stage = [] { harness::stage_fail("staging refused here"); };
    harness::probe_result result;
    EXPECT_NONFATAL_FAILURE(result = harness::run_probe("/bin/true", options),
                            "the harness could not run /bin/true: staging refused here");
    EXPECT_EQ(result.harness_error, "staging refused here");
}

// In a chroot / is a plain directory, which cannot be made private by its path. The chroot here lies in a
// shared tmpfs with a peer bind mount outside it: a mount made inside after make_mounts_private must not
// appear in the peer.
TEST(harness, mounts_are_made_private_where_root_is_no_mount_point) {
    REQUIRE_NAMESPACES();
    char pattern[] = "/tmp/quorvel-chroot.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    auto result = harness::run_in_child([base] {
        harness::private_mount_namespace();
        harness::mount_tmpfs(base);
        for (const char* dir : {"/root", "/root/tmp", "/peer"})
            harness::make_dirs(base + dir);
        if (mount(nullptr, base.c_str(), nullptr, MS_SHARED, nullptr) != 0 ||
            mount((base + "/root").c_str(), (base + "/peer").c_str(), nullptr, MS_BIND, nullptr) != 0)
            harness::stage_fail("shared tmpfs with a peer: " + std::string(strerror(errno)));
        int peer = open((base + "/peer").c_str(), O_RDONLY | O_DIRECTORY);
        if (peer < 0 || chroot((base + "/root").c_str()) != 0 || chdir("/") != 0)
            harness::stage_fail("chroot: " + std::string(strerror(errno)));
        harness::make_mounts_private();
        harness::mount_tmpfs("/inside");
        struct stat inside {
        }, in_peer{};
        if (stat("/inside", &inside) != 0 || fstatat(peer, "inside", &in_peer, 0) != 0)
            harness::stage_fail("stat: " + std::string(strerror(errno)));
        printf("%s\n", inside.st_dev == in_peer.st_dev ? "the mount reached the peer" : "private");
    });
    std::filesystem::remove_all(base);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "private\n");
    EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
