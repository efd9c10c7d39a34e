// TCP socket census: counts through the kernel's socket diagnostics over
// netlink (sock_diag), or reads the kernel's socket tables in one pass each, through
// one reused buffer filled by large reads, and counts every data line under its
// state. Each line is scanned by hand, converting the same fields with the same
// results as the C library's formatted scan of the table format would, at a
// fraction of its cost.
#include "socket_census.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "sock_diag.h"
#include "socket_listing.h"
#include "sysfs.h"

const char* const tcp_state_names[TCP_STATE_COUNT + 1] = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

namespace {

// --- the line scanner --------------------------------------------------------

// Classes of the bytes: the value of a hexadecimal digit (0xFF for any other
// byte), and white space as the C locale's isspace has it.
struct byte_table {
    unsigned char value[256];
    bool space[256];
    constexpr byte_table() : value(), space() {
        for (int c = 0; c < 256; ++c)
            value[c] = 0xFF;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<unsigned char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<unsigned char>(c - 'A' + 10);
        space[static_cast<unsigned char>(' ')] = true;
        for (int c = '\t'; c <= '\r'; ++c)  // \t \n \v \f \r
            space[c] = true;
    }
};
constexpr byte_table bytes;

// How one directive of the scan ended.
enum step : int {
    STEP_DONE = 0,   // converted or matched
    STEP_NO_MATCH,   // the input does not fit: the scan stops
    STEP_INPUT_END,  // the input ended before the directive could start
};

// The scan runs over a NUL-terminated text, so that the NUL byte, which is
// neither a digit nor white space nor a colon, stops every loop without a
// separate test for the end. The scan functions are forced inline so that the
// position stays in a register.
#define SCAN_INLINE inline __attribute__((always_inline))

SCAN_INLINE void skip_space(const unsigned char*& at) {
    while (bytes.space[*at])
        ++at;
}

// One numeric conversion in base 10 or 16, after the white space before it.
// The rules are those of the C library's scan, which collects an optional
// sign, for base 16 an optional "0x" after a leading 0 (the x is consumed and
// dropped even when no digit follows it), and the digits, then converts them
// with strtoul: a magnitude beyond 64 bits gives ULONG_MAX, a minus sign
// negates modulo 2^64. Narrow fields keep the low 32 bits of that.
template <unsigned base>
SCAN_INLINE step scan_number(const unsigned char*& at, uint64_t* value) {
    skip_space(at);
    if (*at == '\0')
        return STEP_INPUT_END;
    bool negative = false;
    if (*at == '-' || *at == '+') {
        negative = *at == '-';
        ++at;
    }
    bool any_digit = false;
    if (*at == '0') {
        any_digit = true;
        ++at;
        if (base == 16 && (*at == 'x' || *at == 'X'))
            ++at;
    }
    const unsigned char* first = at;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (unsigned digit; (digit = bytes.value[*at]) < base; ++at) {
        if constexpr (base == 16) {
            if ((magnitude >> 60) != 0)
                overflow = true;
            magnitude = magnitude << 4 | digit;
        } else {
            constexpr uint64_t limit = ULONG_MAX / base;
            constexpr unsigned last = static_cast<unsigned>(ULONG_MAX % base);
            if (magnitude > limit || (magnitude == limit && digit > last))
                overflow = true;
            magnitude = magnitude * base + digit;
        }
    }
    if (!any_digit && at == first)
        return STEP_NO_MATCH;
    if (overflow)
        *value = ULONG_MAX;
    else
        *value = negative ? 0 - magnitude : magnitude;
    return STEP_DONE;
}

// "%64[0-9A-Fa-f]": 1 to 64 hexadecimal digits, no white space skipped.
SCAN_INLINE step scan_address(const unsigned char*& at, char* text, size_t* length) {
    if (*at == '\0')
        return STEP_INPUT_END;
    size_t n = 0;
    while (n < 64 && bytes.value[*at] != 0xFF)
        text[n++] = static_cast<char>(*at++);
    if (n == 0)
        return STEP_NO_MATCH;
    text[n] = '\0';
    *length = n;
    return STEP_DONE;
}

// A character of the format other than a blank or a conversion: it must come next.
SCAN_INLINE step match(const unsigned char*& at, unsigned char expected) {
    if (*at == '\0')
        return STEP_INPUT_END;
    if (*at != expected)
        return STEP_NO_MATCH;
    ++at;
    return STEP_DONE;
}

// The scan of one NUL-terminated line; see socket_line_scan.
int scan_text(const char* text, socket_line* out) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    int done = 0;
    uint64_t value = 0;
    step s;

// Each directive either succeeds or ends the scan with the count so far; the
// input ending before the first conversion gives -1, as the C library does.
#define SCAN_STEP(expression)                                    \
    do {                                                         \
        s = (expression);                                        \
        if (s != STEP_DONE)                                      \
            return s == STEP_INPUT_END && done == 0 ? -1 : done; \
    } while (0)
#define SCAN_NUMBER(base, target, type)           \
    do {                                          \
        SCAN_STEP(scan_number<base>(at, &value)); \
        target = static_cast<type>(value);        \
        ++done;                                   \
    } while (0)

    SCAN_NUMBER(10, out->slot, uint32_t);
    SCAN_STEP(match(at, ':'));
    skip_space(at);
    SCAN_STEP(scan_address(at, out->local_address, &out->local_address_length));
    ++done;
    SCAN_STEP(match(at, ':'));
    SCAN_NUMBER(16, out->local_port, uint32_t);
    skip_space(at);
    SCAN_STEP(scan_address(at, out->remote_address, &out->remote_address_length));
    ++done;
    SCAN_STEP(match(at, ':'));
    SCAN_NUMBER(16, out->remote_port, uint32_t);
    SCAN_NUMBER(16, out->state, uint32_t);
    SCAN_NUMBER(16, out->transmit_queue, uint64_t);
    SCAN_STEP(match(at, ':'));
    SCAN_NUMBER(16, out->receive_queue, uint64_t);
    SCAN_NUMBER(16, out->timer_kind, uint32_t);
    SCAN_STEP(match(at, ':'));
    SCAN_NUMBER(16, out->timer_expiry, uint64_t);
    SCAN_NUMBER(16, out->retransmits, uint64_t);
    SCAN_NUMBER(10, out->uid, uint32_t);
    SCAN_NUMBER(10, out->timeout, uint32_t);
    SCAN_NUMBER(10, out->inode, uint64_t);
#undef SCAN_NUMBER
#undef SCAN_STEP
    // The word after the inode is skipped and not counted; nothing after it matters.
    return done;
}

// --- the verbose listing -----------------------------------------------------

// Value of a hexadecimal text as "%X" reads it into 32 bits: the low 32 bits of
// the number, or all ones when the number overflows 64 bits.
uint32_t address_word(const char* text, size_t length) {
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (value > (ULONG_MAX >> 4))
            return UINT32_MAX;
        value = value << 4 | bytes.value[static_cast<unsigned char>(text[i])];
    }
    return static_cast<uint32_t>(value);
}

// Printable form of an address text. IPv4: one 32-bit word in host order, whose
// bytes as they lie in memory are the address. IPv6: four such words, eight
// digits each; words the text does not reach are zero.
void address_text(const char* digits_text, size_t length, bool ipv6, char* out, size_t size) {
    if (!ipv6) {
        uint32_t word = address_word(digits_text, length);
        unsigned char bytes[4];
        memcpy(bytes, &word, sizeof bytes);
        inet_ntop(AF_INET, bytes, out, static_cast<socklen_t>(size));
        return;
    }
    uint32_t words[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i * 8 < length; ++i) {
        size_t group = length - i * 8 < 8 ? length - i * 8 : 8;
        words[i] = address_word(digits_text + i * 8, group);
    }
    unsigned char bytes[16];
    memcpy(bytes, words, sizeof bytes);
    inet_ntop(AF_INET6, bytes, out, static_cast<socklen_t>(size));
}

// One listing line. Fields the scan did not reach are shown as "?", never as
// the values of an earlier line.
void list_socket(const socket_line* fields, int converted) {
    const bool ipv6 = converted >= 2 && fields->local_address_length > 8;
    char local[46] = "?";
    char remote[46] = "?";
    char local_port[12] = "?";
    char remote_port[12] = "?";
    char state_buffer[24];
    const char* state = "?";
    if (converted >= 2)
        address_text(fields->local_address, fields->local_address_length, ipv6, local, sizeof local);
    if (converted >= 3)
        snprintf(local_port, sizeof local_port, "%u", fields->local_port);
    if (converted >= 4)
        address_text(fields->remote_address, fields->remote_address_length, ipv6, remote, sizeof remote);
    if (converted >= 5)
        snprintf(remote_port, sizeof remote_port, "%u", fields->remote_port);
    if (converted >= 6)
        state = tcp_state_text(fields->state, state_buffer, sizeof state_buffer);
    socket_listing_line(ipv6, state, local, local_port, remote, remote_port);
}

// Whether a line is one the filter asks for. A port the scan did not reach
// matches no port of a filter.
bool line_matches(const socket_line* fields, int converted, const socket_filter* filter) {
    if (!socket_filter_active(filter))
        return true;
    if (filter->local_count > 0 && converted < 3)
        return false;
    if (filter->remote_count > 0 && converted < 5)
        return false;
    return socket_filter_matches(filter, fields->local_port, fields->remote_port);
}

// One data line, NUL-terminated: warn when it is not well formed; when the
// filter asks for it, count it under its state and list it.
void take_line(const char* line, tcp_state_counts* counts, bool verbose, const socket_filter* filter,
               socket_line* fields, uint64_t* bogus) {
    int converted = scan_text(line, fields);
    if (converted < 11) {
        // The line as read; like any C text it ends at a NUL byte.
        fprintf(stderr, "warning, got bogus tcp line.\n%s", line);
        ++*bogus;
    }
    if (!line_matches(fields, converted, filter))
        return;
    // A line that stops before its state has none of its own: it counts nowhere.
    if (converted >= 6 && fields->state >= 1 && fields->state <= TCP_STATE_COUNT)
        ++counts->of_state[fields->state - 1];
    if (verbose)
        list_socket(fields, converted);
}

}  // namespace

int socket_line_scan(const char* line, size_t length, socket_line* out) {
    // The scan needs a NUL after the bytes: scan a terminated copy.
    char local[512];
    char* text = length < sizeof local ? local : static_cast<char*>(resize_block(nullptr, length + 1));
    if (length > 0)
        memcpy(text, line, length);
    text[length] = '\0';
    int converted = scan_text(text, out);
    if (text != local)
        free(text);
    return converted;
}

const char* tcp_state_text(uint32_t state, char* buffer, size_t size) {
    if (state <= TCP_STATE_COUNT)
        return tcp_state_names[state];
    snprintf(buffer, size, "UNKNOWN(%02X)", state);
    return buffer;
}

uint64_t socket_table_read(int fd, const char* path, tcp_state_counts* counts, bool verbose, size_t read_size,
                           const socket_filter* filter) {
    if (read_size == 0)
        read_size = 1;
    // Room for one read and the partial line left before it; kernel lines are
    // 150 bytes, so the buffer grows only for a longer line.
    size_t capacity = read_size + 4096;
    char* buffer = static_cast<char*>(resize_block(nullptr, capacity));
    size_t start = 0;   // first byte of the next line
    size_t filled = 0;  // bytes held
    bool end_of_file = false;
    uint64_t line_number = 0;
    uint64_t bogus = 0;
    socket_line fields;  // scan targets, reused for every line
    memset(&fields, 0, sizeof fields);
    for (;;) {
        size_t line_end;
        const void* newline = memchr(buffer + start, '\n', filled - start);
        if (newline != nullptr) {
            line_end = static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1;
        } else if (!end_of_file) {
            // Keep the partial line, then fill the rest with one read of at
            // least read_size bytes, doubling the buffer when a long partial
            // line leaves less room than that.
            if (start > 0) {
                memmove(buffer, buffer + start, filled - start);
                filled -= start;
                start = 0;
            }
            // One byte stays free behind the data for the terminator of the last line.
            while (capacity - filled - 1 < read_size) {
                capacity *= 2;
                buffer = static_cast<char*>(resize_block(buffer, capacity));
            }
            ssize_t got = read(fd, buffer + filled, capacity - filled - 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                probe_fail(PROBE_UNKNOWN, errno, "error reading %s", path);
            if (got == 0)
                end_of_file = true;
            filled += static_cast<size_t>(got);
            continue;
        } else if (start < filled) {
            line_end = filled;  // the last line has no newline
        } else {
            break;
        }
        ++line_number;
        if (line_number == 1) {
            // The header: never scanned, never counted.
            if (verbose)
                socket_listing_header(path);
        } else {
            // Terminate the line in place for the scan: the byte after it is the
            // next line's first (put back afterwards) or the free byte behind the data.
            char next = buffer[line_end];
            buffer[line_end] = '\0';
            take_line(buffer + start, counts, verbose, filter, &fields, &bogus);
            buffer[line_end] = next;
        }
        start = line_end;
    }
    free(buffer);
    return bogus;
}

void socket_table_scan(const char* path, tcp_state_counts* counts, bool verbose, const socket_filter* filter) {
    int fd = -1;
    const kernel_file_result opened = kernel_file_open(path, &fd);
    if (opened == KERNEL_FILE_UNOPENED)
        probe_fail(PROBE_UNKNOWN, errno, "error opening %s", path);
    if (opened == KERNEL_FILE_UNREADABLE)
        probe_fail(PROBE_UNKNOWN, errno, "error reading %s", path);
    socket_table_read(fd, path, counts, verbose, SOCKET_TABLE_READ_SIZE, filter);
    close(fd);
}

int socket_census_new(socket_census** census) {
    // Plain allocations: a failure is returned to the caller, not fatal here.
    auto* record = static_cast<socket_census*>(calloc(1, sizeof(socket_census)));
    if (record == nullptr)
        return -ENOMEM;
    record->ref_count = 1;
    record->counts = static_cast<tcp_state_counts*>(calloc(1, sizeof(tcp_state_counts)));
    if (record->counts == nullptr) {
        free(record);
        return -ENOMEM;
    }
    *census = record;
    return 0;
}

void socket_census_read(socket_census* census, unsigned flags, const socket_filter* filter) {
    if (census == nullptr)
        return;
    bool verbose = (flags & CENSUS_VERBOSE) != 0;
    bool netlink = (flags & CENSUS_PROC_FILES) == 0;
    // A refusal of the netlink request (no inet_diag in the kernel, a security
    // policy, an error reply) has counted nothing: the table in /proc stands in.
    // A kernel whose audit refuses the filter's bytecode refuses so too.
    if ((flags & CENSUS_TCP4) != 0 && !(netlink && sock_diag_count(AF_INET, census->counts, verbose, filter) == 0))
        socket_table_scan("/proc/net/tcp", census->counts, verbose, filter);
    if ((flags & CENSUS_TCP6) != 0 && !(netlink && sock_diag_count(AF_INET6, census->counts, verbose, filter) == 0))
        socket_table_scan("/proc/net/tcp6", census->counts, verbose, filter);
}

socket_census* socket_census_release(socket_census* census) {
    if (census == nullptr)
        return nullptr;
    if (--census->ref_count > 0)
        return census;
    free(census->counts);
    free(census);
    return nullptr;
}

uint64_t socket_census_get_state(const socket_census* census, unsigned state) {
    return census != nullptr && state >= 1 && state <= TCP_STATE_COUNT ? census->counts->of_state[state - 1] : 0;
}

namespace {
uint64_t count_of(const socket_census* census, unsigned state) {
    return socket_census_get_state(census, state);
}
}  // namespace

uint64_t socket_census_get_established(const socket_census* census) {
    return count_of(census, TCP_STATE_ESTABLISHED);
}
uint64_t socket_census_get_syn_sent(const socket_census* census) {
    return count_of(census, TCP_STATE_SYN_SENT);
}
uint64_t socket_census_get_syn_recv(const socket_census* census) {
    return count_of(census, TCP_STATE_SYN_RECV);
}
uint64_t socket_census_get_fin_wait1(const socket_census* census) {
    return count_of(census, TCP_STATE_FIN_WAIT1);
}
uint64_t socket_census_get_fin_wait2(const socket_census* census) {
    return count_of(census, TCP_STATE_FIN_WAIT2);
}
uint64_t socket_census_get_time_wait(const socket_census* census) {
    return count_of(census, TCP_STATE_TIME_WAIT);
}
uint64_t socket_census_get_close(const socket_census* census) {
    return count_of(census, TCP_STATE_CLOSE);
}
uint64_t socket_census_get_close_wait(const socket_census* census) {
    return count_of(census, TCP_STATE_CLOSE_WAIT);
}
uint64_t socket_census_get_last_ack(const socket_census* census) {
    return count_of(census, TCP_STATE_LAST_ACK);
}
uint64_t socket_census_get_listen(const socket_census* census) {
    return count_of(census, TCP_STATE_LISTEN);
}
uint64_t socket_census_get_closing(const socket_census* census) {
    return count_of(census, TCP_STATE_CLOSING);
}
