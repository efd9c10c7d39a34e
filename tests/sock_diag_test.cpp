// NETLINK_SOCK_DIAG reply parser: real kernel replies (tests/fixtures/sock_diag,
// written by capture.py there) as they came, and altered one field at a time
// into the replies a kernel sends rarely or a broken peer might: an end that
// carries an error, an inconsistent dump, cut and misframed messages.
#include "sock_diag.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "probe.h"

namespace {

using datagrams = std::vector<std::string>;

// A fixture file: each datagram as a 4-byte little-endian length and its bytes.
datagrams load_reply(const char* name) {
    // The stream buffer iterators take the bytes as they are, where formatted reading would skip
    // white space. A file that cannot be opened gives an empty string, and so no datagrams.
    std::ifstream in(harness::source_path(std::string("fixtures/sock_diag/") + name), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    datagrams result;
    size_t at = 0;
    // Four bytes must be left, which keeps the memcpy inside the string and the substr start
    // within its end, past which it would throw. A length running past the end of the file is
    // clipped by substr, and the loop then stops.
    while (at + 4 <= all.size()) {
        uint32_t length;
        memcpy(&length, all.data() + at, 4);
        result.push_back(all.substr(at + 4, length));
        // Entries follow one another without padding: a length of 89 moves 93 bytes on. Only
        // messages inside a datagram are aligned.
        at += 4 + length;
    }
    EXPECT_FALSE(result.empty()) << name;
    return result;
}

// Offset of the index-th message of a datagram.
size_t message_at(const std::string& datagram, size_t index) {
    size_t at = 0;
    // Each step goes by the length now in the header, rounded up to 4: a message of 89 bytes puts
    // the next one 92 bytes on. Nothing is checked, so the message must exist, and an altered
    // length moves the place where later messages are looked for.
    for (size_t i = 0; i < index; ++i) {
        nlmsghdr header;
        memcpy(&header, datagram.data() + at, sizeof header);
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return at;
}

// Overwrites sizeof(T) bytes in place, so the argument's type decides the width written. The
// string does not grow: the offset plus that width must lie within it.
template <typename T>
void put(std::string* datagram, size_t at, T value) {
    memcpy(datagram->data() + at, &value, sizeof value);
}

// Alterations of one message of a datagram.
void set_type(std::string* datagram, size_t message, uint16_t type) {
    put(datagram, message_at(*datagram, message) + offsetof(nlmsghdr, nlmsg_type), type);
}
// Changes the length field alone and leaves the datagram's bytes; a caller that wants the two to
// agree resizes the datagram too. Later messages are found through this length, so alter those
// first.
void set_length(std::string* datagram, size_t message, uint32_t length) {
    put(datagram, message_at(*datagram, message) + offsetof(nlmsghdr, nlmsg_len), length);
}
void add_flags(std::string* datagram, size_t message, uint16_t flags) {
    size_t at = message_at(*datagram, message) + offsetof(nlmsghdr, nlmsg_flags);
    uint16_t old;
    memcpy(&old, datagram->data() + at, sizeof old);
    // The cast matters: old | flags is promoted to int, and put would then write four bytes,
    // running over the first half of the sequence number behind the flags.
    put(datagram, at, static_cast<uint16_t>(old | flags));
}
// An end message carries its status in the first int after the header, and an error message its
// error code in the same place, so this serves both. Failures are stored as negative errno values.
void set_code(std::string* datagram, size_t message, int code) {
    put(datagram, message_at(*datagram, message) + sizeof(nlmsghdr), code);
}
void set_state(std::string* datagram, size_t message, uint8_t state) {
    // The state is the second byte of the record, at offset 16 + 1 = 17 of the message; a one-byte
    // value leaves the family before it and the timer after it alone.
    put(datagram, message_at(*datagram, message) + sizeof(nlmsghdr) + offsetof(inet_diag_msg, idiag_state), state);
}

// What is left after feeding a reply. The step stays SOCK_DIAG_MORE when the datagrams run out
// before an end, so an unfinished dump cannot pass for a finished one.
struct take_result {
    sock_diag_step last = SOCK_DIAG_MORE;
    size_t datagrams_taken = 0;
    sock_diag_reader reader{};
    std::vector<uint64_t> counts;
};

// Feeds the datagrams in order until one ends the dump or fails.
take_result take_all(const datagrams& reply, int family) {
    take_result result;
    tcp_state_counts counts{};
    result.reader = sock_diag_reader_for(family, &counts, false);
    for (const std::string& datagram : reply) {
        ++result.datagrams_taken;
        result.last =
            sock_diag_take(&result.reader, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
        if (result.last != SOCK_DIAG_MORE)
            break;
    }
    result.counts.assign(counts.of_state, counts.of_state + TCP_STATE_COUNT);
    // The reader points at the local counts, which die with this function; clearing the pointer
    // keeps the returned copy from holding a dangling one.
    result.reader.counts = nullptr;
    return result;
}

// Both captures: a listener, an established pair and a time-wait socket.
const std::vector<uint64_t> captured_counts = {2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
// Parentheses give TCP_STATE_COUNT zeros; braces would make a vector of two numbers.
const std::vector<uint64_t> no_counts(TCP_STATE_COUNT, 0);

struct take_case {
    const char* name;
    const char* fixture;
    int family;
    // Edits a freshly loaded reply before it is fed to the reader.
    std::function<void(datagrams*)> alter;
    sock_diag_step last;
    // Set once a record or a clean end has been accepted. It tells a kernel that refused the dump
    // from a dump that broke off midway.
    bool started;
    // A positive errno, or 0 when the outcome is not an error reply.
    int error;
    // Records accepted before the outcome, including those whose state is counted nowhere, so it
    // can exceed the sum of the counts.
    uint64_t records;
    // Indexed by state number minus one: {2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0} is two established (1),
    // one time-wait (6) and one listening (10).
    std::vector<uint64_t> counts;
};

// Partial results are checked along with the step. With the inconsistent flag on message 2, the
// listener and one established socket are already in, so two records remain and the flagged one is
// not added; with the flag on the end, the four records stay counted.
TEST(sock_diag_take, counts_real_replies_and_stops_at_what_it_cannot_trust) {
    // A callable that does nothing, since calling an empty std::function would throw.
    const auto as_captured = [](datagrams*) {};
    // The indexes below rely on the IPv4 capture's layout: datagram 0 holds the listener, the two
    // established sockets and the time-wait one, in that order, and datagram 1 holds the end. A
    // new capture must keep it.
    const take_case cases[] = {
        {"IPv4 dump as captured", "tcp4_reply.bin", AF_INET, as_captured, SOCK_DIAG_DONE, true, 0, 4, captured_counts},
        {"IPv6 dump as captured", "tcp6_reply.bin", AF_INET6, as_captured, SOCK_DIAG_DONE, true, 0, 4, captured_counts},
        {"an empty dump: only its end", "tcp4_reply.bin", AF_INET, [](datagrams* d) { d->erase(d->begin()); },
         SOCK_DIAG_DONE, true, 0, 0, no_counts},
        {"the refusal as captured: an end carrying ENOENT before any record", "refused_reply.bin", AF_INET, as_captured,
         SOCK_DIAG_ERROR_REPLY, false, ENOENT, 0, no_counts},
        {"an error message before any record", "refused_reply.bin", AF_INET,
         [](datagrams* d) {
             set_type(&(*d)[0], 0, NLMSG_ERROR);
             set_code(&(*d)[0], 0, -EPERM);
         },
         SOCK_DIAG_ERROR_REPLY, false, EPERM, 0, no_counts},
        {"an error code of INT_MIN has an errno", "refused_reply.bin", AF_INET,
         [](datagrams* d) { set_code(&(*d)[0], 0, INT32_MIN); }, SOCK_DIAG_ERROR_REPLY, false, INT32_MAX, 0, no_counts},
        {"an acknowledgement is no answer to a dump", "refused_reply.bin", AF_INET,
         [](datagrams* d) {
             // An error message with code 0 is an acknowledgement. Taking it for an end would
             // report a host without sockets.
             set_type(&(*d)[0], 0, NLMSG_ERROR);
             set_code(&(*d)[0], 0, 0);
         },
         SOCK_DIAG_MALFORMED, false, 0, 0, no_counts},
        {"an end carrying an error after the records: cut short", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) { set_code(&(*d)[1], 0, -ENOMEM); }, SOCK_DIAG_ERROR_REPLY, true, ENOMEM, 4, captured_counts},
        {"an error message after the records", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) {
             // Datagram 1 is the end, so the four records of datagram 0 are already counted when
             // the error arrives.
             set_type(&(*d)[1], 0, NLMSG_ERROR);
             set_code(&(*d)[1], 0, -EINTR);
         },
         SOCK_DIAG_ERROR_REPLY, true, EINTR, 4, captured_counts},
        {"a record marked inconsistent",
         "tcp4_reply.bin",
         AF_INET,
         [](datagrams* d) { add_flags(&(*d)[0], 2, NLM_F_DUMP_INTR); },
         SOCK_DIAG_INTERRUPTED,
         true,
         0,
         2,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"the end marked inconsistent", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) { add_flags(&(*d)[1], 0, NLM_F_DUMP_INTR); }, SOCK_DIAG_INTERRUPTED, true, 0, 4,
         captured_counts},
        {"records of the other family", "tcp4_reply.bin", AF_INET6, as_captured, SOCK_DIAG_MALFORMED, false, 0, 0,
         no_counts},
        {"a datagram cut inside a record",
         "tcp4_reply.bin",
         AF_INET,
         [](datagrams* d) { (*d)[0].resize(200); },
         SOCK_DIAG_MALFORMED,
         true,
         0,
         1,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"a datagram shorter than a message header", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) { (*d)[0].resize(15); }, SOCK_DIAG_MALFORMED, false, 0, 0, no_counts},
        {"a message length below the header's", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) { set_length(&(*d)[0], 0, 15); }, SOCK_DIAG_MALFORMED, false, 0, 0, no_counts},
        {"a record too short for its fields", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) {
             // One byte short: 16 + 72 - 1 = 87. The datagram is cut to the same size, so its
             // length field is truthful and only the record's own size can be objected to.
             set_length(&(*d)[0], 0, sizeof(nlmsghdr) + sizeof(inet_diag_msg) - 1);
             (*d)[0].resize(sizeof(nlmsghdr) + sizeof(inet_diag_msg) - 1);
         },
         SOCK_DIAG_MALFORMED, false, 0, 0, no_counts},
        {"a last record of a datagram without its padding",
         "tcp4_reply.bin",
         AF_INET,
         [](datagrams* d) {
             // 89 bytes, which alignment would round up to 92, past the end of the datagram. The
             // reader must accept the record and step no further than the bytes it was given.
             set_length(&(*d)[0], 0, sizeof(nlmsghdr) + sizeof(inet_diag_msg) + 1);
             (*d)[0].resize(sizeof(nlmsghdr) + sizeof(inet_diag_msg) + 1);
         },
         SOCK_DIAG_DONE,
         true,
         0,
         1,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"a message of a type no dump sends",
         "tcp4_reply.bin",
         AF_INET,
         [](datagrams* d) { set_type(&(*d)[0], 1, NLMSG_OVERRUN); },
         SOCK_DIAG_MALFORMED,
         true,
         0,
         1,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"a no-op message is passed over",
         "tcp4_reply.bin",
         AF_INET,
         [](datagrams* d) { set_type(&(*d)[0], 1, NLMSG_NOOP); },
         SOCK_DIAG_DONE,
         true,
         0,
         3,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"states 0 and 12 count nowhere, 11 as closing",
         "tcp4_reply.bin",
         AF_INET,
         [](datagrams* d) {
             // Both sides of the valid range and its top: with state - 1 as index, 0 and 12 would
             // fall outside the eleven counts, while 11 takes the last. The records still number
             // four.
             set_state(&(*d)[0], 0, 0);
             set_state(&(*d)[0], 1, 12);
             set_state(&(*d)[0], 2, 11);
         },
         SOCK_DIAG_DONE,
         true,
         0,
         4,
         {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded anew for each case, so no alteration reaches the next one.
        datagrams reply = load_reply(c.fixture);
        c.alter(&reply);
        take_result result = take_all(reply, c.family);
        EXPECT_EQ(result.last, c.last);
        EXPECT_EQ(result.reader.started, c.started);
        EXPECT_EQ(result.reader.error, c.error);
        EXPECT_EQ(result.reader.records, c.records);
        EXPECT_EQ(result.counts, c.counts);
    }
}

TEST(sock_diag_take, lists_each_record_under_a_header_naming_the_dump) {
    const struct {
        const char* fixture;
        int family;
        const char* listing;
    } cases[] = {
        {"tcp4_reply.bin", AF_INET,
         "[NETLINK_SOCK_DIAG AF_INET]\n"
         "proto  status           local-addr:port       remote-addr:port\n"
         " tcp   LISTEN            127.0.0.1:5001           0.0.0.0:0     \n"
         " tcp   ESTABLISHED       127.0.0.1:5001         127.0.0.1:36826 \n"
         " tcp   ESTABLISHED       127.0.0.1:36826        127.0.0.1:5001  \n"
         " tcp   TIME_WAIT         127.0.0.1:36840        127.0.0.1:5001  \n"},
        {"tcp6_reply.bin", AF_INET6,
         "[NETLINK_SOCK_DIAG AF_INET6]\n"
         "proto  status           local-addr:port       remote-addr:port\n"
         " tcp6  LISTEN                  ::1:5003                :::0     \n"
         " tcp6  ESTABLISHED             ::1:5003               ::1:60408 \n"
         " tcp6  ESTABLISHED             ::1:60408              ::1:5003  \n"
         " tcp6  TIME_WAIT               ::1:60414              ::1:5003  \n"},
        // Refused: nothing printed, the /proc table's listing stands in.
        {"refused_reply.bin", AF_INET, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const datagrams reply = load_reply(c.fixture);
        // The listing goes to standard output, so the reader runs in a child whose output is
        // captured.
        auto result = harness::run_in_child([&] {
            tcp_state_counts counts{};
            // The last argument turns the listing on. The header has to wait until the reply
            // proves to be a dump, or a refusal would leave a heading with nothing under it.
            sock_diag_reader reader = sock_diag_reader_for(c.family, &counts, true);
            for (const std::string& datagram : reply)
                if (sock_diag_take(&reader, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()) !=
                    SOCK_DIAG_MORE)
                    break;
            fflush(stdout);
        });
        EXPECT_EQ(result.out, c.listing);
        EXPECT_EQ(result.err, "");
        // A refusal is only a returned step at this level; ending the process is left to
        // sock_diag_read.
        EXPECT_EQ(result.exit_code, 0);
    }
}

// The reply half of a dump on a socket pair that delivers datagrams whole, as
// the netlink socket does: what a run makes of each reply, and the reports.
TEST(sock_diag_read, counts_a_whole_dump_and_reports_one_it_cannot_trust) {
    // Set before the children start, so that they inherit the name that leads the expected
    // reports.
    probe_set_name("probe_sockets");
    const auto as_captured = [](datagrams*) {};
    const struct {
        const char* name;
        const char* fixture;
        int family;
        std::function<void(datagrams*)> alter;
        // Either the line the child prints after sock_diag_read returns, or the report with which
        // that function ends the process; the two never appear together.
        std::string out;
        int exit_code;
    } cases[] = {
        {"a whole dump", "tcp4_reply.bin", AF_INET, as_captured, "returned 0, counted 2 0 0 0 0 1 0 0 0 1 0\n", 0},
        {"a refusal: the caller reads /proc", "refused_reply.bin", AF_INET, as_captured,
         "returned -2, counted 0 0 0 0 0 0 0 0 0 0 0\n", 0},
        {"an end carrying an error after the records", "tcp6_reply.bin", AF_INET6,
         [](datagrams* d) { set_code(&(*d)[1], 0, -ENOMEM); },
         "probe_sockets: NETLINK_SOCK_DIAG dump of AF_INET6 cut short (Cannot allocate memory)\n", 3},
        {"the sender gone before the end", "tcp4_reply.bin", AF_INET, [](datagrams* d) { d->pop_back(); },
         "probe_sockets: NETLINK_SOCK_DIAG dump of AF_INET cut short\n", 3},
        {"a record marked inconsistent", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) { add_flags(&(*d)[0], 3, NLM_F_DUMP_INTR); },
         "probe_sockets: NETLINK_SOCK_DIAG dump of AF_INET interrupted\n", 3},
        {"a datagram cut inside a record", "tcp4_reply.bin", AF_INET, [](datagrams* d) { (*d)[0].resize(200); },
         "probe_sockets: malformed NETLINK_SOCK_DIAG reply for AF_INET\n", 3},
        {"a datagram larger than the buffer", "tcp4_reply.bin", AF_INET,
         [](datagrams* d) { (*d)[0].resize(SOCK_DIAG_BUFFER_SIZE + 1); },
         "probe_sockets: truncated NETLINK_SOCK_DIAG reply for AF_INET\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        datagrams reply = load_reply(c.fixture);
        c.alter(&reply);
        auto result = harness::run_in_child([&] {
            int pair[2];
            // Sequenced packets also give end-of-file once the peer has closed, which the case of
            // the vanished sender needs. Exit codes 99 and 98 keep a failed set-up apart from the
            // expected 0 and 3.
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
                _exit(99);
            // The whole reply is queued before anything reads it, in one process, so a full buffer
            // would leave send waiting for good. This asks for 1 MiB, as one case sends more than
            // SOCK_DIAG_BUFFER_SIZE.
            int size = 1 << 20;
            setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            for (const std::string& datagram : reply)
                if (send(pair[1], datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size()))
                    _exit(98);
            // Must come before the read: with this end still open, a reply lacking its end would
            // block the reader instead of showing as cut short.
            close(pair[1]);
            tcp_state_counts counts{};
            // Returns 0 for a whole dump and -2 for a refusal, with the counts still zero, so that
            // a caller turning to /proc adds nothing twice.
            int returned = sock_diag_read(pair[0], c.family, &counts, false);
            printf("returned %d, counted", returned);
            for (uint64_t count : counts.of_state)
                printf(" %lu", static_cast<unsigned long>(count));
            printf("\n");
            close(pair[0]);
        });
        EXPECT_EQ(result.out, c.out);
        // Reports belong on standard output, even those that exit with 3.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// Only the kernel's datagrams are read: a process of the same network namespace may send to the reader's
// port, here a whole captured dump of other sockets, its end included, ahead of the kernel's own reply. In a
// network namespace of the test's own, which holds no TCP socket, the kernel's dump counts nothing.
TEST(sock_diag_read, passes_over_datagrams_from_another_process) {
    REQUIRE_NAMESPACES();
    probe_set_name("probe_sockets");
    const datagrams forged = load_reply("tcp4_reply.bin");
    harness::run_options options;
    options.new_net_namespace = true;
    auto result = harness::run_in_namespace(options, [&forged] {
        const int reader = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        const int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        sockaddr_nl own{};
        own.nl_family = AF_NETLINK;
        socklen_t own_length = sizeof own;
        if (reader < 0 || forger < 0 || bind(reader, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
            getsockname(reader, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 || own.nl_pid == 0)
            harness::stage_fail("netlink sockets: " + std::string(strerror(errno)));
        for (const std::string& datagram : forged)
            if (sendto(forger, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&own), sizeof own) !=
                static_cast<ssize_t>(datagram.size()))
                harness::stage_fail("forging a datagram: " + std::string(strerror(errno)));
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.body.sdiag_family = AF_INET;
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = ~0u;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(reader, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
            static_cast<ssize_t>(sizeof request))
            harness::stage_fail("dump request: " + std::string(strerror(errno)));
        tcp_state_counts counts{};
        const int returned = sock_diag_read(reader, AF_INET, &counts, false);
        printf("returned %d, counted", returned);
        for (uint64_t count : counts.of_state)
            printf(" %lu", static_cast<unsigned long>(count));
        printf("\n");
        close(forger);
        close(reader);
    });
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out, "returned 0, counted 0 0 0 0 0 0 0 0 0 0 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
