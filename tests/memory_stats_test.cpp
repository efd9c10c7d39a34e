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
#include <vector>

#include "cgroup_memory_fixture.h"
#include "harness.h"
#include "probe.h"

namespace {

// Checks how memory figures get from memory.stat into a record and out again. Tests that need the
// real path run in a child process, which makes private mounts, stages the group's files, reads
// them and prints what it got; the parent compares that text and the exit status. The rest call
// the name checks, the scanners and the interval arithmetic directly on in-memory strings and
// arrays. The name set here, before a test runs, is the prefix of the fatal messages expected
// below.
const bool named = (probe_set_name("memory_stats_test"), true);

// Called in a child before anything is staged, so that the mounts and files made under
// /sys/fs/cgroup stay in that child's namespace.
void private_mounts() {
    harness::private_mount_namespace();
}

void print_figures(const memory_stats* stats) {
    printf("cache=%" PRId64 " rss=%" PRId64 " swap=%" PRId64 " unevictable=%" PRId64 " pgfault=%" PRId64
           " pgmajfault=%" PRId64 " pgpgin=%" PRId64 " pgpgout=%" PRId64 "\n",
           memory_stats_get_cache(stats), memory_stats_get_rss(stats), memory_stats_get_swap(stats),
           memory_stats_get_unevictable(stats), stats->total_pgfault, stats->total_pgmajfault, stats->total_pgpgin,
           stats->total_pgpgout);
}

// Reads the staged file into a new record, prints the figures, and goes on for each later content.
std::string read_each(const std::vector<std::string>& contents) {
    auto result = harness::run_in_child([&] {
        private_mounts();
        stage_memory_group();
        memory_stats* stats = nullptr;
        if (memory_stats_new(&stats) != 0)
            harness::stage_fail("memory_stats_new");
        // One record serves every content, so a later line of output shows which figures a read
        // replaced and which it left from the read before.
        for (const auto& content : contents) {
            harness::write_file(memory_stat_path, content);
            memory_stats_read(stats);
            print_figures(stats);
        }
        // The new record holds a single reference, so this release is the last one and returns
        // null: "released yes".
        printf("released %s\n", memory_stats_release(stats) == nullptr ? "yes" : "no");
    });
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a string.
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result.out;
}

// The bare cache and rss lines must not count, and a key must match as a whole. total_cache_x
// stands after total_cache on purpose: a prefix match would replace 1048576 with 5. The six
// figures without a line keep the 0 of a new record.
TEST(memory_stats, reads_only_the_total_lines_of_its_eight_keys) {
    REQUIRE_NAMESPACES();
    EXPECT_EQ(read_each({"cache 100\nrss 5\ntotal_cache 1048576\ntotal_rss_huge 8\ntotal_rss 2097152\n"
                         "total_cache_x 5\ntotal_swapcached 9\ntotal_mapped_file 4096\n"}),
              "cache=1048576 rss=2097152 swap=0 unevictable=0 pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n"
              "released yes\n");
}

// The second content names three keys in another order than the first, so lines are matched by key
// and not by position. A read does not clear the record first: rss, swap, unevictable, pgmajfault
// and pgpgin still show the values of the first content.
TEST(memory_stats, a_second_read_overwrites_the_lines_present_and_keeps_the_rest) {
    REQUIRE_NAMESPACES();
    EXPECT_EQ(read_each({"total_cache 1\ntotal_rss 2\ntotal_swap 3\ntotal_unevictable 4\ntotal_pgfault 5\n"
                         "total_pgmajfault 6\ntotal_pgpgin 7\ntotal_pgpgout 8\n",
                         "total_pgpgout 80\ntotal_cache 10\ntotal_pgfault 50\n"}),
              "cache=1 rss=2 swap=3 unevictable=4 pgfault=5 pgmajfault=6 pgpgin=7 pgpgout=8\n"
              "cache=10 rss=2 swap=3 unevictable=4 pgfault=50 pgmajfault=6 pgpgin=7 pgpgout=80\n"
              "released yes\n");
}

// The fixture fills the record first, so the second content shows real replacements: rss falls
// from 2097152 to 0 and pgpgin from 1000 to 0, while cache stays at 1048576 because its last line
// has no newline. The 20-digit pgmajfault stops at INT64_MAX instead of wrapping.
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

// Each child ends inside memory_stats_read with status 3 and one message on standard output, so
// nothing after that call would run and no release is written. The three messages tell a missing
// file, a refused open and a failed read apart.
TEST(memory_stats, a_missing_or_unopenable_file_is_fatal) {
    REQUIRE_NAMESPACES();
    auto missing = harness::run_in_child([] {
        private_mounts();
        stage_memory_group();
        // With the group's directory gone the path to memory.stat leads nowhere, which gives the
        // "No such file or directory" of the message.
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
        // Mode 0 grants access to nobody, but root would open the file all the same, hence the
        // change of user that follows.
        harness::write_file(memory_stat_path, "total_cache 1\n", 0);
        // The group changes first: once setuid has given up root, the process may no longer switch
        // its group.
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
        // Puts a directory where the file belongs. Opening a directory for reading succeeds on
        // Linux and the first read fails with EISDIR, so this reaches the read error and not the
        // open error.
        harness::make_dirs(memory_stat_path);
        memory_stats* stats = nullptr;
        memory_stats_new(&stats);
        memory_stats_read(stats);
    });
    EXPECT_EQ(unreadable.exit_code, 3);
    EXPECT_EQ(unreadable.out,
              "memory_stats_test: error reading /sys/fs/cgroup/memory/docker/memory.stat (Is a directory)\n");
}

// The whole name must match, from the first character to the end of the string. The rows with "A"
// and "g" replace the last digit and keep the length at 64, so the character alone decides them;
// the 63 and 65 digit rows vary the length alone.
TEST(memory_stats, a_container_scope_is_docker_and_64_lowercase_hex_digits) {
    const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::pair<std::string, bool> cases[] = {
        {"docker-" + id + ".scope", true},
        {"docker-" + std::string(64, 'f') + ".scope", true},
        {"docker-" + id.substr(1) + ".scope", false},  // 63 digits
        {"docker-" + id + "0.scope", false},           // 65 digits
        {"docker-" + id.substr(0, 63) + "A.scope", false},
        {"docker-" + id.substr(0, 63) + "g.scope", false},
        {"docker-" + id + ".scope\n", false},
        {"docker-" + id + ".scopes", false},
        {"docker-" + id + ".scop", false},
        {"docker-" + id, false},
        {"xdocker-" + id + ".scope", false},
        {"Docker-" + id + ".scope", false},
        {"libpod-" + id + ".scope", false},
        {"docker-.scope", false},
        {"docker.service", false},
        {"docker-compose@x.service", false},
        {"", false},
    };
    for (const auto& [name, accepted] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(memory_stats_container_scope(name.c_str()), accepted);
    }
}

// Podman's container groups: libpod- and 64 lowercase hex digits, with ".scope" under its systemd manager and
// nothing under its cgroupfs manager; its monitor's scope and everything else are no container's.
TEST(memory_stats, a_podman_container_group_is_libpod_and_64_lowercase_hex_digits) {
    const std::string id = "2d0101a8802d15a915946db01718e211e7d02dedfd4295c61fe42f01f8f8f667";
    // A name is checked against both suffixes, so a row holds two answers. No row has both true:
    // ".scope" after the digits is surplus text for the empty suffix, and a name that ends with
    // its digits lacks ".scope".
    struct name_case {
        std::string name;
        bool cgroupfs;  // accepted with no suffix
        bool systemd;   // accepted with ".scope"
    };
    const name_case cases[] = {
        {"libpod-" + id, true, false},
        {"libpod-" + id + ".scope", false, true},
        {"libpod-conmon-" + id + ".scope", false, false},
        {"libpod-conmon-" + id, false, false},
        {"libpod-" + id.substr(1), false, false},
        {"libpod-" + id + "0", false, false},
        {"libpod-" + id.substr(0, 63) + "A.scope", false, false},
        {"libpod-" + id + ".scope/container", false, false},
        {"libpod-" + id + ".slice", false, false},
        {"docker-" + id + ".scope", false, false},
        {"libpod_parent", false, false},
        {"conmon", false, false},
        {"machine-qemu\\x2d1\\x2dvm.scope", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prefix and suffix are arguments here, unlike in memory_stats_container_scope. The conmon
        // rows carry the right prefix and still fail, because what follows it is not 64 hex
        // digits.
        EXPECT_EQ(memory_stats_container_group(c.name.c_str(), "libpod-", ""), c.cgroupfs);
        EXPECT_EQ(memory_stats_container_group(c.name.c_str(), "libpod-", ".scope"), c.systemd);
    }
}

// Scans text as the reader scans a file; -2 when the text cannot be opened as a stream.
int scan_text(const std::string& text, memory_layout layout, memory_stats* figures) {
    // The stream reads the string's own bytes, so text has to outlive it, which it does until the
    // fclose below. Casting away const is sound because mode "r" never writes.
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr)
        return -2;
    // The scan gives 1 when it stored a figure for a key of the layout and 0 when it found none,
    // so the -2 above cannot be mistaken for either.
    int result = memory_stats_scan(file, layout, figures);
    fclose(file);
    return result;
}

// v2 keys name the figures: cache is file, rss is anon; each is a whole key, so file_mapped, anon_thp and
// the v1 total_* lines fill nothing.
TEST(memory_stats, v2_keys_fill_the_figures_as_whole_keys) {
    // Starts from zeros, so a figure that no line filled reads 0 in the checks below.
    memory_stats figures{};
    EXPECT_EQ(scan_text("anon 2097152\nfile 1048576\nkernel 1\nfile_mapped 5\nfile_dirty 6\nanon_thp 7\n"
                        "file_thp 8\nactive_anon 9\nunevictable 4096\ntotal_cache 11\ntotal_pgpgin 12\n"
                        "pgfault 100\npgmajfault 3\npgscan 13\nfile\tx\n",
                        MEMORY_LAYOUT_V2_SYSTEMD, &figures),
              1);
    // An earlier "file" line stored 1048576. The 0 shows that a later line with the same key
    // overwrites it, and that a tab ends a key just as a blank does.
    EXPECT_EQ(figures.total_cache, 0);  // the last "file" line, a tab and no digits
    EXPECT_EQ(figures.total_rss, 2097152);
    EXPECT_EQ(figures.total_unevictable, 4096);
    EXPECT_EQ(figures.total_pgfault, 100);
    EXPECT_EQ(figures.total_pgmajfault, 3);
    EXPECT_EQ(figures.total_swap, 0);
    // The text does hold total_pgpgin 12, but that is a v1 key and this scan uses a v2 layout.
    EXPECT_EQ(figures.total_pgpgin, 0);
    EXPECT_EQ(figures.total_pgpgout, 0);

    // No key of the layout: 0, and nothing stored.
    const std::pair<std::string, memory_layout> none[] = {
        {"", MEMORY_LAYOUT_V2_CGROUPFS},
        {"file_mapped 1\nanon_thp 2\nfilex 3\ntotal_cache 4\ntotal_rss 5\n", MEMORY_LAYOUT_V2_CGROUPFS},
        {"anon 1\nfile 2\ncache 3\nrss 4\ntotal_cache_x 5\n", MEMORY_LAYOUT_V1_CGROUPFS},
        {"total_cache", MEMORY_LAYOUT_V1_SYSTEMD},  // the bare key at the end, without a newline
    };
    for (const auto& [text, layout] : none) {
        SCOPED_TRACE(text);
        memory_stats untouched{};
        // 42 stands for a figure from an earlier read. Starting at 0 would hide a scan that clears
        // the record when it finds no key.
        untouched.total_cache = 42;
        EXPECT_EQ(scan_text(text, layout, &untouched), 0);
        EXPECT_EQ(untouched.total_cache, 42);
        EXPECT_EQ(untouched.total_rss, 0);
    }
}

// The number is taken from the start of the text, with or without a newline after it. A unit is
// not applied, so "12 kB" gives 12; text without leading digits gives 0, and a number too large
// gives INT64_MAX.
TEST(memory_stats, swap_current_is_the_first_lines_number) {
    const std::pair<std::string, int64_t> cases[] = {
        {"2048\n", 2048},
        {"0\n", 0},
        {"4096", 4096},
        {"", 0},
        {"max\n", 0},
        {"12 kB\n", 12},
        {"99999999999999999999\n", INT64_MAX},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        ASSERT_NE(file, nullptr);
        // Starts at -1 so that a 0 in the table proves that the scan stored it. Empty text and
        // "max" also count as success and store 0.
        int64_t value = -1;
        EXPECT_EQ(memory_stats_scan_swap(file, &value), 0);
        EXPECT_EQ(value, bytes);
        fclose(file);
    }
}

memory_group_events group(char digit, int32_t parent, int64_t pgfault, int64_t pgmajfault = 0, int64_t pgpgin = 0,
                          int64_t pgpgout = 0) {
    memory_group_events entry{};
    // The id is one character repeated 64 times, the length of a container id, so ids sort in the
    // order of their characters.
    memset(entry.id, digit, 64);
    entry.parent = parent;
    entry.pgfault = pgfault;
    entry.pgmajfault = pgmajfault;
    entry.pgpgin = pgpgin;
    entry.pgpgout = pgpgout;
    return entry;
}

// The earlier array must be sorted. The later one need not be: the first case lists b before a.
struct interval_case {
    const char* name;
    std::vector<memory_group_events> earlier;  // sorted by parent and id
    std::vector<memory_group_events> later;
    memory_events expected;
};

TEST(memory_stats, the_interval_is_counted_per_container_group) {
    const int64_t max = INT64_MAX;
    // In the first case pgfault is (130 - 100) + (75 - 50) = 55. Growth is taken per group and per
    // counter before summing: with b gone, the difference of the totals would be 110 - 1000, yet
    // the answer is 10. A shrunken counter gives 0 without affecting the others, so 90 after 100
    // adds nothing while 7 after 5 adds 2. A group is known by parent and id together, hence 10 +
    // 30 = 40.
    const interval_case cases[] = {
        {"each group's growth, summed",
         {group('a', 0, 100, 1, 10, 20), group('b', 0, 50)},
         {group('b', 0, 75), group('a', 0, 130, 3, 15, 22)},
         {55, 2, 5, 2}},
        {"a group created in between counts whole",
         {group('a', 0, 100)},
         {group('a', 0, 110), group('c', 0, 40, 2)},
         {50, 2, 0, 0}},
        {"a group gone adds nothing, never a drop",
         {group('a', 0, 100), group('b', 0, 900)},
         {group('a', 0, 110)},
         {10, 0, 0, 0}},
        {"a count that shrank adds 0", {group('a', 0, 100, 5)}, {group('a', 0, 90, 7)}, {0, 2, 0, 0}},
        {"the same id under another parent is another group",
         {group('a', 0, 100)},
         {group('a', 0, 110), group('a', 1, 30)},
         {40, 0, 0, 0}},
        {"sums stop at the largest count", {}, {group('a', 0, max), group('b', 0, max, max)}, {max, max, 0, 0}},
        {"negative counts of a new group add 0", {}, {group('a', 0, -5, -1)}, {0, 0, 0, 0}},
        {"no group", {}, {}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty vector may hand over a null pointer together with its size 0, so the function
        // has to accept that for either array.
        memory_events got = memory_events_between(c.earlier.data(), c.earlier.size(), c.later.data(), c.later.size());
        EXPECT_EQ(got.pgfault, c.expected.pgfault);
        EXPECT_EQ(got.pgmajfault, c.expected.pgmajfault);
        EXPECT_EQ(got.pgpgin, c.expected.pgpgin);
        EXPECT_EQ(got.pgpgout, c.expected.pgpgout);
    }
}

// The first reading has nothing to compare with and yields 0; the second yields 160 - 100 = 60.
// The 999 in the parent group's own file enters neither result, and the group count of 1 covers
// the container's directory alone.
TEST(memory_stats, the_interval_needs_two_readings_of_the_containers_groups) {
    REQUIRE_NAMESPACES();
    const std::string id(64, 'e');
    auto run = harness::run_in_child([&] {
        private_mounts();
        stage_memory_group();
        harness::write_file(memory_stat_path, "total_cache 4096\ntotal_pgfault 999\n");
        harness::make_dirs("/sys/fs/cgroup/memory/docker/" + id);
        harness::write_file("/sys/fs/cgroup/memory/docker/" + id + "/memory.stat", "total_pgfault 100\n");
        memory_stats* stats = nullptr;
        // Returning early prints nothing, so the comparison of the output fails in the parent.
        if (memory_stats_new(&stats) < 0)
            return;
        memory_stats_read(stats);
        memory_events once = memory_stats_interval_events(stats);
        harness::write_file("/sys/fs/cgroup/memory/docker/" + id + "/memory.stat", "total_pgfault 160\n");
        memory_stats_read(stats);
        memory_events twice = memory_stats_interval_events(stats);
        // Prints before the release, because group_count is read from the record itself.
        printf("%" PRId64 " %" PRId64 " %zu\n", once.pgfault, twice.pgfault, stats->group_count);
        memory_stats_release(stats);
    });
    EXPECT_EQ(run.out, "0 60 1\n") << run.err;
    // Without a record the interval is zero too. This needs no staged files and runs in the
    // parent.
    memory_events none = memory_stats_interval_events(nullptr);
    EXPECT_EQ(none.pgfault, 0);
}

TEST(memory_stats, accessors_and_release_without_a_record) {
    EXPECT_EQ(memory_stats_get_cache(nullptr), 0);
    EXPECT_EQ(memory_stats_get_rss(nullptr), 0);
    EXPECT_EQ(memory_stats_get_swap(nullptr), 0);
    EXPECT_EQ(memory_stats_get_unevictable(nullptr), 0);
    EXPECT_EQ(memory_stats_get_layout(nullptr), MEMORY_LAYOUT_NONE);
    EXPECT_FALSE(memory_stats_counts_page_charging(nullptr));
    EXPECT_EQ(memory_stats_release(nullptr), nullptr);
}

TEST(memory_stats, release_frees_only_the_last_reference) {
    memory_stats* stats = nullptr;
    ASSERT_EQ(memory_stats_new(&stats), 0);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->ref_count, 1);
    EXPECT_EQ(memory_stats_get_cache(stats), 0);
    EXPECT_EQ(stats->total_pgpgout, 0);
    stats->ref_count = 2;  // no operation takes a reference; a holder would
    EXPECT_EQ(memory_stats_release(stats), stats);
    EXPECT_EQ(stats->ref_count, 1);
    EXPECT_EQ(memory_stats_release(stats), nullptr);
}

}  // namespace
