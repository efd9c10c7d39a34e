// The verbose listing of the socket census: one section per table or dump,
// one line per socket, in the same columns whichever source it came from.
#pragma once

/// Prints the section header on standard output: the bracketed section name, then the column titles.
void socket_listing_header(const char* section);

/// Prints one socket on standard output: "tcp6" or "tcp", the state text, the local and the remote address
/// and port, each port a text ("?" when unknown).
void socket_listing_line(bool ipv6, const char* state, const char* local, const char* local_port, const char* remote,
                         const char* remote_port);
