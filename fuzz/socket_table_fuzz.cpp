// Socket table reader against the C library's own scan of the table format.
//
// Each input is taken twice:
// - as one line: socket_line_scan must return what sscanf returns for the same
//   bytes (as a C text) and store the same value in every converted field;
// - as a whole table, held in a memory file: socket_table_read, with a read
//   size and verbose switch taken from the first byte, must count every state
//   and warn about every line exactly as a plain reader does that splits the
//   table at its newlines and scans each data line with sscanf.
// The reader's listing and warnings are sent to /dev/null through the stdout
// and stderr variables (glibc lets a program set them); libFuzzer and the
// sanitizers keep writing to the real standard error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "socket_census.h"

namespace {

const char* const table_format = "%u: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX %lX %u %u %lu %*s\n";

int table_fd = -1;

int reference_scan(const std::string& text, socket_line* out) {
    return sscanf(text.c_str(), table_format, &out->slot, out->local_address, &out->local_port, out->remote_address,
                  &out->remote_port, &out->state, &out->transmit_queue, &out->receive_queue, &out->timer_kind,
                  &out->timer_expiry, &out->retransmits, &out->uid, &out->timeout, &out->inode);
}

[[noreturn]] void mismatch(const char* what, const std::string& line) {
    dprintf(2, "socket_table_fuzz: %s differs for line of %zu bytes\n", what, line.size());
    abort();
}

void check_line(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    socket_line reference;
    memset(&reference, 0x5A, sizeof reference);
    int expected = reference_scan(line, &reference);
    socket_line mine;
    memset(&mine, 0xA5, sizeof mine);
    int converted = socket_line_scan(line.data(), line.size(), &mine);
    if (converted != expected)
        mismatch("field count", line);
    if (converted >= 1 && mine.slot != reference.slot)
        mismatch("slot", line);
    if (converted >= 2 && (strcmp(mine.local_address, reference.local_address) != 0 ||
                           mine.local_address_length != strlen(reference.local_address)))
        mismatch("local address", line);
    if (converted >= 3 && mine.local_port != reference.local_port)
        mismatch("local port", line);
    if (converted >= 4 && (strcmp(mine.remote_address, reference.remote_address) != 0 ||
                           mine.remote_address_length != strlen(reference.remote_address)))
        mismatch("remote address", line);
    const uint64_t mine_numbers[] = {mine.remote_port, mine.state,        mine.transmit_queue, mine.receive_queue,
                                     mine.timer_kind,  mine.timer_expiry, mine.retransmits,    mine.uid,
                                     mine.timeout,     mine.inode};
    const uint64_t reference_numbers[] = {reference.remote_port,   reference.state,      reference.transmit_queue,
                                          reference.receive_queue, reference.timer_kind, reference.timer_expiry,
                                          reference.retransmits,   reference.uid,        reference.timeout,
                                          reference.inode};
    for (int field = 5; field <= converted && field <= 14; ++field)
        if (mine_numbers[field - 5] != reference_numbers[field - 5])
            mismatch("numeric field", line);
}

void check_table(const uint8_t* data, size_t size) {
    if (size == 0)
        return;
    const size_t read_size = 1 + (data[0] & 0x3F) * ((data[0] & 0x40) != 0 ? 97 : 1);
    const bool verbose = (data[0] & 0x80) != 0;
    const std::string table(reinterpret_cast<const char*>(data + 1), size - 1);

    // The plain reader: lines end at a newline, which stays part of the line.
    tcp_state_counts expected{};
    uint64_t expected_bogus = 0;
    size_t start = 0;
    for (uint64_t number = 1; start < table.size(); ++number) {
        size_t newline = table.find('\n', start);
        size_t end = newline == std::string::npos ? table.size() : newline + 1;
        if (number > 1) {
            socket_line fields;
            int converted = reference_scan(table.substr(start, end - start), &fields);
            if (converted < 11)
                ++expected_bogus;
            if (converted >= 6 && fields.state >= 1 && fields.state <= TCP_STATE_COUNT)
                ++expected.of_state[fields.state - 1];
        }
        start = end;
    }

    if (ftruncate(table_fd, 0) != 0 ||
        pwrite(table_fd, table.data(), table.size(), 0) != static_cast<ssize_t>(table.size()) ||
        lseek(table_fd, 0, SEEK_SET) != 0)
        abort();
    tcp_state_counts counts{};
    uint64_t bogus = socket_table_read(table_fd, "/proc/net/tcp", &counts, verbose, read_size, nullptr);
    if (bogus != expected_bogus)
        mismatch("bogus line count", table);
    if (memcmp(&counts, &expected, sizeof counts) != 0)
        mismatch("state counts", table);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    table_fd = memfd_create("socket_table", 0);
    FILE* sink = fopen("/dev/null", "w");
    if (table_fd < 0 || sink == nullptr)
        abort();
    stdout = sink;
    stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_line(data, size);
    check_table(data, size);
    return 0;
}
