// TCP socket census: per-state counters filled from the kernel's socket
// diagnostics over netlink or from its socket tables /proc/net/tcp and
// /proc/net/tcp6, and the scanner of one table line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket_filter.h"

/// TCP states as the kernel's tables number them; 0 and values above 11 have no counter.
enum tcp_state : unsigned {
    TCP_STATE_ESTABLISHED = 1,
    TCP_STATE_SYN_SENT = 2,
    TCP_STATE_SYN_RECV = 3,
    TCP_STATE_FIN_WAIT1 = 4,
    TCP_STATE_FIN_WAIT2 = 5,
    TCP_STATE_TIME_WAIT = 6,
    TCP_STATE_CLOSE = 7,
    TCP_STATE_CLOSE_WAIT = 8,
    TCP_STATE_LAST_ACK = 9,
    TCP_STATE_LISTEN = 10,
    TCP_STATE_CLOSING = 11,
};
#define TCP_STATE_COUNT 11

/// Names of the states 0 to 11, indexed by state number; state 0 has the empty name.
extern const char* const tcp_state_names[TCP_STATE_COUNT + 1];

/// Eleven counters; the counter of state k (1..11) is of_state[k - 1].
struct tcp_state_counts {
    uint64_t of_state[TCP_STATE_COUNT];
};

/// Reference-counted census record held by main.
struct socket_census {
    int32_t ref_count;         // 1 at creation
    tcp_state_counts* counts;  // allocated apart from the record, released with it
};

// Census flags given to socket_census_read.
#define CENSUS_VERBOSE 2      // list every socket on standard output while reading
#define CENSUS_TCP4 4         // count the IPv4 sockets
#define CENSUS_TCP6 8         // count the IPv6 sockets
#define CENSUS_PROC_FILES 16  // read /proc/net/tcp and /proc/net/tcp6 without asking over netlink first

/// Least read size of the table reader: large reads keep the reader's cost near the kernel's own.
#define SOCKET_TABLE_READ_SIZE (64 * 1024)

/// Fields of one data line of a socket table, in the order the line holds them.
struct socket_line {
    uint32_t slot;                // decimal, followed by a colon
    char local_address[128];      // 1 to 64 hexadecimal digits
    uint32_t local_port;          // hexadecimal
    char remote_address[128];     // 1 to 64 hexadecimal digits
    uint32_t remote_port;         // hexadecimal
    uint32_t state;               // hexadecimal
    uint64_t transmit_queue;      // hexadecimal, followed by a colon
    uint64_t receive_queue;       // hexadecimal
    uint32_t timer_kind;          // hexadecimal, followed by a colon
    uint64_t timer_expiry;        // hexadecimal
    uint64_t retransmits;         // hexadecimal
    uint32_t uid;                 // decimal
    uint32_t timeout;             // decimal
    uint64_t inode;               // decimal
    size_t local_address_length;  // digits in local_address when converted
    size_t remote_address_length;
};

/// Scans length bytes of one table line (a NUL byte ends it early) exactly as sscanf with
/// "%u: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX %lX %u %u %lu %*s\n" would, storing
/// the same values; returns the number of fields converted, or -1 when the line ends before the
/// first field converts. Only the converted fields of out are written.
int socket_line_scan(const char* line, size_t length, socket_line* out);

/// The text listed for a state: its name for 0..11, "UNKNOWN(<hex>)" above (two hex digits at least); writes into
/// buffer when needed.
const char* tcp_state_text(uint32_t state, char* buffer, size_t size);

/// Reads the table at path and adds every data line the filter matches (all with nullptr) to counts; lists
/// them on standard output when verbose. A table that cannot be opened is fatal: "error opening <path>" with
/// the open's error.
void socket_table_scan(const char* path, tcp_state_counts* counts, bool verbose, const socket_filter* filter);

/// The reader behind socket_table_scan, on an open descriptor, asking for at least read_size bytes
/// per read; path names the table in the verbose header. Returns the number of lines warned about as bogus.
uint64_t socket_table_read(int fd, const char* path, tcp_state_counts* counts, bool verbose, size_t read_size,
                           const socket_filter* filter);

/// Creates a census with zero counters and stores it in *census; 0, or -ENOMEM with nothing stored.
int socket_census_new(socket_census** census);
/// Counts the IPv4 (CENSUS_TCP4) and then the IPv6 sockets (CENSUS_TCP6) into the census: through
/// NETLINK_SOCK_DIAG, or from /proc/net/tcp and /proc/net/tcp6 with CENSUS_PROC_FILES or when the
/// kernel refuses the netlink request of that family; only the sockets the filter matches (all with nullptr).
void socket_census_read(socket_census* census, unsigned flags, const socket_filter* filter);
/// Drops one reference; frees the census and returns nullptr when none is left, else returns it.
socket_census* socket_census_release(socket_census* census);

/// Counter of the state 1..11, or 0 when given no census or another state.
uint64_t socket_census_get_state(const socket_census* census, unsigned state);
/// Counter of one state, or 0 when given no census.
uint64_t socket_census_get_established(const socket_census* census);
uint64_t socket_census_get_syn_sent(const socket_census* census);
uint64_t socket_census_get_syn_recv(const socket_census* census);
uint64_t socket_census_get_fin_wait1(const socket_census* census);
uint64_t socket_census_get_fin_wait2(const socket_census* census);
uint64_t socket_census_get_time_wait(const socket_census* census);
uint64_t socket_census_get_close(const socket_census* census);
uint64_t socket_census_get_close_wait(const socket_census* census);
uint64_t socket_census_get_last_ack(const socket_census* census);
uint64_t socket_census_get_listen(const socket_census* census);
uint64_t socket_census_get_closing(const socket_census* census);
