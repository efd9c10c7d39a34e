// The verbose listing's texts, written once for the /proc tables and the
// netlink dump alike: the state left-aligned in 11 columns, each address
// right-aligned in 15, each port left-aligned in 6; a longer text widens its
// column.
#include "socket_listing.h"

#include <cstdio>

void socket_listing_header(const char* section) {
    printf("[%s]\nproto  %-11s %20s %22s\n", section, "status", "local-addr:port", "remote-addr:port");
}

void socket_listing_line(bool ipv6, const char* state, const char* local, const char* local_port, const char* remote,
                         const char* remote_port) {
    printf(" %-5s %-11s %15s:%-6s %15s:%-6s\n", ipv6 ? "tcp6" : "tcp", state, local, local_port, remote, remote_port);
}
