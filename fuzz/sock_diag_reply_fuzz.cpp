// NETLINK_SOCK_DIAG reply parser against a plain walk of the same datagrams
// with the framing rules of the kernel header's NLMSG_OK and NLMSG_NEXT.
//
// Input: one byte of switches (bit 0: the dump is of AF_INET6, bit 1: verbose),
// then datagrams, each as a 4-byte little-endian length and its bytes (the
// last one takes what is left). Checked: the parser reads only inside each
// datagram (ASan), and where it says the dump went on or ended it has counted
// exactly the records of a known state the plain walk finds up to that point;
// a refusal (an error before the dump began) has counted and taken nothing.
// The seeds are the real replies of tests/fixtures/sock_diag behind a switch byte.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sock_diag.h"

namespace {

void check(bool condition) {
    if (!condition)
        abort();
}

// The plain walk of one datagram: adds the states of the records in front of
// the first message that ends the dump or is not a record; true when it met
// the end of the dump.
bool reference_walk(const std::vector<uint32_t>& aligned, size_t length, int family, tcp_state_counts* counts) {
    // NLMSG_OK and NLMSG_NEXT, written with unsigned lengths.
    const auto* bytes = reinterpret_cast<const uint8_t*>(aligned.data());
    size_t next = 0;
    while (length - next >= sizeof(nlmsghdr)) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(bytes + next);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - next)
            return false;
        next = NLMSG_ALIGN(header->nlmsg_len) < length - next ? next + NLMSG_ALIGN(header->nlmsg_len) : length;
        if (header->nlmsg_type == NLMSG_NOOP)
            continue;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return header->nlmsg_type == NLMSG_DONE;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (record->idiag_family != family)
            return false;
        if (record->idiag_state >= 1 && record->idiag_state <= TCP_STATE_COUNT)
            ++counts->of_state[record->idiag_state - 1];
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FILE* sink = fopen("/dev/null", "w");
    if (sink == nullptr)
        abort();
    stdout = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int family = (data[0] & 1) != 0 ? AF_INET6 : AF_INET;
    const bool verbose = (data[0] & 2) != 0;
    tcp_state_counts counts{};
    tcp_state_counts expected{};
    sock_diag_reader reader = sock_diag_reader_for(family, &counts, verbose);
    size_t at = 1;
    while (at < size) {
        uint32_t length = 0;
        memcpy(&length, data + at, size - at < 4 ? size - at : 4);
        at += size - at < 4 ? size - at : 4;
        const size_t taken = length < size - at ? length : size - at;
        // An exact-size copy for the parser, so a read past the datagram is caught.
        auto* datagram = static_cast<uint8_t*>(malloc(taken > 0 ? taken : 1));
        memcpy(datagram, data + at, taken);
        std::vector<uint32_t> aligned((taken + 3) / 4 + 1, 0);
        memcpy(aligned.data(), data + at, taken);
        at += taken;

        const sock_diag_step step = sock_diag_take(&reader, datagram, taken);
        free(datagram);
        const bool walk_ended = reference_walk(aligned, taken, family, &expected);
        if (step == SOCK_DIAG_MORE || step == SOCK_DIAG_DONE) {
            check(memcmp(&counts, &expected, sizeof counts) == 0);
            check((step == SOCK_DIAG_DONE) == walk_ended);
        }
        if (step == SOCK_DIAG_DONE)
            check(reader.started);
        if (step == SOCK_DIAG_ERROR_REPLY)
            check(reader.error > 0);
        if (!reader.started) {
            check(reader.records == 0);
            const tcp_state_counts none{};
            check(memcmp(&counts, &none, sizeof counts) == 0);
        }
        uint64_t counted = 0;
        for (uint64_t count : counts.of_state)
            counted += count;
        check(counted <= reader.records);
        if (step != SOCK_DIAG_MORE)
            break;
    }
    return 0;
}
