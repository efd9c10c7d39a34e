// probe_failover against a multipath daemon stand-in that misbehaves: absurd
// lengths, a frame dribbled out one byte at a time, a hang-up after the
// length, NUL bytes and very long lines in the payload, silence, a busy answer
// followed by silence, a queue of pending connections that is never served.
// Every run ends in one line on standard output with the verdict it is meant
// to give: the path judgement, or a fatal report with exit code 3; no signal,
// no hang.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string header = "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check\n";
const std::string healthy_path = "3:0:0:1 sdb 8:16  50  active ready  running XXXXXXXXXX 19/20\n";
const std::string failed_path = "3:0:1:1 sdc 8:32  10  failed faulty running orphan\n";

std::string length_field(uint64_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

// How the stand-in writes its answer after it has read the request.
struct misbehaviour {
    std::vector<std::string> pieces;  // written one after another
    int pause_microseconds = 0;       // between two pieces
    bool keep_open = false;           // false: close after the last piece
};

// Every byte of the text as a piece of its own.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}

void serve(const misbehaviour& daemon) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/var/run/multipathd.sock");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
        harness::stage_fail("stand-in listen: " + std::string(strerror(errno)));
    harness::server_ready();
    int connection = accept(fd, nullptr, nullptr);
    if (connection < 0)
        harness::stage_fail("stand-in accept: " + std::string(strerror(errno)));
    // The request: an 8-byte length and "show paths" with its NUL.
    char request[19];
    size_t got = 0;
    while (got < sizeof request) {
        ssize_t n = recv(connection, request + got, sizeof request - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    harness::report(got == sizeof request && memcmp(request + 8, "show paths", 11) == 0 ? "request ok;"
                                                                                        : "bad request;");
    for (size_t i = 0; i < daemon.pieces.size(); ++i) {
        if (i > 0 && daemon.pause_microseconds > 0)
            usleep(static_cast<useconds_t>(daemon.pause_microseconds));
        harness::send_bytes(connection, daemon.pieces[i]);  // a probe that hung up is done with us
    }
    if (!daemon.keep_open)
        close(connection);
    pause();
}

harness::probe_result run_against(std::function<void()> serve_as, const std::vector<std::string>& args) {
    harness::run_options options;
    options.argv0 = "probe_failover";
    options.args = args;
    options.new_net_namespace = true;  // no abstract socket of the host is reachable
    options.timeout_seconds = 30;
    options.stage = [] {
        struct stat status {};
        harness::mount_tmpfs("/run");
        if (lstat("/var/run", &status) == 0 && !S_ISLNK(status.st_mode))
            harness::mount_tmpfs("/var/run");
    };
    options.serve = std::move(serve_as);
    return harness::run_probe(harness::probe_path("probe_failover"), options);
}

struct hostile_case {
    const char* name;
    misbehaviour daemon;
    std::vector<std::string> args;
    std::string out;
    int exit_code;
};

TEST(hostile_multipath_daemon, each_odd_frame_gives_its_exact_line_and_exit_code) {
    REQUIRE_NAMESPACES();
    const std::string paths = header + healthy_path + failed_path + healthy_path;
    std::string split_length = length_field(paths.size());
    // A single path line of 10,000 characters with the state words in it, and
    // one of 10,000 characters without.
    const std::string long_healthy = "3:0:0:7 sdq 65:0 50 active ready " + std::string(10000 - 34, 'x') + " \n";
    std::string long_pair = header + long_healthy;
    long_pair += std::string(10240 - long_pair.size() - 1, 'y') + "\n";
    // NUL bytes: the text ends at the first; a faulty line after it is never read.
    const std::string with_nuls = header + healthy_path + std::string(3, '\0') + failed_path + std::string(1, '\0');
    // 5,000 short lines: every one after the header is a path without its state words.
    std::string many = header;
    while (many.size() + 2 <= 10240)
        many += "x\n";
    const int many_faulty = static_cast<int>((many.size() - header.size()) / 2);
    const std::string expired = "probe_failover: multipathd did not answer within 1 s\n";

    const hostile_case cases[] = {
        {"announces 2^63 bytes",
         {{length_field(uint64_t{1} << 63)}, 0, true},
         {},
         "probe_failover: reply from multipathd too long\n",
         3},
        {"announces 2^64-1 bytes",
         {{length_field(UINT64_MAX)}, 0, true},
         {},
         "probe_failover: reply from multipathd too long\n",
         3},
        {"the length in two writes, the payload one byte at a time",
         {[&] {
              std::vector<std::string> pieces = {split_length.substr(0, 3), split_length.substr(3)};
              for (auto& piece : bytewise(paths))
                  pieces.push_back(piece);
              return pieces;
          }(),
          300, true},
         {},
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"closes after the length",
         {{length_field(paths.size())}, 0, false},
         {},
         "probe_failover: failed to receive message from multipathd\n",
         3},
        {"closes half-way through the length",
         {{length_field(paths.size()).substr(0, 5)}, 0, false},
         {},
         "probe_failover: failed to receive message from multipathd\n",
         3},
        {"sends more than it announced: the rest is not read",
         {{length_field(paths.size()) + paths + failed_path + failed_path}, 0, true},
         {},
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"NUL bytes in the payload",
         {{length_field(with_nuls.size()) + with_nuls}, 0, false},
         {"-v"},
         header + healthy_path + "failover OK\n",
         0},
        {"a payload of NUL bytes only",
         {{length_field(10240) + std::string(10240, '\0')}, 0, false},
         {},
         "probe_failover: multipathd sent an empty reply\n",
         3},
        {"lines of 10,000 characters",
         {{length_field(long_pair.size()) + long_pair}, 0, false},
         {},
         "failover CRITICAL: found 1 faulty path(s)\n",
         2},
        {"5,000 lines",
         {{length_field(many.size()) + many}, 0, false},
         {},
         "failover CRITICAL: found " + std::to_string(many_faulty) + " faulty path(s)\n",
         2},
        {"reads the request and never answers", {{}, 0, true}, {"-t", "1"}, expired, 3},
        {"announces 64 MiB and sends a few bytes of it",
         {{length_field(64 * 1024 * 1024) + header}, 0, true},
         {"-t", "1"},
         expired,
         3},
        {"answers busy, then never again",
         {{length_field(9) + std::string("timeout\n\0", 9)}, 0, true},
         {"-t", "1"},
         expired,
         3},
        {"never answers, the default limit",
         {{}, 0, true},
         {},
         "probe_failover: multipathd did not answer within 10 s\n",
         3},
        {"the length at once, then the payload one byte a second",
         {[&] {
              std::vector<std::string> pieces = {length_field(paths.size())};
              for (auto& piece : bytewise(paths))
                  pieces.push_back(piece);
              return pieces;
          }(),
          1000000, true},
         {"-t", "1"},
         expired,
         3},
        {"the length one byte a second",
         {bytewise(length_field(paths.size())), 1000000, true},
         {"-t", "1"},
         expired,
         3},
    };
    ASSERT_EQ(long_pair.size(), 10240u);
    ASSERT_GT(many_faulty, 5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_against([daemon = c.daemon] { serve(daemon); }, c.args);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.report, "request ok;");
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// A daemon whose queue of pending connections is full: it listens with a backlog of 0, one connection of its
// own waits in the queue, and it never accepts. The probe's connect waits; the time limit ends it.
TEST(hostile_multipath_daemon, a_daemon_that_never_accepts_is_cut_off_by_the_time_limit) {
    REQUIRE_NAMESPACES();
    auto result = run_against(
        [] {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            strcpy(address.sun_path, "/var/run/multipathd.sock");
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            int waiting = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || waiting < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(fd, 0) != 0 || connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                harness::stage_fail("stand-in with a full queue: " + std::string(strerror(errno)));
            harness::server_ready();
            pause();
        },
        {"--timeout", "1"});
    EXPECT_EQ(result.harness_error, "");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "probe_failover: multipathd did not answer within 1 s\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 3);
}

}  // namespace
