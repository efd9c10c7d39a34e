// probe_failover: asks the multipath daemon for its list of paths over the daemon's command socket and reports
// the paths whose line does not show them active and ready.
#include <getopt.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "multipath_reply.h"
#include "probe.h"

namespace {

// The reply payload, read once per run. The spare byte after the limit stays NUL, so a full reply that holds
// no NUL of its own is still a terminated text.
char reply_buffer[MULTIPATH_REPLY_LIMIT + 1];

// Where the daemon listens. Old daemons use the file-system socket the probe names in its reports; current
// ones listen on the abstract name, and the newest also on a socket file under /run. The first that accepts
// is used.
const char daemon_socket_path[] = "/var/run/multipathd.sock";
const char current_socket_path[] = "/run/multipathd.socket";
const char abstract_socket_name[] = "/org/kernel/linux/storage/multipathd";

// The one command: sent with its terminating NUL, which the length counts.
const char request_command[] = "show paths";

const option long_options[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void print_usage(FILE* stream) {
    print_version_line(stream);
    fputs("This plugin checks the multipath topology status.\n", stream);
    print_notice_line(stream);
    fputs("Usage:\n", stream);
    fprintf(stream, "  %s [OPTION]...\n", probe_name);
    fputs("Options:\n", stream);
    fputs(PROBE_USAGE_VERBOSE_LINE, stream);
    fputs(PROBE_USAGE_HELP_LINE, stream);
    fputs(PROBE_USAGE_VERSION_LINE, stream);
    fputs("Examples:\n", stream);
    fprintf(stream, "  %s\n", probe_name);
    finish_usage(stream);
}

// Writes length bytes; returns how many were written, fewer on an error or a closed peer. Sent with
// MSG_NOSIGNAL: a daemon that hangs up yields EPIPE here instead of a SIGPIPE that would end the probe
// without a word.
size_t write_fully(int fd, const void* data, size_t length) {
    const char* next = static_cast<const char*>(data);
    size_t total = 0;
    while (length > 0) {
        ssize_t written = send(fd, next, length, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (written == 0)
            break;
        next += written;
        total += static_cast<size_t>(written);
        length -= static_cast<size_t>(written);
    }
    return total;
}

// Reads length bytes; returns how many were read, fewer at the end of the stream or on an error.
size_t read_fully(int fd, void* buffer, size_t length) {
    char* next = static_cast<char*>(buffer);
    size_t total = 0;
    while (length > 0) {
        ssize_t got = read(fd, next, length);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (got == 0)
            break;
        next += got;
        total += static_cast<size_t>(got);
        length -= static_cast<size_t>(got);
    }
    return total;
}

// Connects to the first daemon socket that accepts and returns the descriptor. When none does, the report
// names the first socket and the error of that first attempt.
int connect_to_daemon() {
    sockaddr_un addresses[3];
    socklen_t lengths[3];
    for (auto& address : addresses) {
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
    }
    memcpy(addresses[0].sun_path, daemon_socket_path, sizeof daemon_socket_path);
    lengths[0] = sizeof addresses[0];
    memcpy(addresses[1].sun_path, current_socket_path, sizeof current_socket_path);
    lengths[1] = sizeof addresses[1];
    // An abstract name: a leading NUL, then the name without a terminator; the length ends with the name.
    memcpy(addresses[2].sun_path + 1, abstract_socket_name, sizeof abstract_socket_name - 1);
    lengths[2] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof abstract_socket_name - 1);

    int first_error = 0;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            probe_fail(PROBE_UNKNOWN, errno, "cannot connect to %s", daemon_socket_path);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addresses[i]), lengths[i]) == 0)
            return fd;
        int error = errno;
        close(fd);
        if (i == 0)
            first_error = error;
    }
    probe_fail(PROBE_UNKNOWN, first_error, "cannot connect to %s", daemon_socket_path);
}

}  // namespace

int main(int argc, char* argv[]) {
    probe_set_name(argv[0]);

    bool verbose = false;
    int option;
    while ((option = getopt_long(argc, argv, "vhV", long_options, nullptr)) != -1) {
        switch (option) {
            case 'v':
                verbose = true;
                break;
            case 'h':
                print_usage(stdout);
            case 'V':
                print_version_and_exit();
            default:
                print_usage(stderr);
        }
    }

    if (getuid() != 0)
        probe_fail(PROBE_UNKNOWN, 0, "need to be root");

    // One exchange: an 8-byte length in host byte order, then the payload, in each direction.
    int fd = connect_to_daemon();
    uint64_t length = sizeof request_command;
    if (write_fully(fd, &length, sizeof length) != sizeof length ||
        write_fully(fd, request_command, sizeof request_command) != sizeof request_command)
        probe_fail(PROBE_UNKNOWN, 0, "failed to send message to multipathd");
    if (read_fully(fd, &length, sizeof length) != sizeof length)
        probe_fail(PROBE_UNKNOWN, 0, "failed to receive message from multipathd");
    if (length > MULTIPATH_REPLY_LIMIT)
        probe_fail(PROBE_UNKNOWN, 0, "reply from multipathd too long");
    if (read_fully(fd, reply_buffer, length) != length)
        probe_fail(PROBE_UNKNOWN, 0, "failed to receive message from multipathd");
    reply_buffer[length] = '\0';
    close(fd);

    regex_t healthy;
    int code = regcomp(&healthy, healthy_path_pattern, REG_EXTENDED | REG_NOSUB);
    if (code != 0) {
        regerror(code, &healthy, reply_buffer, MULTIPATH_REPLY_LIMIT);
        probe_fail(PROBE_UNKNOWN, 0, "regcomp() failed: %s", reply_buffer);
    }
    const char* failure_text = nullptr;
    int faulty = multipath_reply_judge(reply_buffer, &healthy, verbose ? stdout : nullptr, &failure_text);
    regfree(&healthy);
    if (faulty < 0)
        probe_fail(PROBE_UNKNOWN, 0, "multipathd replied: %s", failure_text);

    if (faulty > 0) {
        printf("%s %s: found %d faulty path(s)\n", probe_short_name, status_label(PROBE_CRITICAL), faulty);
        return PROBE_CRITICAL;
    }
    printf("%s %s\n", probe_short_name, status_label(PROBE_OK));
    return PROBE_OK;
}
