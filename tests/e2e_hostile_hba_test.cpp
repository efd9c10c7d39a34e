// probe_hba against fc_host trees no driver makes: 200 ports, names of 255
// bytes, statistics files that are directories, named pipes or hold no usable number, a
// stray file among the ports. Each run ends in the status line (or, with -i,
// the listing and exit code 3) with the figures the reading rules give: an
// unreadable counter is 0, a port without a readable "Online" is not online.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string class_dir = "/sys/class/fc_host";
// This order is shared: port::values, the sums given to status_line and the figures on the probe's
// line are all matched by index. Moving or adding a name means changing each of those lists and
// the loops that run to 7.
const char* const counters[] = {"rx_frames",         "tx_frames",          "error_frames",
                                "invalid_crc_count", "link_failure_count", "loss_of_signal_count",
                                "loss_of_sync_count"};

// A port as a plain directory: its state file and its statistics, each
// counter written as the kernel writes it ("0x%llx\n") unless overridden.
struct port {
    std::string name;
    std::string state;                                     // port_state content
    std::vector<unsigned long> values;                     // the seven counters, in the order above
    std::vector<std::pair<std::string, std::string>> raw;  // counter -> content, replacing the value
    std::vector<std::string> directories;                  // counters staged as directories
    std::vector<std::string> fifos = {};                   // counters staged as named pipes
};

void stage_port(const port& p) {
    const std::string dir = class_dir + "/" + p.name;
    harness::make_dirs(dir + "/statistics");
    harness::write_file(dir + "/port_state", p.state);
    for (size_t i = 0; i < 7; ++i) {
        char text[32];
        snprintf(text, sizeof text, "0x%lx\n", i < p.values.size() ? p.values[i] : 0UL);
        harness::write_file(dir + "/statistics/" + counters[i], text);
    }
    for (const auto& [name, content] : p.raw)
        harness::write_file(dir + "/statistics/" + name, content);
    // A counter (or port_state) staged as a directory, or a named pipe no one writes, in the file's place.
    auto replace = [&dir](const std::string& name) {
        const std::string path = name == "port_state" ? dir + "/port_state" : dir + "/statistics/" + name;
        if (unlink(path.c_str()) != 0)
            harness::stage_fail("unlink " + path);
        return path;
    };
    for (const auto& name : p.directories)
        harness::make_dirs(replace(name));
    for (const auto& name : p.fifos)
        if (mkfifo(replace(name).c_str(), 0644) != 0)
            harness::stage_fail("mkfifo: " + std::string(strerror(errno)));
}

harness::probe_result run_hba(const std::vector<std::string>& args, const std::vector<port>& ports,
                              const std::vector<std::string>& stray_files = {}) {
    harness::run_options options;
    options.argv0 = "probe_hba";
    options.args = args;
    options.timeout_seconds = 60;
    options.stage = [ports, stray_files] {
        // The empty mount hides the machine's own class directory, so the probe counts staged
        // ports alone. It has to come before the directories are made, or they would be covered by
        // it.
        harness::mount_tmpfs("/sys/class");
        harness::make_dirs(class_dir);
        for (const auto& p : ports)
            stage_port(p);
        // The stray file itself holds "Online", so a probe that took the entry's own content for
        // its state would count one port too many.
        for (const auto& name : stray_files)
            harness::write_file(class_dir + "/" + name, "Online\n");
    };
    return harness::run_probe(harness::probe_path("probe_hba"), options);
}

// Builds the exact line expected from the probe, for example "hba OK - Fiber Channel ports status:
// 1/2 Online | rx_frames=1 ..." and so on. The sums are indexed without a check and must hold
// seven figures.
std::string status_line(const char* word, int online, int ports, const std::vector<unsigned long>& sums) {
    std::string line = std::string("hba ") + word + " - Fiber Channel ports status: " + std::to_string(online) + "/" +
                       std::to_string(ports) + " Online |";
    for (size_t i = 0; i < 7; ++i)
        line += std::string(" ") + counters[i] + "=" + std::to_string(sums[i]);
    return line + "\n";
}

// Directory order is not fixed, so listings are compared as sorted lines. An empty line stays as
// an empty string, and a missing line feed at the very end goes unnoticed.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Delay 1, count 1: the counters since boot, read once, no sleep.
const std::vector<std::string> since_boot = {"1", "1"};

TEST(hostile_fc_host, two_hundred_ports_are_all_counted_and_summed) {
    REQUIRE_NAMESPACES();
    std::vector<port> ports;
    for (int i = 0; i < 200; ++i)
        ports.push_back(
            {"host" + std::to_string(i), i < 150 ? "Online\n" : "Linkdown\n", {16, 32, 1, 2, 3, 4, 5}, {}, {}});
    // The trailing colon makes each figure a lower bound: 150 online ports are below 175 but not
    // below 100, which gives WARNING and not CRITICAL.
    std::vector<std::string> args = {"-w", "175:", "-c", "100:"};
    args.insert(args.end(), since_boot.begin(), since_boot.end());
    auto result = run_hba(args, ports);
    EXPECT_EQ(result.harness_error, "");
    // Ports that are down still add to the sums: 200 ports times 16 received frames make 3200, not
    // the 2400 of the 150 online ones.
    EXPECT_EQ(result.out, status_line("WARNING", 150, 200, {3200, 6400, 200, 400, 600, 800, 1000}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);

    auto listing = run_hba({"-i"}, ports);
    std::vector<std::string> expected;
    for (const auto& p : ports)
        expected.push_back("Class Device = \"" + p.name + "\"");
    // Sorted as text, host10 comes before host2, so the numeric order in which the ports were
    // built would not match.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_lines(listing.out), expected);
    EXPECT_EQ(listing.exit_code, 3);
}

TEST(hostile_fc_host, odd_trees_read_by_the_rules) {
    REQUIRE_NAMESPACES();
    const std::string long_a = std::string(254, 'a') + "1";
    const std::string long_b = std::string(254, 'b') + "2";
    const std::string megabyte_number(1 << 20, '7');
    struct odd_case {
        const char* name;
        std::vector<port> ports;
        std::vector<std::string> stray;
        std::string out;
    };
    const odd_case cases[] = {
        {"names of 255 bytes",
         {{long_a, "Online\n", {1, 2, 3, 4, 5, 6, 7}, {}, {}}, {long_b, "Online\n", {1, 2, 3, 4, 5, 6, 7}, {}, {}}},
         {},
         status_line("OK", 2, 2, {2, 4, 6, 8, 10, 12, 14})},
        {"statistics files that are directories read as 0",
         {{"host1", "Online\n", {10, 20, 30, 40, 50, 60, 70}, {}, {"rx_frames", "error_frames", "loss_of_sync_count"}}},
         {},
         status_line("OK", 1, 1, {0, 20, 0, 40, 50, 60, 0})},
        {"a port_state that is a directory: not online",
         {{"host1", "Online\n", {1, 1, 1, 1, 1, 1, 1}, {}, {"port_state"}},
          {"host2", "Online\n", {1, 1, 1, 1, 1, 1, 1}, {}, {}}},
         {},
         status_line("OK", 1, 2, {2, 2, 2, 2, 2, 2, 2})},
        // A pipe would hold the probe for good at its open: it is no file, and reads like a missing one.
        {"statistics files that are named pipes read as 0",
         {{"host1",
           "Online\n",
           {10, 20, 30, 40, 50, 60, 70},
           {},
           {},
           {"rx_frames", "error_frames", "loss_of_sync_count"}}},
         {},
         status_line("OK", 1, 1, {0, 20, 0, 40, 50, 60, 0})},
        {"a port_state that is a named pipe: not online",
         {{"host1", "Online\n", {1, 1, 1, 1, 1, 1, 1}, {}, {}, {"port_state"}},
          {"host2", "Online\n", {1, 1, 1, 1, 1, 1, 1}, {}, {}}},
         {},
         status_line("OK", 1, 2, {2, 2, 2, 2, 2, 2, 2})},
        {"counters without a usable number read as 0",
         {{"host1",
           "Online\n",
           {},
           {{"rx_frames", megabyte_number},
            {"tx_frames", "0x1ffffffffffffffff\n"},
            {"error_frames", std::string("\x01\xff\xfe garbage", 12)},
            {"invalid_crc_count", ""},
            {"link_failure_count", "0x\n"},
            {"loss_of_signal_count", std::string("9\0\0"
                                                 "99",
                                                 5)},
            {"loss_of_sync_count", "  12 frames\nand more\n"}},
           {}}},
         {},
         status_line("OK", 1, 1, {0, 0, 0, 0, 0, 9, 12})},
        {"a stray file in the class directory is a port, never online",
         {{"host1", "Online\n", {1, 1, 1, 1, 1, 1, 1}, {}, {}}},
         {"stray"},
         status_line("OK", 1, 2, {1, 1, 1, 1, 1, 1, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_hba(since_boot, c.ports, c.stray);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(hostile_fc_host, verbose_listing_of_a_255_byte_port_with_a_255_byte_attribute) {
    REQUIRE_NAMESPACES();
    const std::string name = std::string(255, 'p');
    const std::string attribute = std::string(255, 'q');
    port p{name, "Online\n", {1, 2, 3, 4, 5, 6, 7}, {}, {}};
    harness::run_options options;
    options.argv0 = "probe_hba";
    options.args = {"-i", "-v"};
    // Staged by hand because run_hba has no way to add an attribute or a subdirectory to a port.
    options.stage = [p, attribute] {
        harness::mount_tmpfs("/sys/class");
        stage_port(p);
        const std::string dir = class_dir + "/" + p.name;
        // Only the first line of an attribute may be listed; the second is there to show that it
        // is left out.
        harness::write_file(dir + "/" + attribute, std::string(300, 'v') + "\nsecond line\n");
        // Neither this directory nor statistics may appear in the listing, which the exact
        // comparison at the end checks.
        harness::make_dirs(dir + "/subdirectory");
    };
    auto result = harness::run_probe(harness::probe_path("probe_hba"), options);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 3);
    // The port line, the unresolved device line, the attribute lines in the
    // directory's order, an empty line.
    const std::string head =
        "Class Device = \"" + name + "\"\nClass Device path = \"(unresolved: No such file or directory)\"\n";
    // Has to stop the test on a mismatch: the later substr from head.size() throws if the output
    // is shorter than that.
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    // Keeps the subtraction of 3 below within the attribute part of the output.
    ASSERT_GE(result.out.size(), head.size() + 3);
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "\"\n\n");
    // After sorting, the empty line comes first, then port_state, whose padding blanks sort before
    // letters, then the long name, which gets no padding.
    EXPECT_EQ(sorted_lines(result.out.substr(head.size())),
              (std::vector<std::string>{"", "               port_state = \"Online\"",
                                        attribute + " = \"" + std::string(300, 'v') + "\""}));
}

}  // namespace
