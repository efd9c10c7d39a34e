// The daemon client over a socket pair: the request frame it writes, the reply it hands back, and the busy retry,
// the peer answering as the daemon's sources write their answers (uxsock.c: an 8-byte length in host byte
// order, then the payload; "timeout" from a daemon too busy to take the command).
#include "multipath_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string frame(const std::string& payload) {
    const uint64_t length = payload.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + payload;
}

bool read_exactly(int fd, char* buffer, size_t length) {
    while (length > 0) {
        const ssize_t got = read(fd, buffer, length);
        if (got <= 0)
            return false;
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// The peer: reads one request frame per answer, records it, and writes the answer's frame.
std::vector<std::string> serve(int fd, const std::vector<std::string>& answers) {
    std::vector<std::string> requests;
    for (const auto& answer : answers) {
        uint64_t length = 0;
        if (!read_exactly(fd, reinterpret_cast<char*>(&length), sizeof length) || length > 64)
            break;
        std::string request(length, '\0');
        if (!read_exactly(fd, request.data(), request.size()))
            break;
        requests.push_back(request);
        const std::string reply = frame(answer);
        if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            break;
    }
    return requests;
}

struct exchange_run {
    std::vector<std::string> requests;  // as the peer read them
    std::string reply;                  // what the client handed back, up to its NUL
};

template <typename Ask>
exchange_run run(const std::vector<std::string>& answers, Ask ask) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    exchange_run result;
    std::thread peer([&] { result.requests = serve(pair[1], answers); });
    char* reply = ask(pair[0]);
    close(pair[0]);
    peer.join();
    close(pair[1]);
    result.reply = reply;
    free(reply);
    return result;
}

const std::string paths = "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check\n";

TEST(multipath_exchange, sends_the_command_with_its_nul_and_returns_the_terminated_payload) {
    const probe_deadline deadline = deadline_after(60);
    for (const std::string& payload : {paths, std::string(paths + '\0'), std::string()}) {
        SCOPED_TRACE(payload.size());
        exchange_run result = run({payload}, [&](int fd) { return multipath_exchange(fd, "show paths", deadline); });
        EXPECT_EQ(result.requests, std::vector<std::string>{std::string("show paths\0", 11)});
        EXPECT_EQ(result.reply, payload.substr(0, payload.find('\0')));
    }
}

TEST(multipath_ask_for_list, asks_again_while_the_daemon_is_busy_and_returns_the_list) {
    const probe_deadline deadline = deadline_after(60);
    int judged = 0;
    path_census census{};
    // Both busy answers of the daemon: "timeout" alone, and "fail" with the reason timeout.
    exchange_run result =
        run({"timeout\n", "fail\ntimeout\n", paths + "3:0:0:0 sda 8:0 50 active ghost running\n"}, [&](int fd) {
            return multipath_ask_for_list(fd, "show paths", deadline, [&](char* reply, const char** text) {
                ++judged;
                return multipath_paths_judge(reply, nullptr, &census, text);
            });
        });
    EXPECT_EQ(result.requests, std::vector<std::string>(3, std::string("show paths\0", 11)));
    EXPECT_EQ(judged, 3);
    EXPECT_EQ(result.reply, "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check");  // split in place by the judge
    EXPECT_EQ(census.standby, 1);
}

}  // namespace
