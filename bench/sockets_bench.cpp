// probe_sockets against its baselines, on the real kernel's tables.
//
// For each size (1,000, 100,000 and 300,000 sockets by default, or the sizes
// given as arguments) a child process enters a network namespace of its own,
// opens that many TCP sockets on 127.0.0.1 and ::1 (listeners, established
// pairs and time-wait sockets), checks that the probe's counts through netlink
// and through /proc equal those of `ss -tanH`, then runs in rounds (the order
// turning from round to round)
//   probe_sockets -t -6          (netlink, the default)
//   probe_sockets -P -t -6       (the /proc tables)
//   cat /proc/net/tcp /proc/net/tcp6
//   ss -tan
//   probe_sockets -t -6 --local-port 7100      (1% of the sockets match)
//   probe_sockets -P -t -6 --local-port 7100
//   ss -tanH 'sport = :7100'
// each with standard output on /dev/null, and prints the median wall times,
// the ratios to cat, to ss -tan and to ss with the same port filter, CPU times
// and peak RSS side by side. The port's sockets are server sides in
// time-wait, one for every hundred sockets, beside the port's listener. A last
// round compares both paths on an empty namespace (netlink) and on tables
// that hold only their header (/proc) with /bin/true: the fixed start-up cost.
//
// Needs root (namespaces, sysctls, file limit). Each measurement is bounded by
// an alarm and takes its namespace, and so its sockets, with it when it ends.
// Goals: at 100,000 and 300,000 sockets the netlink path at most 0.6 times cat
// and below ss -tan; with the port filter at most 0.5 times cat and below ss
// with the same filter; /proc path at most 1.05 times cat (1.10 at 300,000); peak
// RSS flat in the number of sockets (within 10%) and at most 1.5 MiB; start-up
// at most 1.1 times /bin/true and at most 1.7 MiB.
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
#include <array>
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

// Raises the file limit, the hard one too where root may (up to fs.nr_open):
// the established sockets need a descriptor each.
void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        die("getrlimit(RLIMIT_NOFILE)");
    rlimit raised = {1 << 20, 1 << 20};
    if (raised.rlim_max > limit.rlim_max && setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return;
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
// then of the rest 9/10 established sockets (in pairs, as far as the file
// limit allows) and the others time-wait sockets, which hold no descriptor
// (the file limit of a process without CAP_SYS_RESOURCE cannot rise above its
// hard limit). Time-wait sockets live 60 seconds: they are opened last, right
// before the measurement, and few, so that the table stays whole while it lasts.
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
        size_t pairs = std::min(remaining * 9 / 20, pair_budget * per_family[f] / std::max<size_t>(total, 1));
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

// The filtered share: a listener on 127.0.0.1:7100, taken before the other
// sockets use up the ephemeral ports, and total / 100 connections to it that
// the server closes first, so that its side, local port 7100, stays in
// time-wait without a descriptor. The connections come after the others, right
// before the measurement, for the time-wait sockets' 60 seconds.
void open_filtered_share(int listening, const endpoint& end, size_t total) {
    for (size_t i = 0; i < total / 100; ++i) {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || connect(client, reinterpret_cast<const sockaddr*>(&end.address), end.length) != 0)
            die("connect to the filtered port");
        int server = accept(listening, nullptr, nullptr);
        if (server < 0)
            die("accept on the filtered port");
        close(server);  // closed first: the server's side ends in time-wait
        close(client);
    }
    usleep(300 * 1000);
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
        execvp(argv[0], const_cast<char* const*>(argv.data()));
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
long* shared_rss = nullptr;  // the probes' peak RSS (netlink, /proc), handed from a measuring child to the parent

// The eleven counts of the probe's performance data, from one run with standard output on a pipe.
std::array<unsigned long, 11> probe_counts(const std::string& options) {
    std::array<unsigned long, 11> counts{};
    FILE* pipe = popen((probe + " " + options).c_str(), "r");
    char line[1024] = "";
    if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr)
        die("running the probe for its counts");
    pclose(pipe);
    const char* data = strchr(line, '|');
    for (size_t i = 0; data != nullptr && i < counts.size(); ++i) {
        data = strchr(data, '=');
        if (data != nullptr)
            counts[i] = strtoul(++data, nullptr, 10);
    }
    return counts;
}

// Counts of ss's state column, in the order of the probe's performance data.
std::array<unsigned long, 11> ss_counts(const char* filter = nullptr) {
    static const char* const names[11] = {"ESTAB",  "SYN-SENT",   "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT",
                                          "UNCONN", "CLOSE-WAIT", "LAST-ACK", "LISTEN",     "CLOSING"};
    std::array<unsigned long, 11> counts{};
    const std::string command = std::string("ss -tanH") + (filter != nullptr ? std::string(" '") + filter + "'" : "");
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        die("ss -tanH");
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        size_t word = strcspn(line, " \t");
        for (size_t i = 0; i < 11; ++i)
            if (strlen(names[i]) == word && strncmp(line, names[i], word) == 0)
                ++counts[i];
    }
    pclose(pipe);
    return counts;
}

void print_counts(const char* what, const std::array<unsigned long, 11>& counts) {
    printf("    %-18s", what);
    for (unsigned long count : counts)
        printf(" %lu", count);
    printf("\n");
}

struct program {
    const char* name;
    std::vector<const char*> argv;
    std::vector<double> wall, user, system, rss;
};

void measure_size(size_t total) {
    alarm(900);  // a bound on the whole measurement: opening, checking, the rounds
    enter_network_namespace();
    double start = now();
    endpoint filtered;
    const int filtered_listener = listener(AF_INET, 7100, &filtered);
    std::vector<int> fds = open_sockets(total);
    open_filtered_share(filtered_listener, filtered, total);
    fds.push_back(filtered_listener);
    double opened = now() - start;
    size_t v4 = table_lines("/proc/net/tcp");
    size_t v6 = table_lines("/proc/net/tcp6");

    const auto from_ss = ss_counts();
    const auto from_netlink = probe_counts("-t -6");
    const auto from_proc = probe_counts("-P -t -6");
    const auto port_from_ss = ss_counts("sport = :7100");
    const auto port_from_netlink = probe_counts("-t -6 --local-port 7100");
    const auto port_from_proc = probe_counts("-P -t -6 --local-port 7100");
    const bool equal = from_netlink == from_ss && from_proc == from_ss && port_from_netlink == port_from_ss &&
                       port_from_proc == port_from_ss;

    std::vector<program> programs = {
        {"netlink", {probe.c_str(), "-t", "-6", nullptr}, {}, {}, {}, {}},
        {"/proc", {probe.c_str(), "-P", "-t", "-6", nullptr}, {}, {}, {}, {}},
        {"cat", {"cat", "/proc/net/tcp", "/proc/net/tcp6", nullptr}, {}, {}, {}, {}},
        {"ss -tan", {"ss", "-tan", nullptr}, {}, {}, {}, {}},
        {"netlink port", {probe.c_str(), "-t", "-6", "--local-port", "7100", nullptr}, {}, {}, {}, {}},
        {"/proc port", {probe.c_str(), "-P", "-t", "-6", "--local-port", "7100", nullptr}, {}, {}, {}, {}},
        {"ss sport", {"ss", "-tanH", "sport = :7100", nullptr}, {}, {}, {}, {}},
    };
    const int rounds = total >= 200000 ? 9 : total >= 50000 ? 15 : 61;
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < programs.size(); ++k) {
            program& p = programs[(k + static_cast<size_t>(round)) % programs.size()];
            run r = timed(p.argv);
            p.wall.push_back(r.seconds);
            p.user.push_back(r.user_seconds);
            p.system.push_back(r.system_seconds);
            p.rss.push_back(static_cast<double>(r.max_rss_kib));
        }
    }
    size_t after = table_lines("/proc/net/tcp") + table_lines("/proc/net/tcp6");
    printf("sockets %zu (tcp %zu, tcp6 %zu; opened in %.1f s; %zu after the rounds), %d rounds\n", v4 + v6, v4, v6,
           opened, after, rounds);
    printf("  counts equal to ss -tanH: %s\n", equal ? "yes, through netlink and through /proc" : "NO");
    printf("  sockets on local port 7100: %lu (%.2f%%)\n", port_from_ss[5] + port_from_ss[9],
           100.0 * static_cast<double>(port_from_ss[5] + port_from_ss[9]) / static_cast<double>(v4 + v6));
    if (!equal) {
        print_counts("ss -tanH", from_ss);
        print_counts("probe (netlink)", from_netlink);
        print_counts("probe -P (/proc)", from_proc);
        print_counts("ss sport = :7100", port_from_ss);
        print_counts("probe port", port_from_netlink);
        print_counts("probe -P port", port_from_proc);
    }
    const double cat = median(programs[2].wall), ss = median(programs[3].wall), ss_port = median(programs[6].wall);
    printf("  %-12s %12s %8s %8s %10s %12s %12s %14s\n", "", "median wall", "/ cat", "/ ss", "/ ss sport", "user",
           "system", "peak RSS");
    for (const program& p : programs) {
        double wall = median(p.wall);
        printf("  %-12s %9.2f ms %8.3f %8.3f %10.3f %9.2f ms %9.2f ms %10.0f KiB\n", p.name, wall * 1e3, wall / cat,
               wall / ss, wall / ss_port, median(p.user) * 1e3, median(p.system) * 1e3, median(p.rss));
    }
    printf(
        "  goals: netlink / cat <= 0.6 and netlink / ss < 1 at 100,000 and more; /proc / cat <= 1.05 (1.10 at "
        "300,000); probe peak RSS <= 1.5 MiB; netlink port / cat <= 0.5 and netlink port / ss sport < 1\n");
    fflush(stdout);
    for (int fd : fds)
        close(fd);
    shared_rss[0] = static_cast<long>(median(programs[0].rss));
    shared_rss[1] = static_cast<long>(median(programs[1].rss));
    exit(equal ? 0 : 2);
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
    alarm(300);
    const int rounds = 301;
    // An empty namespace: both the netlink dump and the /proc tables walk the
    // kernel's whole socket hash, which the namespaces share, empty or not.
    enter_network_namespace();
    std::vector<double> netlink_times, empty_cat_times, proc_times, true_times, netlink_rss, proc_rss, true_rss;
    for (int round = 0; round < rounds; ++round) {
        run n = timed({probe.c_str(), "-t", "-6", nullptr});
        run c = timed({"cat", "/proc/net/tcp", "/proc/net/tcp6", nullptr});
        netlink_times.push_back(n.seconds);
        empty_cat_times.push_back(c.seconds);
        netlink_rss.push_back(static_cast<double>(n.max_rss_kib));
    }
    // Header-only tables on a tmpfs: the probe's own start-up and reading cost.
    stage_header_only_tables();
    for (int round = 0; round < rounds; ++round) {
        run p = timed({probe.c_str(), "-P", "-t", "-6", nullptr});
        run t = timed({"/bin/true", nullptr});
        proc_times.push_back(p.seconds);
        true_times.push_back(t.seconds);
        proc_rss.push_back(static_cast<double>(p.max_rss_kib));
        true_rss.push_back(static_cast<double>(t.max_rss_kib));
    }
    double mn = median(netlink_times), mc = median(empty_cat_times), mp = median(proc_times), mt = median(true_times);
    printf("start-up, %d rounds: netlink in an empty namespace, /proc on header-only tables (staged)\n", rounds);
    printf(
        "  median wall: netlink %.3f ms, cat of the empty namespace's tables %.3f ms; /proc %.3f ms, /bin/true "
        "%.3f ms\n",
        mn * 1e3, mc * 1e3, mp * 1e3, mt * 1e3);
    printf("  netlink / cat of the empty tables = %.3f; /proc / true = %.3f   (target <= 1.1)\n", mn / mc, mp / mt);
    printf("  median peak RSS: netlink %.0f KiB, /proc %.0f KiB (target <= 1.7 MiB), /bin/true %.0f KiB\n",
           median(netlink_rss), median(proc_rss), median(true_rss));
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
        sizes = {1000, 100000, 300000};
    void* shared = mmap(nullptr, 2 * sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        die("mmap");
    shared_rss = static_cast<long*>(shared);
    std::vector<std::array<long, 2>> rss;
    for (size_t size : sizes) {
        in_child(measure_size, size);
        rss.push_back({shared_rss[0], shared_rss[1]});
    }
    if (rss.size() >= 2 && rss.front()[0] > 0 && rss.front()[1] > 0)
        printf("probe median peak RSS at %zu / at %zu sockets: netlink %.3f, /proc %.3f   (target within 10%%)\n",
               sizes.back(), sizes.front(), static_cast<double>(rss.back()[0]) / static_cast<double>(rss.front()[0]),
               static_cast<double>(rss.back()[1]) / static_cast<double>(rss.front()[1]));
    in_child([](size_t) { measure_startup(); }, 0);
    return 0;
}
