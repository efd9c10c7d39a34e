#include "scheduler.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "harness.h"

namespace scheduler {

// mkdtemp writes the final name into pattern itself and creates the directory with mode 0700; the
// chmod then sets the wanted mode whatever the umask. An empty result means that no directory was
// made.
std::string make_scratch_dir(const std::string& what, mode_t mode) {
    std::string pattern = "/tmp/quorvel-" + what + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    chmod(pattern.c_str(), mode);
    return pattern;
}

// An empty name, which make_scratch_dir returns on failure, is ignored, and removal errors are
// dropped.
void remove_scratch_dir(const std::string& dir) {
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
}

// A file that cannot be opened gives an empty text, so a caller cannot tell it from an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before good() is asked makes a failed final flush, such as on a full disk, count as
    // a failure.
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

// Returns -1 when the log cannot be opened or fork fails. A failed exec still returns a pid: it
// shows up as exit code 127 and a line in the log. argv must not be empty, and its first word must
// be a path, since execv does not search PATH.
pid_t start_daemon(const std::vector<std::string>& argv, const std::string& log_path) {
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // It stays in the caller's process group: whatever ends that group (the harness's time limit) ends the
        // daemon and its helpers too.
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        // The descriptors dup2 makes do not inherit O_CLOEXEC, so they survive the exec while log
        // itself is closed by it.
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& word : argv)
            args.push_back(const_cast<char*>(word.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        dprintf(STDERR_FILENO, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(log);
    return pid;
}

// waitpid gives 0 while the child still runs. The call that finds it ended also reaps it, so its
// status cannot be collected afterwards. The pid must be a child of this process.
bool daemon_alive(pid_t pid) {
    return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
}

// Returns the raw wait status, not an exit code: a daemon that exits with 3 gives 768, which
// WEXITSTATUS turns back into 3, and one that dies of SIGTERM gives 15. The result is -1 for a pid
// that is not positive or when SIGKILL was needed after the waiting time.
int stop_daemon(pid_t pid, int seconds) {
    if (pid <= 0)
        return -1;
    int status = 0;
    kill(pid, SIGTERM);
    if (wait_until(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return status;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Tests ready before looking at the clock, so it runs at least once even with 0 seconds, then
// about every tenth of a second. Only whole seconds are compared: with a start at 10.9 and a limit
// of 1, the wait can end at 11.0. The monotonic clock keeps changes of the system time out of it.
bool wait_until(int seconds, const std::function<bool()>& ready) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (ready())
            return true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds)
            return false;
        usleep(100000);
    }
}

namespace {

// Reads a request frame (an 8-byte length, then that many bytes) into the command, cut at 255 bytes; false
// when the peer sent less.
bool read_request(int fd, std::string* command) {
    command->clear();
    uint64_t length = 0;
    size_t got = 0;
    // A stream socket may deliver the length in pieces, so bytes are gathered until all eight are
    // there, in the host's byte order.
    while (got < sizeof length) {
        ssize_t n = recv(fd, reinterpret_cast<char*>(&length) + got, sizeof length - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    char buffer[256];
    while (length > 0) {
        ssize_t n = recv(fd, buffer, length < sizeof buffer ? length : sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // What exceeds 255 bytes is read but dropped, so that the next frame starts at the right
        // byte. For a frame of 300 bytes received in full chunks, the first recv takes 256 and
        // keeps 255; the remaining 44 are discarded.
        if (command->size() < 255)
            command->append(buffer, std::min<size_t>(static_cast<size_t>(n), 255 - command->size()));
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// The caller passes the length because it is part of an abstract name, whereas a path in the file
// system ends at its zero byte.
int listen_unix(const sockaddr_un& address, socklen_t length, const std::string& name) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listener, 8) != 0)
        harness::stage_fail("stand-in on " + name + ": " + strerror(errno));
    return listener;
}

int listen_multipathd() {
    const char name[] = "/org/kernel/linux/storage/multipathd";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks an abstract name. The terminator is left
    // out because each byte within the length counts as part of the name: 36 characters here, so
    // on Linux the length is 2 + 1 + 36 = 39. Such a name lives in the network namespace and
    // leaves no file.
    memcpy(address.sun_path + 1, name, sizeof name - 1);
    return listen_unix(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1),
                       "the abstract multipathd name");
}

// What multipathd 0.9.4 answered in the lab guest (Debian 12, two scsi_debug hosts presenting two units,
// find_multipaths strict) with one path of the one map taken offline in the kernel: "show topology", and
// "show paths" (the second unit is in no map) for any other command.
std::string multipath_reply(const std::string& command) {
    static const std::string paths = harness::fixture_text("fixtures/multipath/paths-path-offline");
    static const std::string topology = harness::fixture_text("fixtures/multipath/topology-path-offline");
    // The compared text is 14 bytes long, the 13 letters plus the terminating zero that the
    // request carries. The same words without that zero get the paths answer.
    const std::string& payload = command == std::string("show topology", 14) ? topology : paths;
    const uint64_t length = payload.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + payload;
}

// Answers connections on the listeners for ever: index 0 the multipath daemon, every later one an engine.
[[noreturn]] void serve_forever(const std::vector<int>& listeners) {
    std::vector<pollfd> fds;
    for (int fd : listeners)
        fds.push_back({fd, POLLIN, 0});
    // The listeners already queue connections at this point, so a client that connects before the
    // first accept waits instead of being refused.
    harness::server_ready();
    const std::string engine_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(strlen(engine_answer)) + "\r\nConnection: close\r\n\r\n" +
                                     engine_answer;
    for (;;) {
        // A failed poll, for instance one interrupted by a signal, leaves nothing usable in
        // revents, so the wait starts again.
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            int connection = accept(fds[i].fd, nullptr, nullptr);
            if (connection < 0)
                continue;
            // The multipath daemon answers each request of a connection, until the client hangs up.
            std::string command;
            // Connections are served one at a time: while a multipath client keeps its connection
            // open, the other listeners wait in their backlog.
            while (i == 0 && read_request(connection, &command))
                if (!harness::send_bytes(connection, multipath_reply(command)))
                    break;
            // An engine answers once per connection, with the same container list whatever was
            // asked, and only if the blank line ending the request head arrived. A client that
            // hangs up earlier gets no reply.
            if (i > 0 && harness::read_request_head(connection).find("\r\n\r\n") != std::string::npos)
                harness::send_bytes(connection, engine_reply);
            close(connection);
        }
    }
}

}  // namespace

void serve_multipathd() {
    serve_forever({listen_multipathd()});
}

const char* const engine_answer =
    R"([{"Id":"a1","Image":"nginx","State":"running"},{"Id":"b2","Image":"redis","State":"running"},)"
    R"({"Id":"c3","Image":"nginx","State":"running"}])";

void serve_multipathd_and_engine() {
    int multipathd = listen_multipathd();
    // The tmpfs must be in place before the sockets are bound, or it would hide them. The abstract
    // multipathd socket is not affected by mounts.
    harness::mount_tmpfs("/run");
    const char path[] = "/run/docker.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, sizeof path);
    int engine = listen_unix(address, sizeof address, path);
    group* docker_group = getgrnam("docker");
    // bind creates the socket file with a mode that depends on the umask, so owner and mode are
    // set afterwards, yet before serve_forever announces readiness. The docker group entry is used
    // up here because the next getgrnam may overwrite it.
    if (docker_group == nullptr || chown(path, 0, docker_group->gr_gid) != 0 || chmod(path, 0660) != 0)
        harness::stage_fail("the docker group for /run/docker.sock");
    // Podman's socket and directory, with the group and modes the README's drop-in and tmpfiles.d entry give them.
    const char podman_dir[] = "/run/podman";
    const char podman_path[] = "/run/podman/podman.sock";
    group* podman_group = getgrnam("podman");
    if (podman_group == nullptr || mkdir(podman_dir, 0750) != 0 || chown(podman_dir, 0, podman_group->gr_gid) != 0)
        harness::stage_fail("the podman group for /run/podman");
    sockaddr_un podman_address{};
    podman_address.sun_family = AF_UNIX;
    memcpy(podman_address.sun_path, podman_path, sizeof podman_path);
    int podman = listen_unix(podman_address, sizeof podman_address, podman_path);
    if (chown(podman_path, 0, podman_group->gr_gid) != 0 || chmod(podman_path, 0660) != 0)
        harness::stage_fail("the podman group for /run/podman/podman.sock");
    // multipathd has to come first, since serve_forever picks the protocol by index.
    serve_forever({multipathd, engine, podman});
}

// These are the decimal sums over the two ports that stage_kernel_trees writes: rx_frames is 0x100
// + 0x200 = 256 + 512 = 768, and tx_frames is 0x80 + 0x40 = 128 + 64 = 192. A change to either
// table must be carried over to the other.
const char* const fc_host_perfdata =
    "rx_frames=768 tx_frames=192 error_frames=1 invalid_crc_count=1 link_failure_count=2 loss_of_signal_count=1 "
    "loss_of_sync_count=3";

void stage_resolvable_hostname(const std::string& scratch) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        harness::stage_fail("gethostname: " + std::string(strerror(errno)));
    const std::string copy = scratch + "/hosts";
    harness::write_file(copy, read_file("/etc/hosts") + "127.0.1.1\t" + name + "\n");
    if (mount(copy.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        harness::stage_fail("bind " + copy + " over /etc/hosts: " + strerror(errno));
}

void stage_kernel_trees() {
    struct port {
        const char* name;
        const char* counters[7][2];
    };
    // Plain class directories, counters written the way the kernel writes them ("0x%llx\n").
    const port ports[] = {
        {"host1",
         {{"rx_frames", "0x100"},
          {"tx_frames", "0x80"},
          {"error_frames", "0x1"},
          {"invalid_crc_count", "0x0"},
          {"link_failure_count", "0x2"},
          {"loss_of_signal_count", "0x0"},
          {"loss_of_sync_count", "0x3"}}},
        {"host2",
         {{"rx_frames", "0x200"},
          {"tx_frames", "0x40"},
          {"error_frames", "0x0"},
          {"invalid_crc_count", "0x1"},
          {"link_failure_count", "0x0"},
          {"loss_of_signal_count", "0x1"},
          {"loss_of_sync_count", "0x0"}}},
    };
    harness::mount_tmpfs("/sys/class");
    for (const auto& p : ports) {
        const std::string dir = std::string("/sys/class/fc_host/") + p.name;
        harness::write_file(dir + "/port_state", "Online\n");
        for (const auto& counter : p.counters)
            harness::write_file(dir + "/statistics/" + counter[0], std::string(counter[1]) + "\n");
    }
    harness::mount_tmpfs("/sys/fs/cgroup/memory");
    harness::copy_tree("fixtures/cgroup_memory/docker", "/sys/fs/cgroup/memory/docker");
    harness::copy_tree("fixtures/cgroup_v1_podman_cgroupfs/memory/libpod_parent",
                       "/sys/fs/cgroup/memory/libpod_parent");
}

// Covers dir with a tmpfs that holds copies of its regular files, so later writes do not reach the
// real directory. Subdirectories are not carried over, while a symlink to a regular file comes
// back as a plain file with its target's content.
void overlay_dir(const std::string& dir) {
    std::vector<std::tuple<std::string, std::string, mode_t>> originals;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        struct stat status {};
        // Names, bytes and modes are collected in memory before the mount, because the originals
        // are out of reach under that path afterwards. The mask drops the file type and keeps the
        // permission and set-id bits: 0100755 becomes 0755.
        if (entry.is_regular_file() && stat(entry.path().c_str(), &status) == 0)
            originals.emplace_back(entry.path().filename(), read_file(entry.path()), status.st_mode & 07777);
    }
    harness::mount_tmpfs(dir);
    for (const auto& [name, bytes, mode] : originals)
        harness::write_file(dir + "/" + name, bytes, mode);
}

void stage_docker_group(const std::string& scratch) {
    std::istringstream lines(scheduler::read_file("/etc/group"));
    std::string line, text;
    std::set<long> gids;
    bool podman = false;
    while (std::getline(lines, line)) {
        if (line.rfind("docker:", 0) == 0 || line.rfind("podman:", 0) == 0)
            line += line.back() == ':' ? "nagios" : ",nagios";
        podman = podman || line.rfind("podman:", 0) == 0;
        size_t gid = line.find(':', line.find(':') + 1);
        if (gid != std::string::npos)
            gids.insert(strtol(line.c_str() + gid + 1, nullptr, 10));
        text += line + "\n";
    }
    long free_gid = 999;
    while (gids.count(free_gid) != 0)
        --free_gid;
    if (!podman)
        text += "podman:x:" + std::to_string(free_gid) + ":nagios\n";
    const std::string copy = scratch + "/group";
    harness::write_file(copy, text);
    if (mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        harness::stage_fail("bind " + copy + " over /etc/group: " + strerror(errno));
}

std::string nrpe_config(const std::string& scratch, const std::string& commands_file) {
    return "pid_file=" + scratch +
           "/nrpe.pid\n"
           "server_address=127.0.0.1\n"
           "server_port=5666\n"
           "nrpe_user=nagios\n"
           "nrpe_group=nagios\n"
           "allowed_hosts=127.0.0.1\n"
           "dont_blame_nrpe=0\n"
           "command_timeout=60\n"
           "connection_timeout=60\n"
           "disable_syslog=1\n"
           "include=" +
           commands_file + "\n";
}

void stage_host(const std::string& scratch) {
    stage_kernel_trees();
    stage_docker_group(scratch);
    stage_resolvable_hostname(scratch);
}

namespace {
std::string one_line(const std::string& text) {
    std::string line;
    for (char c : text)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}
}  // namespace

std::string compared_entry(const compared_check& check) {
    return "check\t" + one_line(check.name) + "\n  scheduler\t" + one_line(check.scheduler) + "\n  direct\t" +
           one_line(check.direct) + "\n";
}

std::vector<compared_check> compared_entries(const std::string& report) {
    std::vector<compared_check> checks;
    std::istringstream lines(report);
    std::string line, scheduler_view, direct_view;
    const std::string scheduler_key = "  scheduler\t", direct_key = "  direct\t";
    while (std::getline(lines, line)) {
        if (line.rfind("check\t", 0) != 0 || !std::getline(lines, scheduler_view) ||
            !std::getline(lines, direct_view) || scheduler_view.rfind(scheduler_key, 0) != 0 ||
            direct_view.rfind(direct_key, 0) != 0)
            continue;
        checks.push_back(
            {line.substr(6), scheduler_view.substr(scheduler_key.size()), direct_view.substr(direct_key.size())});
    }
    return checks;
}

void stage_probes(const std::string& dir, const std::vector<std::string>& probes) {
    overlay_dir(dir);  // the plugins of other packages (check_nrpe) stay
    for (const auto& probe : probes) {
        const std::string copy = dir + "/" + probe;
        std::error_code error;
        // Overwriting is needed because overlay_dir may have brought back an installed probe of
        // the same name.
        std::filesystem::copy_file(harness::probe_path(probe), copy, std::filesystem::copy_options::overwrite_existing,
                                   error);
        if (error || chmod(copy.c_str(), 0755) != 0)
            harness::stage_fail("copy " + probe + " to " + dir + ": " + error.message());
    }
}

namespace {
const char* const docker = "/usr/bin/docker";
// The value differs per process, but the clean-up filters on the key quorvel-test alone and so
// finds containers of other runs too.
const std::string test_label = "quorvel-test=scheduler-" + std::to_string(getpid());
}  // namespace

// Returns an empty string on success, otherwise the reason. A failure after the lock was taken
// leaves the lock, and perhaps a started engine, for close() to release.
std::string docker_session::open() {
    if (access("/usr/sbin/dockerd", X_OK) != 0 || access(docker, X_OK) != 0 || access("/bin/busybox", X_OK) != 0)
        return "docker.io and busybox-static must be installed (scripts/deps.sh)";
    // Test runs of other build trees share the one engine: one at a time.
    lock_fd = ::open("/var/tmp/quorvel-docker.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // flock blocks until the other holder lets go, so a second run waits here instead of failing.
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX) != 0)
        return "cannot lock /var/tmp/quorvel-docker.lock";
    auto engine = run_shell(harness::docker_engine_command() + " start");
    if (engine.status != 0)
        return "docker_engine.sh start: " + engine.out;
    // Only an engine started by this call is remembered for stopping. For "started 1234" the
    // number begins at offset 8, and stoi stops at the line feed after it.
    if (engine.out.rfind("started ", 0) == 0)
        started_pid = std::stoi(engine.out.substr(8));
    // This must happen under the lock: the clean-up matches containers and images of any run, and
    // would otherwise remove those of one still in progress.
    remove_leftovers();

    // The image: one folder holding /bin/busybox, imported under a name of this run.
    image_name = "quorvel-test-scheduler-" + std::to_string(getpid()) + ":1";
    std::string folder = make_scratch_dir("image");
    if (folder.empty())
        return "mkdtemp for the image";
    std::filesystem::create_directories(folder + "/bin");
    std::filesystem::copy_file("/bin/busybox", folder + "/bin/busybox");
    // The archive goes straight through the pipe, and the status is that of docker import, the
    // last command in it.
    auto import = run_shell("tar -C " + folder + " -c . | " + docker + " import - " + image_name);
    remove_scratch_dir(folder);
    return import.status == 0 ? "" : "docker import: " + import.out;
}

// Returns an empty string once all containers run, or the output of the first failed start.
// Containers started before a failure stay until remove_leftovers finds them by label. Each ends
// by itself after 600 seconds, so tests must count them within that time.
std::string docker_session::start_containers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        auto run = run_shell(std::string(docker) + " run -d --network none --label " + test_label + " " + image_name +
                             " /bin/busybox sleep 600");
        if (run.status != 0)
            return "docker run: " + run.out;
    }
    return "";
}

// Containers and images of the scheduler tests, also those an interrupted earlier run left behind.
void docker_session::remove_leftovers() {
    // The -a option includes stopped containers, such as those whose sleep has run out.
    auto ids = run_shell(std::string(docker) + " ps -aq --filter label=quorvel-test");
    std::istringstream lines(ids.out);
    std::string id;
    while (std::getline(lines, id))
        if (!id.empty())
            run_shell(std::string(docker) + " rm -f " + id);
    auto images =
        run_shell(std::string(docker) +
                  " images --format '{{.Repository}}:{{.Tag}}' --filter 'reference=quorvel-test-scheduler-*'");
    std::istringstream names(images.out);
    std::string name;
    while (std::getline(names, name))
        if (!name.empty())
            run_shell(std::string(docker) + " rmi -f " + name);
}

// Does nothing without the lock, so a second call is harmless. The order matters: the clean-up
// needs a running engine, and the lock goes last so that another run cannot start while this one
// is still removing containers or stopping the engine. An engine that was already up before open()
// is left running.
void docker_session::close() {
    if (lock_fd < 0)
        return;
    remove_leftovers();
    if (started_pid > 0)
        run_shell(harness::docker_engine_command() + " stop " + std::to_string(started_pid));
    ::close(lock_fd);  // releases the lock
    lock_fd = -1;
}

}  // namespace scheduler
