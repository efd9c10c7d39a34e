// probe_failover: asks the multipath daemon for its list of paths over the daemon's command socket and reports
// the paths of a map whose line does not show them active and ready; with ranges, also asks for the map tree
// and judges the fewest healthy paths of any map. With --nvme it judges the paths of the kernel's native NVMe
// multipath from sysfs instead, by the same rules.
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
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "multipath_reply.h"
#include "nvme_paths.h"
#include "probe.h"
#include "thresholds.h"

namespace {

// Where the daemon listens. Old daemons use the file-system socket the probe names in its reports; current
// ones listen on the abstract name, and the newest also on a socket file under /run. The first that accepts
// and is held by root is used.
const char daemon_socket_path[] = "/var/run/multipathd.sock";
const char current_socket_path[] = "/run/multipathd.socket";
// Written as reports show it: the '@' stands for the NUL byte that begins an abstract address.
const char abstract_socket_name[] = "@/org/kernel/linux/storage/multipathd";

// The commands: each sent with its terminating NUL, which the length counts. Every daemon generation knows
// both; the map tree is asked for only when ranges are given.
const char paths_command[] = "show paths";
const char topology_command[] = "show topology";

// The pause before a request the daemon answered as busy is sent again.
const long busy_pause_nanoseconds = 200000000;

// The value getopt_long gives for --nvme, which has no short form.
constexpr int nvme_option = 256;

const option long_options[] = {
    {"nvme", no_argument, nullptr, nvme_option},   {"warning", required_argument, nullptr, 'w'},
    {"critical", required_argument, nullptr, 'c'}, {"timeout", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},        {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0},
};

[[noreturn]] void print_usage(FILE* stream) {
    print_version_line(stream);
    fputs("This plugin checks the multipath topology status.\n", stream);
    print_notice_line(stream);
    fputs("Usage:\n", stream);
    fprintf(stream, "  %s [OPTION]...\n", probe_name);
    fputs("Options:\n", stream);
    fputs("  -w, --warning RANGE     warning range of the fewest healthy paths of any map\n", stream);
    fputs("  -c, --critical RANGE    critical range of the fewest healthy paths of any map\n", stream);
    fputs("                          (active and ready; a map without one counts 0, and so does no map at all)\n",
          stream);
    fputs("      --nvme              judge the kernel's native NVMe multipath paths (sysfs) instead of the maps\n",
          stream);
    fputs("                          of multipathd: a namespace's paths for a map's (no root needed)\n", stream);
    fprintf(stream, "  -t, --timeout SECONDS   seconds to wait for multipathd (default: %d)\n", PROBE_DEFAULT_TIMEOUT);
    fputs(PROBE_USAGE_VERBOSE_LINE, stream);
    fputs(PROBE_USAGE_HELP_LINE, stream);
    fputs(PROBE_USAGE_VERSION_LINE, stream);
    fputs("Examples:\n", stream);
    fprintf(stream, "  %s\n", probe_name);
    fprintf(stream, "  %s -w 2: -c 1:    # WARNING below two healthy paths in a map, CRITICAL at none\n", probe_name);
    fprintf(stream, "  %s --nvme -c 2:   # CRITICAL below two usable paths of an NVMe namespace\n", probe_name);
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

// Sends one command and receives its reply frame: the payload in a new block the caller frees, with a NUL
// after it, so that a payload without a NUL of its own is still a terminated text.
char* ask_daemon(int fd, const char* command, size_t size, const exchange_deadline& deadline) {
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

// After a busy answer: waits the pause before the next try, or ends the run with the daemon's text when the
// time limit leaves no room for another try.
void pause_before_retry(const exchange_deadline& deadline, const char* text) {
    timespec left{};
    if (!time_left(deadline, &left) || (left.tv_sec == 0 && left.tv_nsec <= busy_pause_nanoseconds))
        probe_fail(PROBE_UNKNOWN, 0, "multipathd replied: %s", text);
    timespec pause = {0, busy_pause_nanoseconds};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Ends the run for an answer that is no list.
void fail_unless_list(multipath_answer answer, const char* text) {
    if (answer == MULTIPATH_EMPTY)
        probe_fail(PROBE_UNKNOWN, 0, "multipathd sent an empty reply");
    if (answer == MULTIPATH_OTHER || answer == MULTIPATH_BUSY)
        probe_fail(PROBE_UNKNOWN, 0, "multipathd replied: %s", text);
}

// Sends command until the daemon answers anything but busy, pausing between tries within the time limit,
// and ends the run for an answer that is no list. judge(reply, &text) gives the answer to each reply (and
// the daemon's text for one that is no list); the reply of the list is returned for the caller to free.
template <typename Judge>
char* ask_for_list(int fd, const char* command, size_t size, const exchange_deadline& deadline, Judge judge) {
    for (;;) {
        char* reply = ask_daemon(fd, command, size, deadline);
        const char* text = nullptr;
        const multipath_answer answer = judge(reply, &text);
        if (answer != MULTIPATH_BUSY) {
            fail_unless_list(answer, text);
            return reply;
        }
        pause_before_retry(deadline, text);  // text lies in the reply
        free(reply);
    }
}

// A range as the performance data writes it, rebuilt from what was read, so that no text of the command line
// reaches the line: [@][start:]end, start "~" for minus infinity, an empty end for plus infinity.
void format_range(const value_range* range, char* text, size_t size) {
    text[0] = '\0';
    if (range == nullptr)
        return;
    int used = snprintf(text, size, "%s", range->alert_mode == ALERT_WHEN_INSIDE ? "@" : "");
    if (range->low_unbounded)
        used += snprintf(text + used, size - static_cast<size_t>(used), "~:");
    else if (range->low != 0 || range->high_unbounded)
        used += snprintf(text + used, size - static_cast<size_t>(used), "%g:", range->low);
    if (!range->high_unbounded)
        snprintf(text + used, size - static_cast<size_t>(used), "%g", range->high);
}

// The run of --nvme: every path of the native NVMe multipath judged, the status line written in the shape
// of the daemon's, a namespace for a map; returns the status.
unsigned judge_nvme_paths(bool verbose, const threshold_pair* thresholds, bool ranges) {
    nvme_census census{};
    const int error = nvme_census_read(NVME_SUBSYSTEM_CLASS, &census);
    if (error != 0)
        probe_fail(PROBE_UNKNOWN, error, "cannot read %s", NVME_SUBSYSTEM_CLASS);
    if (verbose)
        nvme_census_list(&census, stdout);
    // A faulty path is CRITICAL, and so, without ranges, is a namespace the kernel shows without a path.
    unsigned status = PROBE_OK;
    if (ranges)
        status = thresholds_status(thresholds, census.fewest_usable);
    if (census.faulty > 0 || (!ranges && census.weakest != nullptr && census.fewest_usable == 0))
        status = PROBE_CRITICAL;
    if (!ranges && status == PROBE_OK) {
        printf("%s %s\n", probe_short_name, status_label(status));
    } else if (!ranges && census.faulty == 0) {
        printf("%s %s: namespace %s has 0 usable path(s)\n", probe_short_name, status_label(status), census.weakest);
    } else if (!ranges) {
        printf("%s %s: found %d faulty path(s)\n", probe_short_name, status_label(status), census.faulty);
    } else {
        char warning_range[64];
        char critical_range[64];
        format_range(thresholds->warning_range, warning_range, sizeof warning_range);
        format_range(thresholds->critical_range, critical_range, sizeof critical_range);
        printf("%s %s: ", probe_short_name, status_label(status));
        if (census.faulty > 0)
            printf("found %d faulty path(s), ", census.faulty);
        if (census.weakest != nullptr)
            printf("namespace %s has %d usable path(s)", census.weakest, census.fewest_usable);
        else
            fputs("no NVMe namespace", stdout);
        printf(" | paths=%d healthy=%d faulty=%d namespaces=%zu fewest_healthy=%d;%s;%s\n",
               census.usable + census.faulty, census.usable, census.faulty, census.namespace_count,
               census.fewest_usable, warning_range, critical_range);
    }
    nvme_census_free(&census);
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    probe_set_name(argv[0]);

    bool verbose = false;
    bool nvme = false;
    const char* warning_text = nullptr;
    const char* critical_text = nullptr;
    const char* timeout_text = nullptr;
    int option;
    while ((option = getopt_long(argc, argv, "w:c:t:vhV", long_options, nullptr)) != -1) {
        switch (option) {
            case 'w':
                warning_text = optarg;
                break;
            case 'c':
                critical_text = optarg;
                break;
            case 't':
                timeout_text = optarg;
                break;
            case 'v':
                verbose = true;
                break;
            case nvme_option:
                nvme = true;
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
    threshold_pair* thresholds = nullptr;
    if (thresholds_parse(&thresholds, warning_text, critical_text) == 1)
        print_usage(stderr);
    const bool ranges = warning_text != nullptr || critical_text != nullptr;

    if (nvme) {
        const unsigned status = judge_nvme_paths(verbose, thresholds, ranges);
        thresholds_free(thresholds);
        return static_cast<int>(status);
    }

    if (getuid() != 0)
        probe_fail(PROBE_UNKNOWN, 0, "need to be root");

    regex_t healthy;
    int code = regcomp(&healthy, healthy_path_pattern, REG_EXTENDED | REG_NOSUB);
    if (code != 0) {
        char error_text[256];
        regerror(code, &healthy, error_text, sizeof error_text);
        probe_fail(PROBE_UNKNOWN, 0, "regcomp() failed: %s", error_text);
    }

    // One connection, one time limit for everything: an 8-byte length in host byte order, then the payload,
    // in each direction, once per request. A request the daemon was too busy for is sent again.
    const exchange_deadline deadline = deadline_after(timeout);
    int fd = connect_to_daemon(deadline);
    FILE* listing = verbose ? stdout : nullptr;
    path_census paths{};
    free(ask_for_list(fd, paths_command, sizeof paths_command, deadline, [&](char* reply, const char** text) {
        return multipath_paths_judge(reply, &healthy, listing, &paths, text);
    }));
    regfree(&healthy);

    if (!ranges) {
        close(fd);
        thresholds_free(thresholds);
        if (paths.faulty > 0) {
            printf("%s %s: found %d faulty path(s)\n", probe_short_name, status_label(PROBE_CRITICAL), paths.faulty);
            return PROBE_CRITICAL;
        }
        printf("%s %s\n", probe_short_name, status_label(PROBE_OK));
        return PROBE_OK;
    }

    // The weakest map's name points into the tree, which is kept until the line is written.
    map_census maps{};
    char* tree =
        ask_for_list(fd, topology_command, sizeof topology_command, deadline,
                     [&](char* reply, const char** text) { return multipath_maps_judge(reply, listing, &maps, text); });
    close(fd);

    // The worse of the two verdicts: a faulty path is CRITICAL, the fewest healthy paths of a map are judged
    // by the ranges.
    unsigned status = thresholds_status(thresholds, maps.fewest_healthy);
    if (paths.faulty > 0)
        status = PROBE_CRITICAL;
    char warning_range[64];
    char critical_range[64];
    format_range(thresholds->warning_range, warning_range, sizeof warning_range);
    format_range(thresholds->critical_range, critical_range, sizeof critical_range);
    printf("%s %s: ", probe_short_name, status_label(status));
    if (paths.faulty > 0)
        printf("found %d faulty path(s), ", paths.faulty);
    if (maps.weakest != nullptr)
        printf("map %s has %d healthy path(s)", maps.weakest, maps.fewest_healthy);
    else
        fputs("no multipath map", stdout);
    printf(" | paths=%d healthy=%d faulty=%d maps=%d fewest_healthy=%d;%s;%s\n", paths.healthy + paths.faulty,
           paths.healthy, paths.faulty, maps.maps, maps.fewest_healthy, warning_range, critical_range);
    free(tree);
    thresholds_free(thresholds);
    return static_cast<int>(status);
}
