// Port filters and state names of the socket census: the port lists the
// command line takes, the matching of /proc lines (IPv4, IPv6 and IPv4-mapped
// ones), the kernel program built from a filter against the kernel's own audit
// and run, and the status line's description.
#include "socket_filter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "inet_diag_program.h"
#include "socket_census.h"

namespace {

struct ports_case {
    const char* text;
    bool accepted;
    std::vector<uint16_t> ports;  // the side's ports afterwards
};

TEST(socket_filter_add_ports, takes_decimal_ports_and_lists_and_refuses_anything_else) {
    const ports_case cases[] = {
        {"5432", true, {5432}},  {"5432,6432", true, {5432, 6432}},
        {"1", true, {1}},        {"65535", true, {65535}},
        {"08080", true, {8080}}, {"80,80,443", true, {80, 443}},
        {"0", false, {}},        {"65536", false, {}},
        {"123456", false, {}},   {"", false, {}},
        {",", false, {}},        {"5432,", false, {}},
        {",5432", false, {}},    {"5432,,6432", false, {}},
        {" 5432", false, {}},    {"5432 ", false, {}},
        {"+5432", false, {}},    {"-1", false, {}},
        {"0x50", false, {}},     {"5432;6432", false, {}},
        {"80,0", false, {}},  // a list with one bad item is refused whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        socket_filter filter{};
        EXPECT_EQ(socket_filter_add_ports(&filter, true, c.text), c.accepted ? 0 : -1);
        EXPECT_EQ(std::vector<uint16_t>(filter.local_ports, filter.local_ports + filter.local_count), c.ports);
        EXPECT_EQ(filter.remote_count, 0u);
    }
}

TEST(socket_filter_add_ports, adds_to_what_a_side_holds_up_to_its_limit) {
    socket_filter filter{};
    ASSERT_EQ(socket_filter_add_ports(&filter, false, "80"), 0);
    ASSERT_EQ(socket_filter_add_ports(&filter, false, "443,80"), 0);
    EXPECT_EQ(std::vector<uint16_t>(filter.remote_ports, filter.remote_ports + filter.remote_count),
              (std::vector<uint16_t>{80, 443}));
    std::string many;
    for (unsigned port = 1000; port < 1000 + SOCKET_FILTER_MAX_PORTS - 2; ++port) {
        // Appended piece by piece: GCC 12 at -O2 takes "," + a string for an overlapping copy (-Wrestrict).
        if (!many.empty())
            many += ',';
        many += std::to_string(port);
    }
    ASSERT_EQ(socket_filter_add_ports(&filter, false, many.c_str()), 0);
    EXPECT_EQ(filter.remote_count, size_t{SOCKET_FILTER_MAX_PORTS});
    EXPECT_EQ(socket_filter_add_ports(&filter, false, "2000"), -1);
    EXPECT_EQ(socket_filter_add_ports(&filter, false, "443"), 0);  // held already: no room needed
    EXPECT_EQ(filter.remote_count, size_t{SOCKET_FILTER_MAX_PORTS});
    EXPECT_EQ(filter.local_count, 0u);
}

socket_filter filter_of(const char* local, const char* remote) {
    socket_filter filter{};
    if (local != nullptr && socket_filter_add_ports(&filter, true, local) != 0)
        ADD_FAILURE() << "local ports refused: " << local;
    if (remote != nullptr && socket_filter_add_ports(&filter, false, remote) != 0)
        ADD_FAILURE() << "remote ports refused: " << remote;
    return filter;
}

// Counts of a table under the filter, read as the census reads /proc; bogus lines draw their warning.
std::vector<uint64_t> counts_of(const std::string& table, const socket_filter* filter, uint64_t bogus = 0) {
    int fd = memfd_create("table", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    lseek(fd, 0, SEEK_SET);
    tcp_state_counts counts{};
    EXPECT_EQ(socket_table_read(fd, "/proc/net/tcp", &counts, false, SOCKET_TABLE_READ_SIZE, filter), bogus);
    close(fd);
    return std::vector<uint64_t>(counts.of_state, counts.of_state + TCP_STATE_COUNT);
}

struct table_case {
    const char* table;  // under fixtures/proc_net/services
    const char* local;
    const char* remote;
    std::vector<uint64_t> counts;  // established .. closing
};

// fixtures/proc_net/services: /proc/net/tcp and tcp6 copied from Linux 7.3 in a
// fresh network namespace (ss -tanH beside the copy agreed): a listener on
// 127.0.0.1:5432 with two connections and one its client half-closed
// (close-wait, fin-wait-2), a listener on [::]:8080 with three IPv4 clients,
// whose server sides are IPv4-mapped lines of tcp6, and one client over ::1.
TEST(socket_filter, counts_the_lines_of_real_tables_whose_ports_match) {
    const table_case cases[] = {
        {"tcp", nullptr, nullptr, {7, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0}},
        {"tcp", "5432", nullptr, {2, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}},
        {"tcp", nullptr, "5432", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"tcp", nullptr, "8080", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tcp", "8080", nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tcp", "5432,8080", nullptr, {2, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}},
        {"tcp", "5432", "55256", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"tcp", "5432", "8080", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tcp6", "8080", nullptr, {4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"tcp6", nullptr, "8080", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tcp6", "8080", "58496,58498", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tcp6", "5432", nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " local " + (c.local ? c.local : "-") + " remote " +
                     (c.remote ? c.remote : "-"));
        const socket_filter filter = filter_of(c.local, c.remote);
        EXPECT_EQ(counts_of(harness::fixture_text(std::string("fixtures/proc_net/services/") + c.table), &filter),
                  c.counts);
    }
}

// A line cut before a port the filter looks at matches nothing; without a
// filter it still counts under its state as before.
TEST(socket_filter, a_line_without_the_port_asked_for_matches_nothing) {
    const std::string tcp = harness::fixture_text("fixtures/proc_net/services/tcp");
    const std::string header = tcp.substr(0, tcp.find('\n') + 1);
    const std::string cut = header + "   0: 0100007F:1538 0100007F:D7D8 08\n";  // all but the queues
    const socket_filter local = filter_of("5432", nullptr);
    const socket_filter remote = filter_of(nullptr, "55256");
    const std::vector<uint64_t> none(TCP_STATE_COUNT, 0);
    std::vector<uint64_t> close_wait(TCP_STATE_COUNT, 0);
    close_wait[TCP_STATE_CLOSE_WAIT - 1] = 1;
    EXPECT_EQ(counts_of(cut, &local, 1), close_wait);
    EXPECT_EQ(counts_of(cut, &remote, 1), close_wait);
    const socket_filter other = filter_of("5433", nullptr);
    EXPECT_EQ(counts_of(cut, &other, 1), none);
    const std::string before_remote_port = header + "   0: 0100007F:1538 0100007F\n";
    EXPECT_EQ(counts_of(before_remote_port, &remote, 1), none);
    EXPECT_EQ(counts_of(before_remote_port, &local, 1), none);  // no state of its own either
}

// Every program is one the kernel's audit accepts, and its run accepts exactly
// the sockets socket_filter_matches accepts.
TEST(socket_filter_bytecode, the_kernels_audit_accepts_it_and_its_run_matches_the_filter) {
    std::string most;
    for (unsigned port = 1; port <= SOCKET_FILTER_MAX_PORTS; ++port) {
        // Appended piece by piece: GCC 12 at -O2 takes "," + a string for an overlapping copy (-Wrestrict).
        if (!most.empty())
            most += ',';
        most += std::to_string(port * 1000);
    }
    const std::pair<const char*, const char*> filters[] = {
        {"5432", nullptr}, {nullptr, "80"},      {"5432,6432", nullptr},  {nullptr, "80,443,8443"},
        {"22", "1"},       {"1,65535", "65535"}, {most.c_str(), nullptr}, {most.c_str(), most.c_str()},
    };
    const unsigned ports[] = {0,    1,    2,    21,   22,   23,   79,    80,    81,    443,  999,
                              1000, 5431, 5432, 5433, 6432, 8443, 32000, 64000, 65534, 65535};
    for (const auto& [local, remote] : filters) {
        SCOPED_TRACE(std::string("local ") + (local ? local : "-") + " remote " + (remote ? remote : "-"));
        const socket_filter filter = filter_of(local, remote);
        uint8_t program[SOCKET_FILTER_BYTECODE_MAX];
        const size_t length = socket_filter_bytecode(&filter, program);
        ASSERT_GT(length, 0u);
        ASSERT_LE(length, size_t{SOCKET_FILTER_BYTECODE_MAX});
        ASSERT_TRUE(inet_diag_program::audit(program, length));
        size_t accepted = 0;
        for (unsigned sport : ports)
            for (unsigned dport : ports) {
                const bool matches = socket_filter_matches(&filter, sport, dport);
                EXPECT_EQ(inet_diag_program::run(program, length, sport, dport), matches) << sport << " " << dport;
                accepted += matches;
            }
        EXPECT_GT(accepted, 0u);
    }
    const socket_filter empty{};
    uint8_t program[SOCKET_FILTER_BYTECODE_MAX];
    EXPECT_EQ(socket_filter_bytecode(&empty, program), 0u);
    EXPECT_EQ(socket_filter_bytecode(nullptr, program), 0u);
}

TEST(socket_filter_describe, names_the_ports_of_each_side) {
    const struct {
        const char* local;
        const char* remote;
        const char* text;
    } cases[] = {
        {nullptr, nullptr, ""},
        {"5432", nullptr, " on local port 5432"},
        {"5432,6432", nullptr, " on local ports 5432,6432"},
        {nullptr, "80", " on remote port 80"},
        {"8080", "443,80", " on local port 8080 and remote ports 443,80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const socket_filter filter = filter_of(c.local, c.remote);
        char buffer[SOCKET_FILTER_DESCRIPTION_MAX];
        EXPECT_STREQ(socket_filter_describe(&filter, buffer, sizeof buffer), c.text);
    }
    char small[12];
    const socket_filter filter = filter_of("5432", nullptr);
    EXPECT_STREQ(socket_filter_describe(&filter, small, sizeof small), " on local p");
}

TEST(socket_filter_describe, fits_the_longest_filter) {
    socket_filter filter{};
    for (unsigned i = 0; i < SOCKET_FILTER_MAX_PORTS; ++i) {
        const std::string port = std::to_string(65535 - i);
        ASSERT_EQ(socket_filter_add_ports(&filter, true, port.c_str()), 0);
        ASSERT_EQ(socket_filter_add_ports(&filter, false, port.c_str()), 0);
    }
    char buffer[SOCKET_FILTER_DESCRIPTION_MAX];
    const std::string text = socket_filter_describe(&filter, buffer, sizeof buffer);
    EXPECT_EQ(text.rfind(",65472"), text.size() - 6) << text;  // the last remote port, not cut
}

TEST(tcp_state_from_name, takes_the_names_ss_filters_with_in_any_case) {
    const struct {
        const char* text;
        unsigned state;
    } cases[] = {
        {"established", TCP_STATE_ESTABLISHED},
        {"ESTABLISHED", TCP_STATE_ESTABLISHED},
        {"syn-sent", TCP_STATE_SYN_SENT},
        {"syn-recv", TCP_STATE_SYN_RECV},
        {"fin-wait-1", TCP_STATE_FIN_WAIT1},
        {"Fin-Wait-2", TCP_STATE_FIN_WAIT2},
        {"time-wait", TCP_STATE_TIME_WAIT},
        {"unconnected", TCP_STATE_CLOSE},
        {"close-wait", TCP_STATE_CLOSE_WAIT},
        {"last-ack", TCP_STATE_LAST_ACK},
        {"listening", TCP_STATE_LISTEN},
        {"closing", TCP_STATE_CLOSING},
        {"", 0},
        {"estab", 0},
        {"close_wait", 0},
        {"CLOSE-WAIT ", 0},
        {"listen", 0},
        {"all", 0},
        {"bound-inactive", 0},
        {"UNKNOWN", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tcp_state_from_name(c.text), c.state);
        if (c.state != 0) {
            EXPECT_EQ(tcp_state_from_name(tcp_state_filter_name(c.state)), c.state);
        }
    }
    EXPECT_STREQ(tcp_state_filter_name(0), "");
    EXPECT_STREQ(tcp_state_filter_name(12), "");
}

}  // namespace
