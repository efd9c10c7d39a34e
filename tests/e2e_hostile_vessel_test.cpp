// probe_vessel against a container engine stand-in that misbehaves (50 MB of
// probe_vessel against a container engine stand-in that misbehaves (50 MB of
// JSON, more than 64 MiB, a body cut mid-token, headers and then nothing, a body
// that is not JSON, NUL bytes, a 10,000-character image name, 5,000 and 200,000
// distinct images, image names holding line breaks, blanks, '=' and quotes, 1 MB
// nested 300 deep, silence, a body dribbled a byte a second) and against
// memory.stat files with negative, huge and repeated figures. Each run ends in
// one line: the status line with the exact figures, or a fatal report and exit
// code 3; no crash, no hang.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cgroup_memory_fixture.h"
#include "harness.h"

namespace {

// The engine stand-in's start: listens on the engine's socket, accepts one connection and reads the
// request head; returns the connection.
int accept_request() {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/var/run/docker.sock");
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0)
        harness::stage_fail(std::string("stand-in engine: ") + strerror(errno));
    harness::server_ready();
    int client = accept(listener, nullptr, nullptr);
    if (client < 0)
        harness::stage_fail("stand-in engine accept");
    std::string request = harness::read_request_head(client);
    return client;
}

// The engine stand-in: accepts one connection, reads the request head, writes
// the reply bytes exactly as given and closes the connection.
std::function<void()> engine_writing(const std::string& reply) {
    return [reply] {
        int client = accept_request();
        size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        close(client);
        pause();
    };
}

std::string http_200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string container(const std::string& image) {
    return R"({"Id":"8dfafdbc3a40","Names":["/c"],"Image":")" + image +
           R"(","ImageID":"sha256:4e5f","Command":"sleep 60","State":"running","Status":"Up 2 minutes",)"
           R"("Labels":{"com.example.role":"web"},"HostConfig":{"NetworkMode":"none"},"Mounts":[]})";
}

harness::probe_result run_vessel(const std::vector<std::string>& args, std::function<void()> stage,
                                 std::function<void()> serve = {}, int timeout_seconds = 120) {
    harness::run_options options;
    options.argv0 = "probe_vessel";
    options.args = args;
    options.stage = std::move(stage);
    options.serve = std::move(serve);
    options.timeout_seconds = timeout_seconds;
    return harness::run_probe(harness::probe_path("probe_vessel"), options);
}

void stage_run_dir() {
    harness::mount_tmpfs("/run");
    harness::make_dirs("/var/run");
}

const std::string parse_failure = "probe_vessel: unable to parse the json data for \"Image\"s\n";

struct engine_case {
    const char* name;
    std::string reply;
    std::vector<std::string> args;
    std::string out;  // exact, or the start of the one line when out_is_prefix
    bool out_is_prefix;
    int exit_code;
};

TEST(hostile_engine, each_odd_reply_ends_in_one_line_and_its_exit_code) {
    REQUIRE_NAMESPACES();
    // About 50 MB: containers of three images in turn.
    std::string big = "[";
    unsigned big_count = 0;
    const char* const images[] = {"nginx", "redis", "postgres"};
    while (big.size() < 50u * 1000 * 1000) {
        if (big_count > 0)
            big += ",";
        big += container(images[big_count % 3]);
        ++big_count;
    }
    big += "]";
    const unsigned per_image = big_count / 3;  // the first big_count % 3 images have one more
    std::string big_perfdata;
    for (unsigned i = 0; i < 3; ++i)
        big_perfdata += "containers_" + std::string(images[i]) + "=" +
                        std::to_string(per_image + (i < big_count % 3 ? 1 : 0)) + " ";

    const std::string long_image(10000, 'i');
    std::string distinct = "[";
    std::string distinct_perfdata;
    for (int i = 0; i < 5000; ++i) {
        if (i > 0)
            distinct += ',';
        distinct += container("image" + std::to_string(i));
        distinct_perfdata += "containers_image" + std::to_string(i) + "=1 ";
    }
    distinct += "]";

    const std::string three = "[" + container("nginx") + "," + container("redis") + "," + container("nginx") + "]";
    const std::string nul_after = three + std::string(1, '\0') + "{\"Image\":\"ghost\"} trailing junk";
    const std::string nul_inside = "[" + container("ng" + std::string(1, '\0') + "inx") + "]";
    std::string huge = "[" + container("nginx");
    while (huge.size() < (65u << 20))
        huge += "," + container("nginx");
    huge += "]";
    const std::string too_large = "probe_vessel: the Docker engine's reply is larger than 64 MiB\n";
    std::string trailer_flood;
    while (trailer_flood.size() < (2u << 20))
        trailer_flood += "X-Flood: " + std::string(989, 'a') + "\r\n";

    // Header lines, not trailers: libcurl refuses past 300 KiB of them, and a line beyond 100 KiB, itself.
    std::string header_flood;
    while (header_flood.size() < 320u * 1000)
        header_flood += "X-Flood: " + std::string(989, 'a') + "\r\n";
    const std::string within_bound = header_flood.substr(0, 250u * 1000);
    const std::string too_many_bytes = "probe_vessel: the Docker engine's reply headers are larger than 256 KiB\n";
    const std::string line_too_long = "probe_vessel: the Docker engine's reply has a header line longer than 64 KiB\n";
    const auto with_header = [&three](const std::string& lines) {
        return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(three.size()) + "\r\n\r\n" + three;
    };
    const std::string three_counted =
        "vessel containers OK: 3 running container(s) | containers_nginx=2 containers_redis=1 containers_total=3\n";

    const engine_case cases[] = {
        {"250 kB of header lines", with_header(within_bound), {}, three_counted, false, 0},
        {"320 kB of header lines", with_header(header_flood), {}, too_many_bytes, false, 3},
        {"a header line of 64 KiB",
         with_header("X-Long: " + std::string(65536 - 10, 'a') + "\r\n"),
         {},
         three_counted,
         false,
         0},
        {"a header line of 80 kB",
         with_header("X-Long: " + std::string(80000, 'a') + "\r\n"),
         {},
         line_too_long,
         false,
         3},
        {"a header line of 200 kB",
         with_header("X-Long: " + std::string(200000, 'a') + "\r\n"),
         {},
         line_too_long,
         false,
         3},
        {"a status line of 200 kB",
         "HTTP/1.1 200 " + std::string(200000, 'K') + "\r\n\r\n",
         {},
         line_too_long,
         false,
         3},
        // A trailer line libcurl's chunk decoder cannot hold (4 KiB in 7.88) ends in libcurl's words.
        {"a trailer line of 5 kB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nX-Long: " + std::string(5000, 'a') +
             "\r\n\r\n",
         {},
         "probe_vessel: the Docker engine at /var/run/docker.sock: Failure when receiving data from the peer",
         true,
         3},
        // Ample time: a loaded machine takes seconds for 50 MB under a sanitizer or valgrind.
        {"50 MB of JSON",
         http_200(big),
         {"-t", "100"},
         "vessel containers OK: " + std::to_string(big_count) + " running container(s) | " + big_perfdata +
             "containers_total=" + std::to_string(big_count) + "\n",
         false,
         0},
        {"a body that stops mid-token", http_200(three.substr(0, three.size() / 2)), {}, parse_failure, false, 3},
        {"fewer body bytes than announced, then the connection closes",
         "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + three.substr(0, 100),
         {},
         "probe_vessel: the Docker engine at /var/run/docker.sock: Transferred a partial file",
         true,
         3},
        {"headers, then the connection closes",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n",
         {},
         "probe_vessel: the Docker engine at /var/run/docker.sock: Transferred a partial file",
         true,
         3},
        {"half a status line, then the connection closes", "HTTP/1.1 2", {}, "probe_vessel: ", true, 3},
        {"nothing at all",
         "",
         {},
         "probe_vessel: the Docker engine at /var/run/docker.sock: Server returned nothing (no headers, no data)",
         true,
         3},
        {"a body that is not JSON, with status 200",
         http_200("<html><body>It works!</body></html>\n"),
         {},
         parse_failure,
         false,
         3},
        {"a JSON object instead of the list",
         http_200("{\"message\":\"page not found\"}"),
         {},
         parse_failure,
         false,
         3},
        // The body is read by its received length: a NUL byte anywhere is a byte the JSON may not hold.
        {"a NUL byte after the list", http_200(nul_after), {}, parse_failure, false, 3},
        {"a NUL byte inside an image name", http_200(nul_inside), {}, parse_failure, false, 3},
        {"a body that starts with a NUL byte", http_200(std::string(1, '\0') + three), {}, parse_failure, false, 3},
        // Trailer lines after the last chunk count against the header bound, not the body's.
        {"2 MiB of trailer lines of 1000 bytes after an empty list",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n" + trailer_flood + "\r\n",
         {},
         too_many_bytes,
         false,
         3},
        // Beyond 64 MiB the reply is refused, announced or not, before the buffer grows past the cap.
        {"65 MiB announced", http_200(huge), {}, too_large, false, 3},
        {"65 MiB, delimited by the end of the connection",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + huge,
         {"-t", "100"},
         too_large,
         false,
         3},
        {"an image name of 10,000 characters",
         http_200("[" + container(long_image) + "]"),
         {"-c", "1"},
         "vessel containers OK: 1 running container(s) | containers_" + long_image + "=1 containers_total=1\n",
         false,
         0},
        {"5,000 distinct images",
         http_200(distinct),
         {"-w", "4999"},
         "vessel containers WARNING: 5000 running container(s) | " + distinct_perfdata + "containers_total=5000\n",
         false,
         1},
        {"one of 5,000 distinct images",
         http_200(distinct),
         {"-i", "image4999"},
         "vessel containers OK: 1 running container(s) of type \"image4999\" | containers_image4999=1\n",
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_vessel(c.args, stage_run_dir, engine_writing(c.reply));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        if (c.out_is_prefix) {
            EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
            EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
        } else {
            EXPECT_TRUE(result.out == c.out) << "got " << result.out.size() << " bytes: " << result.out.substr(0, 300);
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// An engine that reads the request, writes head at once and then body one byte a second; it never closes
// the connection. With head and body empty it reads the request and says nothing.
std::function<void()> engine_dribbling(const std::string& head, const std::string& body) {
    return [head, body] {
        int client = accept_request();
        harness::report("request read;");
        if (!head.empty() && send(client, head.data(), head.size(), MSG_NOSIGNAL) < 0)
            pause();
        for (char c : body) {
            sleep(1);
            if (send(client, &c, 1, MSG_NOSIGNAL) != 1)
                break;
        }
        pause();
    };
}

TEST(hostile_engine, a_silent_or_dribbling_engine_is_cut_off_by_the_time_limit) {
    REQUIRE_NAMESPACES();
    const std::string body = "[" + container("nginx") + "]";
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const std::string expired = "probe_vessel: the Docker engine at /var/run/docker.sock did not answer within 1 s\n";
    struct stall_case {
        const char* name;
        std::string head;  // written at once
        std::string body;  // written a byte a second
        std::vector<std::string> args;
        std::string out;
    };
    const stall_case cases[] = {
        {"reads the request and never answers", "", "", {"-t", "1"}, expired},
        {"never answers, under Podman's name",
         "",
         "",
         {"-t", "1", "-e", "podman", "-s", "/var/run/docker.sock"},
         "probe_vessel: Podman at /var/run/docker.sock did not answer within 1 s\n"},
        {"never answers, the default limit",
         "",
         "",
         {},
         "probe_vessel: the Docker engine at /var/run/docker.sock did not answer within 10 s\n"},
        {"half the headers, then a byte a second",
         head.substr(0, 20),
         head.substr(20) + body,
         {"--timeout=1"},
         expired},
        {"the headers, then the body a byte a second", head, body, {"-t", "1", "-i", "nginx"}, expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_vessel(c.args, stage_run_dir, engine_dribbling(c.head, c.body));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.report, "request read;");
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
    }
}

// What an engine calls its images ends up in a label: a raw line feed or carriage return in the JSON
// string could end the status line and forge a second one, a blank, '=' or a quote could split the data.
struct label_case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exit_code;
};

TEST(hostile_engine, image_names_stay_in_one_line_and_one_label_each) {
    REQUIRE_NAMESPACES();
    const std::string forged = "x\nvessel containers OK: 0 running container(s) | z=0";
    std::string reply = "[";
    for (const std::string& image : {std::string("nginx"), forged, std::string("a\rb"), std::string("a b=1 | c=2"),
                                     std::string("it's"), std::string("nginx")})
        reply += (reply.size() > 1 ? "," : "") + container(image);
    reply += "]";
    const label_case cases[] = {
        {"every image",
         {},
         "vessel containers OK: 6 running container(s) | containers_nginx=2 "
         "'containers_x?vessel containers OK: 0 running container(s) | z=0'=1 containers_a?b=1 "
         "'containers_a b=1 | c=2'=1 'containers_it''s'=1 containers_total=6\n",
         0},
        {"an image with a quote",
         {"-i", "it's"},
         "vessel containers OK: 1 running container(s) of type \"it's\" | "
         "'containers_it''s'=1\n",
         0},
        {"an image with blanks and =",
         {"-i", "a b=1 | c=2", "-w", "0"},
         "vessel containers WARNING: 1 running container(s) of type \"a b=1 ? c=2\" | 'containers_a b=1 | c=2'=1\n",
         1},
        // The argument in the status text can neither end the line nor start data.
        {"an image argument with a line feed",
         {"-i", "x\nvessel containers OK: 0 | z=0"},
         "vessel containers OK: 0 running container(s) of type \"x?vessel containers OK: 0 ? z=0\" | "
         "'containers_x?vessel containers OK: 0 | z=0'=0\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_vessel(c.args, stage_run_dir, engine_writing(http_200(reply)));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// Replies whose cost a fixed-size table or a fixed-depth stack made grow with the square of their size:
// one of 1 MB whose bulk lies 300 arrays deep, and one of 200,000 distinct images. The harness time-out
// catches a run that takes too long; the test checks the figures.
TEST(hostile_engine, deep_nesting_and_many_images_give_exact_figures) {
    REQUIRE_NAMESPACES();
    std::string deep_label = std::string(300, '[');
    for (int i = 0; deep_label.size() < 1000000; ++i)
        deep_label += (i > 0 ? "," : "") + std::string(R"({"a":1,"b":[2]})");
    deep_label += std::string(300, ']');
    const std::string deep = "[" + container("nginx") + R"(,{"Image":"redis","Labels":{"deep":)" + deep_label +
                             R"(}},)" + container("nginx") + "]";

    const uint32_t distinct = 200000;
    std::string many = "[";
    std::string many_perfdata = "containers_i0=2 ";  // the first image, and the last container again
    for (uint32_t i = 0; i < distinct; ++i) {
        // Appended, not "i" + ...: GCC 12 draws a false -Wrestrict from that operator+ in optimised builds.
        std::string image = "i";
        image += std::to_string(i * 7919u % distinct);
        many += (i > 0 ? R"(,{"Image":")" : R"({"Image":")") + image + "\"}";
        if (i > 0)
            many_perfdata += "containers_" + image + "=1 ";
    }
    many += R"(,{"Image":"i0"}])";

    const engine_case cases[] = {
        {"a reply of 1 MB nested 300 deep",
         http_200(deep),
         {},
         "vessel containers OK: 3 running container(s) | containers_nginx=2 containers_redis=1 containers_total=3\n",
         false,
         0},
        {"200,000 distinct images",
         http_200(many),
         {"-c", "200000"},
         "vessel containers CRITICAL: 200001 running container(s) | " + many_perfdata + "containers_total=200001\n",
         false,
         2},
        {"one of 200,000 distinct images",
         http_200(many),
         {"-i", "i0"},
         "vessel containers OK: 2 running container(s) of type \"i0\" | containers_i0=2\n",
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_vessel(c.args, stage_run_dir, engine_writing(c.reply));
        EXPECT_EQ(result.harness_error, "");
        EXPECT_FALSE(result.timed_out);
        EXPECT_TRUE(result.out == c.out) << "got " << result.out.size() << " bytes: " << result.out.substr(0, 300);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

// 131,072 distinct images whose names all share one hash of the h * 31 + byte kind (every string of 17
// "Aa" and "BB" pairs): a tally bucketed by such a hash keeps them in one chain at every size and takes
// a minute or more, twice the 30 s limit given here; the keyed hash makes it a fraction of a second, and
// some seconds under valgrind. The limit catches the slow run; the test checks the figures.
TEST(hostile_engine, names_built_to_share_a_hash_give_exact_figures) {
    REQUIRE_NAMESPACES();
    std::string reply = "[";
    std::string perfdata;
    const uint32_t distinct = 1u << 17;
    for (uint32_t bits = 0; bits < distinct; ++bits) {
        std::string image;
        for (int pair = 0; pair < 17; ++pair)
            image += (bits >> pair & 1) != 0 ? "BB" : "Aa";
        reply += (bits > 0 ? R"(,{"Image":")" : R"({"Image":")") + image + "\"}";
        perfdata += "containers_" + image + (bits == 0 ? "=2 " : "=1 ");
    }
    reply += R"(,{"Image":"AaAaAaAaAaAaAaAaAaAaAaAaAaAaAaAaAa"}])";
    auto result = run_vessel({"-w", "140000"}, stage_run_dir, engine_writing(http_200(reply)), 30);
    EXPECT_EQ(result.harness_error, "");
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.out ==
                "vessel containers OK: 131073 running container(s) | " + perfdata + "containers_total=131073\n")
        << "got " << result.out.size() << " bytes: " << result.out.substr(0, 300);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

struct memory_case {
    const char* name;
    std::string memory_stat;
    std::vector<std::string> args;
    std::string out;
    int exit_code;
};

TEST(hostile_memory_stat, figures_follow_the_reading_rules) {
    REQUIRE_NAMESPACES();
    const memory_case cases[] = {
        // A repeated line: the last one read wins.
        {"duplicated figures",
         "total_cache 1048576\ntotal_rss 1024\ntotal_cache 2097152\ntotal_rss 4096\ntotal_pgfault 7\ntotal_pgfault 9\n",
         {"--memory"},
         "vessel memory OK: 2052 kB memory used | cache=2048kB rss=4kB swap=0kB unevictable=0kB pgfault=0 "
         "pgmajfault=0 pgpgin=0 pgpgout=0\n",
         0},
        // Signed figures cut to KiB toward zero; the sum taken modulo 2^64 as an unsigned count.
        {"negative figures",
         "total_cache -2048\ntotal_rss 3072\ntotal_swap -1\ntotal_unevictable -4096\n",
         {"--memory", "-b"},
         "vessel memory OK: 1024 B memory used | cache=18446744073709549568B rss=3072B swap=0B "
         "unevictable=18446744073709547520B pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n",
         0},
        // Beyond 64 bits a figure is clamped to the largest signed value, 2^53 - 1 KiB.
        {"huge figures",
         "total_cache 99999999999999999999999\ntotal_rss 0\ntotal_pgfault 99999999999999999999999\n",
         {"--memory", "-g", "-c", "100"},
         "vessel memory CRITICAL: 8589934591 GB memory used | cache=8589934591GB rss=0GB swap=0GB "
         "unevictable=0GB pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n",
         2},
        // The used memory sums whole KiB first: 2^53 - 1 KiB of rss and 1 KiB of cache make 2^43 MB.
        {"a figure of a million digits and a line of 1 MB",
         "total_rss " + std::string(1000000, '9') + "\n" + std::string(1 << 20, 'x') + "\ntotal_cache 1024\n",
         {"--memory", "-m"},
         "vessel memory OK: 8796093022208 MB memory used | cache=0MB rss=8796093022207MB swap=0MB unevictable=0MB "
         "pgfault=0 pgmajfault=0 pgpgin=0 pgpgout=0\n",
         0},
        {"NUL bytes and CRLF",
         std::string("total_cache 2048\r\ntotal_rss 1\0"
                     "024\ntotal_swap\t4096 kB\n",
                     54),
         {"--memory"},
         "vessel memory OK: 6 kB memory used | cache=2kB rss=0kB swap=4kB unevictable=0kB pgfault=0 "
         "pgmajfault=0 pgpgin=0 pgpgout=0\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.memory_stat;
        auto result = run_vessel(c.args, [content] {
            stage_memory_group();
            harness::write_file(memory_stat_path, content);
        });
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

}  // namespace
