// The engine group's memory.stat read into a record, from fixtures staged at
// the real path in a private mount namespace; the accessors and the release.
#include "memory_stats.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cgroup_memory_fixture.h"
#include "harness.h"
#include "probe.h"

namespace {

const bool named = (probe_set_name("memory_stats_test"), true);

void private_mounts() {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        harness::stage_fail(std::string("private mount namespace: ") + strerror(errno));
}

void print_figures(const memory_stats* stats) {
    printf("cache=%" PRId64 " rss=%" PRId64 " swap=%" PRId64 " unevictable=%" PRId64 " pgfault=%" PRId64
           " pgmajfault=%" PRId64 " pgpgin=%" PRId64 " pgpgout=%" PRId64 "\n",
           memory_stats_get_cache(stats), memory_stats_get_rss(stats), memory_stats_get_swap(stats),
           memory_stats_get_unevictable(stats), memory_stats_get_pgfault(stats), memory_stats_get_pgmajfault(stats),
           memory_stats_get_pgpgin(stats), memory_stats_get_pgpgout(stats));
}

// Reads the staged file into a new record, prints the figures, and goes on for each later content.
std::string read_each(const std::vector<std::string>& contents) {
    auto result = harness::run_in_child([&] {
        private_mounts();
        stage_memory_group();
        memory_stats* stats = nullptr;
        if (memory_stats_new(&stats) != 0)
            harness::stage_fail("memory_stats_new");
        for (const auto& content : contents) {
            harness::write_file(memory_stat_path, content);
            memory_stats_read(stats);
            print_figures(stats);
        }
        printf("released %s\n", memory_stats_release(stats) == nullptr ? "yes" : "no");
    });
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result.out;
}

TEST(memory_stats, reads_only_the_total_lines_of_its_eight_keys) {
    REQUIRE_NAMESPACES();
    EXPECT_EQ(read_each({"cache 100\nrss 5\ntotal_cache 1048576\ntotal_rss_huge 8\ntotal_rss 2097152\n"
                         "total_cache_x 5\ntotal_swapcached 9\ntotal_mapped_file 4096\n"}),
              "cache=1048576 rss=2097152 swap=0 unevictable=0 pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n"
              "released yes\n");
}

TEST(memory_stats, a_second_read_overwrites_the_lines_present_and_keeps_the_rest) {
    REQUIRE_NAMESPACES();
    EXPECT_EQ(read_each({"total_cache 1\ntotal_rss 2\ntotal_swap 3\ntotal_unevictable 4\ntotal_pgfault 5\n"
                         "total_pgmajfault 6\ntotal_pgpgin 7\ntotal_pgpgout 8\n",
                         "total_pgpgout 80\ntotal_cache 10\ntotal_pgfault 50\n"}),
              "cache=1 rss=2 swap=3 unevictable=4 pgfault=5 pgmajfault=6 pgpgin=7 pgpgout=8\n"
              "cache=10 rss=2 swap=3 unevictable=4 pgfault=50 pgmajfault=6 pgpgin=7 pgpgout=80\n"
              "released yes\n");
}

TEST(memory_stats, reads_the_kernel_file_and_lines_without_digits) {
    REQUIRE_NAMESPACES();
    std::string fixture;
    FILE* file = fopen(harness::source_path("fixtures/cgroup_memory/docker/memory.stat").c_str(), "r");
    ASSERT_NE(file, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        fixture.append(buffer, n);
    fclose(file);
    // A known key with nothing after its blank, or its bare line, stores 0; the bare key as the last
    // line without a newline matches nothing. A line far longer than any buffer is read whole.
    EXPECT_EQ(read_each({fixture, "total_rss \ntotal_swap\ntotal_pgpgin x\n" + std::string(10000, 'x') +
                                      "\ntotal_pgmajfault 99999999999999999999\ntotal_cache"}),
              "cache=1048576 rss=2097152 swap=0 unevictable=4096 pgfault=5000 pgmajfault=12 pgpgin=1000 pgpgout=900\n"
              "cache=1048576 rss=0 swap=0 unevictable=4096 pgfault=5000 pgmajfault=9223372036854775807 pgpgin=0 "
              "pgpgout=900\n"
              "released yes\n");
}

TEST(memory_stats, a_missing_or_unopenable_file_is_fatal) {
    REQUIRE_NAMESPACES();
    auto missing = harness::run_in_child([] {
        private_mounts();
        stage_memory_group();
        rmdir("/sys/fs/cgroup/memory/docker");
        memory_stats* stats = nullptr;
        memory_stats_new(&stats);
        memory_stats_read(stats);
    });
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_EQ(missing.out, "memory_stats_test: sysfs file not found: memory.stat (No such file or directory)\n");

    // A file its reader may not open: the test drops root after staging it.
    auto unopenable = harness::run_in_child([] {
        private_mounts();
        stage_memory_group();
        harness::write_file(memory_stat_path, "total_cache 1\n", 0);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            harness::stage_fail("setuid");
        memory_stats* stats = nullptr;
        memory_stats_new(&stats);
        memory_stats_read(stats);
    });
    EXPECT_EQ(unopenable.exit_code, 3);
    EXPECT_EQ(unopenable.out,
              "memory_stats_test: error opening /sys/fs/cgroup/memory/docker/memory.stat (Permission denied)\n");

    // Opened but unreadable: a read error must not pass for a file without figures.
    auto unreadable = harness::run_in_child([] {
        private_mounts();
        stage_memory_group();
        harness::make_dirs(memory_stat_path);
        memory_stats* stats = nullptr;
        memory_stats_new(&stats);
        memory_stats_read(stats);
    });
    EXPECT_EQ(unreadable.exit_code, 3);
    EXPECT_EQ(unreadable.out,
              "memory_stats_test: error reading /sys/fs/cgroup/memory/docker/memory.stat (Is a directory)\n");
}

TEST(memory_stats, accessors_and_release_without_a_record) {
    EXPECT_EQ(memory_stats_get_cache(nullptr), 0);
    EXPECT_EQ(memory_stats_get_rss(nullptr), 0);
    EXPECT_EQ(memory_stats_get_swap(nullptr), 0);
    EXPECT_EQ(memory_stats_get_unevictable(nullptr), 0);
    EXPECT_EQ(memory_stats_get_pgfault(nullptr), 0);
    EXPECT_EQ(memory_stats_get_pgmajfault(nullptr), 0);
    EXPECT_EQ(memory_stats_get_pgpgin(nullptr), 0);
    EXPECT_EQ(memory_stats_get_pgpgout(nullptr), 0);
    EXPECT_EQ(memory_stats_release(nullptr), nullptr);
}

TEST(memory_stats, release_frees_only_the_last_reference) {
    memory_stats* stats = nullptr;
    ASSERT_EQ(memory_stats_new(&stats), 0);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->ref_count, 1);
    EXPECT_EQ(memory_stats_get_cache(stats), 0);
    EXPECT_EQ(memory_stats_get_pgpgout(stats), 0);
    stats->ref_count = 2;  // no operation takes a reference; a holder would
    EXPECT_EQ(memory_stats_release(stats), stats);
    EXPECT_EQ(stats->ref_count, 1);
    EXPECT_EQ(memory_stats_release(stats), nullptr);
}

}  // namespace
