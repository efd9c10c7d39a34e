// Which TCP sockets a census counts: the local and remote ports asked for on
// the command line, matched by the kernel (the bytecode of an inet_diag dump
// request) or by the table reader; and the state names the command line takes.
#pragma once

#include <cstddef>
#include <cstdint>

/// Most ports of one side a filter holds; a longer list is refused.
#define SOCKET_FILTER_MAX_PORTS 64

/// Ports of each side; a socket matches when each side with ports has its port among them.
struct socket_filter {
    uint16_t local_ports[SOCKET_FILTER_MAX_PORTS];
    size_t local_count;
    uint16_t remote_ports[SOCKET_FILTER_MAX_PORTS];
    size_t remote_count;
};

/// Adds the ports of a list ("5432" or "5432,6432": decimal 1-65535, no sign, blank or empty item) to one side;
/// a port already held is not added twice. 0, or -1 with the filter unchanged when the text is refused or the
/// side would hold more than SOCKET_FILTER_MAX_PORTS.
int socket_filter_add_ports(socket_filter* filter, bool local, const char* text);

/// Whether a socket with these ports is counted; every socket is when filter is nullptr or holds no port.
bool socket_filter_matches(const socket_filter* filter, unsigned local_port, unsigned remote_port);

/// Whether the filter holds a port at all.
bool socket_filter_active(const socket_filter* filter);

/// Most bytes socket_filter_bytecode writes.
#define SOCKET_FILTER_BYTECODE_MAX (2 * SOCKET_FILTER_MAX_PORTS * 20)

/// Writes the inet_diag bytecode that accepts exactly the matching sockets into out (at least
/// SOCKET_FILTER_BYTECODE_MAX bytes); returns its length, 0 when the filter holds no port.
size_t socket_filter_bytecode(const socket_filter* filter, uint8_t* out);

/// Writes what the filter selects for the status line (" on local port 5432", " on local ports 5432,6432 and
/// remote port 80"; "" without ports) into buffer; returns buffer.
const char* socket_filter_describe(const socket_filter* filter, char* buffer, size_t size);

/// Most bytes socket_filter_describe writes, its terminator included.
#define SOCKET_FILTER_DESCRIPTION_MAX (2 * SOCKET_FILTER_MAX_PORTS * 6 + 48)

/// The state (1..11) of one of the state names ss writes in its filters ("established", "syn-sent",
/// "syn-recv", "fin-wait-1", "fin-wait-2", "time-wait", "unconnected", "close-wait", "last-ack", "listening",
/// "closing"), compared without regard to case; 0 for any other text.
unsigned tcp_state_from_name(const char* text);

/// The ss name of a state 1..11, "" for any other.
const char* tcp_state_filter_name(unsigned state);
