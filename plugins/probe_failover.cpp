// probe_failover: asks the multipath daemon for its list of paths over the daemon's command socket and reports
// the paths whose line does not show them active and ready.
#include <getopt.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "multipath_reply.h"
#include "probe.h"

namespace {

// The reply payload, read once per run. The spare byte after the limit stays NUL, so a full reply that holds
// no NUL of its own is still a terminated text.
char reply_buffer[MULTIPATH_REPLY_LIMIT + 1];

// Where the daemon listens. Old daemons use the file-system socket the probe names in its reports; current
// ones listen on the abstract name, and the newest also on a socket file under /run. The first that accepts
// and is held by root is used.
const char daemon_socket_path[] = "/var/run/multipathd.sock";
const char current_socket_path[] = "/run/multipathd.socket";
// Written as reports show it: the '@' stands for the NUL byte that begins an abstract address.
const char abstract_socket_name[] = "@/org/kernel/linux/storage/multipathd";

// The one command: sent with its terminating NUL, which the length counts.
const char request_command[] = "show paths";

const option long_options[] = {
    {"timeout", required_argument, nullptr, 't'},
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
    fprintf(stream, "  -t, --timeout SECONDS   seconds to wait for multipathd (default: %d)\n", PROBE_DEFAULT_TIMEOUT);
    fputs(PROBE_USAGE_VERBOSE_LINE, stream);
    fputs(PROBE_USAGE_HELP_LINE, stream);
    fputs(PROBE_USAGE_VERSION_LINE, stream);
    fputs("Examples:\n", stream);
    fprintf(stream, "  %s\n", probe_name);
    finish_usage(stream);
}

// The time limit of the whole exchange with the daemon: connecting, sending the request and receiving the
// whole reply. A daemon that accepts and never answers, or answers a byte at a time, cannot hold the probe.
struct exchange_deadline {
    timespec at;       // on CLOCK_MONOTONIC
    unsigned seconds;  // the limit as given, for the report
};

exchange_deadline deadline_after(unsigned seconds) {
    exchange_deadline deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline.at);
    deadline.at.tv_sec += static_cast<time_t>(seconds);
    deadline.seconds = seconds;
    return deadline;
}

// The time left before the deadline; false once it has passed.
bool time_left(const exchange_deadline& deadline, timespec* left) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nanoseconds =
        (static_cast<int64_t>(deadline.at.tv_sec) - now.tv_sec) * 1000000000 + (deadline.at.tv_nsec - now.tv_nsec);
    if (nanoseconds <= 0)
        return false;
    left->tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    left->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return true;
}

[[noreturn]] void report_expiry(const exchange_deadline& deadline) {
    probe_fail(PROBE_UNKNOWN, 0, "multipathd did not answer within %u s", deadline.seconds);
}

// Waits until fd is ready for events (or has an error or a hang-up, which the next call reports);
// the deadline passing first is fatal.
void wait_until_ready(int fd, short events, const exchange_deadline& deadline) {
    for (;;) {
        timespec left{};
        if (!time_left(deadline, &left))
            report_expiry(deadline);
        pollfd watched = {fd, events, 0};
        int ready = ppoll(&watched, 1, &left, nullptr);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return;
    }
}

// Writes length bytes; returns how many were written, fewer on an error or a closed peer. Sent with
// MSG_NOSIGNAL: a daemon that hangs up yields EPIPE here instead of a SIGPIPE that would end the probe
// without a word. Each write waits for room first, so no call blocks past the deadline.
size_t write_fully(int fd, const void* data, size_t length, const exchange_deadline& deadline) {
    const char* next = static_cast<const char*>(data);
    size_t total = 0;
    while (length > 0) {
        wait_until_ready(fd, POLLOUT, deadline);
        ssize_t written = send(fd, next, length, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// Reads length bytes; returns how many were read, fewer at the end of the stream or on an error. Each read
// waits for data first, so no call blocks past the deadline.
size_t read_fully(int fd, void* buffer, size_t length, const exchange_deadline& deadline) {
    char* next = static_cast<char*>(buffer);
    size_t total = 0;
    while (length > 0) {
        wait_until_ready(fd, POLLIN, deadline);
        ssize_t got = recv(fd, next, length, MSG_DONTWAIT);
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

// Connects fd to address, waiting at most until the deadline: a listener whose queue of pending connections
// is full makes connect wait, for as long as the socket's send timeout allows.
bool connect_before(int fd, const sockaddr_un& address, socklen_t length, const exchange_deadline& deadline) {
    timespec left{};
    if (!time_left(deadline, &left))
        report_expiry(deadline);
    timeval wait{};
    wait.tv_sec = left.tv_sec;
    wait.tv_usec = left.tv_nsec / 1000;
    if (wait.tv_sec == 0 && wait.tv_usec == 0)
        wait.tv_usec = 1;  // 0 would mean no limit
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return true;
    // A blocking connect gives EAGAIN only when its wait ran out.
    if (errno == EAGAIN || !time_left(deadline, &left))
        report_expiry(deadline);
    return false;
}

// Connects to the first daemon socket that accepts and is held by root, and returns the descriptor.
// Anyone may bind the abstract name while the daemon does not hold it, so the peer's credentials decide:
// a socket held by another user is closed unused and the next one tried. When none is held by root, the
// report names the first socket held by another user, or else the first socket and the error of that
// first attempt.
int connect_to_daemon(const exchange_deadline& deadline) {
    const char* const names[3] = {daemon_socket_path, current_socket_path, abstract_socket_name};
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
    memcpy(addresses[2].sun_path + 1, abstract_socket_name + 1, sizeof abstract_socket_name - 2);
    lengths[2] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof abstract_socket_name - 1);

    int first_error = 0;
    const char* foreign_socket = nullptr;  // the first socket met that another user holds
    uid_t foreign_uid = 0;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            probe_fail(PROBE_UNKNOWN, errno, "cannot connect to %s", daemon_socket_path);
        int error = 0;
        if (connect_before(fd, addresses[i], lengths[i], deadline)) {
            ucred peer{};
            socklen_t size = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
                error = errno;
            else if (peer.uid == 0)
                return fd;
            else if (foreign_socket == nullptr) {
                foreign_socket = names[i];
                foreign_uid = peer.uid;
            }
        } else {
            error = errno;
        }
        close(fd);
        if (i == 0)
            first_error = error;
    }
    if (foreign_socket != nullptr)
        probe_fail(PROBE_UNKNOWN, 0, "multipathd socket %s is held by uid %u, not root", foreign_socket,
                   static_cast<unsigned>(foreign_uid));
    probe_fail(PROBE_UNKNOWN, first_error, "cannot connect to %s", daemon_socket_path);
}

}  // namespace

int main(int argc, char* argv[]) {
    probe_set_name(argv[0]);

    bool verbose = false;
    const char* timeout_text = nullptr;
    int option;
    while ((option = getopt_long(argc, argv, "t:vhV", long_options, nullptr)) != -1) {
        switch (option) {
            case 't':
                timeout_text = optarg;
                break;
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

    const unsigned timeout = read_timeout_argument(timeout_text);

    if (getuid() != 0)
        probe_fail(PROBE_UNKNOWN, 0, "need to be root");

    // One exchange: an 8-byte length in host byte order, then the payload, in each direction.
    const exchange_deadline deadline = deadline_after(timeout);
    int fd = connect_to_daemon(deadline);
    uint64_t length = sizeof request_command;
    if (write_fully(fd, &length, sizeof length, deadline) != sizeof length ||
        write_fully(fd, request_command, sizeof request_command, deadline) != sizeof request_command)
        probe_fail(PROBE_UNKNOWN, 0, "failed to send message to multipathd");
    if (read_fully(fd, &length, sizeof length, deadline) != sizeof length)
        probe_fail(PROBE_UNKNOWN, 0, "failed to receive message from multipathd");
    if (length > MULTIPATH_REPLY_LIMIT)
        probe_fail(PROBE_UNKNOWN, 0, "reply from multipathd too long");
    if (read_fully(fd, reply_buffer, length, deadline) != length)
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
