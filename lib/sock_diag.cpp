// TCP socket census over NETLINK_SOCK_DIAG. The kernel answers an inet_diag
// dump request with datagrams of netlink messages: one inet_diag_msg record
// per socket, then NLMSG_DONE; when it refuses, NLMSG_ERROR or an NLMSG_DONE
// that carries the error (Linux 6 answers a protocol it has no diagnostics
// for so). Each datagram is parsed as it arrives, from one buffer reused for
// the whole dump, so the memory a census needs does not grow with the number
// of sockets.
#include "sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "socket_listing.h"

namespace {

const char* family_name(int family) {
    return family == AF_INET6 ? "AF_INET6" : "AF_INET";
}

// The section header of a dump's listing, printed once the kernel has
// accepted the request: an error reply leaves the listing to the /proc table.
void begin_dump(sock_diag_reader* reader) {
    if (reader->started)
        return;
    reader->started = true;
    if (reader->verbose) {
        char section[32];
        snprintf(section, sizeof section, "NETLINK_SOCK_DIAG %s", family_name(reader->family));
        socket_listing_header(section);
    }
}

// One listing line, in the columns of the /proc tables' listing. The record's
// addresses and ports are in network byte order.
void list_record(const inet_diag_msg* record) {
    const bool ipv6 = record->idiag_family == AF_INET6;
    char local[INET6_ADDRSTRLEN] = "?";
    char remote[INET6_ADDRSTRLEN] = "?";
    inet_ntop(record->idiag_family, record->id.idiag_src, local, sizeof local);
    inet_ntop(record->idiag_family, record->id.idiag_dst, remote, sizeof remote);
    char state_buffer[24];
    const char* state = tcp_state_text(record->idiag_state, state_buffer, sizeof state_buffer);
    char local_port[8];
    char remote_port[8];
    snprintf(local_port, sizeof local_port, "%u", static_cast<unsigned>(ntohs(record->id.idiag_sport)));
    snprintf(remote_port, sizeof remote_port, "%u", static_cast<unsigned>(ntohs(record->id.idiag_dport)));
    socket_listing_line(ipv6, state, local, local_port, remote, remote_port);
}

// The errno of an error code the kernel sends negated; a code of INT_MIN has no positive twin.
int errno_of(int code) {
    return code == INT_MIN ? INT_MAX : -code;
}

}  // namespace

sock_diag_reader sock_diag_reader_for(int family, tcp_state_counts* counts, bool verbose) {
    sock_diag_reader reader{};
    reader.family = family;
    reader.verbose = verbose;
    reader.counts = counts;
    return reader;
}

sock_diag_step sock_diag_take(sock_diag_reader* reader, const uint8_t* bytes, size_t length) {
    size_t offset = 0;
    while (offset < length) {
        // The bytes are copied out before they are looked at: a datagram holds
        // them aligned, the fuzzer's input need not.
        nlmsghdr header;
        if (length - offset < sizeof header)
            return SOCK_DIAG_MALFORMED;
        memcpy(&header, bytes + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset)
            return SOCK_DIAG_MALFORMED;
        const uint8_t* payload = bytes + offset + sizeof header;
        const size_t payload_length = header.nlmsg_len - sizeof header;
        if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0)
            return SOCK_DIAG_INTERRUPTED;
        switch (header.nlmsg_type) {
            case SOCK_DIAG_BY_FAMILY: {
                inet_diag_msg record;
                if (payload_length < sizeof record)
                    return SOCK_DIAG_MALFORMED;
                memcpy(&record, payload, sizeof record);
                if (record.idiag_family != reader->family)
                    return SOCK_DIAG_MALFORMED;
                begin_dump(reader);
                ++reader->records;
                if (record.idiag_state >= 1 && record.idiag_state <= TCP_STATE_COUNT)
                    ++reader->counts->of_state[record.idiag_state - 1];
                if (reader->verbose)
                    list_record(&record);
                break;
            }
            case NLMSG_DONE: {
                // Since Linux 4.x the end carries the dump's own result: a
                // negative one means the dump stopped on an error.
                int code = 0;
                if (payload_length >= sizeof code)
                    memcpy(&code, payload, sizeof code);
                if (code < 0) {
                    reader->error = errno_of(code);
                    return SOCK_DIAG_ERROR_REPLY;
                }
                begin_dump(reader);
                return SOCK_DIAG_DONE;
            }
            case NLMSG_ERROR: {
                // An acknowledgement (code 0) is no answer to a dump request.
                int code = 0;
                if (payload_length < sizeof code)
                    return SOCK_DIAG_MALFORMED;
                memcpy(&code, payload, sizeof code);
                if (code >= 0)
                    return SOCK_DIAG_MALFORMED;
                reader->error = errno_of(code);
                return SOCK_DIAG_ERROR_REPLY;
            }
            case NLMSG_NOOP:
                break;
            default:  // NLMSG_OVERRUN and every type a dump of sockets does not send
                return SOCK_DIAG_MALFORMED;
        }
        // Messages are padded to 4 bytes; the last one of a datagram need not be.
        const size_t advance = NLMSG_ALIGN(header.nlmsg_len);
        offset = advance < length - offset ? offset + advance : length;
    }
    return SOCK_DIAG_MORE;
}

int sock_diag_count(int family, tcp_state_counts* counts, bool verbose, const socket_filter* filter) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -errno;
    // The kernel answers a dump at once; a reply that stops coming must not hang the probe.
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
        nlattr filter_header;
        uint8_t bytecode[SOCKET_FILTER_BYTECODE_MAX];
    } request;
    memset(&request, 0, sizeof request);
    const size_t bytecode_length = socket_filter_bytecode(filter, request.bytecode);
    size_t length = offsetof(decltype(request), filter_header);
    if (bytecode_length > 0) {
        request.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
        request.filter_header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + bytecode_length);
        length += NLA_HDRLEN + bytecode_length;
    }
    request.header.nlmsg_len = static_cast<uint32_t>(length);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // The states 1 to 11, the mask ss sends: request sockets come with SYN_RECV's bit (the kernel adds their
    // own), time-wait ones with TIME_WAIT's. The bits above are pseudo-states: since Linux 6.7 one of them asks
    // for sockets that are only bound, which the kernel reports as CLOSE and no socket table holds.
    request.body.idiag_states = SOCK_DIAG_STATES;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(fd, &request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        int error = errno;
        close(fd);
        return -error;
    }

    int result = sock_diag_read(fd, family, counts, verbose);
    close(fd);
    return result;
}

int sock_diag_read(int fd, int family, tcp_state_counts* counts, bool verbose) {
    const char* name = family_name(family);
    auto* buffer = static_cast<uint8_t*>(resize_block(nullptr, SOCK_DIAG_BUFFER_SIZE));
    sock_diag_reader reader = sock_diag_reader_for(family, counts, verbose);
    for (;;) {
        sockaddr_nl from{};
        iovec vector = {buffer, SOCK_DIAG_BUFFER_SIZE};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        ssize_t got = recvmsg(fd, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && !reader.started) {
            int error = errno;
            free(buffer);
            return -error;
        }
        if (got < 0)
            probe_fail(PROBE_UNKNOWN, errno, "error reading NETLINK_SOCK_DIAG reply for %s", name);
        if (got == 0)  // the sender is gone before the end of the dump
            probe_fail(PROBE_UNKNOWN, 0, "NETLINK_SOCK_DIAG dump of %s cut short", name);
        if ((message.msg_flags & MSG_TRUNC) != 0)
            probe_fail(PROBE_UNKNOWN, 0, "truncated NETLINK_SOCK_DIAG reply for %s", name);
        if (from.nl_pid != 0)
            continue;  // not from the kernel
        sock_diag_step step = sock_diag_take(&reader, buffer, static_cast<size_t>(got));
        if (step == SOCK_DIAG_MORE)
            continue;
        if (step == SOCK_DIAG_DONE)
            break;
        if (step == SOCK_DIAG_ERROR_REPLY && !reader.started) {
            free(buffer);
            return -reader.error;
        }
        if (step == SOCK_DIAG_ERROR_REPLY)
            probe_fail(PROBE_UNKNOWN, reader.error, "NETLINK_SOCK_DIAG dump of %s cut short", name);
        if (step == SOCK_DIAG_INTERRUPTED)
            probe_fail(PROBE_UNKNOWN, 0, "NETLINK_SOCK_DIAG dump of %s interrupted", name);
        probe_fail(PROBE_UNKNOWN, 0, "malformed NETLINK_SOCK_DIAG reply for %s", name);
    }
    free(buffer);
    return 0;
}
