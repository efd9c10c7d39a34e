// The multipath daemon's command socket: connect with the peer check, one framed exchange, the busy retry.
#include "multipath_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "probe.h"

// Old daemons use the file-system socket the reports name; current ones listen on the abstract name, and the
// newest also on a socket file under /run.
const char multipath_socket_path[] = "/var/run/multipathd.sock";
const char multipath_current_socket_path[] = "/run/multipathd.socket";
const char multipath_abstract_socket_name[] = "@/org/kernel/linux/storage/multipathd";

namespace {

[[noreturn]] void report_expiry(const probe_deadline& deadline) {
    probe_fail(PROBE_UNKNOWN, 0, "multipathd did not answer within %u s", deadline.seconds);
}

// Waits until fd is ready for events (or has an error or a hang-up, which the next call reports);
// the deadline passing first is fatal.
void wait_until_ready(int fd, short events, const probe_deadline& deadline) {
    for (;;) {
        timespec left{};
        if (!deadline_left(deadline, &left))
            report_expiry(deadline);
        pollfd watched = {fd, events, 0};
        int ready = ppoll(&watched, 1, &left, nullptr);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return;
    }
}

// Moves length bytes in one direction: sends them from data when sending, else receives them into data.
// Returns how many were moved, fewer at the end of the stream, on an error or a closed peer. Sent with
// MSG_NOSIGNAL: a daemon that hangs up yields EPIPE here instead of a SIGPIPE that would end the probe
// without a word. Each call waits for room or data first, so no call blocks past the deadline.
size_t transfer_fully(int fd, char* data, size_t length, bool sending, const probe_deadline& deadline) {
    size_t total = 0;
    while (length > 0) {
        wait_until_ready(fd, sending ? POLLOUT : POLLIN, deadline);
        ssize_t moved =
            sending ? send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT) : recv(fd, data, length, MSG_DONTWAIT);
        if (moved < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (moved == 0)
            break;
        data += moved;
        total += static_cast<size_t>(moved);
        length -= static_cast<size_t>(moved);
    }
    return total;
}

size_t write_fully(int fd, const void* data, size_t length, const probe_deadline& deadline) {
    return transfer_fully(fd, static_cast<char*>(const_cast<void*>(data)), length, true, deadline);
}

size_t read_fully(int fd, void* buffer, size_t length, const probe_deadline& deadline) {
    return transfer_fully(fd, static_cast<char*>(buffer), length, false, deadline);
}

// Connects fd to address, waiting at most until the deadline: a listener whose queue of pending connections
// is full makes connect wait, for as long as the socket's send timeout allows.
bool connect_before(int fd, const sockaddr_un& address, socklen_t length, const probe_deadline& deadline) {
    timespec left{};
    if (!deadline_left(deadline, &left))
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
    if (errno == EAGAIN || !deadline_left(deadline, &left))
        report_expiry(deadline);
    return false;
}

// Ends the run for an answer that is no list.
void fail_unless_list(multipath_answer answer, const char* text) {
    if (answer == MULTIPATH_EMPTY)
        probe_fail(PROBE_UNKNOWN, 0, "multipathd sent an empty reply");
    if (answer == MULTIPATH_OTHER || answer == MULTIPATH_BUSY)
        probe_fail(PROBE_UNKNOWN, 0, "multipathd replied: %s", text);
}

}  // namespace

// Anyone may bind the abstract name while the daemon does not hold it, so the peer's credentials decide.
int multipath_connect(const probe_deadline& deadline) {
    const char* const names[3] = {multipath_socket_path, multipath_current_socket_path, multipath_abstract_socket_name};
    sockaddr_un addresses[3];
    socklen_t lengths[3];
    for (auto& address : addresses) {
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
    }
    memcpy(addresses[0].sun_path, multipath_socket_path, sizeof multipath_socket_path);
    lengths[0] = sizeof addresses[0];
    memcpy(addresses[1].sun_path, multipath_current_socket_path, sizeof multipath_current_socket_path);
    lengths[1] = sizeof addresses[1];
    // An abstract name: a leading NUL, then the name without a terminator; the length ends with the name.
    memcpy(addresses[2].sun_path + 1, multipath_abstract_socket_name + 1, sizeof multipath_abstract_socket_name - 2);
    lengths[2] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof multipath_abstract_socket_name - 1);

    int first_error = 0;
    const char* foreign_socket = nullptr;  // the first socket met that another user holds
    uid_t foreign_uid = 0;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            probe_fail(PROBE_UNKNOWN, errno, "cannot connect to %s", multipath_socket_path);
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
    probe_fail(PROBE_UNKNOWN, first_error, "cannot connect to %s", multipath_socket_path);
}

void multipath_disconnect(int fd) {
    close(fd);
}

char* multipath_exchange(int fd, const char* command, const probe_deadline& deadline) {
    const size_t size = strlen(command) + 1;
    uint64_t length = size;
    if (write_fully(fd, &length, sizeof length, deadline) != sizeof length ||
        write_fully(fd, command, size, deadline) != size)
        probe_fail(PROBE_UNKNOWN, 0, "failed to send message to multipathd");
    if (read_fully(fd, &length, sizeof length, deadline) != sizeof length)
        probe_fail(PROBE_UNKNOWN, 0, "failed to receive message from multipathd");
    if (length > MULTIPATH_REPLY_LIMIT)
        probe_fail(PROBE_UNKNOWN, 0, "reply from multipathd too long");
    auto* reply = static_cast<char*>(alloc_zeroed(static_cast<size_t>(length) + 1));
    if (read_fully(fd, reply, static_cast<size_t>(length), deadline) != length)
        probe_fail(PROBE_UNKNOWN, 0, "failed to receive message from multipathd");
    return reply;
}

char* multipath_ask_for_list(int fd, const char* command, const probe_deadline& deadline, multipath_judge judge,
                             void* context) {
    for (;;) {
        char* reply = multipath_exchange(fd, command, deadline);
        const char* text = nullptr;
        const multipath_answer answer = judge(reply, context, &text);
        if (answer != MULTIPATH_BUSY) {
            fail_unless_list(answer, text);
            return reply;
        }
        // The text lies in the reply: the run ends with it when no room is left for another try.
        if (!pause_before_retry(deadline, MULTIPATH_BUSY_PAUSE_NANOSECONDS))
            probe_fail(PROBE_UNKNOWN, 0, "multipathd replied: %s", text);
        free(reply);
    }
}
