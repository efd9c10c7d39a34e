// probe_hba end to end: the real binary on fc_host trees staged at
// /sys/class/fc_host in a private mount namespace.
//
// The fixture (tests/fixtures/fc_host) follows the kernel's layout: class
// entries are symbolic links into /sys/devices/<pci path>/hostN/fc_host/hostN,
// statistics are written as "0x%llx\n", and a driver writes all ones for a
// counter it does not keep and for every counter while the link is down.
// Links, the dangling device link and the write-only attributes are made here,
// since a checkout keeps neither modes like 0200 nor every link reliably.
//   host5  Online, hex counters, error_frames all ones, a long attribute name
//   host6  Linkdown, every counter all ones
//   host7  "Online " with a blank, a decimal and an octal counter, one missing, dangling device link
//   host8  a plain directory in the class directory, no port_state, no device link
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string class_dir = "/sys/class/fc_host";

struct fixture_port {
    const char* name;
    const char* device_dir;   // its directory under /sys/devices; null for a plain class directory
    const char* device_link;  // target of its device link; null for none
};

const fixture_port fixture_ports[] = {
    {"host5", "/sys/devices/pci0000:00/0000:00:03.0/0000:07:00.0/host5/fc_host/host5", "../../../host5"},
    {"host6", "/sys/devices/pci0000:00/0000:00:03.0/0000:07:00.1/host6/fc_host/host6", "../../../host6"},
    {"host7", "/sys/devices/pci0000:00/0000:00:1c.0/0000:08:00.0/host7/fc_host/host7", "../../../host9"},
    {"host8", nullptr, nullptr},
};

const fixture_port& fixture(const std::string& name) {
    for (const auto& port : fixture_ports)
        if (name == port.name)
            return port;
    harness::stage_fail("no fixture port " + name);
}

// The directory a port's files live in, for staging and for the writer.
std::string port_dir(const std::string& name) {
    const fixture_port& port = fixture(name);
    return port.device_dir != nullptr ? port.device_dir : class_dir + "/" + name;
}

// Names of a directory in the order reading it yields them ("." and ".." left out).
std::string directory_order(const std::string& path) {
    std::string names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        harness::stage_fail("opendir " + path);
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names += " " + name;
    }
    closedir(dir);
    return names;
}

// Stages /sys/class/fc_host with the given fixture ports and reports the order
// in which the class directory and each port directory are read, as lines of
// "<directory> <name> <name>...".
void stage_ports(const std::vector<std::string>& names, const std::string& issue_lip = "") {
    harness::mount_tmpfs("/sys/devices");
    harness::mount_tmpfs("/sys/class");
    harness::copy_tree("fixtures/fc_host/devices", "/sys/devices");
    harness::make_dirs(class_dir);
    for (const auto& port : fixture_ports) {
        if (port.device_dir == nullptr)
            continue;
        const std::string dir = port.device_dir;
        harness::make_symlink(port.device_link, dir + "/device");
        harness::make_symlink("../../../../../../../class/fc_host", dir + "/subsystem");
    }
    const std::string host5 = fixture("host5").device_dir;
    harness::write_file(host5 + "/issue_lip", issue_lip, 0200);
    harness::write_file(host5 + "/statistics/reset_statistics", "", 0200);
    for (const auto& name : names) {
        const fixture_port& port = fixture(name);
        if (port.device_dir != nullptr)
            harness::make_symlink(std::string("../../devices") + (port.device_dir + strlen("/sys/devices")),
                                  class_dir + "/" + name);
        else
            harness::copy_tree("fixtures/fc_host/class/" + name, class_dir + "/" + name);
    }
    std::string order = class_dir + directory_order(class_dir) + "\n";
    for (const auto& name : names)
        order += name + directory_order(class_dir + "/" + name) + "\n";
    harness::report(order);
}

// The reported reading order: directory (class directory or port name) -> names.
std::map<std::string, std::vector<std::string>> reading_order(const std::string& report) {
    std::map<std::string, std::vector<std::string>> order;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string dir, name;
        words >> dir;
        while (words >> name)
            order[dir].push_back(name);
    }
    return order;
}

harness::probe_result run_hba(const std::vector<std::string>& args, std::function<void()> stage) {
    harness::run_options options;
    options.args = args;
    options.stage = std::move(stage);
    return harness::run_probe(harness::probe_path("probe_hba"), options);
}

const std::vector<std::string> all_ports = {"host5", "host6", "host7", "host8"};

// Counters of the whole fixture since boot, all ones counted as 0:
// rx 0x1a2b+120+0x10, tx 0x3c4d+0x64+0x20, link failures 0x2+017, host7's loss_of_sync_count missing.
const std::string fixture_totals =
    " | rx_frames=6835 tx_frames=15569 error_frames=3 invalid_crc_count=4 link_failure_count=17 "
    "loss_of_signal_count=6 loss_of_sync_count=11\n";
const std::string zero_totals =
    " | rx_frames=0 tx_frames=0 error_frames=0 invalid_crc_count=0 link_failure_count=0 loss_of_signal_count=0 "
    "loss_of_sync_count=0\n";

struct judgement_case {
    std::vector<std::string> args;
    std::string out;
    int exit_code;
};

// Count 1 (or 0) reads each counter once: the frames are the absolute counters, and nothing sleeps.
// Ranges are judged against the online ports (1 of 4), never against the number of ports.
TEST(probe_hba, judges_online_ports_and_reports_counters_since_boot) {
    REQUIRE_NAMESPACES();
    const std::string ports = " - Fiber Channel ports status: 1/4 Online" + fixture_totals;
    const judgement_case cases[] = {
        {{"1", "1"}, "hba OK" + ports, 0},
        {{"1", "0"}, "hba OK" + ports, 0},
        {{"-v", "1", "1"}, "hba OK" + ports, 0},
        {{"-c", "2:", "1", "1"}, "hba CRITICAL" + ports, 2},
        {{"-c", "4:", "1", "1"}, "hba CRITICAL" + ports, 2},
        {{"-c", "1:", "1", "1"}, "hba OK" + ports, 0},
        {{"-w", "2:", "-c", "1:", "1", "1"}, "hba WARNING" + ports, 1},
        {{"--warning", "2:", "--critical", "0", "1", "1"}, "hba CRITICAL" + ports, 2},
        {{"-w", "5:", "-w", "1:", "1", "1"}, "hba OK" + ports, 0},
        {{"1", "-c", "2:", "1"}, "hba CRITICAL" + ports, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        harness::run_options options;
        options.args = c.args;
        options.stage = [] { stage_ports(all_ports); };
        options.timeout_seconds = 20;  // a count of 0 must not turn into endless sampling
        auto result = harness::run_probe(harness::probe_path("probe_hba"), options);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

TEST(probe_hba, empty_class_directory_is_zero_ports_judged_like_any_count) {
    REQUIRE_NAMESPACES();
    auto stage = [] {
        harness::mount_tmpfs("/sys/class");
        harness::make_dirs(class_dir);
    };
    auto judged = run_hba({"-c", "2:"}, stage);
    EXPECT_EQ(judged.out, "hba CRITICAL - Fiber Channel ports status: 0/0 Online" + zero_totals);
    EXPECT_EQ(judged.err, "");
    EXPECT_EQ(judged.exit_code, 2);
    for (const auto& args : {std::vector<std::string>{"-i"}, std::vector<std::string>{"-i", "-v"}}) {
        auto listing = run_hba(args, stage);
        EXPECT_EQ(listing.out, "");
        EXPECT_EQ(listing.err, "");
        EXPECT_EQ(listing.exit_code, 3);
    }
}

// The status line is the verdict: a run that could not write it ends with 3, not with the status
// of the line it lost.
TEST(probe_hba, a_status_line_that_cannot_be_written_ends_with_3) {
    REQUIRE_NAMESPACES();
    harness::run_options options;
    options.args = {"-c", "1:", "1", "1"};
    options.stage = [] { stage_ports(all_ports); };
    auto written = harness::run_probe(harness::probe_path("probe_hba"), options);
    EXPECT_EQ(written.out, "hba OK - Fiber Channel ports status: 1/4 Online" + fixture_totals);
    EXPECT_EQ(written.exit_code, 0);
    harness::expect_unknown_when_stdout_fails(harness::probe_path("probe_hba"), options);
}

TEST(probe_hba, missing_class_directory_is_fatal_with_the_system_text) {
    REQUIRE_NAMESPACES();
    for (const auto& args : {std::vector<std::string>{"1", "1"}, std::vector<std::string>{"-i", "-v"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto result = run_hba(args, [] { harness::mount_tmpfs("/sys/class"); });
        EXPECT_EQ(result.out, "probe_hba: Cannot open /sys/class/fc_host (No such file or directory)\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
    }
}

struct interval_case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> ports;
    std::vector<harness::rewrite_rule> rules;  // after_reads 1: from the second sample on; 0: from the first
    std::string frames;                        // the rx_frames and tx_frames items
};

// The default delay 1 and count 2, or "1 2": every port is read, then after one second every port
// again, and each port's frames are those of that interval. host5 starts at rx 0x100 and tx 0x500; host6, whose
// link is down, reads all ones throughout unless rewritten.
// A reading of all ones at either end leaves the interval without a count on that port, as does a
// failed reading (a vanished file, no number); a counter that went down was reset, and its second
// reading counts.
TEST(probe_hba, counts_each_port_over_the_interval) {
    REQUIRE_NAMESPACES();
    const std::string host5 = port_dir("host5") + "/statistics/";
    const std::string host6 = port_dir("host6") + "/statistics/";
    const std::string rx5 = host5 + "rx_frames";
    const std::string tx5 = host5 + "tx_frames";
    const std::string rx6 = host6 + "rx_frames";
    const std::string all_ones = "0xffffffffffffffff\n";
    const interval_case cases[] = {
        {"both counters grow; host6 comes up, all ones in its first sample",
         {},
         {"host5", "host6"},
         {{rx5, 1, rx5, "0x180\n"}, {tx5, 1, tx5, "0x540\n"}, {rx6, 1, rx6, "0x20\n"}},
         "rx_frames=128 tx_frames=64"},
        {"host5 goes down: all ones in its second sample",
         {"1", "2"},
         {"host5", "host6"},
         {{rx5, 1, rx5, all_ones}, {tx5, 1, tx5, all_ones}},
         "rx_frames=0 tx_frames=0"},
        {"rx all ones in the second sample, tx grows",
         {"1", "2"},
         {"host5"},
         {{rx5, 1, rx5, all_ones}, {tx5, 1, tx5, "0x540\n"}},
         "rx_frames=0 tx_frames=64"},
        {"rx reset to a lower count, tx file vanished",
         {"1", "2"},
         {"host5"},
         {{rx5, 1, rx5, "0x10\n"}, {rx5, 1, tx5, std::nullopt}},
         "rx_frames=16 tx_frames=0"},
        {"the ports share one window: each port's rx grows by 64 once the other port's is read twice",
         {"1", "2"},
         {"host5", "host6"},
         {{rx6, 0, rx6, "0x10\n"}, {rx5, 2, rx6, "0x50\n"}, {rx6, 2, rx5, "0x140\n"}},
         "rx_frames=64 tx_frames=0"},
        {"first readings fail (no number in rx, an empty tx, as during an adapter reset): no count",
         {"1", "2"},
         {"host5"},
         {{rx5, 0, rx5, "unknown\n"}, {rx5, 1, rx5, "0x4c4b40\n"}, {tx5, 0, tx5, ""}, {tx5, 1, tx5, "0x4c4b40\n"}},
         "rx_frames=0 tx_frames=0"},
        {"first readings of 0 are counts: the interval is the growth from 0",
         {"1", "2"},
         {"host5"},
         {{rx5, 0, rx5, "0x0\n"}, {rx5, 1, rx5, "0x4c4b40\n"}, {tx5, 0, tx5, "0\n"}, {tx5, 1, tx5, "0x10\n"}},
         "rx_frames=5000000 tx_frames=16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness::run_options options;
        options.args = c.args;
        options.stage = [&] {
            stage_ports(c.ports);
            harness::write_file(rx5, "0x100\n");
            harness::write_file(tx5, "0x500\n");
        };
        options.serve = [&] { harness::rewrite_as_read(c.rules); };
        auto result = harness::run_probe(harness::probe_path("probe_hba"), options);
        EXPECT_EQ(result.harness_error, "");
        // host5 is online, host6 is not.
        EXPECT_EQ(result.out, "hba OK - Fiber Channel ports status: 1/" + std::to_string(c.ports.size()) +
                                  " Online | " + c.frames +
                                  " error_frames=0 invalid_crc_count=3 link_failure_count=2 "
                                  "loss_of_signal_count=5 loss_of_sync_count=7\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

// With count 3 the frames are those of the second interval alone: a counter that went down in it
// counts its second reading; the error counters are read once sampling has ended.
TEST(probe_hba, reports_the_frames_of_the_last_interval_alone) {
    REQUIRE_NAMESPACES();
    const std::string host5 = port_dir("host5") + "/statistics/";
    harness::run_options options;
    options.args = {"1", "3"};
    options.stage = [&] {
        stage_ports({"host5"});
        harness::write_file(host5 + "rx_frames", "0x100\n");
        harness::write_file(host5 + "tx_frames", "0x500\n");
    };
    options.serve = [&] {
        harness::rewrite_as_read({{host5 + "rx_frames", 1, host5 + "rx_frames", "0x180\n"},
                                  {host5 + "rx_frames", 2, host5 + "rx_frames", "0x400\n"},
                                  {host5 + "tx_frames", 1, host5 + "tx_frames", "0x600\n"},
                                  {host5 + "tx_frames", 2, host5 + "tx_frames", "0x200\n"},
                                  {host5 + "rx_frames", 1, host5 + "link_failure_count", "0x9\n"}});
    };
    auto result = harness::run_probe(harness::probe_path("probe_hba"), options);
    EXPECT_EQ(result.harness_error, "");
    // rx: 0x400 - 0x180; tx: reset between 0x600 and 0x200, so 0x200.
    EXPECT_EQ(result.out,
              "hba OK - Fiber Channel ports status: 1/1 Online | rx_frames=640 tx_frames=512 "
              "error_frames=0 invalid_crc_count=3 link_failure_count=9 loss_of_signal_count=5 "
              "loss_of_sync_count=7\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

// The states are read once sampling has ended, like the error counters: a port that goes down during the
// window is not counted online, one that comes up is. The change lands after the first sample's reading of
// host5's rx_frames, so it is in place before any later open of port_state however late the probe runs.
TEST(probe_hba, counts_the_ports_online_after_the_window) {
    REQUIRE_NAMESPACES();
    const std::string rx5 = port_dir("host5") + "/statistics/rx_frames";
    struct state_case {
        const char* what;
        std::vector<harness::rewrite_rule> rules;
        const char* online;
        const char* status;
        int exit_code;
    };
    const state_case cases[] = {
        {"host5 goes down", {{rx5, 1, port_dir("host5") + "/port_state", "Linkdown\n"}}, "0/2", "CRITICAL", 2},
        {"host6 comes up", {{rx5, 1, port_dir("host6") + "/port_state", "Online\n"}}, "2/2", "OK", 0},
        {"no change", {}, "1/2", "CRITICAL", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness::run_options options;
        options.args = {"-c", "2:", "1", "2"};
        options.stage = [] { stage_ports({"host5", "host6"}); };
        options.serve = [&] { harness::rewrite_as_read(c.rules); };
        auto result = harness::run_probe(harness::probe_path("probe_hba"), options);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, std::string("hba ") + c.status + " - Fiber Channel ports status: " + c.online +
                                  " Online | rx_frames=0 tx_frames=0 error_frames=0 invalid_crc_count=3 "
                                  "link_failure_count=2 loss_of_signal_count=5 loss_of_sync_count=7\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// Listed attribute lines of each fixture port, by attribute name; any other
// entry of a port directory (write-only, empty, links to directories,
// subdirectories such as statistics) must not be listed.
const std::map<std::string, std::map<std::string, std::string>> attribute_lines = {
    {"host5",
     {
         {"port_name", R"x(                port_name = "0x21000024ff3dd4a2")x"},
         {"node_name", R"x(                node_name = "0x20000024ff3dd4a2")x"},
         {"port_id", R"x(                  port_id = "0x010200")x"},
         {"port_type", R"x(                port_type = "NPort (fabric via point-to-point)")x"},
         {"port_state", R"x(               port_state = "Online")x"},
         {"speed", R"x(                    speed = "8 Gbit")x"},
         {"supported_classes", R"x(        supported_classes = "Class 3")x"},
         {"supported_speeds", R"x(         supported_speeds = "2 Gbit, 4 Gbit, 8 Gbit")x"},
         {"fabric_name", R"x(              fabric_name = "0x100000051e0f2a3b")x"},  // no newline in the file
         {"symbolic_name", R"x(            symbolic_name = "QLE2562 FW:v8.07.00 DVR:v10.02.00.106-k")x"},  // 2 lines
         {"dev_loss_tmo", R"x(             dev_loss_tmo = "30")x"},
         {"tgtid_bind_type", R"x(          tgtid_bind_type = "wwpn (World Wide Port Name)")x"},
         {"max_npiv_vports", R"x(          max_npiv_vports = "254")x"},
         {"npiv_vports_inuse", R"x(        npiv_vports_inuse = "0")x"},
         {"dev_loss_tmo_default_seconds", R"x(dev_loss_tmo_default_seconds = "45")x"},
     }},
    {"host7",
     {
         {"port_name", R"x(                port_name = "0x10000000c9a1b2c3")x"},
         {"node_name", R"x(                node_name = "0x20000000c9a1b2c3")x"},
         {"port_id", R"x(                  port_id = "0x0a1b00")x"},
         {"port_type", R"x(                port_type = "NPort (fabric via point-to-point)")x"},
         {"port_state", R"x(               port_state = "Online ")x"},
         {"speed", R"x(                    speed = "16 Gbit")x"},
         {"supported_classes", R"x(        supported_classes = "Class 3")x"},
     }},
    {"host8",
     {
         {"port_name", R"x(                port_name = "0x10000000c9a1b2c4")x"},
         {"node_name", R"x(                node_name = "0x20000000c9a1b2c4")x"},
         {"port_id", R"x(                  port_id = "0x0000ef")x"},
         {"port_type", R"x(                port_type = "LPort (private loop)")x"},
         {"speed", R"x(                    speed = "4 Gbit")x"},
         {"supported_classes", R"x(        supported_classes = "Class 2, Class 3")x"},
     }},
};

const std::map<std::string, std::string> device_path_lines = {
    {"host5", R"x(Class Device path = "/sys/devices/pci0000:00/0000:00:03.0/0000:07:00.0/host5")x"},
    {"host7", R"x(Class Device path = "(unresolved: No such file or directory)")x"},  // dangling link
    {"host8", R"x(Class Device path = "(unresolved: No such file or directory)")x"},  // no link
};

// The verbose block of a port, its attributes in the order its directory is read.
std::string verbose_block(const std::string& port, const std::vector<std::string>& entries,
                          const std::map<std::string, std::string>& extra = {}) {
    std::string block = "Class Device = \"" + port + "\"\n" + device_path_lines.at(port) + "\n";
    const auto& lines = attribute_lines.at(port);
    for (const auto& entry : entries) {
        if (auto line = lines.find(entry); line != lines.end())
            block += line->second + "\n";
        else if (auto more = extra.find(entry); more != extra.end())
            block += more->second + "\n";
    }
    return block + "\n";
}

TEST(probe_hba_listing, names_each_port_and_judges_nothing) {
    REQUIRE_NAMESPACES();
    // Neither a refused range nor a refused delay matters once -i is given.
    for (const auto& args : {std::vector<std::string>{"-i"}, std::vector<std::string>{"--fchostinfo", "-c", "5:3"},
                             std::vector<std::string>{"-w", "x:1", "-i", "0", "abc"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto result = run_hba(args, [] { stage_ports(all_ports); });
        auto order = reading_order(result.report);
        ASSERT_EQ(order[class_dir].size(), 4u);
        std::string expected;
        for (const auto& port : order[class_dir])
            expected += "Class Device = \"" + port + "\"\n";
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
    }
}

TEST(probe_hba_listing, verbose_shows_device_path_and_readable_attributes) {
    REQUIRE_NAMESPACES();
    auto result = run_hba({"-i", "-v"}, [] { stage_ports({"host5", "host7", "host8"}); });
    auto order = reading_order(result.report);
    ASSERT_EQ(order[class_dir].size(), 3u);
    std::string expected;
    for (const auto& port : order[class_dir])
        expected += verbose_block(port, order[port]);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 3);
}

// issue_lip holds text here and has mode 0200. Root reads a 0200 file on tmpfs all the same
// (the kernel's own write-only attributes refuse every reader), so the probe runs as another
// user to meet an attribute it may not read; it is left out, and the listing goes on.
TEST(probe_hba_listing, leaves_out_an_attribute_it_cannot_read) {
    REQUIRE_NAMESPACES();
    const std::map<std::string, std::string> issue_lip_line = {{"issue_lip", R"x(                issue_lip = "1")x"}};
    for (uid_t uid : {65534u, 0u}) {
        SCOPED_TRACE(uid);
        harness::run_options options;
        options.args = {"-i", "-v"};
        options.stage = [] { stage_ports({"host5"}, "1\n"); };
        options.run_as_uid = uid;
        auto result = harness::run_probe(harness::probe_path("probe_hba"), options);
        auto order = reading_order(result.report);
        std::string expected =
            verbose_block("host5", order["host5"], uid == 0 ? issue_lip_line : std::map<std::string, std::string>{});
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
    }
}

const char usage_text[] =
    "probe_hba (quorvel) v" QUORVEL_VERSION
    "\n"
    "This plugin monitors the status of the fiber status ports.\n"
    "Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n"
    "Usage:\n"
    "  probe_hba -w COUNTER -c COUNTER [delay [count]]\n"
    "Options:\n"
    "  -w, --warning COUNTER   warning threshold\n"
    "  -c, --critical COUNTER   critical threshold\n"
    "  -v, --verbose   show details for command-line debugging (the monitoring host may truncate the output)\n"
    "  -i, --fchostinfo   show the fc_host class object attributes\n"
    "  -h, --help      display this help and exit\n"
    "  -V, --version   output version information and exit\n"
    "  delay is the delay between updates in seconds (default: 1sec)\n"
    "  count is the number of updates (default: 2)\n"
    "\t1 means the total inbound/outbound traffic from boottime.\n"
    "  All ports are sampled together: a run takes (count - 1) x delay seconds.\n"
    "Examples:\n"
    "  probe_hba -c 2:\n"
    "  probe_hba -i -v\n";

const char version_text[] =
    "probe_hba (quorvel) v" QUORVEL_VERSION
    "\n"
    "Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n";

struct command_line_case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
};

TEST(probe_hba, command_line_help_version_and_refusals) {
    REQUIRE_NAMESPACES();
    // The option parser names the program by argv[0] as started, here the full path.
    const std::string path = harness::probe_path("probe_hba");
    const command_line_case cases[] = {
        {{"-h"}, usage_text, "", 0},
        {{"--help", "-x"}, usage_text, "", 0},
        {{"-V"}, version_text, "", 0},
        {{"--version", "-i"}, version_text, "", 0},
        {{"-x", "-V"}, "", path + ": invalid option -- 'x'\n" + usage_text, 3},
        {{"--bogus"}, "", path + ": unrecognized option '--bogus'\n" + usage_text, 3},
        {{"-w"}, "", path + ": option requires an argument -- 'w'\n" + usage_text, 3},
        {{"-c", "5:3", "1", "1"}, "", usage_text, 3},
        {{"-w", "10:abc", "1", "1"}, "", usage_text, 3},
        {{"0"}, "probe_hba: delay must be positive integer\n", "", 3},
        {{"61"}, "probe_hba: too large delay value (greater than 60)\n", "", 3},
        {{"-1"}, "", path + ": invalid option -- '1'\n" + usage_text, 3},  // an option to the parser
        {{"--", "-1"}, "probe_hba: too large delay value (greater than 60)\n", "", 3},
        {{"1", "101"}, "probe_hba: too large count value (greater than 100)\n", "", 3},
        {{"1s"}, "probe_hba: failed to parse argument: '1s'\n", "", 3},
        {{"1", "2x"}, "probe_hba: failed to parse argument: '2x'\n", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto result = run_hba(c.args, [] { stage_ports(all_ports); });
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

}  // namespace
