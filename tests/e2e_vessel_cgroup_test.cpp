// probe_vessel --memory end to end on the control-group layouts of current
// hosts: cgroup v1 and v2, each with the engine's cgroupfs or systemd driver,
// staged as whole /sys/fs/cgroup trees in a private mount namespace. The trees
// under tests/fixtures/cgroup_v* follow the kernel's layout: v2 memory.stat keys
// in the order the kernel writes them, v1 keys as a v1 host writes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cgroup_memory_fixture.h"
#include "harness.h"

namespace {

const std::string v2_slice = "/sys/fs/cgroup/system.slice";
const std::string v1_slice = "/sys/fs/cgroup/memory/system.slice";
// The container scopes of the fixture trees.
const std::string scope_a = v2_slice + "/docker-ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.scope";
const std::string scope_b = v2_slice + "/docker-3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d.scope";
const std::string scope_c = v2_slice + "/docker-2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6.scope";
const std::string scope_k = v1_slice + "/docker-8254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a.scope";
const std::string scope_l = v1_slice + "/docker-acac86c0e609ca906f632b0e2dacccb2b77d22b0621f20ebece1a4835b93f6f0.scope";

const char* const v1_systemd = "fixtures/cgroup_v1_systemd";
const char* const v2_cgroupfs = "fixtures/cgroup_v2_cgroupfs";
const char* const v2_systemd = "fixtures/cgroup_v2_systemd";

const std::string not_found = "probe_vessel: sysfs file not found: memory.stat (No such file or directory)\n";

// Podman's groups, copies of real Podman 4.3 trees: its cgroupfs manager on a v1 host (its monitor's group
// conmon holds more memory than both containers together); its systemd manager on v1 and v2 and its cgroupfs
// manager on v2 in the lab's Debian 12 guest (on v2 with systemd each container's processes sit in a nested
// group "container" of its scope, and the monitor is in the unit that started Podman).
const char* const v1_podman = "fixtures/cgroup_v1_podman_cgroupfs";
const char* const v1_podman_systemd = "fixtures/cgroup_v1_podman_systemd";
const char* const v2_podman_cgroupfs = "fixtures/cgroup_v2_podman_cgroupfs";
const char* const v2_podman_systemd = "fixtures/cgroup_v2_podman_systemd";
// A real pod of Podman 4.3's cgroupfs manager on this v1 host (podman pod create, then podman run --pod for
// one container and one lone container beside it): libpod_parent/<pod id>/ holds its infra container's group,
// its container's and its monitor's (conmon).
const char* const v1_podman_pod = "fixtures/cgroup_v1_podman_pod";
const std::string v1_libpod = "/sys/fs/cgroup/memory/libpod_parent";
const std::string v1_machine = "/sys/fs/cgroup/memory/machine.slice";
const std::string v2_libpod = "/sys/fs/cgroup/libpod_parent";
const std::string v2_machine = "/sys/fs/cgroup/machine.slice";
const std::string podman_id_m = "2d0101a8802d15a915946db01718e211e7d02dedfd4295c61fe42f01f8f8f667";
const std::string podman_id_n = "3155b1065dae2fa9432ad4ba72665829ec111a8b05657ebd996a2bf8f7593a6f";
const std::string podman_not_found =
    "probe_vessel: no Podman container groups: neither libpod_parent nor machine.slice under /sys/fs/cgroup\n";

harness::probe_result run_memory(const std::vector<std::string>& args, std::function<void()> stage,
                                 std::function<void()> serve = {}, uid_t uid = 0) {
    harness::run_options options;
    options.args = args;
    options.stage = std::move(stage);
    options.serve = std::move(serve);
    options.run_as_uid = uid;
    options.timeout_seconds = 30;
    return harness::run_probe(harness::probe_path("probe_vessel"), options);
}

// The whole outcome of a run: the harness ran it, one status line or report, nothing on standard error.
void expect_outcome(const harness::probe_result& result, const std::string& out, int exit_code) {
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, exit_code);
}

void remove_tree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        harness::stage_fail("remove " + path + ": " + error.message());
}

std::string read_text(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        harness::stage_fail("open " + path + ": " + strerror(errno));
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    fclose(file);
    return text;
}

using figure_list = std::vector<std::pair<std::string, std::string>>;

// The text of the memory.stat at path with the number of each named line replaced.
std::string with_figures(const std::string& path, const figure_list& figures) {
    std::string text = read_text(path);
    for (const auto& [key, value] : figures) {
        size_t at = text.rfind("\n" + key + " ") + 1;
        if (at == 0 && text.compare(0, key.size() + 1, key + " ") != 0)
            harness::stage_fail("no line " + key + " in " + path);
        size_t number = at + key.size() + 1;
        text.replace(number, text.find('\n', number) - number, value);
    }
    return text;
}

// The rewrite that the probe's second reading of path sees: once it has read the file, its next open finds text.
harness::rewrite_rule second_reading(const std::string& path, const std::string& text) {
    return {path, 1, path, text};
}

// The lines of a report, sorted: the probe reads the scopes in the order of their directory.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct layout_case {
    const char* name;
    std::function<void()> stage;
    std::string out;
    int exit_code;
};

// The first layout present is read: v1 cgroupfs, v1 systemd, v2 cgroupfs, v2 systemd. Names in
// system.slice that are not docker-<64 lowercase hex>.scope directories (other services, the engine's own
// service, near misses of 63 or 65 digits, an upper-case digit, another engine's scope, a plain file) hold
// a terabyte each: counting one would show.
TEST(vessel_cgroup_memory, reads_the_first_layout_present) {
    REQUIRE_NAMESPACES();
    const std::string v1_line =
        "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB pgfault=0 "
        "pgmajfault=0 pgpgin=0 pgpgout=0\n";
    const std::string v2_zeros = " pgfault=0 pgmajfault=0\n";
    const layout_case cases[] = {
        {"v1 cgroupfs",
         [] {
             stage_cgroup_root({});
             harness::copy_tree("fixtures/cgroup_memory", "/sys/fs/cgroup/memory");
         },
         v1_line, 0},
        // Two scopes whose figures are no whole KiB each: the sums are cut, not the parts.
        {"v1 systemd", [] { stage_cgroup_root({v1_systemd}); }, v1_line, 0},
        // The docker group's figures are hierarchical: its containers below it are not added again;
        // without swap accounting there is no memory.swap.current and swap is 0.
        {"v2 cgroupfs", [] { stage_cgroup_root({v2_cgroupfs}); },
         "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB" + v2_zeros, 0},
        // A socket of a scope's name shares the directory bit of the entry types: it is no directory.
        {"v2 systemd",
         [] {
             stage_cgroup_root({v2_systemd});
             if (mknod((v2_slice + "/docker-" + std::string(64, 'e') + ".scope").c_str(), S_IFSOCK | 0644, 0) != 0)
                 harness::stage_fail("mknod: " + std::string(strerror(errno)));
         },
         "vessel memory OK: 3074 kB memory used | cache=1024kB rss=2048kB swap=2kB unevictable=4kB" + v2_zeros, 0},
        {"v1 docker group beside a v2 systemd tree",
         [] {
             stage_cgroup_root({v2_systemd});
             harness::copy_tree("fixtures/cgroup_memory", "/sys/fs/cgroup/memory");
         },
         v1_line, 0},
        {"v1 systemd beside v2 cgroupfs",
         [] {
             stage_cgroup_root({v2_cgroupfs, v1_systemd});
         },
         v1_line, 0},
        {"v2 cgroupfs beside v2 systemd",
         [] {
             stage_cgroup_root({v2_systemd, v2_cgroupfs});
         },
         "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB" + v2_zeros, 0},
        {"v2 engine service without a container",
         [] {
             stage_cgroup_root({v2_systemd});
             for (const auto& scope : {scope_a, scope_b, scope_c})
                 remove_tree(scope);
         },
         "vessel memory OK: 0 kB memory used | cache=0kB rss=0kB swap=0kB unevictable=0kB" + v2_zeros, 0},
        {"v1 engine service without a container",
         [] {
             stage_cgroup_root({v1_systemd});
             remove_tree(scope_k);
             remove_tree(scope_l);
         },
         "vessel memory OK: 0 kB memory used | cache=0kB rss=0kB swap=0kB unevictable=0kB pgfault=0 pgmajfault=0 "
         "pgpgin=0 pgpgout=0\n",
         0},
        {"no control groups", [] { stage_cgroup_root({}); }, not_found, 3},
        // The v2 layouts need the unified hierarchy at /sys/fs/cgroup; the systemd ones the engine's service.
        {"v2 systemd tree without cgroup.controllers",
         [] {
             stage_cgroup_root({v2_systemd});
             unlink("/sys/fs/cgroup/cgroup.controllers");
         },
         not_found, 3},
        {"v2 cgroupfs tree without cgroup.controllers",
         [] {
             stage_cgroup_root({v2_cgroupfs});
             unlink("/sys/fs/cgroup/cgroup.controllers");
         },
         not_found, 3},
        {"v2 scopes without the engine's service",
         [] {
             stage_cgroup_root({v2_systemd});
             remove_tree(v2_slice + "/docker.service");
         },
         not_found, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_memory({"--memory"}, c.stage);
        expect_outcome(result, c.out, c.exit_code);
    }
}

struct change_case {
    const char* name;
    const char* tree;
    std::function<std::vector<harness::rewrite_rule>()> rules;  // made once the tree is staged
    std::string out;
    std::vector<std::string> report;  // sorted
};

// The memory figures come from the first reading, the counters are the changes of each container's own
// group between the readings, summed; a container that stops in between adds nothing (never a drop). Each change is put
// in place as the probe opens the file for its second reading (harness::rewrite_as_read), however late it runs.
TEST(vessel_cgroup_memory, counters_change_between_the_readings) {
    REQUIRE_NAMESPACES();
    const change_case cases[] = {
        {"v2 systemd",
         v2_systemd,
         [] {
             return std::vector<harness::rewrite_rule>{
                 second_reading(scope_a + "/memory.stat",
                                with_figures(scope_a + "/memory.stat", {{"anon", "999999999"}, {"pgfault", "1006"}})),
                 second_reading(scope_b + "/memory.stat",
                                with_figures(scope_b + "/memory.stat", {{"pgfault", "503"}, {"file", "7"}})),
                 second_reading(scope_c + "/memory.stat",
                                with_figures(scope_c + "/memory.stat", {{"pgfault", "201"}, {"pgmajfault", "2"}})),
                 second_reading(scope_c + "/memory.swap.current", "1048576\n"),
             };
         },
         "vessel memory OK: 3074 kB memory used | cache=1024kB rss=2048kB swap=2kB unevictable=4kB pgfault=10 "
         "pgmajfault=1\n",
         {"rewrote " + scope_c + "/memory.stat", "rewrote " + scope_c + "/memory.swap.current",
          "rewrote " + scope_b + "/memory.stat", "rewrote " + scope_a + "/memory.stat"}},
        // The scope goes as the first reading opens its last file, so the second listing no longer holds it.
        {"v2 systemd, a container stopped",
         v2_systemd,
         [] {
             return std::vector<harness::rewrite_rule>{{scope_c + "/memory.swap.current", 0, scope_c, std::nullopt}};
         },
         "vessel memory OK: 3074 kB memory used | cache=1024kB rss=2048kB swap=2kB unevictable=4kB pgfault=0 "
         "pgmajfault=0\n",
         {"removed " + scope_c}},
        // The engine's group gives the memory figures; its counters are left aside for its containers' own.
        {"v2 cgroupfs",
         v2_cgroupfs,
         [] {
             const std::string stat = "/sys/fs/cgroup/docker/memory.stat";
             const std::string container =
                 "/sys/fs/cgroup/docker/189f40034be7a199f1fa9891668ee3ab6049f82d38c68be70f596eab2e1857b7/memory.stat";
             return std::vector<harness::rewrite_rule>{
                 second_reading(stat, with_figures(stat, {{"pgfault", "999999"}, {"anon", "1"}})),
                 second_reading(container, with_figures(container, {{"pgfault", "410"}, {"pgmajfault", "3"}}))};
         },
         "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB pgfault=10 "
         "pgmajfault=1\n",
         {"rewrote /sys/fs/cgroup/docker/memory.stat",
          "rewrote "
          "/sys/fs/cgroup/docker/189f40034be7a199f1fa9891668ee3ab6049f82d38c68be70f596eab2e1857b7/memory.stat"}},
        {"v1 systemd",
         v1_systemd,
         [] {
             return std::vector<harness::rewrite_rule>{
                 second_reading(
                     scope_k + "/memory.stat",
                     with_figures(scope_k + "/memory.stat",
                                  {{"total_pgfault", "3006"}, {"total_pgpgin", "503"}, {"total_pgpgout", "452"}})),
                 second_reading(
                     scope_l + "/memory.stat",
                     with_figures(scope_l + "/memory.stat",
                                  {{"total_pgfault", "2004"}, {"total_pgpgin", "502"}, {"total_pgpgout", "451"}})),
             };
         },
         "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB pgfault=10 "
         "pgmajfault=0 pgpgin=5 pgpgout=3\n",
         {"rewrote " + scope_k + "/memory.stat", "rewrote " + scope_l + "/memory.stat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* tree = c.tree;
        auto rules_of = c.rules;
        auto result = run_memory(
            {"--memory", "1"}, [tree] { stage_cgroup_root({tree}); },
            [rules_of] { harness::rewrite_as_read(rules_of()); });
        expect_outcome(result, c.out, 0);
        // Every change took place, each once.
        std::vector<std::string> report = c.report;
        std::sort(report.begin(), report.end());
        EXPECT_EQ(sorted_lines(result.report), report);
    }
}

struct unit_case {
    std::vector<std::string> args;
    std::string out;
    int exit_code;
};

TEST(vessel_cgroup_memory, units_and_ranges_on_a_v2_tree) {
    REQUIRE_NAMESPACES();
    const std::string counters = " pgfault=0 pgmajfault=0\n";
    const unit_case cases[] = {
        {{"-M", "-b"},
         "vessel memory OK: 3147776 B memory used | cache=1048576B rss=2097152B swap=2048B unevictable=4096B" +
             counters,
         0},
        {{"-M", "-k", "-w", "3000"},
         "vessel memory WARNING: 3074 kB memory used | cache=1024kB rss=2048kB swap=2kB unevictable=4kB" + counters,
         1},
        {{"-M", "-m", "-w", "2", "-c", "3:"},
         "vessel memory WARNING: 3 MB memory used | cache=1MB rss=2MB swap=0MB unevictable=0MB" + counters,
         1},
        {{"-M", "-m", "-c", "2"},
         "vessel memory CRITICAL: 3 MB memory used | cache=1MB rss=2MB swap=0MB unevictable=0MB" + counters,
         2},
        {{"-M", "-g", "-c", "1:"},
         "vessel memory CRITICAL: 0 GB memory used | cache=0GB rss=0GB swap=0GB unevictable=0GB" + counters,
         2},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args)
            joined += arg + " ";
        SCOPED_TRACE(joined);
        auto result = run_memory(c.args, [] { stage_cgroup_root({v2_systemd}); });
        expect_outcome(result, c.out, c.exit_code);
    }
}

struct failure_case {
    const char* name;
    std::function<void()> stage;
    uid_t uid;  // the probe runs as this user when not 0
    std::string out;
};

// Puts a named pipe in the place of the file at path.
void make_fifo(const std::string& path) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0644) != 0)
        harness::stage_fail("mkfifo " + path + ": " + strerror(errno));
}

// A file of a layout that cannot be opened or read, or a memory.stat without any of the layout's figures,
// ends the run: the figures would not be the group's.
TEST(vessel_cgroup_memory, unreadable_or_foreign_files_are_unknown) {
    REQUIRE_NAMESPACES();
    auto v2_with = [](std::function<void()> change) {
        return [change] {
            stage_cgroup_root({v2_systemd});
            change();
        };
    };
    const uid_t nobody = 65534;
    static const std::string v1_totals = "total_cache 1048576\ntotal_rss 2097152\ntotal_pgfault 10\n";
    const failure_case cases[] = {
        {"scope memory.stat unreadable", v2_with([] { chmod((scope_b + "/memory.stat").c_str(), 0); }), nobody,
         "probe_vessel: error opening " + scope_b + "/memory.stat (Permission denied)\n"},
        {"scope memory.stat a directory", v2_with([] {
             unlink((scope_b + "/memory.stat").c_str());
             harness::make_dirs(scope_b + "/memory.stat");
         }),
         0, "probe_vessel: error reading " + scope_b + "/memory.stat (Is a directory)\n"},
        // A scope that is still there but has no memory.stat (no memory controller below the slice).
        {"scope without memory.stat", v2_with([] { unlink((scope_b + "/memory.stat").c_str()); }), 0,
         "probe_vessel: error opening " + scope_b + "/memory.stat (No such file or directory)\n"},
        {"scope memory.swap.current unreadable", v2_with([] { chmod((scope_c + "/memory.swap.current").c_str(), 0); }),
         nobody, "probe_vessel: error opening " + scope_c + "/memory.swap.current (Permission denied)\n"},
        {"scope memory.swap.current a directory", v2_with([] {
             unlink((scope_c + "/memory.swap.current").c_str());
             harness::make_dirs(scope_c + "/memory.swap.current");
         }),
         0, "probe_vessel: error reading " + scope_c + "/memory.swap.current (Is a directory)\n"},
        // A named pipe no one writes would hold the probe for good at its open.
        {"scope memory.stat a named pipe", v2_with([] { make_fifo(scope_b + "/memory.stat"); }), 0,
         "probe_vessel: error reading " + scope_b + "/memory.stat (Invalid argument)\n"},
        {"scope memory.swap.current a named pipe", v2_with([] { make_fifo(scope_c + "/memory.swap.current"); }), 0,
         "probe_vessel: error reading " + scope_c + "/memory.swap.current (Invalid argument)\n"},
        // The hierarchical lines of v1 only: a whole v1 file also holds unevictable and pgfault lines.
        {"scope memory.stat of v1 totals", v2_with([] { harness::write_file(scope_a + "/memory.stat", v1_totals); }), 0,
         "probe_vessel: no memory figures in " + scope_a + "/memory.stat\n"},
        {"empty scope memory.stat", v2_with([] { harness::write_file(scope_a + "/memory.stat", ""); }), 0,
         "probe_vessel: no memory figures in " + scope_a + "/memory.stat\n"},
        {"v1 scope memory.stat of v2 keys",
         [] {
             stage_cgroup_root({v1_systemd});
             harness::write_file(scope_l + "/memory.stat", "anon 4096\nfile 8192\n");
         },
         0, "probe_vessel: no memory figures in " + scope_l + "/memory.stat\n"},
        {"v1 docker group of v2 keys",
         [] {
             stage_memory_group();
             harness::write_file(memory_stat_path, "anon 4096\nfile 8192\nfile_mapped 0\n");
         },
         0, "probe_vessel: no memory figures in /sys/fs/cgroup/memory/docker/memory.stat\n"},
        {"v2 docker group of v1 totals",
         [] {
             stage_cgroup_root({v2_cgroupfs});
             harness::write_file("/sys/fs/cgroup/docker/memory.stat", v1_totals);
         },
         0, "probe_vessel: no memory figures in /sys/fs/cgroup/docker/memory.stat\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_memory({"--memory"}, c.stage, {}, c.uid);
        expect_outcome(result, c.out, 3);
    }
}

// Two scopes of equal figures: the open of the first scope's memory.swap.current the probe makes is held
// until the other scope is removed, after the probe has listed the slice and before it opens that scope.
// Whichever comes first, one scope is counted.
TEST(vessel_cgroup_memory, a_scope_removed_after_the_listing_is_passed_over) {
    REQUIRE_NAMESPACES();
    const std::string scope_d = v2_slice + "/docker-" + std::string(64, 'd') + ".scope";
    auto stage = [scope_d] {
        stage_cgroup_root({v2_systemd});
        remove_tree(scope_b);
        remove_tree(scope_c);
        harness::copy_tree(v2_systemd + std::string("/system.slice/") + scope_a.substr(v2_slice.size() + 1), scope_d);
        for (const auto& scope : {scope_a, scope_d})
            harness::write_file(scope + "/memory.swap.current", "1024\n");
    };
    auto serve = [scope_d] {
        harness::rewrite_as_read({{scope_a + "/memory.swap.current", 0, scope_d, std::nullopt},
                                  {scope_d + "/memory.swap.current", 0, scope_a, std::nullopt}});
    };
    auto result = run_memory({"--memory", "1"}, stage, serve);
    expect_outcome(result,
                   "vessel memory OK: 1537 kB memory used | cache=512kB rss=1024kB swap=1kB unevictable=0kB "
                   "pgfault=0 pgmajfault=0\n",
                   0);
    EXPECT_TRUE(result.report == "removed " + scope_d + "\n" || result.report == "removed " + scope_a + "\n")
        << result.report;
}

// Copies the group directory of a fixture tree (a path below the tree's root) to a staged path.
void copy_group(const char* tree, const std::string& group, const std::string& to) {
    harness::make_dirs(std::filesystem::path(to).parent_path().string());
    harness::copy_tree(tree + std::string("/") + group, to);
}

// A group of a name the probe must pass over, holding a terabyte: counting it would show.
void decoy_group(const std::string& path, bool v2) {
    harness::make_dirs(path);
    harness::write_file(path + "/memory.stat", v2 ? "anon 1099511627776\nfile 1099511627776\n"
                                                  : "total_cache 1099511627776\ntotal_rss 1099511627776\n");
}

// With --engine podman the groups of Podman's containers are summed: libpod_parent/libpod-<id> of its
// cgroupfs manager and machine.slice/libpod-<id>.scope of its systemd manager, v1 before v2. Its monitor's
// groups (conmon, libpod-conmon-<id>.scope), a group nested in a container's, Docker's groups and near
// misses of the names are not counted.
TEST(vessel_cgroup_memory, podman_containers_groups_are_summed) {
    REQUIRE_NAMESPACES();
    const std::string v1_real = " pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n";
    const std::string v2_zeros = " pgfault=0 pgmajfault=0\n";
    const std::string id = std::string(64, 'b');
    // Beside the real trees, on v2: a monitor's scope and a container's scope made of the Docker fixture's
    // scopes, whose figures are no whole KiB.
    const std::string v2_scope_a = "system.slice/" + scope_a.substr(v2_slice.size() + 1);
    const std::string v2_scope_b = "system.slice/" + scope_b.substr(v2_slice.size() + 1);
    auto v2_podman = [=](bool cgroupfs, bool systemd, bool odd = false) {
        return [=] {
            stage_cgroup_root({v2_systemd});
            if (cgroupfs)
                harness::copy_tree(v2_podman_cgroupfs, "/sys/fs/cgroup");
            if (systemd || odd)
                harness::make_dirs(v2_machine);
            if (systemd)
                harness::copy_tree(v2_podman_systemd, "/sys/fs/cgroup");
            if (odd)
                copy_group(v2_systemd, v2_scope_a, v2_machine + "/libpod-" + podman_id_m + ".scope");
            if (systemd) {
                copy_group(v2_systemd, v2_scope_b, v2_machine + "/libpod-conmon-" + podman_id_m + ".scope");
                decoy_group(v2_machine + "/libpod-" + id, true);
                decoy_group(v2_machine + "/libpod-" + id.substr(1) + ".scope", true);
            }
            if (cgroupfs) {
                decoy_group(v2_libpod + "/conmon", true);
                decoy_group(v2_libpod + "/libpod-" + id + ".scope", true);
                decoy_group(v2_libpod + "/libpod-" + id.substr(0, 63) + "B", true);
            }
        };
    };
    const layout_case cases[] = {
        {"v1 cgroupfs", [] { stage_cgroup_root({v1_podman}); },
         "vessel memory OK: 148 kB memory used | cache=36kB rss=112kB swap=0kB unevictable=0kB" + v1_real, 0},
        {"v1 cgroupfs, near misses",
         [id] {
             stage_cgroup_root({v1_podman});
             decoy_group(v1_libpod + "/libpod-conmon-" + podman_id_m, false);
             decoy_group(v1_libpod + "/libpod-" + id + ".scope", false);
             decoy_group(v1_libpod + "/libpod-" + id + "0", false);
             decoy_group(v1_libpod + "/docker-" + id, false);
             decoy_group(v1_libpod + "/libpod-" + podman_id_m + "/container", false);
         },
         "vessel memory OK: 148 kB memory used | cache=36kB rss=112kB swap=0kB unevictable=0kB" + v1_real, 0},
        // The systemd manager's scopes beside a monitor's scope (made of the real conmon group).
        {"v1 systemd",
         [=] {
             stage_cgroup_root({v1_podman_systemd});
             copy_group(v1_podman, "memory/libpod_parent/conmon",
                        v1_machine + "/libpod-conmon-" + podman_id_m + ".scope");
             decoy_group(v1_machine + "/libpod-" + id, false);
             decoy_group(v1_machine + "/machine-qemu\\x2d1\\x2dvm.scope", false);
         },
         "vessel memory OK: 188 kB memory used | cache=80kB rss=108kB swap=0kB unevictable=0kB" + v1_real, 0},
        {"v1, both managers",
         [] {
             stage_cgroup_root({v1_podman, v1_podman_systemd});
         },
         "vessel memory OK: 336 kB memory used | cache=116kB rss=220kB swap=0kB unevictable=0kB" + v1_real, 0},
        // A pod's containers (its infra container and one more) beside a lone container: all three counted,
        // the pod's and the parent's monitor groups not.
        {"v1 cgroupfs pod", [] { stage_cgroup_root({v1_podman_pod}); },
         "vessel memory OK: 168 kB memory used | cache=28kB rss=140kB swap=0kB unevictable=0kB" + v1_real, 0},
        // The systemd manager's pod slice, made of the real container and monitor groups: the container's
        // scope counted, its monitor's scope and a group nested in the container's not.
        {"v1 systemd pod",
         [=] {
             stage_cgroup_root({});
             const std::string slice = v1_machine + "/machine-libpod_pod_" + id + ".slice";
             copy_group(v1_podman, "memory/libpod_parent/libpod-" + podman_id_m,
                        slice + "/libpod-" + podman_id_m + ".scope");
             copy_group(v1_podman, "memory/libpod_parent/conmon", slice + "/libpod-conmon-" + podman_id_m + ".scope");
             decoy_group(slice + "/libpod-" + podman_id_m + ".scope/container", false);
             decoy_group(v1_machine + "/machine-libpod_pod_" + id.substr(1) + ".slice/libpod-" + podman_id_n + ".scope",
                         false);
         },
         "vessel memory OK: 76 kB memory used | cache=20kB rss=56kB swap=0kB unevictable=0kB" + v1_real, 0},
        // --cgroups=split: the container's group below the unit that started it, beside the unit's runtime
        // group (the monitor); no split group directly in the slice or below a slice, nor a nested one.
        {"v2 split group",
         [=] {
             stage_cgroup_root({v2_systemd});
             const std::string unit = v2_slice + "/web.service";
             copy_group(v2_podman_systemd,
                        "machine.slice/libpod-44879899fac0691d9903d6e624f09942b047fdd015a3b53bfdf6df92d2f8a07d.scope",
                        unit + "/libpod-payload-" + podman_id_m);
             decoy_group(unit + "/runtime", true);
             decoy_group(unit + "/libpod-payload-" + podman_id_m + "/libpod-payload-" + id, true);
             decoy_group(v2_slice + "/libpod-payload-" + id, true);
             decoy_group(v2_slice + "/web.slice/libpod-payload-" + id, true);
         },
         "vessel memory OK: 68 kB memory used | cache=16kB rss=52kB swap=0kB unevictable=0kB" + v2_zeros, 0},
        {"v1 empty machine.slice",
         [] {
             stage_cgroup_root({});
             harness::make_dirs(v1_machine);
         },
         "vessel memory OK: 0 kB memory used | cache=0kB rss=0kB swap=0kB unevictable=0kB" + v1_real, 0},
        // The nested groups hold the same figures as their scopes: counting them would double the sum.
        {"v2 systemd, nested groups", v2_podman(false, true),
         "vessel memory OK: 128 kB memory used | cache=20kB rss=108kB swap=0kB unevictable=0kB" + v2_zeros, 0},
        {"v2 cgroupfs", v2_podman(true, false),
         "vessel memory OK: 116 kB memory used | cache=16kB rss=100kB swap=0kB unevictable=0kB" + v2_zeros, 0},
        {"v2, both managers", v2_podman(true, true),
         "vessel memory OK: 244 kB memory used | cache=36kB rss=208kB swap=0kB unevictable=0kB" + v2_zeros, 0},
        // Each figure is summed before it is cut to whole KiB.
        {"v2, figures of no whole KiB", v2_podman(true, false, true),
         "vessel memory OK: 1653 kB memory used | cache=528kB rss=1124kB swap=1kB unevictable=0kB" + v2_zeros, 0},
        {"v1 groups beside a v2 tree",
         [v2_podman] {
             v2_podman(true, true)();
             harness::copy_tree(v1_podman + std::string("/memory"), "/sys/fs/cgroup/memory");
         },
         "vessel memory OK: 148 kB memory used | cache=36kB rss=112kB swap=0kB unevictable=0kB" + v1_real, 0},
        {"v2 tree without cgroup.controllers",
         [v2_podman] {
             v2_podman(true, true)();
             unlink("/sys/fs/cgroup/cgroup.controllers");
         },
         podman_not_found, 3},
        {"Docker's groups only",
         [] {
             stage_cgroup_root({v1_systemd, v2_systemd});
         },
         podman_not_found, 3},
        {"no control groups", [] { stage_cgroup_root({}); }, podman_not_found, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_memory({"--memory", "--engine", "podman"}, c.stage);
        expect_outcome(result, c.out, c.exit_code);
    }

    // Docker's engine reads none of Podman's groups, nor Podman's engine any of Docker's.
    expect_outcome(run_memory({"--memory"}, [] { stage_cgroup_root({v1_podman}); }), not_found, 3);
    expect_outcome(run_memory({"-M", "-e", "docker"},
                              [v2_podman] {
                                  v2_podman(true, true)();
                                  remove_tree(v2_slice + "/docker.service");
                              }),
                   not_found, 3);
    expect_outcome(
        run_memory({"-M", "-e", "podman", "-e", "docker"}, [] { stage_cgroup_root({v2_systemd}); }),
        "vessel memory OK: 3074 kB memory used | cache=1024kB rss=2048kB swap=2kB unevictable=4kB" + v2_zeros, 0);
}

// The counters of Podman's containers change between the readings like those of Docker's.
TEST(vessel_cgroup_memory, podman_counters_change_between_the_readings) {
    REQUIRE_NAMESPACES();
    const std::string stat_m = v1_libpod + "/libpod-" + podman_id_m + "/memory.stat";
    const std::string stat_n = v1_libpod + "/libpod-" + podman_id_n + "/memory.stat";
    auto rules = [stat_m, stat_n] {
        return std::vector<harness::rewrite_rule>{
            second_reading(stat_m, with_figures(stat_m, {{"total_pgfault", "3033"}, {"total_pgpgin", "2545"}})),
            second_reading(stat_n, with_figures(stat_n, {{"total_pgfault", "2910"}, {"total_pgpgout", "2445"}})),
        };
    };
    auto result = run_memory(
        {"--memory", "--engine=podman", "-b", "1"}, [] { stage_cgroup_root({v1_podman}); },
        [rules] { harness::rewrite_as_read(rules()); });
    expect_outcome(result,
                   "vessel memory OK: 151552 B memory used | cache=36864B rss=114688B swap=0B unevictable=0B "
                   "pgfault=11 pgmajfault=0 pgpgin=3 pgpgout=1\n",
                   0);
    std::vector<std::string> report = {"rewrote " + stat_m, "rewrote " + stat_n};
    std::sort(report.begin(), report.end());
    EXPECT_EQ(sorted_lines(result.report), report);
}

}  // namespace

namespace {

// A real control group of the v1 memory controller, made for one test and removed with what it holds.
struct real_memory_group {
    std::string path;
    explicit real_memory_group(const std::string& name) : path("/sys/fs/cgroup/memory/" + name) {}
    ~real_memory_group() {
        // Children first: a control group is removed with rmdir, empty of groups.
        std::vector<std::string> groups;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(path, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory())
                groups.push_back(it->path().string());
        std::sort(groups.rbegin(), groups.rend());
        for (const auto& group : groups)
            rmdir(group.c_str());
        rmdir(path.c_str());
    }
};

// The figures of the status line as the kernel's memory.stat of group holds them now (no task is in it).
std::string status_line_of(const std::string& group, const std::string& counters) {
    auto kib = [&](const char* key) {
        std::string text = read_text(group + "/memory.stat");
        size_t at = text.find(std::string("\n") + key + " ");
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + strlen(key) + 2)) / 1024;
    };
    return "vessel memory OK: " + std::to_string(kib("total_cache") + kib("total_rss") + kib("total_swap")) +
           " kB memory used | cache=" + std::to_string(kib("total_cache")) +
           "kB rss=" + std::to_string(kib("total_rss")) + "kB swap=" + std::to_string(kib("total_swap")) +
           "kB unevictable=" + std::to_string(kib("total_unevictable")) + "kB" + counters;
}

}  // namespace

// Real groups of the memory controller stand where the engine's would be (bind-mounted in the probe's
// mount namespace) and one container's group is removed while the probe holds its memory.stat: at the
// opening (the kernel answers ENODEV) or between the opening and the reading (ENODEV at the read). The
// container stopped: the run ends OK with the groups that are left, in Docker's cgroupfs layout (whose
// containers' groups give the page events) and in a Podman pod.
TEST(vessel_cgroup_memory, a_real_group_removed_while_it_is_read_is_a_stopped_container) {
    REQUIRE_NAMESPACES();
    struct statfs controller {};
    if (statfs("/sys/fs/cgroup/memory/memory.stat", &controller) != 0 || controller.f_type != CGROUP_SUPER_MAGIC) {
        if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true")
            FAIL() << "needs the v1 memory controller at /sys/fs/cgroup/memory";
        GTEST_SKIP() << "no v1 memory controller at /sys/fs/cgroup/memory";
    }
    const std::string kept = std::string(64, 'a');
    const std::string stopping = std::string(64, 'c');
    const std::string pod = std::string(64, 'f');
    struct vanish_case {
        const char* name;
        std::vector<std::string> args;
        const char* mount_point;          // where the engine's parent is, below /sys/fs/cgroup/memory
        std::vector<std::string> groups;  // made below the real parent, in order
        std::string removed;              // the group removed while it is read
        bool at_read;
        std::string counters;
    };
    const std::string v1_counters = " pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n";
    const vanish_case cases[] = {
        {"Docker cgroupfs, at the opening",
         {"--memory", "1"},
         "docker",
         {kept, stopping},
         stopping,
         false,
         v1_counters},
        {"Docker cgroupfs, at the reading", {"--memory", "1"}, "docker", {kept, stopping}, stopping, true, v1_counters},
        {"Podman pod, at the reading",
         {"--memory", "--engine", "podman", "1"},
         "libpod_parent",
         {pod, pod + "/libpod-" + kept, pod + "/libpod-" + stopping},
         pod + "/libpod-" + stopping,
         true,
         v1_counters},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        real_memory_group parent("quorvel-vanish-" + std::to_string(getpid()));
        ASSERT_EQ(mkdir(parent.path.c_str(), 0755), 0) << strerror(errno);
        for (const auto& group : c.groups)
            ASSERT_EQ(mkdir((parent.path + "/" + group).c_str(), 0755), 0) << strerror(errno);
        const std::string mount_point = std::string("/sys/fs/cgroup/memory/") + c.mount_point;
        const std::string removed = parent.path + "/" + c.removed;
        auto stage = [&] {
            harness::make_dirs(mount_point);
            if (mount(parent.path.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0)
                harness::stage_fail("bind " + parent.path + ": " + strerror(errno));
        };
        auto serve = [&] { harness::remove_group_at(removed + "/memory.stat", removed, c.at_read); };
        auto result = run_memory(c.args, stage, serve);
        expect_outcome(result, status_line_of(parent.path, c.counters), 0);
        EXPECT_EQ(result.report, "removed " + removed + "\n");
        EXPECT_FALSE(std::filesystem::exists(removed));
        EXPECT_TRUE(std::filesystem::exists(parent.path + "/" + c.groups.front() + "/memory.stat"));
    }
}
