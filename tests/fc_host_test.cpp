// The port census on class directories built in a temporary directory: which
// states count as online, how counter texts read, and what is summed.
#include "fc_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class fc_class_dir : public ::testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/fc_host_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
    }
    // Writes root/relative, making its directories.
    void write(const std::string& relative, const std::string& content) {
        std::filesystem::path path = root + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    struct census {
        int ports = -1;
        int online = -1;
        fc_port_stats stats{};
    };
    census collect(const std::string& class_dir, unsigned count = 1) {
        census result;
        fc_ports_collect_in(class_dir.c_str(), &result.ports, &result.online, &result.stats, 1, count);
        return result;
    }
    std::string root;
};

struct state_case {
    const char* content;  // null: no port_state file
    int online;
};

// Only the exact first line "Online" is online; a state file that yields no line is not.
TEST_F(fc_class_dir, counts_a_port_online_only_for_the_exact_state_line) {
    const state_case cases[] = {
        {"Online\n", 1}, {"Online", 1},     {"Online\nLinkdown\n", 1}, {"Online \n", 0}, {" Online\n", 0},
        {"online\n", 0}, {"Online\r\n", 0}, {"Linkdown\n", 0},         {"Onlinex\n", 0}, {"\n", 0},
        {"", 0},         {nullptr, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        std::string class_dir = root + "/state" + std::to_string(n++);
        std::filesystem::create_directories(class_dir + "/host0/statistics");
        if (c.content != nullptr)
            write(class_dir.substr(root.size() + 1) + "/host0/port_state", c.content);
        census result = collect(class_dir);
        EXPECT_EQ(result.ports, 1);
        EXPECT_EQ(result.online, c.online);
    }
}

struct counter_case {
    const char* content;  // null: no file
    uint64_t value;
};

// The kernel writes "0x%llx\n"; decimal and octal texts read by their own base. All ones is a
// counter the driver does not keep (or the adapter is down) and reads as 0; one less is a count.
TEST_F(fc_class_dir, reads_counters_by_their_base_and_all_ones_as_zero) {
    const counter_case cases[] = {
        {"0x1f\n", 31},
        {"0X1F", 31},
        {"017\n", 15},
        {"42\n", 42},
        {"0\n", 0},
        {"0xffffffffffffffff\n", 0},
        {"18446744073709551615\n", 0},
        {"01777777777777777777777\n", 0},
        {"0xfffffffffffffffe\n", UINT64_MAX - 1},
        {"0x10000000000000000\n", 0},
        {"unknown\n", 0},
        {"", 0},
        {nullptr, 0},
    };
    std::filesystem::create_directories(root + "/fc_host/host0/statistics");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        std::filesystem::remove(root + "/fc_host/host0/statistics/rx_frames");
        if (c.content != nullptr)
            write("fc_host/host0/statistics/rx_frames", c.content);
        std::string class_dir = root + "/fc_host";
        EXPECT_EQ(fc_port_counter(class_dir.c_str(), "host0", "rx_frames"), c.value);
        EXPECT_EQ(collect(class_dir).stats.rx_frames, c.value);
    }
}

struct interval_case {
    const char* what;
    fc_reading first;
    fc_reading second;
    uint64_t frames;
};

constexpr fc_reading none{false, 0};
constexpr fc_reading reads(uint64_t value) {
    return {true, value};
}

// Two readings as the files read, all ones kept. A failed reading (missing file, no number) or
// all ones at either end leaves the interval without a count; a counter that went down was reset,
// and the frames since the reset are its second reading. A reading of 0 is a count like any other.
TEST(fc_counter_interval, counts_the_frames_between_two_readings) {
    const interval_case cases[] = {
        {"growth", reads(0x100), reads(0x180), 0x80},
        {"no traffic", reads(0x100), reads(0x100), 0},
        {"growth from a reading of zero", reads(0), reads(5000000), 5000000},
        {"no first reading: no count, not the total since boot", none, reads(5000000), 0},
        {"no second reading", reads(0x180), none, 0},
        {"no reading at either end", none, none, 0},
        {"growth to one below all ones", reads(0), reads(UINT64_MAX - 1), UINT64_MAX - 1},
        {"reset to a lower count", reads(0x180), reads(0x10), 0x10},
        {"reset to zero", reads(0x180), reads(0), 0},
        {"one below all ones, then reset", reads(UINT64_MAX - 1), reads(5), 5},
        {"all ones first: the port came up", reads(UINT64_MAX), reads(0x20), 0},
        {"all ones second: the port went down", reads(0x20), reads(UINT64_MAX), 0},
        {"all ones in both", reads(UINT64_MAX), reads(UINT64_MAX), 0},
        {"all ones, then no reading", reads(UINT64_MAX), none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fc_counter_interval(c.first, c.second), c.frames);
    }
}

// A reading is taken when the file holds a number, all ones and 0 included; a missing or empty
// file, or one without a number (or beyond 64 bits), is a failed reading.
TEST_F(fc_class_dir, a_failed_reading_is_kept_apart_from_zero) {
    const struct {
        const char* content;  // null: no file
        bool taken;
        uint64_t value;
    } cases[] = {
        {"0x0\n", true, 0},
        {"0\n", true, 0},
        {"0x1f\n", true, 31},
        {"0xffffffffffffffff\n", true, UINT64_MAX},
        {"0x10000000000000000\n", false, 0},
        {"unknown\n", false, 0},
        {"\n", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    std::filesystem::create_directories(root + "/fc_host/host0/statistics");
    const std::string class_dir = root + "/fc_host";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        std::filesystem::remove(root + "/fc_host/host0/statistics/rx_frames");
        if (c.content != nullptr)
            write("fc_host/host0/statistics/rx_frames", c.content);
        fc_reading reading = fc_counter_reading(class_dir.c_str(), "host0", "rx_frames");
        EXPECT_EQ(reading.taken, c.taken);
        EXPECT_EQ(reading.value, c.value);
    }
}

// Ports are the directories and symbolic links of the class directory; every counter is summed
// over them into its own field, and with count 1 the frames are the counters since boot.
TEST_F(fc_class_dir, sums_each_counter_over_directory_and_linked_ports) {
    const char* const counters[] = {"rx_frames",         "tx_frames",          "error_frames",
                                    "invalid_crc_count", "link_failure_count", "loss_of_signal_count",
                                    "loss_of_sync_count"};
    for (int i = 0; i < 7; ++i) {
        write("fc_host/host1/statistics/" + std::string(counters[i]), "0x" + std::to_string(i + 1) + "\n");
        write("devices/host2/statistics/" + std::string(counters[i]), std::to_string(10 * (i + 1)) + "\n");
    }
    write("fc_host/host1/port_state", "Online\n");
    write("devices/host2/port_state", "Online\n");
    std::string class_dir = root + "/fc_host";
    ASSERT_EQ(symlink("../devices/host2", (class_dir + "/host2").c_str()), 0);
    ASSERT_EQ(mkfifo((class_dir + "/fifo").c_str(), 0644), 0);  // neither a directory nor a link

    census result = collect(class_dir);
    EXPECT_EQ(result.ports, 2);
    EXPECT_EQ(result.online, 2);
    EXPECT_EQ(result.stats.rx_frames, 11u);
    EXPECT_EQ(result.stats.tx_frames, 22u);
    EXPECT_EQ(result.stats.error_frames, 33u);
    EXPECT_EQ(result.stats.invalid_crc_count, 44u);
    EXPECT_EQ(result.stats.link_failure_count, 55u);
    EXPECT_EQ(result.stats.loss_of_signal_count, 66u);
    EXPECT_EQ(result.stats.loss_of_sync_count, 77u);
}

}  // namespace
