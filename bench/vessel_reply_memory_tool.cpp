// Peak memory of probe_vessel's container mode against the size of the engine's
// reply: a stand-in engine in a private mount namespace answers replies of 1 MB
// and 60 MB, shaped like the engine's container list and in the densest shape
// the tokenizer meets ([1,1,...], a token per two bytes). Prints the probe's
// peak resident set, its ratio to the reply and the ratio of what the reply
// adds over an empty list. Then a chunked empty list followed by trailer lines
// without end (of 100, 1,000 and 16,000 bytes), the probe run with -t 10: its exit code and peak resident set
// beside the empty list's (target: within a few MB of it). Needs root (the
// namespace, /var/run/docker.sock).
// Usage: vessel_reply_memory_tool PATH_TO_PROBE_VESSEL
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "startup_compare.h"

namespace {

// The highest peak resident size of three runs, in KiB: one run's figure moves with the allocator's timing.
long highest_peak_rss_kb(const std::vector<const char*>& argv) {
    long peak = -1;
    for (int i = 0; i < 3; ++i)
        peak = std::max(peak, startup::peak_rss_kb(argv));
    return peak;
}

const char engine_socket[] = "/var/run/docker.sock";

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "vessel_reply_memory_tool: %s: %s\n", what, strerror(errno));
    exit(1);
}

void stage_namespace() {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("private mount namespace");
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        die("tmpfs on /run");
    struct stat status {};
    if (lstat("/var/run", &status) == 0 && !S_ISLNK(status.st_mode) &&
        mount("tmpfs", "/var/run", "tmpfs", 0, "mode=0755") != 0)
        die("tmpfs on /var/run");
}

// A stand-in engine answering every connection with the reply, then, when flood is not empty, with
// flood again and again until the connection fails; returns its pid once it listens.
pid_t start_engine(const std::string& reply, const std::string& flood = "") {
    unlink(engine_socket);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, engine_socket);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0)
        die("stand-in engine");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        for (;;) {
            int client = accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            size_t sent = 0;
            while (sent < reply.size()) {
                ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            while (!flood.empty() && send(client, flood.data(), flood.size(), MSG_NOSIGNAL) > 0) {
            }
            close(client);
        }
    }
    close(listener);
    return pid;
}

std::string container_list(size_t bytes) {
    std::string body = "[";
    for (unsigned i = 0; body.size() < bytes; ++i)
        body += std::string(i > 0 ? "," : "") + R"({"Id":")" + std::to_string(1000000 + i) +
                R"(","Names":["/c"],"Image":"image)" + std::to_string(i % 50) +
                R"(","ImageID":"sha256:4e5f","Command":"sleep 60","State":"running","Status":"Up 2 minutes",)"
                R"("Labels":{"com.example.role":"web"},"HostConfig":{"NetworkMode":"none"},"Mounts":[]})";
    return body + "]";
}

std::string dense_list(size_t bytes) {
    std::string body = "[1";
    while (body.size() + 2 < bytes)
        body += ",1";
    return body + "]";
}

struct measurement {
    size_t reply_bytes;
    long peak_kb;
};

measurement measure(const std::string& probe, const std::string& body) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    pid_t engine = start_engine(reply);
    const std::vector<const char*> argv = {probe.c_str(), nullptr};
    int exit_code = 0;
    startup::run_once(argv, &exit_code);
    if (exit_code != 0) {
        fprintf(stderr, "probe_vessel ended with %d on a reply of %zu bytes\n", exit_code, body.size());
        exit(1);
    }
    const long peak = highest_peak_rss_kb(argv);
    kill(engine, SIGKILL);
    waitpid(engine, nullptr, 0);
    return {body.size(), peak};
}

// An empty list in one chunk, then trailer lines of line_bytes bytes for as long as the probe reads them.
void measure_trailer_flood(const std::string& probe, size_t line_bytes, long empty_peak_kb) {
    std::string flood;
    while (flood.size() < 64 * 1024)
        flood += "X-Flood: " + std::string(line_bytes - 11, 'a') + "\r\n";
    pid_t engine = start_engine(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n",
        flood);
    const std::vector<const char*> argv = {probe.c_str(), "-t", "10", nullptr};
    int exit_code = 0;
    const double ms = startup::run_once(argv, &exit_code);
    const long peak = highest_peak_rss_kb(argv);
    kill(engine, SIGKILL);
    waitpid(engine, nullptr, 0);
    printf("trailer lines of %zu bytes at -t 10: exit %d after %.0f ms, peak %ld KiB, %+ld KiB over the empty list\n",
           line_bytes, exit_code, ms, peak, peak - empty_peak_kb);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vessel_reply_memory_tool PATH_TO_PROBE_VESSEL\n");
        return 2;
    }
    const std::string probe = argv[1];
    stage_namespace();
    const measurement empty = measure(probe, "[]");
    printf("empty list: peak %ld KiB\n", empty.peak_kb);
    for (size_t line_bytes : {100, 1000, 16000})
        measure_trailer_flood(probe, line_bytes, empty.peak_kb);
    printf("%-16s %12s %12s %12s %16s\n", "shape", "reply KiB", "peak KiB", "peak/reply", "(peak-empty)/reply");
    const struct {
        const char* name;
        std::string (*make)(size_t);
    } shapes[] = {{"container list", container_list}, {"[1,1,...]", dense_list}};
    for (const auto& shape : shapes) {
        for (size_t megabytes : {1, 60}) {
            const measurement m = measure(probe, shape.make(megabytes * 1000 * 1000));
            const double reply_kb = static_cast<double>(m.reply_bytes) / 1024;
            printf("%-16s %12.0f %12ld %12.2f %16.2f\n", shape.name, reply_kb, m.peak_kb,
                   static_cast<double>(m.peak_kb) / reply_kb,
                   static_cast<double>(m.peak_kb - empty.peak_kb) / reply_kb);
        }
    }
    return 0;
}
