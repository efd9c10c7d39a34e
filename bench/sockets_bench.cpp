// probe_sockets against its baselines, on the real kernel's tables.
//
// For each size (1,000 and 100,000 sockets by default, or the sizes given as
// arguments) a child process enters a network namespace of its own, opens that
// many TCP sockets on 127.0.0.1 and ::1 (listeners, established pairs and
// time-wait sockets), then runs in alternating rounds
//   probe_sockets -t -6 > /dev/null
//   cat /proc/net/tcp /proc/net/tcp6 > /dev/null
//   sh -c 'ss -tan state established | wc -l' > /dev/null
// and prints the median wall times, the ratios of the probe to cat and to ss,
// and the probe's peak RSS. A last round compares the probe on tables that hold
// only their header with /bin/true: the fixed start-up cost.
//
// Needs root (namespaces, sysctls, file limit). Targets: at most 1.05 times
// cat, peak RSS flat in the number of sockets (within 10%) and at most
// 1.5 MiB; start-up at most 1.1 times /bin/true and at most 1.7 MiB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "sockets_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

void write_sysctl(const char* path, const char* value) {
    int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, value, strlen(value)) < 0)
        die(path);
    close(fd);
}

void enter_network_namespace() {
    if (unshare(CLONE_NEWNET) != 0)
        die("unshare(CLONE_NEWNET) (run as root)");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        die("lo flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        die("lo up");
    close(fd);
    // Room for many connections to few listeners, and for their time-wait sockets.
    write_sysctl("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535");
    write_sysctl("/proc/sys/net/ipv4/tcp_max_tw_buckets", "1000000");
    // A new connection must not take over the port of a time-wait socket.
    write_sysctl("/proc/sys/net/ipv4/tcp_tw_reuse", "0");
}

// Raises the soft file limit to the hard one: the established sockets need a descriptor each.
void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        die("getrlimit(RLIMIT_NOFILE)");
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        die("setrlimit(RLIMIT_NOFILE)");
}

struct endpoint {
    sockaddr_storage address;
    socklen_t length;
};

int listener(int family, uint16_t port, endpoint* where) {
    int fd = socket(family, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4096) != 0)
        die("listen");
    where->address = storage;
    where->length = length;
    return fd;
}

// Opens about total sockets: 3/5 IPv4, 2/5 IPv6; in each family 16 listeners,
// then of the rest 1/5 established sockets (in pairs, as far as the file
// limit allows) and the others time-wait
// sockets, which hold no descriptor: the file limit of a process without
// CAP_SYS_RESOURCE cannot rise above its hard limit. Time-wait sockets live 60
// seconds, so they are opened last, right before the measurement.
std::vector<int> open_sockets(size_t total) {
    std::vector<int> fds;
    const size_t listeners = 16;
    const int families[2] = {AF_INET, AF_INET6};
    const size_t per_family[2] = {total * 3 / 5, total - total * 3 / 5};
    endpoint ends[2][listeners];
    int listening[2][listeners];
    size_t time_wait[2];
    for (int f = 0; f < 2; ++f) {
        for (size_t i = 0; i < listeners; ++i)
            fds.push_back(listening[f][i] = listener(families[f], static_cast<uint16_t>(7000 + i), &ends[f][i]));
        size_t remaining = per_family[f] > listeners ? per_family[f] - listeners : 0;
        // As many pairs as the descriptors left allow, shared between the families.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        size_t pair_budget = limit.rlim_cur > 200 ? (limit.rlim_cur - 200) / 2 : 0;
        size_t pairs = std::min(remaining / 10, pair_budget * per_family[f] / std::max<size_t>(total, 1));
        time_wait[f] = remaining - 2 * pairs;
        for (size_t i = 0; i < pairs + time_wait[f]; ++i) {
            if (i == pairs && f == 0)
                break;  // IPv4 time-wait sockets come after the IPv6 pairs
            size_t l = i % listeners;
            int client = socket(families[f], SOCK_STREAM, 0);
            if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&ends[f][l].address), ends[f][l].length) != 0)
                die("connect");
            int server = accept(listening[f][l], nullptr, nullptr);
            if (server < 0)
                die("accept");
            if (i < pairs) {
                fds.push_back(client);
                fds.push_back(server);
            } else {
                close(client);  // closed first: ends in time-wait
                close(server);
            }
        }
        if (f == 1) {
            for (size_t i = 0; i < time_wait[0]; ++i) {
                size_t l = i % listeners;
                int client = socket(AF_INET, SOCK_STREAM, 0);
                if (client < 0 ||
                    connect(client, reinterpret_cast<sockaddr*>(&ends[0][l].address), ends[0][l].length) != 0)
                    die("connect");
                int server = accept(listening[0][l], nullptr, nullptr);
                if (server < 0)
                    die("accept");
                close(client);
                close(server);
            }
        }
    }
    usleep(300 * 1000);  // let the closes settle
    return fds;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct run {
    double seconds;
    long max_rss_kib;
    double user_seconds;    // CPU time in the program itself: the part a reader can change
    double system_seconds;  // CPU time in the kernel, mostly writing the tables
};

// Runs a program with standard output on /dev/null; its wall time and peak RSS.
run timed(const std::vector<const char*>& argv) {
    double start = now();
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0)
        die("wait4");
    double seconds = now() - start;
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) > 2)) {
        fprintf(stderr, "sockets_bench: %s failed (status %d)\n", argv[0], status);
        exit(1);
    }
    double user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
    double system = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
    return {seconds, usage.ru_maxrss, user, system};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Counts the data lines of a table, to report the real number of sockets.
size_t table_lines(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return 0;
    size_t lines = 0;
    int c;
    while ((c = getc(file)) != EOF)
        lines += c == '\n';
    fclose(file);
    return lines > 0 ? lines - 1 : 0;
}

const std::string probe = PROBE_BIN_DIR "/probe_sockets";
long* shared_rss = nullptr;  // the probe's peak RSS, handed from a measuring child to the parent

void measure_size(size_t total) {
    enter_network_namespace();
    double start = now();
    std::vector<int> fds = open_sockets(total);
    double opened = now() - start;
    size_t v4 = table_lines("/proc/net/tcp");
    size_t v6 = table_lines("/proc/net/tcp6");
    const int rounds = total >= 50000 ? 15 : 61;
    std::vector<double> probe_times, cat_times, ss_times, probe_rss_values, probe_user, cat_user, probe_system,
        cat_system;
    long probe_rss = 0;
    for (int round = 0; round < rounds; ++round) {
        run p = timed({probe.c_str(), "-t", "-6", nullptr});
        run c = timed({"/bin/cat", "/proc/net/tcp", "/proc/net/tcp6", nullptr});
        run s = timed({"/bin/sh", "-c", "ss -tan state established | wc -l", nullptr});
        probe_times.push_back(p.seconds);
        cat_times.push_back(c.seconds);
        ss_times.push_back(s.seconds);
        probe_rss_values.push_back(static_cast<double>(p.max_rss_kib));
        probe_user.push_back(p.user_seconds);
        cat_user.push_back(c.user_seconds);
        probe_system.push_back(p.system_seconds);
        cat_system.push_back(c.system_seconds);
        probe_rss = std::max(probe_rss, p.max_rss_kib);
    }
    double mp = median(probe_times), mc = median(cat_times), ms = median(ss_times);
    size_t after = table_lines("/proc/net/tcp") + table_lines("/proc/net/tcp6");
    printf("sockets %zu (tcp %zu, tcp6 %zu; opened in %.1f s; %zu after the rounds), %d rounds\n", v4 + v6, v4, v6,
           opened, after, rounds);
    printf("  median wall: probe %.2f ms, cat %.2f ms, ss %.2f ms\n", mp * 1e3, mc * 1e3, ms * 1e3);
    printf("  median user time: probe %.2f ms, cat %.2f ms; system time: probe %.2f ms, cat %.2f ms\n",
           median(probe_user) * 1e3, median(cat_user) * 1e3, median(probe_system) * 1e3, median(cat_system) * 1e3);
    printf("  probe / cat = %.3f   (target <= 1.05; 1.10 at 300,000)\n", mp / mc);
    printf("  probe / ss  = %.3f\n", mp / ms);
    double rss_median = median(probe_rss_values);
    printf("  probe peak RSS: median %.0f KiB = %.2f MiB, highest %ld KiB   (target <= 1.5 MiB)\n", rss_median,
           rss_median / 1024.0, probe_rss);
    fflush(stdout);
    for (int fd : fds)
        close(fd);
    *shared_rss = static_cast<long>(rss_median);
    exit(0);
}

// Header-only tables staged on a tmpfs over /proc in a private mount
// namespace: the kernel's own walk of its (empty) socket hash, which costs
// milliseconds on a large host, stays out of the fixed start-up cost.
void stage_header_only_tables() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || mkdir("/proc/net", 0755) != 0)
        die("staging tables on a tmpfs over /proc");
    const std::string tcp =
        std::string(
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode") +
        std::string(53, ' ') + "\n";
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n";
    const std::pair<const char*, const std::string*> tables[] = {{"/proc/net/tcp", &tcp}, {"/proc/net/tcp6", &tcp6}};
    for (const auto& [path, text] : tables) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size()))
            die(path);
        close(fd);
    }
}

void measure_startup() {
    stage_header_only_tables();
    const int rounds = 301;
    std::vector<double> probe_times, true_times, probe_rss, true_rss;
    for (int round = 0; round < rounds; ++round) {
        run p = timed({probe.c_str(), "-t", "-6", nullptr});
        run t = timed({"/bin/true", nullptr});
        probe_times.push_back(p.seconds);
        true_times.push_back(t.seconds);
        probe_rss.push_back(static_cast<double>(p.max_rss_kib));
        true_rss.push_back(static_cast<double>(t.max_rss_kib));
    }
    double mp = median(probe_times), mt = median(true_times);
    printf("start-up, header-only tables (staged), %d rounds\n", rounds);
    printf("  median wall: probe %.3f ms, /bin/true %.3f ms\n", mp * 1e3, mt * 1e3);
    printf("  probe / true = %.3f   (target <= 1.1)\n", mp / mt);
    printf("  median peak RSS: probe %.0f KiB = %.2f MiB (target <= 1.7 MiB), /bin/true %.0f KiB\n", median(probe_rss),
           median(probe_rss) / 1024.0, median(true_rss));
    fflush(stdout);
    exit(0);
}

// Runs a measurement in a child, which takes its network namespace with it.
void in_child(void (*body)(size_t), size_t argument) {
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0)
        body(argument);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (access(probe.c_str(), X_OK) != 0)
        die(probe.c_str());
    raise_file_limit();
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(strtoul(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {1000, 100000};
    void* shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        die("mmap");
    shared_rss = static_cast<long*>(shared);
    std::vector<long> rss;
    for (size_t size : sizes) {
        in_child(measure_size, size);
        rss.push_back(*shared_rss);
    }
    if (rss.size() >= 2 && rss.front() > 0)
        printf("probe median peak RSS at %zu / at %zu sockets = %.3f   (target within 10%%)\n", sizes.back(),
               sizes.front(), static_cast<double>(rss.back()) / static_cast<double>(rss.front()));
    in_child([](size_t) { measure_startup(); }, 0);
    return 0;
}
