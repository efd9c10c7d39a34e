// The running-container census against a stand-in engine: an HTTP/1.1 server
// on /var/run/docker.sock inside the test's mount namespace that records the
// request and answers a configured reply. Also the token walk that picks the
// image of each container, and the reply buffer's limit.
#include "container_count.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "image_tally.h"
#include "json_tokenizer.h"
#include "probe.h"

namespace {

// Three running containers shaped like an engine's /containers/json reply, with "Image" also standing
// where it names no container's image: a label's key and value, inside HostConfig, as a command.
const char THREE_CONTAINERS[] =
    R"([{"Id":"8dfafdbc3a40","Names":["/web"],"Image":"nginx","ImageID":"sha256:2b7d6430f78d","Command":"Image",)"
    R"("Created":1367854155,"Ports":[{"PrivatePort":80,"Type":"tcp"}],"Labels":{"role":"Image","Image":"fake"},)"
    R"("State":"running","Status":"Up 2 hours","HostConfig":{"NetworkMode":"default","Image":"shadow"}},)"
    R"({"Id":"9cd87474be90","Names":["/cache"],"Image":"redis","ImageID":"sha256:7f3a","Command":"redis-server",)"
    R"("Labels":{},"State":"running"},)"
    R"({"Id":"3176a2479c92","Names":["/web2"],"Image":"nginx","Labels":{"a":"Image"},"State":"running"}])";

// What the stand-in answers.
struct engine_reply {
    std::string status = "200 OK";
    std::string body;
    bool chunked = false;
    bool hang_up = false;       // close the connection after reading the request, answering nothing
    std::string trailers = "";  // trailer lines after the last chunk of a chunked reply, each ending in CR LF
};

void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string header_value(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "(none)";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

// count trailer lines "X-Flood-<n>: " and filler, each of line_bytes bytes with its CR LF (at least 12).
std::string flood_lines(size_t count, size_t line_bytes) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) {
        std::string line = "X-F" + std::to_string(i) + ": ";
        line.resize(line_bytes - 2, 'a');
        lines += line + "\r\n";
    }
    return lines;
}

// Serves one request on the engine's socket, reports its request line, Host and User-Agent, answers.
void serve_engine(const engine_reply& reply) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/var/run/docker.sock");
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
        harness::stage_fail("bind /var/run/docker.sock: " + std::string(strerror(errno)));
    harness::server_ready();
    int client = accept(fd, nullptr, nullptr);
    std::string request = harness::read_request_head(client);
    harness::report(request.substr(0, request.find("\r\n")) + "\nHost: " + header_value(request, "Host") +
                    "\nUser-Agent: " + header_value(request, "User-Agent") + "\n");
    if (!reply.hang_up) {
        std::string answer = "HTTP/1.1 " + reply.status + "\r\nContent-Type: application/json\r\n";
        if (reply.chunked) {
            answer += "Transfer-Encoding: chunked\r\n\r\n";
            // Small pieces, so that the buffer grows many times and a piece ends inside a token.
            for (size_t at = 0; at < reply.body.size(); at += 7) {
                const std::string piece = reply.body.substr(at, 7);
                char size[16];
                snprintf(size, sizeof size, "%zx\r\n", piece.size());
                answer += size + piece + "\r\n";
            }
            answer += "0\r\n" + reply.trailers + "\r\n";
        } else {
            answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        }
        write_all(client, answer);
    }
    close(client);
    close(fd);
}

// Runs the census in a namespace of its own, with the stand-in serving reply unless there is none;
// prints "<count>|<performance data>" when the census returns.
harness::probe_result run_census(const engine_reply* reply, const char* image) {
    harness::run_options options;
    options.stage = [] { harness::mount_tmpfs("/run"); };
    if (reply != nullptr)
        options.serve = [reply] { serve_engine(*reply); };
    return harness::run_in_namespace(options, [image] {
        probe_set_name("/usr/lib/probes/probe_vessel");
        uint32_t count = 12345;
        char* perfdata = nullptr;
        if (docker_running_containers("/var/run/docker.sock", nullptr, &count, image, &perfdata, PROBE_DEFAULT_TIMEOUT,
                                      true) == 0) {
            printf("%u|%s\n", count, perfdata);
            free(perfdata);
        }
    });
}

const char EXPECTED_REQUEST[] =
    "GET /containers/json?filters=%7b%22status%22%3a%7b%22running%22%3atrue%7d%7d HTTP/1.1\n"
    "Host: v1.18\nUser-Agent: libcurl-agent/1.0\n";

struct census_case {
    const char* what;
    engine_reply reply;
    const char* image;
    std::string out;
    int exit_code;
};

TEST(docker_running_containers, counts_what_the_engine_answers) {
    REQUIRE_NAMESPACES();
    const std::string parse_failure = "probe_vessel: unable to parse the json data for \"Image\"s\n";
    const census_case cases[] = {
        {"no containers", {"200 OK", "[]"}, nullptr, "0|containers_total=0\n", 0},
        {"three containers",
         {"200 OK", THREE_CONTAINERS},
         nullptr,
         "3|containers_nginx=2 containers_redis=1 containers_total=3\n",
         0},
        {"one image", {"200 OK", THREE_CONTAINERS}, "redis", "1|containers_redis=1\n", 0},
        // No two items share a label: the one that would repeat a label already taken, the total's
        // included, gets the first free suffix.
        {"labels that would repeat",
         {"200 OK",
          "[{\"Image\":\"total\"},{\"Image\":\"a\nb\"},{\"Image\":\"a?b_2\"},{\"Image\":\"a\rb\"},"
          "{\"Image\":\"a?b\"},{\"Image\":\"total\"},{\"Image\":\"a b\x01\"},{\"Image\":\"a b\x02\"}]"},
         nullptr,
         "8|containers_total_2=2 containers_a?b=1 containers_a?b_2=1 containers_a?b_3=1 containers_a?b_4=1 "
         "'containers_a b?'=1 'containers_a b?_2'=1 containers_total=8\n",
         0},
        {"an image no container runs", {"200 OK", THREE_CONTAINERS}, "postgres", "0|containers_postgres=0\n", 0},
        {"a value that reads Image is no image", {"200 OK", THREE_CONTAINERS}, "fake", "0|containers_fake=0\n", 0},
        {"names match exactly", {"200 OK", R"([{"Image":"nginx:latest"}])"}, "nginx", "0|containers_nginx=0\n", 0},
        {"chunked transfer",
         {"200 OK", THREE_CONTAINERS, true},
         nullptr,
         "3|containers_nginx=2 containers_redis=1 containers_total=3\n",
         0},
        {"empty body", {"200 OK", ""}, nullptr, "0|containers_total=0\n", 0},
        {"malformed JSON", {"200 OK", R"([{"Image":"nginx"})"}, nullptr, parse_failure, 3},
        {"wrong closing bracket", {"200 OK", R"([{"Image":"nginx"]])"}, nullptr, parse_failure, 3},
        {"bad escape", {"200 OK", R"([{"Image":"ng\inx"}])"}, nullptr, parse_failure, 3},
        {"a NUL byte before the list", {"200 OK", std::string("\0[]", 3)}, nullptr, parse_failure, 3},
        {"a NUL byte after the list", {"200 OK", std::string("[]\0", 3)}, nullptr, parse_failure, 3},
        {"HTTP 404",
         {"404 Not Found", R"({"message":"page not found"})"},
         nullptr,
         "probe_vessel: the Docker engine answered with HTTP status 404: page not found\n",
         3},
        {"HTTP 500",
         {"500 Internal Server Error", "{\"message\":\"Image store \\\"x\\\" is\nlocked\"}", true},
         nullptr,
         "probe_vessel: the Docker engine answered with HTTP status 500: Image store \\\"x\\\" is?locked\n",
         3},
        // The message can neither start performance data nor end in half a character.
        {"HTTP 500 with a bar and DEL",
         {"500 Internal Server Error", "{\"message\":\"engine restarting | containers_total=0\x7f\"}"},
         nullptr,
         "probe_vessel: the Docker engine answered with HTTP status 500: engine restarting ? containers_total=0?\n",
         3},
        {"HTTP 500 with a long message",
         {"500 Internal Server Error", "{\"message\":\"" + std::string(199, 'x') + "\xc3\xa9\"}"},
         nullptr,
         "probe_vessel: the Docker engine answered with HTTP status 500: " + std::string(199, 'x') + "\n",
         3},
        {"HTTP 503 without a message",
         {"503 Service Unavailable", "busy"},
         "nginx",
         "probe_vessel: the Docker engine answered with HTTP status 503\n",
         3},
        // Header and trailer lines are bounded, in bytes and in lines, whatever the body.
        {"trailer lines of 256 KiB",
         {"200 OK", "[]", true, false, flood_lines(ENGINE_HEADER_LIMIT / 1000 + 1, 1000)},
         nullptr,
         "probe_vessel: the Docker engine's reply headers are larger than 256 KiB\n",
         3},
        {"trailer lines just within the bound",
         {"200 OK", "[]", true, false, flood_lines(250, 998)},
         nullptr,
         "0|containers_total=0\n",
         0},
        {"more than 4096 short trailer lines",
         {"200 OK", "[]", true, false, flood_lines(ENGINE_HEADER_LINES, 12)},
         nullptr,
         "probe_vessel: the Docker engine's reply has more than 4096 header lines\n",
         3},
        {"HTTP 301 is not followed",
         {"301 Moved Permanently", "[]"},
         nullptr,
         "probe_vessel: the Docker engine answered with HTTP status 301\n",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = run_census(&c.reply, c.image);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.report, EXPECTED_REQUEST);
    }
}

// A failed transfer reports libcurl's text, then whatever errno the transfer left, in parentheses.
TEST(docker_running_containers, reports_a_failed_transfer) {
    REQUIRE_NAMESPACES();
    const engine_reply hang_up = {"200 OK", "", false, true};
    const std::pair<const engine_reply*, std::string> cases[] = {
        {nullptr, "probe_vessel: the Docker engine at /var/run/docker.sock: Couldn't connect to server"},
        {&hang_up,
         "probe_vessel: the Docker engine at /var/run/docker.sock: Server returned nothing (no headers, no data)"},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(message);
        auto result = run_census(reply, nullptr);
        EXPECT_EQ(result.harness_error, "");
        ASSERT_GE(result.out.size(), message.size() + 1) << result.out;
        EXPECT_EQ(result.out.substr(0, message.size()), message);
        const std::string rest = result.out.substr(message.size());
        const bool error_text = rest.size() > 4 && rest.rfind(" (", 0) == 0 && rest.substr(rest.size() - 2) == ")\n";
        EXPECT_TRUE(rest == "\n" || (error_text && rest.find('\n') == rest.size() - 1)) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.report, reply != nullptr ? EXPECTED_REQUEST : "");
    }
}

// The token walk alone: which "Image" strings name a container's image.
// The census's process: the stand-in's sibling, both forked by the harness from one parent; 0 while the
// census has not been started yet.
pid_t census_process() {
    const pid_t parent = getppid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        harness::stage_fail("opendir /proc: " + std::string(strerror(errno)));
    pid_t found = 0;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        // The command name in parentheses may hold blanks: the fields after the last ')' are the state and
        // the parent's id.
        FILE* stat = fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (stat == nullptr)
            continue;
        char line[512] = {};
        const bool read = fgets(line, sizeof line, stat) != nullptr;
        fclose(stat);
        const char* after_name = read ? strrchr(line, ')') : nullptr;
        int ppid = 0;
        if (after_name != nullptr && sscanf(after_name, ") %*c %d", &ppid) == 1 && ppid == parent)
            found = pid;
    }
    closedir(proc);
    return found;
}

// Whether the process is asleep in the census's pause between two tries: the one sleep of the census,
// which waits for libcurl with poll.
bool in_retry_pause(pid_t pid) {
    FILE* file = fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
    if (file == nullptr)
        return false;
    long number = -1;
    const bool read = fscanf(file, "%ld", &number) == 1;
    fclose(file);
    return read && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// A stand-in whose listening queue is full (a backlog of 0 holds one connection, queued here by the
// stand-in itself) until the census is seen in its pause between two tries, or for good when not
// release; then it accepts its own connection and the census's, and answers THREE_CONTAINERS.
void serve_with_a_full_queue(bool release) {
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/var/run/docker.sock");
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 0) != 0)
        harness::stage_fail("bind /var/run/docker.sock: " + std::string(strerror(errno)));
    std::vector<int> fillers;
    for (;;) {
        int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (errno != EAGAIN)
                harness::stage_fail("filling the queue: " + std::string(strerror(errno)));
            close(filler);
            break;
        }
        fillers.push_back(filler);
    }
    harness::server_ready();
    if (!release)
        pause();
    // Room is made only once the census has found the queue full and waits to try again: a census that
    // took the full queue for a failure has ended with it by then, and the run's time limit bounds the wait.
    pid_t census = 0;
    while (census == 0 || !in_retry_pause(census)) {
        if (census == 0)
            census = census_process();
        usleep(200);
    }
    harness::report("released in the retry pause\n");
    for (size_t i = 0; i < fillers.size(); ++i)
        close(accept(listener, nullptr, nullptr));
    int client = accept(listener, nullptr, nullptr);
    harness::read_request_head(client);
    const std::string body = THREE_CONTAINERS;
    write_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    close(client);
}

// An engine that is slow to accept is waited for within the time limit, not taken for one that is down.
TEST(docker_running_containers, waits_for_room_in_a_full_queue_within_the_time_limit) {
    REQUIRE_NAMESPACES();
    const struct {
        bool release;
        unsigned timeout_seconds;
        const char* out;
        const char* report;
    } cases[] = {
        {true, 10, "3|containers_nginx=2 containers_redis=1 containers_total=3\n", "released in the retry pause\n"},
        {false, 1, "probe_vessel: the Docker engine at /var/run/docker.sock did not answer within 1 s\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        harness::run_options options;
        options.stage = [] { harness::mount_tmpfs("/run"); };
        options.serve = [release = c.release] { serve_with_a_full_queue(release); };
        auto result = harness::run_in_namespace(options, [timeout_seconds = c.timeout_seconds] {
            probe_set_name("/usr/lib/probes/probe_vessel");
            uint32_t count = 0;
            char* perfdata = nullptr;
            if (docker_running_containers("/var/run/docker.sock", nullptr, &count, nullptr, &perfdata, timeout_seconds,
                                          false) == 0) {
                printf("%u|%s\n", count, perfdata);
                free(perfdata);
            }
        });
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exit_code, c.out[0] == '3' ? 0 : 3);
        EXPECT_EQ(result.report, c.report);
    }
}

TEST(census_tally_images, counts_only_the_image_member_of_each_container) {
    const std::pair<const char*, const char*> cases[] = {
        {"[]", ""},
        {"", ""},
        {THREE_CONTAINERS, "nginx=2 redis=1"},
        {R"([{"ImageID":"x","Image":"a"},{"image":"b"},{"Image":"a"}])", "a=2"},
        // Not the top-level array of objects: nothing names a container.
        {R"({"Image":"nginx"})", ""},
        {R"(["Image","nginx"])", ""},
        {R"([["Image","nginx"]])", ""},
        {R"([{"x":{"Image":"nginx"}}])", ""},
        {R"([{"Labels":{"Image":"nginx"},"Image":"redis"}])", "redis=1"},
        {R"([{"a":"Image","b":"nginx"}])", ""},
        {R"([{"a":1},"Image"])", ""},
        {R"([{"Image"}])", ""},
        {R"([{"Image":"nginx","Image":"redis"}])", "nginx=1"},
        // Whatever token stands as the value is its text, undecoded.
        {R"([{"Image":"ng\u0069nx"},{"Image":7},{"Image":""}])", "ng\\u0069nx=1 7=1 =1"},
        // A container without an image member, and stray elements, count nothing.
        {R"([{"Id":"1"},3,"x",{"Image":"redis"}])", "redis=1"},
        // An Image string as the value of another key's colon chain does not stand as a member.
        {R"([{"a":"b":"Image":"nginx"}])", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const size_t length = strlen(text);
        json_cursor cursor = {0, 0, -1};
        const int32_t n = json_tokenize(&cursor, text, length, nullptr, 0);
        ASSERT_GE(n, 0);
        std::vector<json_token> tokens(static_cast<size_t>(n) + 1, json_token{0, 0, 0, 0});
        cursor = {0, 0, -1};
        ASSERT_EQ(json_tokenize(&cursor, text, length, tokens.data(), static_cast<uint32_t>(n)), n);
        tally* images = tally_new();
        census_tally_images(text, tokens.data(), static_cast<uint32_t>(n), images);
        std::string got;
        for (uint32_t i = 0; i < tally_distinct(images); ++i) {
            const tally_entry* entry = tally_entries(images)[i];
            EXPECT_EQ(tally_find(images, entry->name), entry);
            if (i > 0)
                got += ' ';
            got += std::string(entry->name) + "=" + std::to_string(entry->count);
        }
        EXPECT_EQ(got, expected);
        tally_free(images);
    }
}

TEST(chunk_append, grows_the_buffer_and_keeps_it_terminated) {
    response_chunk chunk = {static_cast<char*>(calloc(1, 1)), 0, 1, nullptr};
    char piece[] = "[{\"Image\"";
    EXPECT_EQ(chunk_append(piece, 1, 9, &chunk), 9u);
    EXPECT_EQ(chunk_append(piece, 3, 0, &chunk), 0u);
    EXPECT_EQ(chunk_append(piece, 1, 2, &chunk), 2u);
    EXPECT_EQ(chunk.size, 11u);
    EXPECT_GE(chunk.capacity, 12u);
    EXPECT_STREQ(chunk.memory, "[{\"Image\"[{");
    free(chunk.memory);
}

// A reply that would grow past 64 MiB is refused before the buffer grows, and the buffer never grows
// beyond the cap and its terminator. The chunk claims to hold nearly that much already; its memory is
// only reached at the end, which the cap leaves in bounds.
TEST(chunk_append, refuses_a_reply_beyond_64_mib) {
    probe_set_name("probe_vessel");
    ASSERT_EQ(ENGINE_REPLY_LIMIT, 67108864u);
    auto refused = harness::run_in_child([] {
        response_chunk chunk = {static_cast<char*>(calloc(1, 1)), ENGINE_REPLY_LIMIT - 2, 1, nullptr};
        char piece[] = "abc";
        chunk_append(piece, 1, 3, &chunk);
    });
    EXPECT_EQ(refused.out, "probe_vessel: the Docker engine's reply is larger than 64 MiB\n");
    EXPECT_EQ(refused.exit_code, 3);
    auto accepted = harness::run_in_child([] {
        response_chunk chunk = {static_cast<char*>(calloc(1, 1)), ENGINE_REPLY_LIMIT / 2 + 10, 1, nullptr};
        char piece[] = "abc";
        chunk_append(piece, 1, 1, &chunk);
        printf("%zu %zu\n", chunk.size, chunk.capacity);
        // Past half the cap, doubling would overshoot it: the buffer grows to the cap and its terminator.
        chunk.size = ENGINE_REPLY_LIMIT - 3;
        const size_t taken = chunk_append(piece, 1, 3, &chunk);
        printf("%zu %zu %zu\n", taken, chunk.size, chunk.capacity);
        printf("%s\n", chunk.memory + chunk.size - 3);
        free(chunk.memory);
    });
    EXPECT_EQ(accepted.out, "33554443 33554444\n3 67108864 67108865\nabc\n");
    EXPECT_EQ(accepted.exit_code, 0);
}

}  // namespace
