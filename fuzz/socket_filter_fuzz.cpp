// Port lists and state names of the command line, and the kernel program made
// from the ports taken.
//
// Input: texts separated by NUL bytes; each one goes to the local side when
// the next byte of the first text's bits says so, else to the remote side, as
// --local-port and --remote-port would give it. Checked: a list is taken
// exactly when a plain strict reading (decimal items of 1 to 65535, no empty
// item, room on the side) takes it, and a refused list leaves the filter as it
// was; each side then holds distinct ports; the kernel's audit accepts the
// program and its run accepts exactly the sockets socket_filter_matches
// accepts; the description ends with the last port, uncut; a state name is
// known exactly when it is one of the eleven, in any case.
// The seeds are command-line arguments of the README's and the tests' kind.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nul_separated.h"
#include "socket_filter.h"
#include "tests/inet_diag_program.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "socket_filter: %s\n", what);
        abort();
    }
}

// The plain reading of a port list: its ports, or false when one item is not 1 to 5 digits of 1..65535.
bool plain_ports(const std::string& text, std::vector<unsigned>* ports) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty() || item.size() > 5 || item.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long value = strtoul(item.c_str(), nullptr, 10);
        if (value < 1 || value > 65535)
            return false;
        ports->push_back(static_cast<unsigned>(value));
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

const char* const state_names[] = {"established", "syn-sent",   "syn-recv", "fin-wait-1", "fin-wait-2", "time-wait",
                                   "unconnected", "close-wait", "last-ack", "listening",  "closing"};

void check_state_name(const std::string& text) {
    unsigned expected = 0;
    for (unsigned i = 0; i < 11; ++i)
        if (strlen(text.c_str()) == text.size() && strcasecmp(text.c_str(), state_names[i]) == 0)
            expected = i + 1;
    check(tcp_state_from_name(text.c_str()) == expected, "state name");
}

// Adds one list to a side and checks the result against the plain reading.
void add_list(socket_filter* filter, bool local, const std::string& text) {
    const socket_filter before = *filter;
    std::vector<unsigned> ports;
    bool plain = plain_ports(text, &ports);
    std::vector<unsigned> held(
        local ? filter->local_ports : filter->remote_ports,
        (local ? filter->local_ports : filter->remote_ports) + (local ? filter->local_count : filter->remote_count));
    for (unsigned port : ports) {
        bool known = false;
        for (unsigned h : held)
            known = known || h == port;
        if (!known)
            held.push_back(port);
    }
    plain = plain && held.size() <= SOCKET_FILTER_MAX_PORTS;
    const int result = socket_filter_add_ports(filter, local, text.c_str());
    check(result == (plain ? 0 : -1), "list taken or refused");
    if (!plain) {
        check(memcmp(&before, filter, sizeof before) == 0, "a refused list changed the filter");
        return;
    }
    const uint16_t* side = local ? filter->local_ports : filter->remote_ports;
    const size_t count = local ? filter->local_count : filter->remote_count;
    check(count == held.size(), "ports held");
    for (size_t i = 0; i < count; ++i)
        check(side[i] == held[i], "port order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> texts = nul_separated_texts(data, size);
    if (texts.empty())
        return 0;
    socket_filter filter{};
    const std::string& sides = texts[0];
    for (size_t i = 1; i < texts.size(); ++i) {
        const bool local = sides.empty() || (static_cast<unsigned char>(sides[(i - 1) % sides.size()]) & 1) != 0;
        add_list(&filter, local, texts[i]);
        check_state_name(texts[i]);
    }

    uint8_t program[SOCKET_FILTER_BYTECODE_MAX];
    const size_t length = socket_filter_bytecode(&filter, program);
    check((length > 0) == socket_filter_active(&filter), "a program exactly for a filter with ports");
    char description[SOCKET_FILTER_DESCRIPTION_MAX];
    socket_filter_describe(&filter, description, sizeof description);
    check(strlen(description) < sizeof description - 1 || !socket_filter_active(&filter), "description cut");
    if (length == 0)
        return 0;
    check(length <= SOCKET_FILTER_BYTECODE_MAX, "program length");
    check(inet_diag_program::audit(program, length), "the kernel's audit refuses the program");
    // The sockets tried: the edges, and the first, the last and every seventh port held with its neighbours
    // (all of them would make a run of a long list too slow to fuzz).
    std::vector<unsigned> ports = {0, 1, 65534, 65535};
    const auto try_side = [&ports](const uint16_t* side, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (i == 0 || i + 1 == count || i % 7 == 0)
                ports.insert(ports.end(), {side[i] - 1u, side[i] + 0u, side[i] + 1u});
    };
    try_side(filter.local_ports, filter.local_count);
    try_side(filter.remote_ports, filter.remote_count);
    for (unsigned sport : ports)
        for (unsigned dport : ports)
            check(inet_diag_program::run(program, length, sport, dport) == socket_filter_matches(&filter, sport, dport),
                  "the kernel's run and the filter disagree");
    return 0;
}
