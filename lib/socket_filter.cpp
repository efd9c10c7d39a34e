// Port filters of the socket census and the state names of the command line.
// On the netlink path the filter becomes the bytecode of the dump request, so
// that the kernel sends only the matching sockets; the table reader asks
// socket_filter_matches for each line.
#include "socket_filter.h"

#include <linux/inet_diag.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// The eleven state names of ss's filter language, indexed by state number.
const char* const filter_names[] = {
    "",          "established", "syn-sent",   "syn-recv", "fin-wait-1", "fin-wait-2",
    "time-wait", "unconnected", "close-wait", "last-ack", "listening",  "closing",
};

bool holds(const uint16_t* ports, size_t count, unsigned port) {
    for (size_t i = 0; i < count; ++i)
        if (ports[i] == port)
            return true;
    return false;
}

// One item of a port list: 1 to 5 decimal digits with a value of 1 to 65535.
bool parse_port(const char* text, size_t length, uint16_t* port) {
    if (length == 0 || length > 5)
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

void put_op(uint8_t* out, size_t at, unsigned char code, unsigned yes, unsigned no) {
    inet_diag_bc_op op = {code, static_cast<unsigned char>(yes), static_cast<unsigned short>(no)};
    memcpy(out + at, &op, sizeof op);
}

// The ops of one side, from offset start of a program total bytes long. Each
// port is a pair of comparisons, port >= p and port <= p, ports joined by a
// jump: a match jumps to the side's end, a mismatch falls to the next port,
// and past the last one to total + 4, the kernel's "reject". Every op lies on
// the path of "yes" jumps, the only kind of program the kernel's audit accepts.
size_t put_side(uint8_t* out, size_t start, size_t total, const uint16_t* ports, size_t count, unsigned char ge,
                unsigned char le) {
    const size_t side = 20 * count - 4;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = start + 20 * i;
        const bool last = i + 1 == count;
        put_op(out, at, ge, 8, last ? total - at + 4 : 20);
        put_op(out, at + 4, 0, 0, ports[i]);
        put_op(out, at + 8, le, 8, last ? total - (at + 8) + 4 : 12);
        put_op(out, at + 12, 0, 0, ports[i]);
        if (!last)
            put_op(out, at + 16, INET_DIAG_BC_JMP, 4, side - 20 * i - 16);
    }
    return count > 0 ? side : 0;
}

// Appends text at offset at of buffer, cut to fit; returns the new end.
size_t put_text(char* buffer, size_t size, size_t at, const char* text) {
    const size_t length = strlen(text);
    const size_t room = size - 1 - at;
    const size_t kept = length < room ? length : room;
    memcpy(buffer + at, text, kept);
    buffer[at + kept] = '\0';
    return at + kept;
}

// "local port 5432" or "remote ports 80,443".
size_t put_ports(char* buffer, size_t size, size_t at, const char* side, const uint16_t* ports, size_t count) {
    at = put_text(buffer, size, at, side);
    at = put_text(buffer, size, at, count > 1 ? " ports " : " port ");
    for (size_t i = 0; i < count; ++i) {
        char number[8];
        snprintf(number, sizeof number, i > 0 ? ",%u" : "%u", static_cast<unsigned>(ports[i]));
        at = put_text(buffer, size, at, number);
    }
    return at;
}

}  // namespace

int socket_filter_add_ports(socket_filter* filter, bool local, const char* text) {
    uint16_t* ports = local ? filter->local_ports : filter->remote_ports;
    size_t* count = local ? &filter->local_count : &filter->remote_count;
    uint16_t taken[SOCKET_FILTER_MAX_PORTS];
    size_t held = *count;
    memcpy(taken, ports, held * sizeof *ports);
    const char* item = text;
    for (;;) {
        const char* comma = strchr(item, ',');
        const size_t length = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        uint16_t port;
        if (!parse_port(item, length, &port))
            return -1;
        if (!holds(taken, held, port)) {
            if (held == SOCKET_FILTER_MAX_PORTS)
                return -1;
            taken[held++] = port;
        }
        if (comma == nullptr)
            break;
        item = comma + 1;
    }
    memcpy(ports, taken, held * sizeof *ports);
    *count = held;
    return 0;
}

bool socket_filter_active(const socket_filter* filter) {
    return filter != nullptr && (filter->local_count > 0 || filter->remote_count > 0);
}

bool socket_filter_matches(const socket_filter* filter, unsigned local_port, unsigned remote_port) {
    if (filter == nullptr)
        return true;
    if (filter->local_count > 0 && !holds(filter->local_ports, filter->local_count, local_port))
        return false;
    return filter->remote_count == 0 || holds(filter->remote_ports, filter->remote_count, remote_port);
}

size_t socket_filter_bytecode(const socket_filter* filter, uint8_t* out) {
    if (!socket_filter_active(filter))
        return 0;
    const size_t local = filter->local_count > 0 ? 20 * filter->local_count - 4 : 0;
    const size_t remote = filter->remote_count > 0 ? 20 * filter->remote_count - 4 : 0;
    const size_t total = local + remote;
    put_side(out, 0, total, filter->local_ports, filter->local_count, INET_DIAG_BC_S_GE, INET_DIAG_BC_S_LE);
    put_side(out, local, total, filter->remote_ports, filter->remote_count, INET_DIAG_BC_D_GE, INET_DIAG_BC_D_LE);
    return total;
}

const char* socket_filter_describe(const socket_filter* filter, char* buffer, size_t size) {
    buffer[0] = '\0';
    if (!socket_filter_active(filter))
        return buffer;
    size_t at = put_text(buffer, size, 0, " on ");
    if (filter->local_count > 0)
        at = put_ports(buffer, size, at, "local", filter->local_ports, filter->local_count);
    if (filter->local_count > 0 && filter->remote_count > 0)
        at = put_text(buffer, size, at, " and ");
    if (filter->remote_count > 0)
        put_ports(buffer, size, at, "remote", filter->remote_ports, filter->remote_count);
    return buffer;
}

unsigned tcp_state_from_name(const char* text) {
    for (unsigned state = 1; state < sizeof filter_names / sizeof filter_names[0]; ++state)
        if (strcasecmp(text, filter_names[state]) == 0)
            return state;
    return 0;
}

const char* tcp_state_filter_name(unsigned state) {
    return state >= 1 && state < sizeof filter_names / sizeof filter_names[0] ? filter_names[state] : "";
}
