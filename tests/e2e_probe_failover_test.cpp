// probe_failover end to end: the unchanged binary against a stand-in multipath daemon inside private mount and
// network namespaces. The stand-in checks the request frame and answers with frames in the shapes real daemons
// write. Every test has a network namespace of its own, so no abstract socket of the host is ever reached.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The tests expect the probe to try these three names in this order: the old file, the file under
// /run, then the abstract name. In the last one "@" stands for the leading NUL byte of an abstract
// address; unix_address does that translation, while reports and messages keep the "@" form.
const char old_socket[] = "/var/run/multipathd.sock";
const char current_socket[] = "/run/multipathd.socket";
const char abstract_socket[] = "@/org/kernel/linux/storage/multipathd";

// Lines multipathd 0.9.4 wrote on Debian 12 (scsi_debug paths), trailing blanks included.
const std::string header = "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check \n";
const std::string healthy_path = "2:0:0:0 sdb 8:16  1   active ready  running XXXXXXXXXX 4/4   \n";
const std::string failed_path = "3:0:0:0 sda 8:0   50  failed faulty running XX........ 2/8   \n";
const std::string offline_path = "2:0:0:0 sdb 8:16  1   failed faulty offline XXXXXXXXXX 2/2   \n";
const std::string orphan_header = "hcil    dev dev_t pri dm_st chk_st dev_st  next_check\n";
const std::string orphan_path = "2:0:0:0 sda 8:0   1   undef undef  unknown orphan    \n";
// In a verbose listing this line is expected directly after each path that counts as faulty. It
// starts with a blank and a single backslash; the second backslash is only C++ escaping.
const std::string mark = " \\ faulty path detected!\n";

// A frame as the daemon writes it: the 8-byte length in host byte order, then the payload.
std::string length_field(uint64_t length) {
    // The object's own bytes are copied, so the field has the host's byte order by construction.
    // On a little-endian machine a length of 11 becomes 0b followed by seven zero bytes.
    return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}
std::string frame(const std::string& payload) {
    return length_field(payload.size()) + payload;
}

// What the probe must send: the length, then the command and its NUL.
const std::string paths_request = length_field(11) + std::string("show paths\0", 11);
// The explicit count is needed in both requests: a std::string built from the bare literal would
// stop at the NUL and lose it. "show topology" has 13 characters, so 14 takes in the NUL, and the
// length field must say 14 as well.
const std::string topology_request = length_field(14) + std::string("show topology\0", 14);

// One request frame as it arrives: the 8-byte length and at most 64 bytes of payload; empty when the
// probe hung up first.
int read_request_bytes(int fd, std::string* request, size_t wanted) {
    // The argument wanted is the total size the request should reach, not the number of bytes to
    // add, so a second call with a larger total carries on where the first stopped. Each recv is
    // capped at what is still missing, which leaves the bytes of a following request in the
    // socket. On end of stream or an error it returns -1, and the bytes read so far stay in the
    // string.
    char buffer[64];
    while (request->size() < wanted) {
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, wanted - request->size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        request->append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

std::string read_request(int fd) {
    std::string request;
    // The memcpy below needs all 8 bytes, hence the early return. A probe that closes before
    // sending gives an empty string, which ends the loop in serve; one that closes after 3 bytes
    // gives those 3 bytes, which serve reports as a bad request.
    if (read_request_bytes(fd, &request, 8) != 0)
        return request;
    uint64_t length;
    memcpy(&length, request.data(), sizeof length);
    read_request_bytes(fd, &request, 8 + std::min<uint64_t>(length, 64));
    return request;
}

std::string escaped(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        char hex[8];
        // The condition picks the format, not the value, so c is passed to either "%c" or
        // "\\x%02x". A NUL becomes \x00, and a backslash becomes \x5c so that it can't be mistaken
        // for the start of an escape. The loop variable must be unsigned: a negative char would be
        // sign-extended and print as eight hex digits instead of two.
        snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
        text += hex;
    }
    return text;
}

enum class hangup {
    after_answer,  // answers, then closes its end
    never,         // answers and keeps the connection open
    at_once,       // closes the connection as soon as it is accepted
    after_length,  // reads the 8-byte length of the request, then closes
};

// Describes one daemon for one run. An empty address list is allowed and means a daemon that
// listens nowhere. A name must not appear in both addresses and squatted, because the second bind
// to it would fail. The answers are raw bytes for the wire, so a test can send a broken frame as
// easily as a whole one.
struct stand_in {
    std::vector<std::string> addresses = {old_socket};  // "@name" for an abstract name
    // Must not be empty in the modes after_answer and never, since serve falls back to the last
    // element. The other two modes hang up before any answer and don't look at it.
    std::vector<std::string> answers;                   // to the first request, the second, ...
    hangup mode = hangup::after_answer;
    std::vector<std::string> squatted;  // held by a process of uid 65534 that answers a forged healthy list
};

// Turns a name into an address together with the length to pass to bind. The name must not be
// empty and must fit in sun_path.
sockaddr_un unix_address(const std::string& name, socklen_t* length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name[0] == '@') {
        // The "@" is skipped and sun_path[0] keeps the zero from the initialization, which is what
        // marks an abstract address. The length must then end exactly at the name, because every
        // byte within it belongs to an abstract name, trailing zeros too: passing the full
        // structure size would bind a different name from the one the probe connects to.
        memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
        *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
        // No terminator is copied; the zeroed structure supplies it.
        memcpy(address.sun_path, name.data(), name.size());
        *length = sizeof address;
    }
    return address;
}

// Binding a file name creates the socket file, so stage_run_directories must already have put its
// tmpfs in place. For an abstract name no file appears, and the network namespace alone keeps it
// apart from the host.
int listen_on(const std::string& name) {
    socklen_t length;
    sockaddr_un address = unix_address(name, &length);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0)
        harness::stage_fail("listen on " + name + ": " + strerror(errno));
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    if (!harness::send_bytes(fd, bytes))
        harness::stage_fail("stand-in send: " + std::string(strerror(errno)));
}

// /var/run is a link to /run on current systems: a tmpfs on /run then covers both; otherwise each gets one.
void stage_run_directories() {
    // lstat looks at the link itself; stat would follow it and see a directory, and the second
    // mount would then land on /run again. The fresh tmpfs is empty, so no socket file of the host
    // is visible to the probe.
    struct stat status {};
    harness::mount_tmpfs("/run");
    if (lstat("/var/run", &status) == 0 && !S_ISLNK(status.st_mode))
        harness::mount_tmpfs("/var/run");
}

// A squatter: a process of uid 65534, started from the stand-in, that holds name and answers every
// connection with a healthy path list. The credentials a client sees are those of the process that listens:
// a file socket is bound by root, where that user could not create it, and then listened on by the squatter.
void start_squatter(const std::string& name) {
    socklen_t length;
    sockaddr_un address = unix_address(name, &length);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The pipe carries one byte from the squatter once it listens. Returning only after that byte
    // means that a later connect by the probe finds a listener there and not just a bound socket.
    int ready[2];
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || pipe(ready) != 0)
        harness::stage_fail("squatter on " + name + ": " + strerror(errno));
    const pid_t stand_in_pid = getpid();
    pid_t squatter = fork();
    if (squatter < 0)
        harness::stage_fail("fork squatter: " + std::string(strerror(errno)));
    if (squatter == 0) {
        close(ready[0]);
        // The order matters: changing the groups needs the privilege that setuid gives up, so
        // setuid comes last.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            harness::stage_fail("squatter setuid: " + std::string(strerror(errno)));
        // Ends with the stand-in (set after setuid, which clears it).
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != stand_in_pid)
            _exit(0);
        // Must come after the change of user, as the kernel records the credentials that the
        // client will see at the time of listen.
        if (listen(fd, 4) != 0)
            harness::stage_fail("squatter listen: " + std::string(strerror(errno)));
        if (write(ready[1], "R", 1) != 1)
            _exit(1);
        // The forged list holds healthy paths only. The squatter tests give the real daemon a list
        // with a faulty path, so a probe that believed the squatter would print "failover OK" and
        // be noticed.
        const std::string forged = frame(header + healthy_path + healthy_path);
        for (;;) {
            int connection = accept(fd, nullptr, nullptr);
            if (connection < 0)
                continue;
            char request[64];
            // One recv is enough because the request is not checked here. MSG_NOSIGNAL keeps the
            // squatter alive when a client has already gone, so it can serve the next connection.
            if (recv(connection, request, sizeof request, 0) > 0)
                send(connection, forged.data(), forged.size(), MSG_NOSIGNAL);
            close(connection);
        }
    }
    // The parent's copy of the write end has to go before the read. Otherwise a squatter that died
    // early would leave the pipe open, and the read would block instead of returning 0.
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1)
        harness::stage_fail("the squatter on " + name + " ended before it listened");
    close(ready[0]);
    // After this the squatter is the only process holding the listening socket.
    close(fd);
}

// The stand-in daemon. It reports where the probe connected and what it sent, before it answers, so the
// report is complete by the time the probe can end.
void serve(const stand_in& daemon) {
    if (daemon.mode == hangup::at_once || daemon.mode == hangup::after_length) {
        // A real-time stand-in on the probe's one CPU runs the moment the probe's connect or first write wakes
        // it, and hangs up before the probe's next write: the probe then writes to a closed peer every time.
        sched_param priority{};
        // The lowest real-time priority is enough, since a SCHED_FIFO task runs ahead of any task
        // under the normal scheduling policy.
        priority.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
            harness::stage_fail("SCHED_FIFO for the stand-in: " + std::string(strerror(errno)));
    }
    // Squatters and listeners are all in place before server_ready is called, so readiness covers
    // every name of the test.
    for (const auto& name : daemon.squatted)
        start_squatter(name);
    std::vector<pollfd> listeners;
    for (const auto& address : daemon.addresses)
        listeners.push_back({listen_on(address), POLLIN, 0});
    harness::server_ready();
    while (poll(listeners.data(), listeners.size(), -1) < 0 && errno == EINTR) {
    }
    size_t which = 0;
    while (which < listeners.size() && listeners[which].revents == 0)
        ++which;
    if (which == listeners.size())
        harness::stage_fail("stand-in poll: " + std::string(strerror(errno)));
    // One connection is served per run. If the probe connected a second time, that connection
    // would wait in the backlog without an answer.
    int connection = accept(listeners[which].fd, nullptr, nullptr);
    if (connection < 0)
        harness::stage_fail("stand-in accept: " + std::string(strerror(errno)));
    harness::report("connection on " + daemon.addresses[which] + ";");

    if (daemon.mode == hangup::at_once) {
        // Reported before the close, because the close is what lets the probe fail and end. The
        // pause after it keeps this mode from running on into the code for the others.
        harness::report("hung up;");
        close(connection);
        pause();
    }
    if (daemon.mode == hangup::after_length) {
        std::string request;
        char buffer[8];
        // Takes the 8 bytes of the length and no more, so the hangup falls between the probe's
        // length and its payload.
        while (request.size() < 8) {
            ssize_t n = recv(connection, buffer, 8 - request.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        // The expected bytes are the first 8 of the path request, the number 11 in host order. If
        // the probe closed early, the shorter string differs and is shown in escaped form.
        harness::report(request == paths_request.substr(0, 8) ? "length ok;hung up;"
                                                              : "bad length: " + escaped(request) + ";");
        close(connection);
        pause();
    }
    // One request after the other, each answered with the next answer; the last answer is given again to
    // every further request.
    for (size_t turn = 0;; ++turn) {
        std::string request = read_request(connection);
        if (request.empty())
            break;
        harness::report(request == paths_request      ? "request ok;"
                        : request == topology_request ? "topology ok;"
                                                      : "bad request: " + escaped(request) + ";");
        // With two answers, turn 0 gets the first and turn 1 the second; turn 2 and later get the
        // second again. A single "timeout" answer thus keeps the daemon busy for as long as the
        // probe asks.
        const std::string& answer = turn < daemon.answers.size() ? daemon.answers[turn] : daemon.answers.back();
        send_all(connection, answer);
        // With two answers the connection closes after turn 1, as 1 + 1 >= 2. For a truncated
        // frame this close matters: it gives the probe an end of stream in place of the missing
        // bytes, so it doesn't have to wait for its time limit.
        if (daemon.mode == hangup::after_answer && turn + 1 >= daemon.answers.size())
            break;
    }
    close(connection);
    pause();
}

harness::run_options daemon_run(const stand_in& daemon, std::vector<std::string> args = {}) {
    harness::run_options options;
    options.args = std::move(args);
    options.new_net_namespace = true;
    options.stage = stage_run_directories;
    // The stand_in is captured by value, so the options stay usable after the caller's object is
    // gone or changed, and the same options can be run more than once.
    options.serve = [daemon] { serve(daemon); };
    if (daemon.mode == hangup::at_once || daemon.mode == hangup::after_length) {
        // This replaces the stage set above, so it has to stage the directories itself before it
        // pins the CPU.
        options.stage = [] {
            stage_run_directories();
            // Probe and stand-in share one CPU (both inherit this).
            cpu_set_t allowed;
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
                harness::stage_fail("sched_getaffinity: " + std::string(strerror(errno)));
            // Searches for the first CPU this process may use instead of assuming CPU 0, which a
            // container or cpuset may exclude. A successful sched_getaffinity yields at least one
            // CPU, so the search ends.
            int cpu = 0;
            while (!CPU_ISSET(cpu, &allowed))
                ++cpu;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                harness::stage_fail("sched_setaffinity: " + std::string(strerror(errno)));
        };
    }
    return options;
}

harness::probe_result run_failover(const harness::run_options& options) {
    return harness::run_probe(harness::probe_path("probe_failover"), options);
}

// The whole report of a run in which the probe connected to the old socket and sent one correct
// path request, and nothing else.
const std::string connected = std::string("connection on ") + old_socket + ";request ok;";

// One run of the probe with its expected outcome. The exit codes follow the plugin convention: 0
// OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. The mode comes last and has a default, so that most cases
// can leave it out.
struct reply_case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> answers;  // to each request in turn
    // A text ending in "..." is a pattern, not a literal: what precedes the dots must come first,
    // and after that only further path requests may follow.
    std::string report;                // the requests the stand-in saw after the connection
    std::string out;
    int exit_code;
    hangup mode = hangup::after_answer;
};

void expect_runs(const reply_case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const reply_case& c = cases[i];
        SCOPED_TRACE(c.what);
        stand_in daemon;
        daemon.answers = c.answers;
        daemon.mode = c.mode;
        auto result = run_failover(daemon_run(daemon, c.args));
        EXPECT_EQ(result.harness_error, "");
        const std::string connection = std::string("connection on ") + old_socket + ";";
        // For "request ok;request ok;..." the three dots are cut off, so at least two requests
        // must have been seen. The rest is then checked in steps of 11, the length of "request
        // ok;"; a cut-off or different entry fails. substr clamps at the end, so a report that is
        // too short gives a failed comparison and no exception.
        if (c.report.ends_with("...")) {
            // Asked again and again until the time limit: how often depends on the clock.
            const std::string first = connection + c.report.substr(0, c.report.size() - 3);
            EXPECT_EQ(result.report.substr(0, first.size()), first);
            for (size_t at = connection.size(); at < result.report.size(); at += 11)
                EXPECT_EQ(result.report.substr(at, 11), "request ok;");
        } else {
            EXPECT_EQ(result.report, connection + c.report);
        }
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// 160 healthy paths: a reply of about 10 kB, more than the probe once took.
std::string many_paths(int count) {
    // The count is the caller's choice. With 20000 lines the list has 56 + 20000 * 62 = 1240056
    // bytes, far more than one read is likely to return.
    std::string reply = header;
    for (int i = 0; i < count; ++i)
        reply += healthy_path;
    return reply;
}

TEST(probe_failover, judges_the_daemon_reply) {
    REQUIRE_NAMESPACES();
    // A large reply without a NUL, ended by a faulty line, which must be read to the last byte.
    std::string full = many_paths(20000);
    // This line has neither a newline nor a NUL behind it. The probe must still judge it, so the
    // verdict changes from OK to one faulty path only if the last line is handled without a
    // terminator.
    std::string last = "3:0:0:0 sda 8:0   50  failed faulty running XX........ 2/8";
    full += last;
    // A large reply that ends early at a NUL: whatever follows it is not looked at.
    std::string with_nul = many_paths(20000) + std::string(1, '\0') + failed_path;

    // The cases run from readable lists to replies that allow no verdict, which must end with 3. A
    // "timeout" reply is asked again, and is reported only when the time limit has passed. A
    // refusal is reduced to one line, and its bar is expected as "?" because a bar starts the
    // performance data in plugin output. The two truncated frames break at different points: one
    // announces 100 bytes and sends 50, the other stops after 4 bytes of the length.
    const reply_case cases[] = {
        {"healthy paths", {}, {frame(header + healthy_path + healthy_path)}, "request ok;", "failover OK\n", 0},
        {"failed by the daemon and offline in the kernel",
         {},
         {frame(header + healthy_path + failed_path + offline_path)},
         "request ok;",
         "failover CRITICAL: found 2 faulty path(s)\n",
         2},
        {"disks in no map are no faulty paths",
         {},
         {frame(orphan_header + healthy_path + orphan_path + healthy_path + orphan_path)},
         "request ok;",
         "failover OK\n",
         0},
        {"old bracketed style, extra arguments ignored",
         {"extra", "words"},
         {frame("hcil    dev dev_t pri dm_st   chk_st   next_check\n"
                "3:0:0:1 sdb 8:16  1   [active][ready] XXXXXXXXXX 19/20\n"
                "3:0:1:1 sdc 8:32  1   [failed][faulty] X......... 2/20\n")},
         "request ok;",
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"no paths: ok alone", {}, {frame(std::string("ok\n\0", 4))}, "request ok;", "failover OK\n", 0},
        {"160 paths", {}, {frame(many_paths(160))}, "request ok;", "failover OK\n", 0},
        {"verbose listing: orphans without a mark",
         {"-v"},
         {frame(orphan_header + healthy_path + "\n" + orphan_path + failed_path)},
         "request ok;",
         orphan_header + healthy_path + orphan_path + failed_path + mark +
             "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"a large reply, no NUL", {}, {frame(full)}, "request ok;", "failover CRITICAL: found 1 faulty path(s)\n", 2},
        {"a large reply, with a NUL", {}, {frame(with_nul)}, "request ok;", "failover OK\n", 0},
        {"busy, then the list",
         {},
         {frame(std::string("timeout\n\0", 9)), frame(header + failed_path)},
         "request ok;request ok;",
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"busy until the time limit",
         {"-t", "1"},
         {frame(std::string("timeout\n\0", 9))},
         "request ok;request ok;...",
         "probe_failover: multipathd replied: timeout\n",
         3,
         hangup::never},
        {"the daemon failed",
         {"-v"},
         {frame("fail\r\n")},
         "request ok;",
         "probe_failover: multipathd replied: fail\n",
         3},
        {"a refusal in several lines with a bar",
         {},
         {frame("fail\nmap | partition in use\n")},
         "request ok;",
         "probe_failover: multipathd replied: map ? partition in use\n",
         3},
        {"not a list: no header",
         {},
         {frame(failed_path)},
         "request ok;",
         "probe_failover: multipathd replied: 3:0:0:0 sda 8:0   50  failed faulty running XX........ 2/8\n",
         3},
        {"empty reply", {}, {frame("")}, "request ok;", "probe_failover: multipathd sent an empty reply\n", 3},
        {"payload shorter than announced",
         {},
         {length_field(100) + header.substr(0, 50)},
         "request ok;",
         "probe_failover: failed to receive message from multipathd\n",
         3},
        {"length not read in full",
         {},
         {length_field(10240).substr(0, 4)},
         "request ok;",
         "probe_failover: failed to receive message from multipathd\n",
         3},
    };
    expect_runs(cases, std::size(cases));
}

// What multipathd 0.9.4 answered in the lab guest (Debian 12, two scsi_debug hosts presenting two units,
// find_multipaths no) to "show paths" and "show topology": both maps whole; after one path of the first map
// was deleted; with a path of the first map taken offline in the kernel (find_multipaths strict, the second
// unit outside every map).
const std::string paths_whole = harness::fixture_text("fixtures/multipath/paths-whole");
const std::string tree_whole = harness::fixture_text("fixtures/multipath/topology-whole");
const std::string paths_removed = harness::fixture_text("fixtures/multipath/paths-removed");
const std::string tree_removed = harness::fixture_text("fixtures/multipath/topology-path-removed");
const std::string paths_offline = harness::fixture_text("fixtures/multipath/paths-path-offline");
const std::string tree_offline = harness::fixture_text("fixtures/multipath/topology-path-offline");
const std::string nothing_known = std::string("ok\n\0", 4);
// What multipathd 0.9.4 answered in the lab guest (Debian 12) for one disk of the kernel's SCSI target seen
// through three tcm_loop hosts, the third behind a target port group in the ALUA state Standby: whole (sdc
// active ghost); with sdb offline in the kernel.
const std::string standby_paths = harness::fixture_text("fixtures/multipath/paths-standby");
const std::string standby_tree = harness::fixture_text("fixtures/multipath/topology-standby");
const std::string standby_paths_offline = harness::fixture_text("fixtures/multipath/paths-standby-active-offline");
const std::string standby_tree_offline = harness::fixture_text("fixtures/multipath/topology-standby-active-offline");

// Text with the first line that holds part kept only when keep; every other line as it is.
std::string without_lines_of(const std::string& text, const std::string& part) {
    std::string kept;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size() - 1;
        const std::string line = text.substr(start, end + 1 - start);
        if (line.find(part) == std::string::npos)
            kept += line;
    }
    return kept;
}

// The standby fixture with the paths on sda and sdb left out: a map that has only its standby path, as the
// daemon lists it after the active paths are removed and before a read fails it.
const std::string only_standby_paths = without_lines_of(without_lines_of(standby_paths, " sda "), " sdb ");
const std::string only_standby_tree =
    without_lines_of(without_lines_of(without_lines_of(standby_tree, " sda "), " sdb "), "prio=50");
// The standby fixture with sdb's check in flight, its state as print.c writes PATH_PENDING ("i/o pending").
std::string with_sdb_pending(const std::string& text) {
    std::string changed = text;
    const size_t line = changed.find(" sdb ");
    const size_t at = changed.find("active ready ", line);
    return changed.replace(at, 13, "active i/o pending ");
}

TEST(probe_failover, judges_the_fewest_healthy_paths_of_a_map_with_ranges) {
    REQUIRE_NAMESPACES();
    const std::vector<std::string> ranges = {"-w", "2:", "-c", "1:"};
    const std::string asked = "request ok;topology ok;";
    const reply_case cases[] = {
        {"every map keeps two paths",
         ranges,
         {frame(paths_whole), frame(tree_whole)},
         asked,
         "failover OK: map 1Linux_scsi_debug_2000 has 2 healthy path(s) | paths=4 healthy=4 standby=0 faulty=0 "
         "pending=0 maps=2 "
         "fewest_healthy=2;2:;1:\n",
         0},
        {"a map lost one of two paths",
         ranges,
         {frame(paths_removed), frame(tree_removed)},
         asked,
         "failover WARNING: map 1Linux_scsi_debug_2000 has 1 healthy path(s) | paths=3 healthy=3 standby=0 faulty=0 "
         "pending=0 maps=2 "
         "fewest_healthy=1;2:;1:\n",
         1},
        {"the last map flushed: no map",
         ranges,
         {frame(orphan_header + orphan_path), frame(nothing_known)},
         asked,
         "failover CRITICAL: no multipath map | paths=0 healthy=0 standby=0 faulty=0 pending=0 maps=0 "
         "fewest_healthy=0;2:;1:\n",
         2},
        {"no path known at all",
         ranges,
         {frame(nothing_known), frame(nothing_known)},
         asked,
         "failover CRITICAL: no multipath map | paths=0 healthy=0 standby=0 faulty=0 pending=0 maps=0 "
         "fewest_healthy=0;2:;1:\n",
         2},
        {"a failed path is CRITICAL whatever the ranges say",
         {"-w", "1:"},
         {frame(paths_offline), frame(tree_offline)},
         asked,
         "failover CRITICAL: found 1 faulty path(s), map 1Linux_scsi_debug_2000 has 1 healthy path(s) | paths=2 "
         "healthy=1 standby=0 faulty=1 pending=0 maps=1 fewest_healthy=1;1:;\n",
         2},
        {"only a critical range, written in canonical form",
         {"--critical", "@0.5:3"},
         {frame(paths_removed), frame(tree_removed)},
         asked,
         "failover CRITICAL: map 1Linux_scsi_debug_2000 has 1 healthy path(s) | paths=3 healthy=3 standby=0 faulty=0 "
         "pending=0 maps=2 "
         "fewest_healthy=1;;@0.5:3\n",
         2},
        {"the tree busy, then given",
         ranges,
         {frame(paths_whole), frame("fail\ntimeout\n"), frame(tree_whole)},
         "request ok;topology ok;topology ok;",
         "failover OK: map 1Linux_scsi_debug_2000 has 2 healthy path(s) | paths=4 healthy=4 standby=0 faulty=0 "
         "pending=0 maps=2 "
         "fewest_healthy=2;2:;1:\n",
         0},
        {"the tree refused",
         ranges,
         {frame(paths_whole), frame("fail\n")},
         asked,
         "probe_failover: multipathd replied: fail\n",
         3},
        {"verbose: both answers listed",
         {"-v", "-w", "2:"},
         {frame(paths_removed), frame(tree_removed)},
         asked,
         paths_removed + tree_removed +
             "failover WARNING: map 1Linux_scsi_debug_2000 has 1 healthy path(s) | paths=3 healthy=3 standby=0 "
             "faulty=0 pending=0 maps=2 "
             "fewest_healthy=1;2:;\n",
         1},
        {"a standby path is usable",
         ranges,
         {frame(standby_paths), frame(standby_tree)},
         asked,
         "failover OK: map 36001405eadb000000000000000000000 has 3 healthy path(s) | paths=3 healthy=2 standby=1 "
         "faulty=0 pending=0 maps=1 fewest_healthy=3;2:;1:\n",
         0},
        {"an active path offline beside the standby one",
         ranges,
         {frame(standby_paths_offline), frame(standby_tree_offline)},
         asked,
         "failover CRITICAL: found 1 faulty path(s), map 36001405eadb000000000000000000000 has 2 healthy path(s) | "
         "paths=3 healthy=1 standby=1 faulty=1 pending=0 maps=1 fewest_healthy=2;2:;1:\n",
         2},
        {"only the standby path: judged by the ranges",
         ranges,
         {frame(only_standby_paths), frame(only_standby_tree)},
         asked,
         "failover WARNING: map 36001405eadb000000000000000000000 has 1 healthy path(s) | paths=1 healthy=0 "
         "standby=1 faulty=0 pending=0 maps=1 fewest_healthy=1;2:;1:\n",
         1},
        {"only the standby path, two needed",
         {"-c", "2:"},
         {frame(only_standby_paths), frame(only_standby_tree)},
         asked,
         "failover CRITICAL: map 36001405eadb000000000000000000000 has 1 healthy path(s) | paths=1 healthy=0 "
         "standby=1 faulty=0 pending=0 maps=1 fewest_healthy=1;;2:\n",
         2},
        {"a check in flight: no fault, not usable",
         ranges,
         {frame(with_sdb_pending(standby_paths)), frame(with_sdb_pending(standby_tree))},
         asked,
         "failover OK: map 36001405eadb000000000000000000000 has 2 healthy path(s) | paths=3 healthy=1 standby=1 "
         "faulty=0 pending=1 maps=1 fewest_healthy=2;2:;1:\n",
         0},
        {"verbose: the standby path marked as such",
         {"-v", "-w", "2:"},
         {frame(standby_paths), frame(standby_tree)},
         asked,
         standby_paths + " \\ standby path\n" + standby_tree +
             "failover OK: map 36001405eadb000000000000000000000 has 3 healthy path(s) | paths=3 healthy=2 "
             "standby=1 faulty=0 pending=0 maps=1 fewest_healthy=3;2:;\n",
         0},
        {"without ranges: a standby path and a check in flight are no fault",
         {},
         {frame(with_sdb_pending(standby_paths))},
         "request ok;",
         "failover OK\n",
         0},
        {"without ranges: no second request, the line as before",
         {},
         {frame(paths_removed)},
         "request ok;",
         "failover OK\n",
         0},
    };
    expect_runs(cases, std::size(cases));
}

// The status line is the verdict: a run that could not write it ends with 3, not with the status
// of the line it lost.
TEST(probe_failover, a_status_line_that_cannot_be_written_ends_with_3) {
    REQUIRE_NAMESPACES();
    stand_in daemon;
    daemon.answers = {frame(header + healthy_path)};
    // The same options serve both runs. The first shows that they give OK and 0 when the output
    // can be written, so a different ending in the second is due to standard output alone.
    auto options = daemon_run(daemon);
    auto written = run_failover(options);
    EXPECT_EQ(written.out, "failover OK\n");
    EXPECT_EQ(written.exit_code, 0);
    harness::expect_unknown_when_stdout_fails(harness::probe_path("probe_failover"), options);
}

TEST(probe_failover, refuses_a_reply_over_the_limit_before_reading_it) {
    REQUIRE_NAMESPACES();
    // Only the length arrives and the connection stays open: a probe that waited for the payload would hang.
    stand_in daemon;
    // One byte over the limit: 67108865 is announced and no payload follows.
    daemon.answers = {length_field(64 * 1024 * 1024 + 1)};
    daemon.mode = hangup::never;
    auto options = daemon_run(daemon);
    // Longer than the probe's own default limit of 10 seconds, so the harness does not cut the run
    // short before the probe has had its chance to give up by itself.
    options.timeout_seconds = 20;
    auto result = run_failover(options);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.report, connected);
    EXPECT_EQ(result.out, "probe_failover: reply from multipathd too long\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 3);
}

TEST(probe_failover, reads_a_reply_of_the_limit_whole) {
    REQUIRE_NAMESPACES();
    // 64 MiB exactly, no NUL: healthy paths, blanks, and a faulty line in the last bytes.
    const size_t limit = 64 * 1024 * 1024;
    const std::string last = "3:0:0:0 sda 8:0   50  failed faulty running XX........ 2/8";
    std::string reply = header;
    reply.reserve(limit);
    // Stops while there is still room for the faulty line and at least one blank, so the
    // subtraction below can't wrap around. With lines of 62 bytes this gives 1082399 healthy lines
    // and 67108794 bytes; the last line takes 58, which leaves 12 blanks to fill.
    while (reply.size() + healthy_path.size() + last.size() + 1 < limit)
        reply += healthy_path;
    reply += std::string(limit - reply.size() - last.size(), ' ') + last;
    // If the size were off by one, the test would no longer sit on the limit, so there is no point
    // in going on.
    ASSERT_EQ(reply.size(), limit);
    stand_in daemon;
    daemon.answers = {frame(reply)};
    auto options = daemon_run(daemon);
    options.allow_wrapper = false;  // a million lines would take valgrind minutes
    options.timeout_seconds = 60;
    auto result = run_failover(options);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.report, connected);
    EXPECT_EQ(result.out, "failover CRITICAL: found 1 faulty path(s)\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 2);
}

TEST(probe_failover, a_daemon_that_hangs_up_is_reported_not_a_sigpipe) {
    REQUIRE_NAMESPACES();
    // The reports show how far each exchange got. For the probe both end the same way, as a write
    // to a closed peer, so one expected message serves both.
    const std::pair<hangup, std::string> cases[] = {
        {hangup::at_once, std::string("connection on ") + old_socket + ";hung up;"},
        {hangup::after_length, std::string("connection on ") + old_socket + ";length ok;hung up;"},
    };
    for (const auto& [mode, report] : cases) {
        SCOPED_TRACE(report);
        stand_in daemon;
        daemon.mode = mode;
        auto result = run_failover(daemon_run(daemon));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.report, report);
        // The default action of SIGPIPE would end the probe by a signal, without a status line. A
        // signal of 0 together with exit code 3 shows that the failed write was handled as an
        // error.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.out, "probe_failover: failed to send message to multipathd\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
    }
}

TEST(probe_failover, uses_the_first_daemon_socket_that_accepts) {
    REQUIRE_NAMESPACES();
    // Each case drops the first name of the one before, so the next in order has to be used. The
    // daemon listens on every name in the list, and its report tells which one the probe picked.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{old_socket, current_socket, abstract_socket}, old_socket},
        {{current_socket, abstract_socket}, current_socket},
        {{abstract_socket}, abstract_socket},
    };
    for (const auto& [listening, used] : cases) {
        SCOPED_TRACE(used);
        stand_in daemon;
        daemon.addresses = listening;
        daemon.answers = {frame(header + healthy_path)};
        auto options = daemon_run(daemon);
        auto result = run_failover(options);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.report, "connection on " + used + ";request ok;");
        EXPECT_EQ(result.out, "failover OK\n");
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(probe_failover, uses_only_a_socket_held_by_root) {
    REQUIRE_NAMESPACES();
    // The report covers the daemon held by root only; a squatter reports nothing. An empty report
    // therefore means that the probe did not turn to the daemon.
    struct squatter_case {
        const char* what;
        std::vector<std::string> daemon;    // sockets of the root-held daemon
        std::vector<std::string> squatted;  // sockets of uid 65534
        std::string report;
        std::string out;
        int exit_code;
    };
    // A squatter must not stop the search: if a later name belongs to root, the probe uses it and
    // says nothing about the squatter. Only when no such socket is left is the refusal printed,
    // and it names the first squatted socket in search order.
    const squatter_case cases[] = {
        {"a squatter on the abstract name, no daemon",
         {},
         {abstract_socket},
         "",
         "probe_failover: multipathd socket @/org/kernel/linux/storage/multipathd is held by uid 65534, not root\n",
         3},
        {"a squatter on the abstract name, the daemon on the socket file under /run",
         {current_socket},
         {abstract_socket},
         std::string("connection on ") + current_socket + ";request ok;",
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"a squatter on the old socket file, the daemon on the abstract name",
         {abstract_socket},
         {old_socket},
         std::string("connection on ") + abstract_socket + ";request ok;",
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"squatters on the old socket file and the abstract name: the first is named",
         {},
         {old_socket, abstract_socket},
         "",
         "probe_failover: multipathd socket /var/run/multipathd.sock is held by uid 65534, not root\n",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in daemon;
        daemon.addresses = c.daemon;
        daemon.squatted = c.squatted;
        // Contains one faulty path, unlike the squatter's list, so the verdict itself tells whose
        // answer was read.
        daemon.answers = {frame(header + healthy_path + failed_path)};
        auto result = run_failover(daemon_run(daemon));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.report, c.report);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

TEST(probe_failover, reports_the_first_socket_when_none_accepts) {
    REQUIRE_NAMESPACES();
    struct failure_case {
        const char* what;
        std::function<void()> stage;
        std::string out;
    };
    // The error of the first name has to be the one reported. In the first case this can be told
    // apart: the missing file gives "No such file or directory", while an abstract name that
    // nobody holds gives "Connection refused".
    const failure_case cases[] = {
        {"no socket anywhere", stage_run_directories,
         "probe_failover: cannot connect to /var/run/multipathd.sock (No such file or directory)\n"},
        {"sockets with no listener",
         [] {
             stage_run_directories();
             // Bound and closed: the files stay, nobody listens.
             for (const char* name : {old_socket, current_socket}) {
                 socklen_t length;
                 sockaddr_un address = unix_address(name, &length);
                 int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                 if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
                     harness::stage_fail("bind " + std::string(name) + ": " + strerror(errno));
                 // Closing a bound socket does not remove its file, so connect finds the name but
                 // is refused.
                 close(fd);
             }
         },
         "probe_failover: cannot connect to /var/run/multipathd.sock (Connection refused)\n"},
        {"the socket cannot be created",
         [] {
             stage_run_directories();
             harness::refuse_sockets(-1, EMFILE);
         },
         "probe_failover: cannot connect to /var/run/multipathd.sock (Too many open files)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness::run_options options;
        options.new_net_namespace = true;
        options.stage = c.stage;
        auto result = run_failover(options);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
    }
}

const char version_line[] = "probe_failover (quorvel) v" QUORVEL_VERSION "\n";
const char notice_line[] =
    "Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n";
const std::string version_block = std::string(version_line) + notice_line;

std::string usage_text() {
    return version_line + std::string("This plugin checks the multipath topology status.\n") + notice_line +
           "Usage:\n"
           "  probe_failover [OPTION]...\n"
           "Options:\n"
           "  -w, --warning RANGE     warning range of the fewest healthy paths of any map\n"
           "  -c, --critical RANGE    critical range of the fewest healthy paths of any map\n"
           "                          (ready or standby; a map without one counts 0, and so does no map at all)\n"
           "      --nvme              judge the kernel's native NVMe multipath paths (sysfs) instead of the maps\n"
           "                          of multipathd, a namespace's paths for a map's\n"
           "  -t, --timeout SECONDS   seconds to wait for multipathd (default: 10)\n"
           "  -v, --verbose   show details for command-line debugging (the monitoring host may truncate the "
           "output)\n"
           "  -h, --help      display this help and exit\n"
           "  -V, --version   output version information and exit\n"
           "Examples:\n"
           "  probe_failover\n"
           "  probe_failover -w 2: -c 1:    # WARNING below two healthy paths in a map, CRITICAL at none\n"
           "  probe_failover --nvme -c 2:   # CRITICAL below two usable paths of an NVMe namespace\n";
}

TEST(probe_failover, an_unprivileged_user_asks_a_daemon_socket_held_by_root) {
    REQUIRE_NAMESPACES();
    // The stand-in runs as root on the abstract name, as daemons since 0.7.0 listen and answer anyone; a
    // socket file the user may not write is refused by the kernel; an older daemon refuses in words.
    const std::string abstract_connection = std::string("connection on ") + abstract_socket + ";";
    struct user_case {
        std::vector<std::string> args;
        std::vector<std::string> addresses;
        std::vector<std::string> answers;
        std::string report;
        std::string out;  // "" for the usage text
        int exit_code;
    };
    const std::vector<std::string> abstract = {abstract_socket};
    const user_case cases[] = {
        {{}, abstract, {frame(standby_paths)}, abstract_connection + "request ok;", "failover OK\n", 0},
        {{"-w", "2:", "-c", "1:"},
         abstract,
         {frame(standby_paths), frame(standby_tree)},
         abstract_connection + "request ok;topology ok;",
         "failover OK: map 36001405eadb000000000000000000000 has 3 healthy path(s) | paths=3 healthy=2 standby=1 "
         "faulty=0 pending=0 maps=1 fewest_healthy=3;2:;1:\n",
         0},
        {{},
         abstract,
         {frame(std::string("permission deny: need to be root\0", 33))},
         abstract_connection + "request ok;",
         "probe_failover: multipathd replied: permission deny: need to be root\n",
         3},
        {{},
         {old_socket},
         {frame(standby_paths)},
         "",
         "probe_failover: cannot connect to /var/run/multipathd.sock (Permission denied)\n",
         3},
        {{"-t", "0"}, abstract, {frame(standby_paths)}, "", "probe_failover: timeout must be positive integer\n", 3},
        {{"-h"}, abstract, {frame(standby_paths)}, "", usage_text(), 0},
        {{"--version"}, abstract, {frame(standby_paths)}, "", version_block, 0},
        {{"-V", "--bogus"}, abstract, {frame(standby_paths)}, "", version_block, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? c.addresses[0] + " " + c.answers[0].substr(8, 20) : c.args[0]);
        stand_in daemon;
        daemon.addresses = c.addresses;
        daemon.answers = c.answers;
        auto options = daemon_run(daemon, c.args);
        options.run_as_uid = 65534;
        options.argv0 = "probe_failover";
        auto result = harness::run_probe(harness::probe_path("probe_failover"), options);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.report, c.report);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

TEST(probe_failover, reads_the_time_limit_before_it_talks_to_the_daemon) {
    REQUIRE_NAMESPACES();
    // getopt starts its messages with argv[0], which is the full path in these runs. The probe's
    // own messages use the bare name instead.
    const std::string parser = harness::probe_path("probe_failover") + ": ";
    struct timeout_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        std::string report;  // what the stand-in saw
        int exit_code;
    };
    // 3600 is still accepted and 3601 is not. A negative value is expected under the "too large"
    // message, not the one about positive integers. Bad timeout values are reported on standard
    // output, while a missing argument or a range whose start lies above its end, such as "3:1",
    // gives the usage text on standard error. Only the two valid runs may reach the daemon.
    const timeout_case cases[] = {
        {{"-t", "1"}, "failover OK\n", "", connected, 0},
        {{"--timeout", "3600"}, "failover OK\n", "", connected, 0},
        {{"-t", "0"}, "probe_failover: timeout must be positive integer\n", "", "", 3},
        {{"--timeout=3601"}, "probe_failover: too large timeout value (greater than 3600)\n", "", "", 3},
        {{"-t", "-5"}, "probe_failover: too large timeout value (greater than 3600)\n", "", "", 3},
        {{"-t", "1.5"}, "probe_failover: failed to parse argument: '1.5'\n", "", "", 3},
        {{"-t", ""}, "probe_failover: failed to parse argument: ''\n", "", "", 3},
        {{"-t"}, "", parser + "option requires an argument -- 't'\n" + usage_text(), "", 3},
        {{"-w", "3:1"}, "", usage_text(), "", 3},
        {{"-w", "2:", "-c", "5:2"}, "", usage_text(), "", 3},
        {{"-c"}, "", parser + "option requires an argument -- 'c'\n" + usage_text(), "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        stand_in daemon;
        daemon.answers = {frame(header + healthy_path)};
        auto result = run_failover(daemon_run(daemon, c.args));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.report, c.report);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

TEST(probe_failover, an_unknown_option_prints_the_usage_on_stderr) {
    REQUIRE_NAMESPACES();
    harness::run_options options;
    options.new_net_namespace = true;
    options.stage = stage_run_directories;
    // The unknown option comes first and must end the run, so the "-V" behind it has no effect.
    // With the order reversed, the version is printed and the run ends with 0.
    options.args = {"--bogus", "-V"};
    // Fixes the name that getopt puts in front of its message, so the expected text needs no path.
    options.argv0 = "probe_failover";
    auto result = run_failover(options);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "probe_failover: unrecognized option '--bogus'\n" + usage_text());
    EXPECT_EQ(result.exit_code, 3);
}

}  // namespace
