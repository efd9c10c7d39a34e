// probe_sockets end to end: the unchanged binary reads socket tables staged at
// /proc/net/tcp and /proc/net/tcp6 in a private mount namespace (-P, or with
// the netlink socket refused), or counts the real kernel's sockets in a fresh
// network namespace holding known ones, through netlink and through /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char* const usage_text =
    "probe_sockets (quorvel) v" QUORVEL_VERSION
    "\n"
    "This plugin displays TCP network and socket informations.\n"
    "Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n"
    "Usage:\n"
    "  probe_sockets [--tcp] [--tcp6] [--proc-files] [-w COUNTER] [-c COUNTER]\n"
    "                [--local-port PORT[,PORT...]] [--remote-port PORT[,PORT...]] [--state STATE]\n"
    "Options:\n"
    "  -t, --tcp       display the statistics for the TCP protocol (the default)\n"
    "  -6, --tcp6      display the statistics for the TCPv6 protocol\n"
    "  -P, --proc-files   read the tables in /proc instead of asking the kernel over netlink\n"
    "      --local-port PORT   count only the sockets with this local port (1-65535; repeat the option\n"
    "                          or give a list such as 5432,6432)\n"
    "      --remote-port PORT  count only the sockets with this remote port, likewise; with both, a\n"
    "                          socket must match each\n"
    "      --state STATE   judge the count of this state instead of established, named as ss names it:\n"
    "                      established, syn-sent, syn-recv, fin-wait-1, fin-wait-2, time-wait,\n"
    "                      unconnected, close-wait, last-ack, listening, closing\n"
    "  -w, --warning COUNTER   warning threshold\n"
    "  -c, --critical COUNTER   critical threshold\n"
    "  -v, --verbose   show details for command-line debugging (the monitoring host may truncate the output)\n"
    "  -h, --help      display this help and exit\n"
    "  -V, --version   output version information and exit\n"
    "Examples:\n"
    "  probe_sockets --tcp -w 1000 -c 1500    # TCPv4 only (the default)\n"
    "  probe_sockets --tcp --tcp6 -w 1500 -c 2000   # TCPv4 and TCPv6\n"
    "  probe_sockets --tcp6 -w 1500 -c 2000   # TCPv6 only\n"
    "  probe_sockets --tcp --tcp6 --local-port 5432 --state close-wait -w 100 -c 500   # one service\n"
    "A server listening on [::] takes IPv4 clients too: their connections are IPv6 sockets with\n"
    "IPv4-mapped addresses (::ffff:a.b.c.d) and count with --tcp6 only. Give --tcp --tcp6 to count both.\n";

const char* const version_text =
    "probe_sockets (quorvel) v" QUORVEL_VERSION
    "\n"
    "Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n";

// The kernel's header lines (the IPv4 one is padded with blanks to 149 columns).
const std::string tcp_header =
    std::string("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode") +
    std::string(53, ' ') + "\n";
const std::string tcp6_header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// The status line; judged names the count judged and what it covers ("close-wait on local port 5432"), state
// its index in counts.
std::string status_line(const char* word, const std::vector<unsigned>& counts,
                        const std::string& judged = "established", size_t state = 0) {
    static const char* const labels[] = {"established", "syn_sent",   "syn_recv", "fin_wait1", "fin_wait2", "time_wait",
                                         "close",       "close_wait", "last_ack", "listen",    "closing"};
    std::string line = std::string("sockets ") + word + " - " + std::to_string(counts[state]) + " tcp " + judged + " |";
    for (size_t i = 0; i < 11; ++i)
        line += std::string(" tcp_") + labels[i] + "=" + std::to_string(counts[i]);
    return line + "\n";
}

// An IPv4 data line in the kernel's layout with the given state.
std::string tcp_line(unsigned slot, unsigned state) {
    char line[200];
    snprintf(line, sizeof line,
             "%4u: 0100007F:%04X 0100007F:1F90 %02X 00000000:00000000 00:00000000 00000000     0        0 %u 1 "
             "ffff8f3a40c1d000 100 0 0 10 0",
             slot, 0x8000 + slot % 0x7000, state, 20000 + slot);
    std::string text = line;
    text.resize(149, ' ');
    return text + "\n";
}

std::string table_of_established(unsigned count) {
    std::string table = tcp_header;
    for (unsigned i = 0; i < count; ++i)
        table += tcp_line(i, 1);
    return table;
}

// How the tables are staged: a fixture file under tests/, inline text, a
// directory or a named pipe in the table's place, or nothing at all.
struct table {
    enum { ABSENT, FIXTURE, TEXT, DIRECTORY, FIFO } kind = ABSENT;
    std::string content;
};
table absent() {
    return {};
}
table fixture(const char* relative) {
    return {table::FIXTURE, relative};
}
table text(std::string content) {
    return {table::TEXT, std::move(content)};
}
// A directory or a named pipe where the table should be.
table not_a_file(decltype(table::kind) kind) {
    return {kind, std::string()};
}

void stage_table(const table& t, const std::string& path) {
    switch (t.kind) {
        case table::ABSENT:
            break;
        case table::FIXTURE:
            harness::copy_tree(t.content, path);
            break;
        case table::TEXT:
            harness::write_file(path, t.content);
            break;
        case table::DIRECTORY:
            harness::make_dirs(path);
            break;
        case table::FIFO:  // no one writes it: an open that waits for a writer would never return
            if (mkfifo(path.c_str(), 0644) != 0)
                harness::stage_fail("mkfifo " + path + ": " + strerror(errno));
            break;
    }
}

// A run on staged tables: -P, since the probe asks the kernel over netlink
// first and would count the real sockets of its network namespace.
harness::run_options sockets_run(const std::vector<std::string>& args, table tcp, table tcp6) {
    harness::run_options options;
    options.argv0 = "probe_sockets";
    options.args = {"-P"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stage = [tcp, tcp6] {
        harness::stage_proc_tmpfs();
        stage_table(tcp, "/proc/net/tcp");
        stage_table(tcp6, "/proc/net/tcp6");
    };
    return options;
}

harness::probe_result run_sockets(const std::vector<std::string>& args, table tcp, table tcp6) {
    return harness::run_probe(harness::probe_path("probe_sockets"), sockets_run(args, tcp, tcp6));
}

struct fixture_case {
    const char* name;
    std::vector<std::string> args;
    table tcp;
    table tcp6;
    std::string out;
    std::string err;
    int exit_code;
};

// Runs each case on its staged tables and compares the three results.
template <size_t N>
void expect_fixture_cases(const fixture_case (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_sockets(c.args, c.tcp, c.tcp6);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// Counts of the states fixtures: in tcp state k appears k times (so a counter
// shifted by one shows), next to lines of state 00 and 0C, a blank line and a
// line cut after its local port; tcp6 adds 2 established, 1 time-wait, 1 listen.
const std::vector<unsigned> tcp_counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<unsigned> both_counts = {3, 2, 3, 4, 5, 7, 7, 8, 9, 11, 11};
const std::vector<unsigned> tcp6_counts = {2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
const std::string states_warnings =
    "warning, got bogus tcp line.\n\n"
    "warning, got bogus tcp line.\n  70: 0100007F:1F90\n";

TEST(probe_sockets, counts_fixture_tables_per_state) {
    REQUIRE_NAMESPACES();
    const table states4 = fixture("fixtures/proc_net/states/tcp");
    const table states6 = fixture("fixtures/proc_net/states/tcp6");
    const fixture_case cases[] = {
        {"default reads tcp alone", {}, states4, absent(), status_line("OK", tcp_counts), states_warnings, 0},
        {"-t", {"-t"}, states4, states6, status_line("OK", tcp_counts), states_warnings, 0},
        {"-6 alone", {"-6"}, absent(), states6, status_line("OK", tcp6_counts), "", 0},
        {"both, summed", {"-t", "-6"}, states4, states6, status_line("OK", both_counts), states_warnings, 0},
        {"both, either order, repeated",
         {"--tcp6", "-t", "-6"},
         states4,
         states6,
         status_line("OK", both_counts),
         states_warnings,
         0},
        {"summed count is judged",
         {"-t", "-6", "-w", "2"},
         states4,
         states6,
         status_line("WARNING", both_counts),
         states_warnings,
         1},
        {"header only",
         {"-t", "-6"},
         text(tcp_header),
         text(tcp6_header),
         status_line("OK", std::vector<unsigned>(11, 0)),
         "",
         0},
        {"first line never counted",
         {},
         text(tcp_line(0, 1) + tcp_line(1, 1)),
         absent(),
         status_line("OK", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "",
         0},
        {"empty table", {"-v"}, text(""), absent(), status_line("OK", std::vector<unsigned>(11, 0)), "", 0},
        {"missing tcp6",
         {"-6"},
         states4,
         absent(),
         "probe_sockets: error opening /proc/net/tcp6 (No such file or directory)\n",
         "",
         3},
        {"unreadable table",
         {},
         not_a_file(table::DIRECTORY),
         absent(),
         "probe_sockets: error reading /proc/net/tcp (Is a directory)\n",
         "",
         3},
        {"a named pipe for a table",
         {"-P"},
         not_a_file(table::FIFO),
         absent(),
         "probe_sockets: error reading /proc/net/tcp (Invalid argument)\n",
         "",
         3},
    };
    expect_fixture_cases(cases);
}

// The services fixtures (tables a real kernel wrote, see socket_filter_test.cpp): ports and a chosen state
// select what is counted and judged, and the status line says which; IPv4-mapped lines of tcp6 match by port.
TEST(probe_sockets, judges_a_state_and_ports_of_fixture_tables) {
    REQUIRE_NAMESPACES();
    const table services4 = fixture("fixtures/proc_net/services/tcp");
    const table services6 = fixture("fixtures/proc_net/services/tcp6");
    const std::vector<unsigned> local_5432 = {2, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
    const std::vector<unsigned> remote_5432 = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<unsigned> local_8080 = {4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    const std::vector<unsigned> remote_8080 = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<unsigned> all4 = {7, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0};
    const fixture_case cases[] = {
        {"dual-stack listener's IPv4 clients",
         {"-t", "-6", "--local-port", "8080"},
         services4,
         services6,
         status_line("OK", local_8080, "established on local port 8080"),
         "",
         0},
        {"the IPv4 table alone misses them",
         {"--local-port", "8080"},
         services4,
         services6,
         status_line("OK", std::vector<unsigned>(11, 0), "established on local port 8080"),
         "",
         0},
        {"close-wait of a service",
         {"--local-port", "5432", "--state", "close-wait", "-w", "0"},
         services4,
         absent(),
         status_line("WARNING", local_5432, "close-wait on local port 5432", 7),
         "",
         1},
        {"state in capitals, remote port of both tables",
         {"-t", "-6", "--remote-port", "8080", "--state", "ESTABLISHED", "-c", "3"},
         services4,
         services6,
         status_line("CRITICAL", remote_8080, "established on remote port 8080"),
         "",
         2},
        {"a state host-wide",
         {"--state", "listening"},
         services4,
         absent(),
         status_line("OK", all4, "listening", 9),
         "",
         0},
        {"both sides, a list",
         {"-6", "--local-port", "8080", "--remote-port", "58490", "--remote-port", "58498"},
         absent(),
         services6,
         status_line("OK", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                     "established on local port 8080 and remote ports 58490,58498"),
         "",
         0},
        {"fin-wait-2 towards a port",
         {"--remote-port", "5432", "--state", "Fin-Wait-2", "-w", "0"},
         services4,
         absent(),
         status_line("WARNING", remote_5432, "fin-wait-2 on remote port 5432", 4),
         "",
         1},
        {"no socket matches",
         {"--local-port", "1", "-c", "0"},
         services4,
         absent(),
         status_line("OK", std::vector<unsigned>(11, 0), "established on local port 1"),
         "",
         0},
        {"only matching lines are listed",
         {"-v", "--local-port", "5432"},
         services4,
         absent(),
         "[/proc/net/tcp]\n"
         "proto  status           local-addr:port       remote-addr:port\n"
         " tcp   LISTEN            127.0.0.1:5432           0.0.0.0:0     \n"
         " tcp   CLOSE_WAIT        127.0.0.1:5432         127.0.0.1:55256 \n"
         " tcp   ESTABLISHED       127.0.0.1:5432         127.0.0.1:55230 \n"
         " tcp   ESTABLISHED       127.0.0.1:5432         127.0.0.1:55246 \n" +
             status_line("OK", local_5432, "established on local port 5432"),
         "",
         0},
    };
    expect_fixture_cases(cases);
}

TEST(probe_sockets, judges_the_established_count) {
    REQUIRE_NAMESPACES();
    const std::pair<unsigned, const char*> cases[] = {
        {1000, "OK"}, {1001, "WARNING"}, {1500, "WARNING"}, {1501, "CRITICAL"}};
    for (const auto& [established, word] : cases) {
        SCOPED_TRACE(established);
        // One line more than established: the header line is never counted.
        auto result = run_sockets({"-w", "1000", "-c", "1500"}, text(table_of_established(established)), {});
        std::vector<unsigned> counts(11, 0);
        counts[0] = established;
        EXPECT_EQ(result.out, status_line(word, counts));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, word == std::string("OK") ? 0 : word == std::string("WARNING") ? 1 : 2);
    }
}

// The status line is the verdict: a run that could not write it ends with 3, not with the status
// of the line it lost.
TEST(probe_sockets, a_status_line_that_cannot_be_written_ends_with_3) {
    REQUIRE_NAMESPACES();
    auto options = sockets_run({"-w", "1000", "-c", "1500"}, text(table_of_established(3)), {});
    auto written = harness::run_probe(harness::probe_path("probe_sockets"), options);
    EXPECT_EQ(written.out, status_line("OK", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(written.exit_code, 0);
    harness::expect_unknown_when_stdout_fails(harness::probe_path("probe_sockets"), options);
}

TEST(probe_sockets, lists_ipv4_and_ipv6_sockets_in_verbose_mode) {
    REQUIRE_NAMESPACES();
    const std::string listing =
        "[/proc/net/tcp]\n"
        "proto  status           local-addr:port       remote-addr:port\n"
        " tcp   LISTEN            127.0.0.1:631            0.0.0.0:0     \n"
        " tcp   ESTABLISHED    192.168.1.20:22            10.1.2.3:51000 \n"
        " tcp   UNKNOWN(0C)        10.0.0.7:443        203.0.113.9:60001 \n"
        " tcp   ?                  10.0.0.1:22                   ?:?     \n"
        "[/proc/net/tcp6]\n"
        "proto  status           local-addr:port       remote-addr:port\n"
        " tcp6  LISTEN                  ::1:631                 :::0     \n"
        " tcp6  ESTABLISHED    2001:db8::10:443    2001:db8:0:1::20:50123 \n"
        " tcp6  CLOSE_WAIT  ::ffff:192.0.2.1:8080   ::ffff:198.51.100.7:40000 \n";
    const std::string status = status_line("OK", {2, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0});
    auto result = run_sockets({"-v", "-6", "-t"}, fixture("fixtures/proc_net/listing/tcp"),
                              fixture("fixtures/proc_net/listing/tcp6"));
    EXPECT_EQ(result.out, listing + status);
    EXPECT_EQ(result.err, "warning, got bogus tcp line.\n   3: 0100000A:0016\n");
    EXPECT_EQ(result.exit_code, 0);

    // The IPv4 listing stays ahead of the fatal line about the missing IPv6 table.
    auto missing = run_sockets({"-t", "-6", "-v"}, fixture("fixtures/proc_net/listing/tcp"), {});
    EXPECT_EQ(missing.out, listing.substr(0, listing.find("[/proc/net/tcp6]")) +
                               "probe_sockets: error opening /proc/net/tcp6 (No such file or directory)\n");
    EXPECT_EQ(missing.exit_code, 3);
}

TEST(probe_sockets, command_line_texts_streams_and_exit_codes) {
    REQUIRE_NAMESPACES();
    const table tcp = text(table_of_established(3));
    const fixture_case cases[] = {
        {"-h", {"-h"}, tcp, absent(), usage_text, "", 0},
        {"--help, later options unread", {"--help", "-x"}, tcp, absent(), usage_text, "", 0},
        {"-V", {"-V"}, tcp, absent(), version_text, "", 0},
        {"--version", {"--version", "--bogus"}, tcp, absent(), version_text, "", 0},
        {"unknown option",
         {"-x"},
         tcp,
         absent(),
         "",
         std::string("probe_sockets: invalid option -- 'x'\n") + usage_text,
         3},
        {"unknown option before -h",
         {"-x", "-h"},
         tcp,
         absent(),
         "",
         std::string("probe_sockets: invalid option -- 'x'\n") + usage_text,
         3},
        {"unknown long option",
         {"--bogus"},
         tcp,
         absent(),
         "",
         std::string("probe_sockets: unrecognized option '--bogus'\n") + usage_text,
         3},
        {"missing -w argument",
         {"-w"},
         tcp,
         absent(),
         "",
         std::string("probe_sockets: option requires an argument -- 'w'\n") + usage_text,
         3},
        {"missing --critical argument",
         {"--critical"},
         tcp,
         absent(),
         "",
         std::string("probe_sockets: option '--critical' requires an argument\n") + usage_text,
         3},
        {"refused warning range", {"-w", "10:5"}, tcp, absent(), "", usage_text, 3},
        {"refused critical range", {"-c", "10:abc"}, tcp, absent(), "", usage_text, 3},
        {"last -w counts",
         {"-w", "1", "-w", "5"},
         tcp,
         absent(),
         status_line("OK", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "",
         0},
        {"non-option arguments ignored",
         {"extra", "-c", "2"},
         tcp,
         absent(),
         status_line("CRITICAL", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "",
         2},
        {"port 0", {"--local-port", "0"}, tcp, absent(), "", usage_text, 3},
        {"port above 65535", {"--remote-port", "65536"}, tcp, absent(), "", usage_text, 3},
        {"empty port", {"--local-port", ""}, tcp, absent(), "", usage_text, 3},
        {"list with an empty item", {"--local-port", "80,"}, tcp, absent(), "", usage_text, 3},
        {"port with a sign", {"--remote-port", "+80"}, tcp, absent(), "", usage_text, 3},
        {"port name", {"--local-port", "http"}, tcp, absent(), "", usage_text, 3},
        {"unknown state", {"--state", "close_wait"}, tcp, absent(), "", usage_text, 3},
        {"state in ss's column spelling", {"--state", "ESTAB"}, tcp, absent(), "", usage_text, 3},
        {"missing --state argument",
         {"--state"},
         tcp,
         absent(),
         "",
         std::string("probe_sockets: option '--state' requires an argument\n") + usage_text,
         3},
        {"a refused port after a good one",
         {"--local-port", "8080", "--local-port", "-1"},
         tcp,
         absent(),
         "",
         usage_text,
         3},
    };
    expect_fixture_cases(cases);
}

// Without -P the probe asks the kernel first: the staged tables are read only
// when it refuses. In a fresh network namespace the kernel's answer is its
// empty table, whatever the staged one holds.
TEST(probe_sockets, reads_the_proc_tables_when_netlink_is_refused_or_unwanted) {
    REQUIRE_NAMESPACES();
    const std::string proc_listing =
        "[/proc/net/tcp]\n"
        "proto  status           local-addr:port       remote-addr:port\n"
        " tcp   LISTEN            127.0.0.1:631            0.0.0.0:0     \n"
        " tcp   ESTABLISHED    192.168.1.20:22            10.1.2.3:51000 \n"
        " tcp   UNKNOWN(0C)        10.0.0.7:443        203.0.113.9:60001 \n"
        " tcp   ?                  10.0.0.1:22                   ?:?     \n";
    const std::string proc_status = status_line("OK", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    const std::string proc_warning = "warning, got bogus tcp line.\n   3: 0100000A:0016\n";
    const std::string netlink_listing =
        "[NETLINK_SOCK_DIAG AF_INET]\n"
        "proto  status           local-addr:port       remote-addr:port\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int refusal;  // the errno of socket(AF_NETLINK, ...), 0: allowed
        std::string out;
        std::string err;
    } cases[] = {
        {"denied by a security policy", {"-v"}, EACCES, proc_listing + proc_status, proc_warning},
        {"a kernel without socket diagnostics", {"-v"}, EPROTONOSUPPORT, proc_listing + proc_status, proc_warning},
        {"--proc-files", {"--proc-files", "-v"}, 0, proc_listing + proc_status, proc_warning},
        {"netlink answers", {"-v"}, 0, netlink_listing + status_line("OK", std::vector<unsigned>(11, 0)), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::run_options options;
        options.argv0 = "probe_sockets";
        options.args = c.args;
        options.new_net_namespace = true;
        const int refusal = c.refusal;
        options.stage = [refusal] {
            harness::stage_proc_tmpfs();
            harness::copy_tree("fixtures/proc_net/listing/tcp", "/proc/net/tcp");
            if (refusal != 0)
                harness::refuse_sockets(AF_NETLINK, refusal);
        };
        auto result = harness::run_probe(harness::probe_path("probe_sockets"), options);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, 0);
    }
}

// --- the real kernel ----------------------------------------------------------

// Known sockets on the loopback addresses of a fresh network namespace. IPv4:
// 4 listeners, 4 connections (8 established sockets, one of them still in the
// accept queue), 2 connections closed by the client first (2 time-wait), one
// half-closed by the client (fin-wait-2 and close-wait), one closed by the
// client behind data the server does not read (fin-wait-1 and established),
// one half-closed by the client and closed by the server behind data the
// client does not read (fin-wait-2 and last-ack), a connection attempt to an
// address routed into nowhere (syn-sent), and a handshake whose last
// acknowledgement is dropped (established at the client, syn-recv at the
// server). IPv6: 1 listener, 2 connections (4 established), 1 time-wait.
// Sockets that are only bound, two IPv4 and one IPv6, count nowhere: no table
// holds them, and since Linux 6.7 the kernel dumps them only when asked for
// their pseudo-state, as CLOSE.
const std::vector<unsigned> kernel_tcp_counts = {8, 1, 1, 1, 2, 2, 0, 1, 1, 4, 0};
const std::vector<unsigned> kernel_tcp6_counts = {4, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};

// Small send and receive buffers, so that a peer that does not read stops the sender soon.
void set_buffers(int fd, int size) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int listener(int family, const char* address, uint16_t port, int buffer_size = 0) {
    int fd = socket(family, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (buffer_size > 0)  // inherited by the accepted sockets
        set_buffers(fd, buffer_size);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof *in;
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0)
        harness::stage_fail(std::string("listen on ") + address + ": " + strerror(errno));
    return fd;
}

// A connection to a listener: the client's descriptor, and the server's once accepted.
std::pair<int, int> connection(int listening, bool accept_it, int buffer_size = 0) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(listening, reinterpret_cast<sockaddr*>(&storage), &length);
    int client = socket(storage.ss_family, SOCK_STREAM, 0);
    if (buffer_size > 0)
        set_buffers(client, buffer_size);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        harness::stage_fail(std::string("connect: ") + strerror(errno));
    int server = accept_it ? accept(listening, nullptr, nullptr) : -1;
    if (accept_it && server < 0)
        harness::stage_fail(std::string("accept: ") + strerror(errno));
    return {client, server};
}

// Counts of ss's state column, in the order of the status line; lines of any other state go to unknown.
std::vector<unsigned> ss_counts(const std::string& listing, std::vector<std::string>* unknown) {
    static const std::map<std::string, size_t> index = {
        {"ESTAB", 0},  {"SYN-SENT", 1}, {"SYN-RECV", 2},   {"FIN-WAIT-1", 3}, {"FIN-WAIT-2", 4}, {"TIME-WAIT", 5},
        {"UNCONN", 6}, {"CLOSE", 6},    {"CLOSE-WAIT", 7}, {"LAST-ACK", 8},   {"LISTEN", 9},     {"CLOSING", 10}};
    std::vector<unsigned> counts(11, 0);
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        auto found = index.find(line.substr(0, line.find_first_of(" \t")));
        if (found != index.end())
            ++counts[found->second];
        else
            unknown->push_back(line);
    }
    return counts;
}

// A connection closed by the client first. The server side closes only once it has read the client's
// FIN: closes that crossed on the wire would leave both sides in time-wait.
void close_client_first(std::pair<int, int> connection) {
    close(connection.first);
    char byte;
    ssize_t n;
    do {
        n = read(connection.second, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0)
        harness::stage_fail("the server side did not read the client's close");
    close(connection.second);
}

// Writes to fd until the peer's window and the own send buffer are full: a FIN
// sent after this waits behind the data, so its side stays in fin-wait-1 or
// last-ack while the peer does not read.
void fill_until_blocked(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    static const char block[4096] = {};
    for (int rounds = 0; rounds < 100000; ++rounds) {
        if (send(fd, block, sizeof block, MSG_NOSIGNAL) < 0) {
            if (errno == EAGAIN)
                return;
            harness::stage_fail(std::string("send: ") + strerror(errno));
        }
    }
    harness::stage_fail("the peer's window never filled");
}

// A connection attempt whose SYN leaves on lo to an address no one holds: it
// stays in syn-sent, unanswered, for its retries' minutes.
void connect_into_nowhere() {
    harness::shell_output("ip route add 203.0.113.0/24 dev lo");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_port = htons(80);
    inet_pton(AF_INET, "203.0.113.1", &nowhere.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere) == 0 || errno != EINPROGRESS)
        harness::stage_fail(std::string("connect into nowhere: ") + strerror(errno));
}

// A handshake whose last acknowledgement never reaches the listener: the
// client is established, the server's side of it stays a request in syn-recv
// while the listener repeats its SYN-ACK.
void half_open_connection() {
    if (harness::shell_output("iptables -A INPUT -i lo -p tcp --dport 5005 --tcp-flags SYN,ACK,FIN,RST ACK -j DROP "
                              "&& echo added") != "added\n")
        harness::stage_fail("iptables could not drop the last acknowledgements of a handshake");
    listener(AF_INET, "127.0.0.1", 5005);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(5005);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 || errno != EINPROGRESS)
        harness::stage_fail(std::string("connect for a half-open connection: ") + strerror(errno));
}

// A socket bound to address and port, neither listening nor connected.
void bound_only(int family, const char* address, uint16_t port) {
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, address, &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &in6->sin6_addr);
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        harness::stage_fail(std::string("bind to ") + address + ": " + strerror(errno));
}

void open_known_sockets() {
    bound_only(AF_INET, "127.0.0.1", 5101);
    bound_only(AF_INET, "0.0.0.0", 5102);
    bound_only(AF_INET6, "::1", 5103);
    int l4a = listener(AF_INET, "127.0.0.1", 5001);
    int l4b = listener(AF_INET, "127.0.0.1", 5002);
    connection(l4a, true);
    connection(l4a, true);
    connection(l4b, false);  // never accepted: l4a's accept must not meet it
    for (int i = 0; i < 2; ++i)
        close_client_first(connection(l4a, true));  // time-wait on the client's side
    auto half = connection(l4a, true);
    shutdown(half.first, SHUT_WR);  // fin-wait-2 here, close-wait at the server

    int l4c = listener(AF_INET, "127.0.0.1", 5004, 4096);
    auto behind_data = connection(l4c, true, 4096);
    fill_until_blocked(behind_data.first);
    close(behind_data.first);  // fin-wait-1 here; the server stays established, not reading
    auto last_ack = connection(l4c, true, 4096);
    shutdown(last_ack.first, SHUT_WR);  // fin-wait-2 here, close-wait at the server
    fill_until_blocked(last_ack.second);
    close(last_ack.second);  // last-ack at the server, its FIN behind the data the client does not read
    connect_into_nowhere();
    half_open_connection();

    int l6 = listener(AF_INET6, "::1", 5003);
    connection(l6, true);
    connection(l6, true);
    close_client_first(connection(l6, true));

    // The handshakes and closes finish asynchronously (the last acknowledgements, the connection
    // waiting in l4b's queue): wait until both tables hold exactly the known states.
    for (int attempt = 0; attempt < 600; ++attempt) {
        std::vector<std::string> unknown;
        if (ss_counts(harness::shell_output("ss -tanH -4"), &unknown) == kernel_tcp_counts &&
            ss_counts(harness::shell_output("ss -tanH -6"), &unknown) == kernel_tcp6_counts && unknown.empty())
            return;
        usleep(50 * 1000);
    }
    harness::stage_fail("sockets did not settle: " + harness::shell_output("ss -tanH"));
}

// Through netlink (the default) and through /proc (-P) alike.
TEST(probe_sockets, counts_the_kernels_sockets_as_ss_does) {
    REQUIRE_NAMESPACES();
    struct kernel_case {
        std::vector<std::string> args;
        bool ipv4;
        bool ipv6;
    };
    const kernel_case cases[] = {{{"-t"}, true, false},       {{"-6"}, false, true},
                                 {{"-t", "-6"}, true, true},  {{"-P", "-t"}, true, false},
                                 {{"-P", "-6"}, false, true}, {{"-P", "-t", "-6"}, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        harness::run_options options;
        options.argv0 = "probe_sockets";
        options.args = c.args;
        options.new_net_namespace = true;
        options.stage = [] {
            open_known_sockets();
            harness::report(harness::shell_output("ss -tanH -4") + "--\n" + harness::shell_output("ss -tanH -6"));
        };
        auto result = harness::run_probe(harness::probe_path("probe_sockets"), options);
        ASSERT_EQ(result.harness_error, "");
        size_t split = result.report.find("--\n");
        ASSERT_NE(split, std::string::npos);
        std::vector<unsigned> from_ss(11, 0);
        std::vector<unsigned> known(11, 0);
        std::vector<std::string> unknown;
        const std::vector<unsigned> ss4 = ss_counts(result.report.substr(0, split), &unknown);
        const std::vector<unsigned> ss6 = ss_counts(result.report.substr(split + 3), &unknown);
        for (size_t i = 0; i < 11; ++i) {
            if (c.ipv4) {
                from_ss[i] += ss4[i];
                known[i] += kernel_tcp_counts[i];
            }
            if (c.ipv6) {
                from_ss[i] += ss6[i];
                known[i] += kernel_tcp6_counts[i];
            }
        }
        EXPECT_EQ(unknown, std::vector<std::string>{}) << "lines of a state ss names otherwise";
        EXPECT_EQ(from_ss, known) << result.report;
        EXPECT_EQ(result.out, status_line("OK", from_ss));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

// The sockets of one listing section, sorted: the two sources walk the
// kernel's tables in orders of their own.
std::map<std::string, std::vector<std::string>> listing_sections(const std::string& out) {
    std::map<std::string, std::vector<std::string>> sections;
    std::istringstream in(out);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.rfind("[", 0) == 0)
            section = line;
        else if (line.rfind(" tcp", 0) == 0)
            sections[section].push_back(line);
    }
    for (auto& [name, lines] : sections)
        std::sort(lines.begin(), lines.end());
    return sections;
}

// The netlink records list every socket exactly as the /proc tables do, under
// a header naming the dump.
TEST(probe_sockets, lists_the_kernels_sockets_from_netlink_as_from_proc) {
    REQUIRE_NAMESPACES();
    harness::run_options options;
    options.argv0 = "probe_sockets";
    options.args = {"-v", "-t", "-6"};
    options.new_net_namespace = true;
    options.stage = [] {
        open_known_sockets();
        harness::report(harness::shell_output(harness::probe_path("probe_sockets") + " -v -P -t -6"));
    };
    auto result = harness::run_probe(harness::probe_path("probe_sockets"), options);
    ASSERT_EQ(result.harness_error, "");
    auto netlink = listing_sections(result.out);
    auto proc = listing_sections(result.report);
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"[NETLINK_SOCK_DIAG AF_INET]", "[/proc/net/tcp]"}, {"[NETLINK_SOCK_DIAG AF_INET6]", "[/proc/net/tcp6]"}};
    EXPECT_EQ(netlink.size(), 2u) << result.out;
    EXPECT_EQ(proc.size(), 2u) << result.report;
    for (const auto& [from_netlink, from_proc] : pairs) {
        SCOPED_TRACE(from_netlink);
        EXPECT_EQ(netlink[from_netlink], proc[from_proc]);
    }
    std::vector<unsigned> both(11, 0);
    for (size_t i = 0; i < 11; ++i)
        both[i] = kernel_tcp_counts[i] + kernel_tcp6_counts[i];
    EXPECT_EQ(netlink["[NETLINK_SOCK_DIAG AF_INET]"].size(),
              std::accumulate(kernel_tcp_counts.begin(), kernel_tcp_counts.end(), 0u));
    EXPECT_EQ(netlink["[NETLINK_SOCK_DIAG AF_INET6]"].size(),
              std::accumulate(kernel_tcp6_counts.begin(), kernel_tcp6_counts.end(), 0u));
    const std::string status = status_line("OK", both);
    EXPECT_EQ(result.out.substr(result.out.size() - status.size()), status);
    EXPECT_EQ(result.report.substr(result.report.size() - std::min(status.size(), result.report.size())), status);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

}  // namespace

namespace {

// A dual-stack server: a listener on [::]:5006 that takes IPv4 too, with 20
// IPv4 clients. The server's side of each connection is an IPv6 socket with
// IPv4-mapped addresses; the clients' sides are in the IPv4 table.
void open_dual_stack_server() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(5006);
    any.sin6_addr = in6addr_any;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd, 32) != 0)
        harness::stage_fail(std::string("listen on [::]:5006: ") + strerror(errno));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(5006);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    for (int i = 0; i < 20; ++i) {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
            accept(fd, nullptr, nullptr) < 0)
            harness::stage_fail(std::string("IPv4 client of [::]:5006: ") + strerror(errno));
    }
}

// The arguments of a shipped command line after the probe's path, single quotes dropped and the Nagios
// arguments $ARG1$ and $ARG2$ filled in.
std::vector<std::string> shipped_arguments(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    in >> word;  // the probe's path
    while (in >> word) {
        word.erase(std::remove(word.begin(), word.end(), '\''), word.end());
        words.push_back(word == "$ARG1$" ? "1000" : word == "$ARG2$" ? "1500" : word);
    }
    return words;
}

// The rest of the first line of text that follows marker.
std::string line_after(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    return text.substr(at, text.find('\n', at) - at);
}

struct filter_case {
    std::vector<std::string> args;  // the probe's, without -P
    std::string family;             // ss's family option for the tables read: "-4", "-6" or "" for both
    std::string filter;             // ss's filter for the same sockets, "" for all
    std::string state;              // the judged state as ss names it
    size_t index;                   // its counter
    std::string judged;             // what the status line says was judged
    int established = -1;           // the established count the case must meet, when it checks one
};

// Port filters and states against ss with the same filter, through netlink and
// through /proc: ss runs just before and just after the probe in the same
// namespace, and both readings must agree with each other and with the probe.
TEST(probe_sockets, filters_ports_and_states_as_ss_does) {
    REQUIRE_NAMESPACES();
    const std::string nrpe = harness::fixture_text("../schedulers/nrpe/quorvel.cfg.in");
    const std::string nagios = harness::fixture_text("../schedulers/nagios/quorvel.cfg");
    const std::vector<std::string> from_nrpe = shipped_arguments(line_after(nrpe, "command[probe_sockets]="));
    const size_t nagios_command = nagios.find("command_name\tprobe_sockets\n");
    ASSERT_NE(nagios_command, std::string::npos) << "no probe_sockets command in the Nagios file";
    const std::vector<std::string> from_nagios =
        shipped_arguments(line_after(nagios.substr(nagios_command), "command_line\t"));
    ASSERT_FALSE(from_nrpe.empty()) << "no probe_sockets command in the NRPE example";
    ASSERT_FALSE(from_nagios.empty()) << "no probe_sockets command in the Nagios file";
    const filter_case cases[] = {
        {{"--local-port", "5001"}, "-4", "sport = :5001", "established", 0, "established on local port 5001"},
        {{"--remote-port", "5001"}, "-4", "dport = :5001", "established", 0, "established on remote port 5001"},
        {{"--local-port", "5001,5004"},
         "-4",
         "( sport = :5001 or sport = :5004 )",
         "established",
         0,
         "established on local ports 5001,5004"},
        {{"-t", "-6", "--local-port", "5003", "--local-port", "5001"},
         "",
         "( sport = :5003 or sport = :5001 )",
         "established",
         0,
         "established on local ports 5003,5001"},
        {{"--local-port", "5001", "--state", "close-wait"},
         "-4",
         "sport = :5001",
         "close-wait",
         7,
         "close-wait on local port 5001"},
        {{"-t", "-6", "--remote-port", "5001,5003", "--state", "TIME-WAIT"},
         "",
         "( dport = :5001 or dport = :5003 )",
         "time-wait",
         5,
         "time-wait on remote ports 5001,5003"},
        {{"--local-port", "5005", "--state", "syn-recv"},
         "-4",
         "sport = :5005",
         "syn-recv",
         2,
         "syn-recv on local port 5005"},
        {{"--local-port", "5004", "--state", "last-ack"},
         "-4",
         "sport = :5004",
         "last-ack",
         8,
         "last-ack on local port 5004"},
        {{"--remote-port", "5004", "--state", "fin-wait-1"},
         "-4",
         "dport = :5004",
         "fin-wait-1",
         3,
         "fin-wait-1 on remote port 5004"},
        {{"--state", "syn-sent"}, "-4", "", "syn-sent", 1, "syn-sent"},
        {{"-t", "-6", "--state", "listening"}, "", "", "listening", 9, "listening"},
        {{"-t", "-6", "--local-port", "5101,5102,5103", "--state", "unconnected"},
         "",
         "( sport = :5101 or sport = :5102 or sport = :5103 )",
         "unconnected",
         6,
         "unconnected on local ports 5101,5102,5103"},
        // The dual-stack server's 20 connections: IPv6 sockets, which the IPv4 table alone misses.
        {{"-t", "-6", "--local-port", "5006"},
         "",
         "sport = :5006",
         "established",
         0,
         "established on local port 5006",
         20},
        {{"--local-port", "5006"}, "-4", "sport = :5006", "established", 0, "established on local port 5006", 0},
        // The shipped commands count both tables: the 20 server sides, the 20 client sides and the rest.
        {from_nrpe, "", "", "established", 0, "established",
         static_cast<int>(kernel_tcp_counts[0] + kernel_tcp6_counts[0] + 40)},
        {from_nagios, "", "", "established", 0, "established",
         static_cast<int>(kernel_tcp_counts[0] + kernel_tcp6_counts[0] + 40)},
    };
    for (bool proc_files : {false, true}) {
        std::string script;
        for (const auto& c : cases) {
            std::string probe = harness::probe_path("probe_sockets") + (proc_files ? " -P" : "");
            for (const auto& arg : c.args)
                probe += " '" + arg + "'";
            const std::string filter = c.filter.empty() ? "" : " '" + c.filter + "'";
            const std::string ss = "ss -tanH " + c.family + filter;
            const std::string ss_state = "ss -tanH " + c.family + " state " + c.state + filter;
            script += "echo '== before'; " + ss + "; echo '== state'; " + ss_state + "; echo '== probe'; " + probe +
                      "; echo '== after'; " + ss + "; ";
        }
        // The probe the harness runs itself, after the script: the NRPE example's command.
        harness::run_options options;
        options.argv0 = "probe_sockets";
        options.args = from_nrpe;
        if (proc_files)
            options.args.insert(options.args.begin(), "-P");
        options.new_net_namespace = true;
        options.stage = [script] {
            open_known_sockets();
            open_dual_stack_server();
            harness::report(harness::shell_output(script));
        };
        auto result = harness::run_probe(harness::probe_path("probe_sockets"), options);
        ASSERT_EQ(result.harness_error, "");
        std::vector<std::string> parts;
        for (size_t at = 0, next; at < result.report.size(); at = next) {
            next = result.report.find("== ", at + 1);
            next = next == std::string::npos ? result.report.size() : next;
            const size_t body = result.report.find('\n', at) + 1;
            parts.push_back(result.report.substr(body, next - body));
        }
        ASSERT_EQ(parts.size(), 4 * std::size(cases)) << result.report;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(testing::PrintToString(c.args) + (proc_files ? " -P" : ""));
            const std::string& before = parts[4 * i];
            const std::string& in_state = parts[4 * i + 1];
            const std::string& out = parts[4 * i + 2];
            const std::string& after = parts[4 * i + 3];
            std::vector<std::string> unknown;
            const std::vector<unsigned> counts = ss_counts(before, &unknown);
            EXPECT_EQ(unknown, std::vector<std::string>{}) << "lines of a state ss names otherwise";
            EXPECT_EQ(ss_counts(after, &unknown), counts) << "the sockets changed during the run";
            EXPECT_EQ(harness::lines_of(in_state).size(), counts[c.index]) << in_state;
            EXPECT_EQ(out, status_line("OK", counts, c.judged, c.index)) << before;
            if (c.established >= 0) {
                EXPECT_EQ(counts[0], static_cast<unsigned>(c.established)) << before;
            }
        }
        const std::string& nrpe_before = parts[4 * (std::size(cases) - 2)];
        std::vector<std::string> unknown;
        EXPECT_EQ(result.out, status_line("OK", ss_counts(nrpe_before, &unknown)));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

}  // namespace
