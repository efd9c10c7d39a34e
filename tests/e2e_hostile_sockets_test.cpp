// probe_sockets against socket tables no kernel writes: megabyte lines, a
// million lines, state fields that are not hexadecimal, CRLF line ends, NUL
// bytes and a table that stops without its newline. Each run ends with its
// status line and the exact counts, or the bogus-line warning on standard
// error for a line that is not well formed; nothing crashes or hangs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A data line with the given state text (as the table writes it) and line end.
std::string data_line(unsigned slot, const std::string& state, const std::string& end = "\n") {
    return std::to_string(slot) + ": 0100007F:1F90 0100007F:" + std::to_string(8000 + slot % 1000) + " " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(30000 + slot) + " 1" + end;
}

std::string status_line(const char* word, std::vector<unsigned long> counts) {
    static const char* const labels[] = {"established", "syn_sent",   "syn_recv", "fin_wait1", "fin_wait2", "time_wait",
                                         "close",       "close_wait", "last_ack", "listen",    "closing"};
    counts.resize(11, 0);
    std::string line = std::string("sockets ") + word + " - " + std::to_string(counts[0]) + " tcp established |";
    for (size_t i = 0; i < 11; ++i)
        line += std::string(" tcp_") + labels[i] + "=" + std::to_string(counts[i]);
    return line + "\n";
}

std::string bogus(const std::string& line) {
    return "warning, got bogus tcp line.\n" + line;
}

// -P: the table staged in /proc, not the sockets of the namespace over netlink.
harness::probe_result run_on_table(const std::string& table, const std::vector<std::string>& args) {
    harness::run_options options;
    options.argv0 = "probe_sockets";
    options.args = {"-P"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.timeout_seconds = 120;
    options.stage = [table] {
        harness::stage_proc_tmpfs();
        harness::write_file("/proc/net/tcp", table);
    };
    return harness::run_probe(harness::probe_path("probe_sockets"), options);
}

struct hostile_case {
    const char* name;
    std::string table;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
};

TEST(hostile_socket_tables, end_in_a_status_line_with_exact_counts) {
    REQUIRE_NAMESPACES();
    const std::string megabyte(1 << 20, 'f');
    const std::string long_word_line = "1: 0100007F:1F90 0100007F:0050 01 0:0 0:0 0 0 0 7 " + megabyte + "\n";
    const std::string long_garbage_line = megabyte + "\n";
    // 65 address digits: the scan takes 64 and then misses the colon.
    const std::string long_address_line = "2: " + std::string(65, 'A') + ":0050 0100007F:0050 01 0:0 0:0 0\n";
    std::string million = header;
    million.reserve(60u * 1000000u);
    for (unsigned i = 0; i < 1000000; ++i)
        million += data_line(i, i % 2 == 0 ? "01" : "0A");
    const std::string nul_line = data_line(3, "01").substr(0, 20) + std::string(1, '\0') + "01 garbage\n";

    const hostile_case cases[] = {
        {"a line of 1 MB after a well-formed line: its last word is skipped",
         header + long_word_line + data_line(2, "06"),
         {},
         status_line("OK", {1, 0, 0, 0, 0, 1}),
         "",
         0},
        {"a line of 1 MB holding no field: warned about whole, counted nowhere",
         header + long_garbage_line + data_line(2, "01"),
         {},
         status_line("OK", {1}),
         bogus(long_garbage_line),
         0},
        {"an address of 65 digits", header + long_address_line, {}, status_line("OK", {}), bogus(long_address_line), 0},
        {"1,000,000 lines, each counted",
         million,
         {"-w", "499999"},
         status_line("WARNING", {500000, 0, 0, 0, 0, 0, 0, 0, 0, 500000}),
         "",
         1},
        {"a state that is not hexadecimal stops the scan before it: counted nowhere",
         header + data_line(1, "ZZ") + data_line(2, "01"),
         {},
         status_line("OK", {1}),
         bogus(data_line(1, "ZZ")),
         0},
        {"a state of 0 followed by a letter: state 0, then the scan stops",
         header + data_line(1, "0G") + data_line(2, "0B"),
         {},
         status_line("OK", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         bogus(data_line(1, "0G")),
         0},
        {"a negative state wraps to a huge one: counted nowhere",
         header + data_line(1, "-1"),
         {},
         status_line("OK", {}),
         "",
         0},
        {"CRLF line ends: every line well formed",
         "  sl  local_address\r\n" + data_line(1, "01", "\r\n") + data_line(2, "0A", "\r\n"),
         {"-c", "0"},
         status_line("CRITICAL", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         "",
         2},
        {"no newline at the end: the last line counts",
         header + data_line(1, "01") + data_line(2, "01", ""),
         {},
         status_line("OK", {2}),
         "",
         0},
        {"a cut last line without newline is warned about as it stands",
         header + data_line(1, "01") + "2: 0100007F",
         {},
         status_line("OK", {1}),
         bogus("2: 0100007F"),
         0},
        {"a NUL byte ends the line's text",
         header + nul_line,
         {},
         status_line("OK", {}),
         bogus(nul_line.substr(0, 20)),
         0},
        {"only newlines",
         header + std::string(1000, '\n'),
         {},
         status_line("OK", {}),
         [] {
             std::string warnings;
             for (int i = 0; i < 1000; ++i)
                 warnings += bogus("\n");
             return warnings;
         }(),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_on_table(c.table, c.args);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err == c.err) << "standard error differs: " << result.err.size() << " bytes, expected "
                                         << c.err.size() << "; starts with " << result.err.substr(0, 200);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

TEST(hostile_socket_tables, verbose_listing_of_odd_lines_stays_one_line_each) {
    REQUIRE_NAMESPACES();
    // An address of 9 digits is listed as IPv6 (words it does not reach are 0);
    // a port beyond 32 bits keeps its low 32 bits; a state above 11 is named by
    // its number.
    const std::string table = header + "1: 0100007F0:FFFFFFFFF 1:1 0C 0:0 0:0 0\n";
    auto result = run_on_table(table, {"-v"});
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              "[/proc/net/tcp]\n"
              "proto  status           local-addr:port       remote-addr:port\n"
              " tcp6  UNKNOWN(0C)        7f00:1:::4294967295           100:::1     \n" +
                  status_line("OK", {}));
}

}  // namespace
