// TCP socket census over the kernel's socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG): one inet_diag dump request per address family, its
// reply read datagram by datagram through one fixed buffer and counted per
// state as it arrives, so that the dump is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket_census.h"
#include "socket_filter.h"

/// Bytes of the receive buffer. The kernel sizes each datagram of a dump to the largest receive buffer the
/// socket has been read with (at most 32 KiB, at least its own message size), so a datagram always fits.
#define SOCK_DIAG_BUFFER_SIZE (32 * 1024)

/// States asked for in a dump request: bits 1 to 11, the real TCP states (what ss asks for).
#define SOCK_DIAG_STATES 0xFFEu

/// What one datagram of a dump reply made of the dump.
enum sock_diag_step : int {
    SOCK_DIAG_MORE = 0,     // every message taken; the dump goes on in the next datagram
    SOCK_DIAG_DONE,         // the end of the dump was read
    SOCK_DIAG_ERROR_REPLY,  // an error message, or an end that carries an error: reader->error holds the errno
    SOCK_DIAG_MALFORMED,    // a message that cannot be read: bad length, unknown type, short record, other family
    SOCK_DIAG_INTERRUPTED,  // the kernel marked the dump inconsistent (NLM_F_DUMP_INTR)
};

/// State of the reply parser of one dump.
struct sock_diag_reader {
    int family;                // AF_INET or AF_INET6: the family asked for, and of every record
    bool verbose;              // list every record on standard output
    bool started;              // a message other than an error was taken: a later error is a failure, not a refusal
    int error;                 // errno of the error reply, after SOCK_DIAG_ERROR_REPLY
    uint64_t records;          // socket records taken
    tcp_state_counts* counts;  // where the records are counted
};

/// A reader for one dump of family that adds to counts.
sock_diag_reader sock_diag_reader_for(int family, tcp_state_counts* counts, bool verbose);

/// Takes the netlink messages of one received datagram, in order: counts each record under its state (1..11;
/// others nowhere) and, when verbose, lists it (the section header before the first message that is no error).
/// Stops at the first message that ends the dump or cannot be read, and says which.
sock_diag_step sock_diag_take(sock_diag_reader* reader, const uint8_t* bytes, size_t length);

/// Counts the TCP sockets of family (AF_INET or AF_INET6) through NETLINK_SOCK_DIAG into counts, listing them
/// when verbose; with a filter that holds ports, the kernel sends only the matching ones. Returns 0; or the negated
/// errno when the kernel refused before the dump began (no socket, a send or first receive denied, an error reply),
/// with nothing counted or printed: the caller reads /proc instead. A dump that fails after it began is fatal: it never
/// counts as a whole one.
int sock_diag_count(int family, tcp_state_counts* counts, bool verbose, const socket_filter* filter);

/// The reply half of sock_diag_count, on the socket the dump request of family was sent on: the same result and
/// the same fatal reports ("malformed NETLINK_SOCK_DIAG reply for AF_INET", "truncated ...", "NETLINK_SOCK_DIAG
/// dump of AF_INET cut short" with the error, "... interrupted", "error reading NETLINK_SOCK_DIAG reply for
/// AF_INET" with the error; AF_INET6 likewise). Leaves the socket open.
int sock_diag_read(int fd, int family, tcp_state_counts* counts, bool verbose);
