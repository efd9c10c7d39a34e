// Socket census: the hand-written line scanner against the C library's own
// scan of the same format, the table reader across read boundaries and long
// lines, and the census record.
#include "socket_census.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"

namespace {

using namespace std::string_literals;

const char* const table_format = "%u: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX %lX %u %u %lu %*s\n";

// What sscanf makes of a line: the reference for the hand-written scanner.
int reference_scan(const std::string& line, socket_line* out) {
    return sscanf(line.c_str(), table_format, &out->slot, out->local_address, &out->local_port, out->remote_address,
                  &out->remote_port, &out->state, &out->transmit_queue, &out->receive_queue, &out->timer_kind,
                  &out->timer_expiry, &out->retransmits, &out->uid, &out->timeout, &out->inode);
}

// Compares the fields both scans converted.
void expect_same_fields(const socket_line& mine, const socket_line& reference, int converted) {
    if (converted >= 1) {
        EXPECT_EQ(mine.slot, reference.slot);
    }
    if (converted >= 2) {
        EXPECT_STREQ(mine.local_address, reference.local_address);
        EXPECT_EQ(mine.local_address_length, strlen(reference.local_address));
    }
    if (converted >= 3) {
        EXPECT_EQ(mine.local_port, reference.local_port);
    }
    if (converted >= 4) {
        EXPECT_STREQ(mine.remote_address, reference.remote_address);
        EXPECT_EQ(mine.remote_address_length, strlen(reference.remote_address));
    }
    const uint64_t mine_numbers[] = {mine.remote_port, mine.state,        mine.transmit_queue, mine.receive_queue,
                                     mine.timer_kind,  mine.timer_expiry, mine.retransmits,    mine.uid,
                                     mine.timeout,     mine.inode};
    const uint64_t reference_numbers[] = {reference.remote_port,   reference.state,      reference.transmit_queue,
                                          reference.receive_queue, reference.timer_kind, reference.timer_expiry,
                                          reference.retransmits,   reference.uid,        reference.timeout,
                                          reference.inode};
    for (int field = 5; field <= converted && field <= 14; ++field)
        EXPECT_EQ(mine_numbers[field - 5], reference_numbers[field - 5]) << "field " << field;
}

struct scan_case {
    std::string line;
    int converted;  // what sscanf returns, written out so a change in either shows
};

const scan_case scan_cases[] = {
    // Real kernel lines: IPv4 listener, IPv6 established, time-wait with its short tail.
    {"   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2263 1 "
     "00000000239d4e9c 100 0 0 10 0                      \n",
     14},
    {"   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:C350 01 00000000:00000000 "
     "00:00000000 00000000  1000        0 40001 1 0000000000000000 20 4 30 10 -1\n",
     14},
    {"   2: 0100007F:C352 0100007F:1F90 06 00000000:00000000 03:00001769 00000000     0        0 0 3 "
     "0000000000000000\n",
     14},
    // The end of the line and what little is there.
    {"", -1},
    {"\n", -1},
    {"   \t ", -1},
    {"x", 0},
    {"-", 0},
    {"+:", 0},
    {"12", 1},
    {"12:", 1},
    {"12 :", 1},
    {"1:0100007F", 2},
    {"1: 0100007F:", 2},
    {"1: 0100007F:0277", 3},
    {"1: 0100007F:0277 00000000:0000 0A", 6},
    {"1: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000", 11},
    {"1: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 99", 14},
    {"1: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 99 word tail", 14},
    // A blank in the format matches any run of white space or none; numbers skip it.
    {"1:0100007F:0277 00000000:0000 0A 0:0 0:0 0 0 0 1", 14},
    {"\t 7:\t0100007F:\v277\f\r00000000:\n0 \n0A\n0:\n0 0:  0 0 0 0 1", 14},
    {"1: 0100007F :0277", 2},  // a colon must follow right after the field before it
    {"1: 0100007F:0277 00000000:0000 0A 0 :0", 7},
    // Addresses: 1 to 64 digits; a 65th digit leaves the colon unmatched.
    {"1: 7:1 8:2 3 4:5 6:7 8", 11},
    {"1: 0000000000000000000000000000000000000000000000000000000000000001:0016 0:0 01 0:0 0:0 0", 11},
    {"1: 00000000000000000000000000000000000000000000000000000000000000012:0016 0:0 01 0:0 0:0 0", 2},
    {"1: :0016", 1},
    {"1: G0:0016", 1},
    // Numbers as strtoul reads them: signs, a 0x prefix whose x is dropped even
    // without digits after it, overflow to all ones, narrow fields truncated.
    {"-1: 1:-5 2:+7 -0A 0x10:0X1f 0x:-0 0", 11},
    {"1: 1:0x 2:0xg", 5},
    {"1: 1:0x 2:0 0xZ", 6},
    {"4294967296: 1:100000000 2:FFFFFFFFFFFFFFFFF 1FFFFFFFF 10000000000000000:FFFFFFFFFFFFFFFF 0:0 0", 11},
    {"99999999999999999999: 1:1 2:2 3 4:5 6:7 8 -99999999999999999999 18446744073709551615 18446744073709551616", 14},
    {"1: 1:1 2:2 3 4:5 6:7 8 9 -1 -18446744073709551615", 14},
    {"1: 1:1 2:2 3 4:5 6:7 8 9 10 -18446744073709551616", 14},
    {"1: 1:1 2:2 3 4:5 6:7 8 9 0010 11", 14},
    // Decimal fields stop at a hexadecimal letter, which then fails the next field.
    {"1: 1:1 2:2 3 4:5 6:7 8 1A 2 3", 12},
    {"10a: 1:1", 1},
    // A NUL byte ends the line for both.
    {"1: 0100007F:0277 00000000:0000 0A\0 00000000:00000000 00:00000000 00000000"s, 6},
    // Longer than any kernel line: white space runs of any length are skipped.
    {"1:" + std::string(600, ' ') + "0100007F:" + std::string(600, '\t') + "0277", 3},
    // Bytes outside ASCII are neither digits nor white space.
    {"1:\xa0"
     "0100007F:0277",
     1},
    {"1: 0100007F:\xff", 2},
};

TEST(socket_line_scan, converts_what_sscanf_converts) {
    for (const auto& c : scan_cases) {
        const std::string& line = c.line;
        SCOPED_TRACE(testing::PrintToString(line));
        socket_line reference;
        memset(&reference, 0x5A, sizeof reference);
        int expected = reference_scan(line, &reference);
        EXPECT_EQ(expected, c.converted) << "the C library's count";
        socket_line mine;
        memset(&mine, 0xA5, sizeof mine);
        int converted = socket_line_scan(line.data(), line.size(), &mine);
        EXPECT_EQ(converted, expected);
        expect_same_fields(mine, reference, converted);
    }
}

TEST(socket_line_scan, stores_the_values_of_a_kernel_line) {
    const std::string line =
        "  12: 0100007F:0277 0A000002:C350 01 0000001F:00000002 02:000AFC42 00000003  1000        0 123456 2 "
        "0000000000000000 20 4 30 10 -1\n";
    socket_line fields;
    ASSERT_EQ(socket_line_scan(line.data(), line.size(), &fields), 14);
    EXPECT_EQ(fields.slot, 12u);
    EXPECT_STREQ(fields.local_address, "0100007F");
    EXPECT_EQ(fields.local_port, 631u);
    EXPECT_STREQ(fields.remote_address, "0A000002");
    EXPECT_EQ(fields.remote_port, 50000u);
    EXPECT_EQ(fields.state, 1u);
    EXPECT_EQ(fields.transmit_queue, 31u);
    EXPECT_EQ(fields.receive_queue, 2u);
    EXPECT_EQ(fields.timer_kind, 2u);
    EXPECT_EQ(fields.timer_expiry, 0xAFC42u);
    EXPECT_EQ(fields.retransmits, 3u);
    EXPECT_EQ(fields.uid, 1000u);
    EXPECT_EQ(fields.timeout, 0u);
    EXPECT_EQ(fields.inode, 123456u);
}

TEST(tcp_state_text, names_states_up_to_11_and_marks_the_rest) {
    char buffer[24];
    EXPECT_STREQ(tcp_state_text(0, buffer, sizeof buffer), "");
    EXPECT_STREQ(tcp_state_text(1, buffer, sizeof buffer), "ESTABLISHED");
    EXPECT_STREQ(tcp_state_text(10, buffer, sizeof buffer), "LISTEN");
    EXPECT_STREQ(tcp_state_text(11, buffer, sizeof buffer), "CLOSING");
    EXPECT_STREQ(tcp_state_text(12, buffer, sizeof buffer), "UNKNOWN(0C)");
    EXPECT_STREQ(tcp_state_text(0xFFFFFFFF, buffer, sizeof buffer), "UNKNOWN(FFFFFFFF)");
}

// A table in a memory file, read through socket_table_read with a given read size.
struct read_result {
    tcp_state_counts counts;
    uint64_t bogus;
    std::string out;
    std::string err;
};

read_result read_table(const std::string& table, size_t read_size, bool verbose) {
    read_result result{};
    auto child = harness::run_in_child([&] {
        int fd = memfd_create("table", 0);
        if (fd < 0 || write(fd, table.data(), table.size()) != static_cast<ssize_t>(table.size()))
            _exit(90);
        lseek(fd, 0, SEEK_SET);
        tcp_state_counts counts{};
        uint64_t bogus = socket_table_read(fd, "/proc/net/tcp", &counts, verbose, read_size, nullptr);
        fflush(stdout);
        // The figures go back through standard output, after the listing.
        printf("\ncounts");
        for (uint64_t n : counts.of_state)
            printf(" %lu", n);
        printf(" bogus %lu", bogus);
    });
    size_t mark = child.out.rfind("\ncounts");
    if (mark == std::string::npos) {
        ADD_FAILURE() << "no counts from the reader: " << child.out << child.err;
        return result;
    }
    result.out = child.out.substr(0, mark);
    result.err = child.err;
    const char* figures = child.out.c_str() + mark + strlen("\ncounts");
    for (auto& n : result.counts.of_state)
        n = strtoull(figures, const_cast<char**>(&figures), 10);
    result.bogus = strtoull(figures + strlen(" bogus"), nullptr, 10);
    return result;
}

std::string kernel_line(unsigned slot, unsigned state, size_t pad_to = 149) {
    char line[200];
    snprintf(line, sizeof line,
             "%4u: 0100007F:%04X 0100007F:1F90 %02X 00000000:00000000 00:00000000 00000000     0        0 %u 1 "
             "ffff8f3a40c1d000 100 0 0 10 0",
             slot, slot & 0xFFFF, state, slot);
    std::string text = line;
    if (text.size() < pad_to)
        text.resize(pad_to, ' ');
    return text + "\n";
}

TEST(socket_table_read, counts_every_line_whatever_the_read_boundaries) {
    // 3000 lines of all states, 0 and 0C among them, a bogus line every 500,
    // one line longer than the read buffer, and no newline after the last.
    std::string table = "  sl  local_address rem_address   st ...header\n";
    tcp_state_counts expected{};
    uint64_t expected_bogus = 0;
    for (unsigned i = 0; i < 3000; ++i) {
        unsigned state = i % 13;
        if (i % 500 == 250) {
            table += "  99: 0100007F\n";
            ++expected_bogus;
            continue;
        }
        table += kernel_line(i, state, i == 1234 ? 300000 : 149);
        if (state >= 1 && state <= 11)
            ++expected.of_state[state - 1];
    }
    table += "   7: 0100007F:0001 0100007F:0002 01 0:0 0:0 0";  // 11 fields, well formed
    ++expected.of_state[0];
    for (size_t read_size : {size_t{1}, size_t{7}, size_t{150}, size_t{4096}, size_t{SOCKET_TABLE_READ_SIZE}}) {
        SCOPED_TRACE(read_size);
        read_result result = read_table(table, read_size, false);
        for (int state = 0; state < TCP_STATE_COUNT; ++state)
            EXPECT_EQ(result.counts.of_state[state], expected.of_state[state]) << "state " << state + 1;
        EXPECT_EQ(result.bogus, expected_bogus);
        EXPECT_EQ(result.out, "");
    }
}

TEST(socket_table_read, lines_that_stop_early_carry_nothing_from_the_line_before) {
    // The first data line is complete; the next ones stop before their state.
    const std::string table = "header\n" + kernel_line(1, 0x0A, 0) +
                              "   2: 0A0000FF:0016\n"
                              "   3: 0A0000FF:0016 0\n"
                              "   4: 00000000000000000000000001000000:0016 0:0 01 0:0 0:0 0\n"
                              "   5: 000000000000000000000001:0016 000000000001:0 06\n"
                              "\n";
    read_result result = read_table(table, 4096, true);
    tcp_state_counts expected{};
    expected.of_state[TCP_STATE_LISTEN - 1] = 1;
    expected.of_state[TCP_STATE_ESTABLISHED - 1] = 1;
    expected.of_state[TCP_STATE_TIME_WAIT - 1] = 1;
    for (int state = 0; state < TCP_STATE_COUNT; ++state)
        EXPECT_EQ(result.counts.of_state[state], expected.of_state[state]) << "state " << state + 1;
    EXPECT_EQ(result.bogus, 4u);
    // Short IPv6 texts: the words they do not reach are zero, not those of the
    // line before (which would make the local address ::100:0:0:1) or of the
    // local address (which would put a 1 into the remote one's third word).
    EXPECT_EQ(result.out,
              "[/proc/net/tcp]\n"
              "proto  status           local-addr:port       remote-addr:port\n"
              " tcp   LISTEN            127.0.0.1:1            127.0.0.1:8080  \n"
              " tcp   ?                255.0.0.10:22                   ?:?     \n"
              " tcp   ?                255.0.0.10:22             0.0.0.0:?     \n"
              " tcp6  ESTABLISHED             ::1:22                  :::0     \n"
              " tcp6  TIME_WAIT       ::100:0:0:0:22           0:0:100:::0     \n"
              " tcp   ?                         ?:?                    ?:?     \n");
    EXPECT_EQ(result.err,
              "warning, got bogus tcp line.\n   2: 0A0000FF:0016\n"
              "warning, got bogus tcp line.\n   3: 0A0000FF:0016 0\n"
              "warning, got bogus tcp line.\n   5: 000000000000000000000001:0016 000000000001:0 06\n"
              "warning, got bogus tcp line.\n\n");
}

TEST(socket_census, starts_at_zero_reads_nothing_without_flags_and_frees_on_release) {
    socket_census* census = nullptr;
    ASSERT_EQ(socket_census_new(&census), 0);
    ASSERT_NE(census, nullptr);
    EXPECT_EQ(census->ref_count, 1);
    socket_census_read(census, CENSUS_VERBOSE, nullptr);
    census->counts->of_state[TCP_STATE_LISTEN - 1] = 7;
    census->counts->of_state[TCP_STATE_CLOSING - 1] = 11;
    EXPECT_EQ(socket_census_get_listen(census), 7u);
    EXPECT_EQ(socket_census_get_closing(census), 11u);
    EXPECT_EQ(socket_census_get_established(census), 0u);
    census->ref_count = 2;
    EXPECT_EQ(socket_census_release(census), census);
    EXPECT_EQ(socket_census_release(census), nullptr);  // freed: valgrind and ASan see no leak

    // Given no census, every operation does nothing.
    socket_census_read(nullptr, CENSUS_TCP4 | CENSUS_TCP6, nullptr);
    EXPECT_EQ(socket_census_release(nullptr), nullptr);
    uint64_t (*const getters[])(const socket_census*) = {
        socket_census_get_established, socket_census_get_syn_sent,   socket_census_get_syn_recv,
        socket_census_get_fin_wait1,   socket_census_get_fin_wait2,  socket_census_get_time_wait,
        socket_census_get_close,       socket_census_get_close_wait, socket_census_get_last_ack,
        socket_census_get_listen,      socket_census_get_closing};
    for (auto get : getters)
        EXPECT_EQ(get(nullptr), 0u);
}

TEST(socket_census, accessors_follow_the_state_order) {
    socket_census* census = nullptr;
    ASSERT_EQ(socket_census_new(&census), 0);
    for (int state = 0; state < TCP_STATE_COUNT; ++state)
        census->counts->of_state[state] = 100 + state + 1;
    const uint64_t got[] = {socket_census_get_established(census), socket_census_get_syn_sent(census),
                            socket_census_get_syn_recv(census),    socket_census_get_fin_wait1(census),
                            socket_census_get_fin_wait2(census),   socket_census_get_time_wait(census),
                            socket_census_get_close(census),       socket_census_get_close_wait(census),
                            socket_census_get_last_ack(census),    socket_census_get_listen(census),
                            socket_census_get_closing(census)};
    for (int state = 1; state <= TCP_STATE_COUNT; ++state)
        EXPECT_EQ(got[state - 1], 100u + state) << tcp_state_names[state];
    socket_census_release(census);
}

}  // namespace
