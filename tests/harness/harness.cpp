#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace harness {

namespace {

// Where stage_proc_tmpfs keeps the real procfs reachable.
const char* const real_proc_dir = "/proc/.real";

// A probe run as another user starts from a copy in a tmpfs here, which every
// user may enter: the build tree (and a wrapper script in the source tree) may
// lie below a directory only its owner can reach, such as /root (mode 0700).
const char* const other_user_dir = "/tmp/quorvel-bin";

// Descriptors of the current child: where report() writes and where
// server_ready() signals. -1 outside a child.
int report_fd = -1;
// Set only in the server's process, after its fork, so server_ready() called from a stage callback
// or a probe body does nothing.
int ready_fd = -1;

// Goes on after a short write and repeats one that a signal interrupted. Any other error ends it
// without a report, so callers cannot tell how much was written.
void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Messages from the child to the parent on the control pipe: one tag letter,
// then text up to the end of the pipe.
void control_message(int fd, char tag, const std::string& text) {
    // A probe that exits with code 1 has wait status 256, so its message is "S256" and a line
    // break.
    std::string message(1, tag);
    message += text;
    // One message is one line: a line break inside the text would read as a new message.
    for (size_t i = 1; i < message.size(); ++i)
        if (message[i] == '\n')
            message[i] = ' ';
    message += '\n';
    write_all(fd, message.data(), message.size());
}

// Set in the harness child straight after its fork and inherited by the server and the probe's
// process, so stage_fail() reaches the test from any of them. It stays -1 in the test process,
// where stage_fail() prints to standard error instead.
int control_fd = -1;

void bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        stage_fail("socket for lo: " + std::string(strerror(errno)));
    // Zeroed so that the name stays terminated: strncpy copies at most IFNAMSIZ - 1 bytes.
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        stage_fail("SIOCGIFFLAGS lo: " + std::string(strerror(errno)));
    // SIOCSIFFLAGS replaces the whole flag word, so the new bits are added to the flags just read.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        stage_fail("SIOCSIFFLAGS lo: " + std::string(strerror(errno)));
    close(fd);
}

// LeakSanitizer reads /proc/<pid>/task of the process it checks. Under the
// /proc of stage_proc_tmpfs, which has no numbered entries, the probe gets its
// own, linked to the real one; as root, before the probe may drop to a user.
void link_own_proc_entry() {
    // Runs in the probe's process after its fork. Exec keeps the pid, so a link made here is still
    // right for the program that follows.
    const std::string real = real_proc_dir;
    const std::string pid = std::to_string(getpid());
    // Nothing to do without the staged /proc (no real procfs behind it) or when the entry is
    // already there.
    if (access((real + "/self").c_str(), F_OK) != 0 || access(("/proc/" + pid).c_str(), F_OK) == 0)
        return;
    // A failed link is only reported on the probe's standard error; the run goes on.
    if (symlink((real + "/" + pid).c_str(), ("/proc/" + pid).c_str()) != 0)
        dprintf(STDERR_FILENO, "harness: cannot link /proc/%s: %s\n", pid.c_str(), strerror(errno));
}

// Copies a file the probe's run needs into other_user_dir/<kind>/ and returns the copy's path.
std::string copy_for_other_user(const std::string& path, const std::string& kind) {
    // One directory per kind keeps a probe and a wrapper of the same file name from overwriting
    // each other.
    const std::string dir = std::string(other_user_dir) + "/" + kind;
    make_dirs(dir);
    const std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
    std::error_code error;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        stage_fail("copy " + path + " to " + copy + ": " + error.message());
    // The copy takes over the source's permissions, which may shut other users out, so read and
    // execute are granted explicitly.
    if (chmod(copy.c_str(), 0755) != 0)
        stage_fail("chmod " + copy + ": " + strerror(errno));
    return copy;
}

// Splits the variable at white space and knows no quoting: "tool -q" gives two words. Unset or
// blank gives an empty list, which run_child() takes as no wrapper.
std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char* wrapper = getenv("QUORVEL_PROBE_WRAPPER");
    if (wrapper == nullptr)
        return words;
    std::istringstream in(wrapper);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// The child: enters the namespaces, stages, starts the server and the probe,
// and reports the probe's wait status on the control pipe.
[[noreturn]] void run_child(const std::string& probe, const run_options& options, int out_fd, int err_fd,
                            int report_write, const std::function<void()>* body) {
    // Set before anything is staged, so the stage callback, the server and a probe body can all
    // use report().
    report_fd = report_write;
    int flags = 0;
    if (options.new_mount_namespace)
        flags |= CLONE_NEWNS;
    if (options.new_net_namespace)
        flags |= CLONE_NEWNET;
    if (flags != 0 && unshare(flags) != 0)
        stage_fail("unshare: " + std::string(strerror(errno)));
    // Must come before staging. A new mount namespace copies the mounts with their propagation, so
    // a mount made below a shared one would also appear outside.
    if (options.new_mount_namespace)
        make_mounts_private();
    if (options.new_net_namespace)
        bring_loopback_up();
    // Staging comes before both forks below, so the server and the probe see the same files and
    // mounts.
    if (options.stage)
        options.stage();

    pid_t server = -1;
    if (options.serve) {
        int ready[2];
        // The pipe tells two cases apart: one byte means the server is ready, end of file means it
        // ended first.
        if (pipe2(ready, O_CLOEXEC) != 0)
            stage_fail("pipe: " + std::string(strerror(errno)));
        server = fork();
        if (server < 0)
            stage_fail("fork server: " + std::string(strerror(errno)));
        if (server == 0) {
            close(ready[0]);
            // The test process reads the output pipes until their last writer is gone, so the
            // server must not keep copies of them.
            close(out_fd);
            close(err_fd);
            ready_fd = ready[1];
            options.serve();
            // _exit skips the exit handlers and the stdio flush inherited from the test process;
            // run_child() ends its other processes the same way.
            _exit(0);
        }
        // While this process held a write end, the read below would never see end of file from a
        // server that died early.
        close(ready[1]);
        char byte;
        ssize_t n;
        do {
            n = read(ready[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        close(ready[0]);
        if (n != 1)
            stage_fail("the stand-in server ended before it was ready");
    }

    std::vector<std::string> words;
    if (options.allow_wrapper)
        words = wrapper_words();
    // The file run; argv[0] still names the probe as the test gave it.
    std::string probe_file = probe;
    // A body is code already in memory and needs no copy; only a program that is to be executed
    // must be reachable by the other user.
    if (options.run_as_uid != 0 && body == nullptr) {
        if (!options.new_mount_namespace)
            stage_fail("a run as another user needs a mount namespace of its own (for the probe's copy)");
        // Mounted in the child's private namespace, so the copies vanish with it and runs at the
        // same time do not meet.
        mount_tmpfs(other_user_dir);
        probe_file = copy_for_other_user(probe, "probe");
        // A wrapper named by a path may lie in the source tree; one found through PATH is reachable.
        if (!words.empty() && words[0].find('/') != std::string::npos)
            words[0] = copy_for_other_user(words[0], "wrapper");
    }
    // The probe is the last of the words, so a single word means there is no wrapper. With wrapper
    // "w -v", probe "/b/p", argv0 "p" and argument "-x", words is w, -v, /b/p and arguments is w,
    // -v, p, -x.
    words.push_back(probe);
    std::vector<std::string> arguments = words;
    if (!options.argv0.empty())
        arguments[words.size() - 1] = options.argv0;
    for (const auto& arg : options.args)
        arguments.push_back(arg);

    pid_t probe_pid = fork();
    if (probe_pid < 0)
        stage_fail("fork probe: " + std::string(strerror(errno)));
    if (probe_pid == 0) {
        setpgid(0, 0);  // its own group, so a timeout ends whatever it started too
        link_own_proc_entry();
        // dup2 gives copies without the close-on-exec flag, so these survive exec while the pipe
        // descriptors they came from are closed by it.
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        if (options.stdout_to == run_options::output::full) {
            // Opening /dev/full works, but each write of data to it fails with ENOSPC, as on a
            // full disk.
            int full_fd = open("/dev/full", O_WRONLY);
            if (full_fd < 0 || dup2(full_fd, STDOUT_FILENO) < 0) {
                dprintf(STDERR_FILENO, "harness: cannot open /dev/full: %s\n", strerror(errno));
                _exit(126);
            }
            close(full_fd);
        } else if (options.stdout_to == run_options::output::closed) {
            close(STDOUT_FILENO);
        } else if (options.stdout_to == run_options::output::broken_pipe) {
            int ends[2];
            if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
                dprintf(STDERR_FILENO, "harness: cannot make a pipe: %s\n", strerror(errno));
                _exit(126);
            }
            // With both original ends closed, standard output is a pipe that nobody can read, and
            // writing to it raises SIGPIPE or fails with EPIPE.
            close(ends[0]);
            close(ends[1]);
            // An ignored signal stays ignored across exec, so the default is restored in case the
            // test was started with SIGPIPE ignored.
            signal(SIGPIPE, SIG_DFL);
        }
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, STDIN_FILENO);
        if (options.run_as_uid != 0) {
            gid_t gid = options.run_as_uid;
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. The group id gets the same number as the user id.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(options.run_as_uid) != 0) {
                dprintf(STDERR_FILENO, "harness: cannot become uid %u\n", options.run_as_uid);
                _exit(126);
            }
        }
        // A body runs in this very process, so the redirections, the user change and the limits
        // set up above apply to it as they do to a probe.
        if (body != nullptr) {
            (*body)();
            // _exit does not flush stdio, so text the body printed would be lost without this.
            fflush(nullptr);
            _exit(0);
        }
        // The pointers refer to the strings in arguments, which must stay unchanged until exec;
        // the closing null pointer marks the end of the list.
        std::vector<char*> argv;
        for (auto& arg : arguments)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // argv[0] may differ from the file run: exec the real path. A wrapper
        // gets argv[0] in the probe's place and the real path in the environment.
        const std::string file = words.size() > 1 ? words[0] : probe_file;
        if (words.size() > 1)
            setenv("QUORVEL_PROBE_PATH", probe_file.c_str(), 1);
        // execvp looks up a wrapper given by a bare name in PATH, while a probe is run by its
        // exact path.
        if (words.size() > 1)
            execvp(file.c_str(), argv.data());
        else
            execv(file.c_str(), argv.data());
        // Reached only when exec failed. Exit code 127 marks that here, 126 a failed set-up in the
        // probe's process and 125 a stage_fail().
        dprintf(STDERR_FILENO, "harness: exec %s: %s\n", file.c_str(), strerror(errno));
        _exit(127);
    }
    // Only the probe and what it starts should hold the output pipes now, so that the test sees
    // their end.
    close(out_fd);
    close(err_fd);

    int status = 0;
    bool timed_out = false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // WNOHANG lets one loop watch both the probe's end and the time limit, looking about every
        // 2 ms.
        pid_t done = waitpid(probe_pid, &status, WNOHANG);
        if (done == probe_pid)
            break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Seconds alone would count a second that has only just begun.
        const long long elapsed_ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        // With a limit of 2 seconds and a start at 10.9, the clock at 12.1 differs by 2 in whole
        // seconds, yet only 1.2 seconds have passed and the probe keeps running.
        if (!timed_out && elapsed_ns >= options.timeout_seconds * 1000000000LL) {
            kill(-probe_pid, SIGKILL);
            // The group does not exist until the probe's process has called setpgid, so the
            // process is also killed by its own number.
            kill(probe_pid, SIGKILL);
            // The loop goes on after the kill until waitpid has reaped the probe; the flag keeps
            // it from killing again.
            timed_out = true;
        }
        usleep(2000);
    }
    kill(-probe_pid, SIGKILL);  // stragglers would hold the output pipes open
    // The server outlives the probe, so it can answer to the last. It is ended by SIGTERM and
    // reaped, and its own exit status is not looked at.
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    // Sends the raw wait status, which the test process takes apart into an exit code or a signal.
    control_message(control_fd, timed_out ? 'T' : 'S', std::to_string(status));
    _exit(0);
}

}  // namespace

std::string probe_path(const std::string& name) {
    return std::string(PROBE_BIN_DIR) + "/" + name;
}

std::string source_path(const std::string& relative) {
    return std::string(TEST_SOURCE_DIR) + "/" + relative;
}

void refuse_system_call(int number, int first_argument, int error) {
#if defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
    const sock_filter refuse =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA));
    const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // Another architecture's calls are let through: their numbers mean other calls.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        allow,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const uint32_t call = static_cast<uint32_t>(number);
    if (first_argument < 0) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    } else {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(first_argument), 0, 1));
    }
    filter.push_back(refuse);
    filter.push_back(allow);
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        stage_fail(std::string("seccomp: ") + strerror(errno));
}

void refuse_sockets(int domain, int error) {
    refuse_system_call(__NR_socket, domain, error);
}

// Empty lines are dropped: "a\n\nb\n" gives a and b, so an index here is not a line number of the
// text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Aborts if the file cannot be read, so that a missing fixture is not mistaken for an empty one.
std::string fixture_text(const std::string& relative) {
    const std::string path = source_path(relative);
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        fprintf(stderr, "fixture %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // must be asked before fclose.
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        fprintf(stderr, "fixture %s: read error\n", path.c_str());
        abort();
    }
    return text;
}

// Gives a command line for a shell, which puts the leading assignment into the script's
// environment.
std::string docker_engine_command() {
    return std::string("QUORVEL_PRIVATE_ROOT=") + PRIVATE_ROOT_TOOL + " " + source_path("docker_engine.sh");
}

// Tries the unshare in a forked child, so the caller stays in its own namespaces. The reason is
// written only when the answer is false.
bool namespaces_available(std::string* reason) {
    if (geteuid() != 0) {
        *reason = "needs root for mount and network namespaces";
        return false;
    }
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *reason = "unshare(CLONE_NEWNS|CLONE_NEWNET) is refused here";
        return false;
    }
    return true;
}

namespace {

// Shared by run_probe() and run_in_namespace(): a null body means that the probe is executed,
// otherwise the body is called in its place.
probe_result run_in_namespaces(const std::string& probe, const run_options& options,
                               const std::function<void()>* body) {
    probe_result result;
    int out[2], err[2], rep[2], ctl[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0 ||
        pipe2(ctl, O_CLOEXEC) != 0) {
        result.harness_error = "pipe: " + std::string(strerror(errno));
        return result;
    }
    // Text still buffered at the fork would be held by both processes and could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        result.harness_error = "fork: " + std::string(strerror(errno));
        return result;
    }
    if (child == 0) {
        close(out[0]);
        close(err[0]);
        close(rep[0]);
        close(ctl[0]);
        control_fd = ctl[1];
        run_child(probe, options, out[1], err[1], rep[1], body);
    }
    // The reading loop ends when the last writer closes a pipe, so the test process must give up
    // its own write ends first.
    close(out[1]);
    close(err[1]);
    close(rep[1]);
    close(ctl[1]);

    std::string control;
    // The four pipes are read together: drained one after another, a child blocked on a full
    // second pipe would never finish the first.
    pollfd fds[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {rep[0], POLLIN, 0}, {ctl[0], POLLIN, 0}};
    std::string* sinks[4] = {&result.out, &result.err, &result.report, &control};
    int open_count = 4;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 4; ++i) {
            // poll skips an entry with a negative descriptor, which is how a finished pipe is
            // taken out below.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // Data still in a pipe is read before the end shows up as 0, so output written
                // just before the exit is kept.
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int child_status = 0;
    // Only reaps the child; the probe's status comes from the control pipe.
    waitpid(child, &child_status, 0);

    // The control pipe carries "S<status>" or "T<status>" at the end, or "E<why>" lines.
    std::istringstream lines(control);
    std::string line;
    bool have_status = false;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line[0] == 'E') {
            // There can be several reasons: a server that fails before it is ready sends its own,
            // and run_child() adds that the server ended. They are joined in the order they
            // arrive.
            result.harness_error += line.substr(1);
        } else if (line[0] == 'S' || line[0] == 'T') {
            // "S256" gives exit code 1; "T9" gives signal 9 with timed_out set, as after the
            // harness's own SIGKILL.
            int status = std::stoi(line.substr(1));
            result.timed_out = line[0] == 'T';
            if (WIFEXITED(status))
                result.exit_code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                result.signal = WTERMSIG(status);
            have_status = true;
        }
    }
    // Covers a child that died before it could send anything, for example by a signal.
    if (!have_status && result.harness_error.empty())
        result.harness_error = "the harness child ended without a status";
    // A set-up that failed fails the test with its reason, whatever the test goes on to compare.
    if (!result.harness_error.empty())
        ADD_FAILURE() << "the harness could not run " << (probe.empty() ? "the test's body" : probe) << ": "
                      << result.harness_error;
    return result;
}

}  // namespace

probe_result run_probe(const std::string& probe, const run_options& options) {
    return run_in_namespaces(probe, options, nullptr);
}

// Runs the probe once for each way standard output can fail and expects exit code 3 with nothing
// on standard error. The options are taken by value, so the caller's stdout_to stays as it was.
void expect_unknown_when_stdout_fails(const std::string& probe, run_options options) {
    for (auto target : {run_options::output::full, run_options::output::closed, run_options::output::broken_pipe}) {
        SCOPED_TRACE(target == run_options::output::full     ? "standard output full"
                     : target == run_options::output::closed ? "standard output closed"
                                                             : "standard output a broken pipe");
        options.stdout_to = target;
        probe_result result = run_probe(probe, options);
        EXPECT_EQ(result.harness_error, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 3);
    }
}

// The staging, server, user and time limit of the options apply as for a probe, while argv0, args
// and the wrapper have no effect. The empty name makes a failure message speak of the test's body.
probe_result run_in_namespace(const run_options& options, const std::function<void()>& body) {
    return run_in_namespaces("", options, &body);
}

// Runs the body in a plain fork, with no namespaces, staging or time limit, so a body that hangs
// holds up the test. Inside it report() writes nothing, and stage_fail() shows up as text in err
// with exit code 125.
probe_result run_in_child(const std::function<void()>& body) {
    probe_result result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        result.harness_error = "pipe";
        return result;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        body();
        fflush(nullptr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    // Both pipes are polled together for the same reason as in run_in_namespaces().
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Never returns, so callers go on as if the step had worked. It ends only the process that calls
// it: called in the harness child before the probe starts, it leaves no status on the control
// pipe, and the test sees just the reason.
void stage_fail(const std::string& what) {
    if (control_fd >= 0)
        control_message(control_fd, 'E', what);
    else
        fprintf(stderr, "harness: %s\n", what.c_str());
    _exit(125);
}

namespace {

// Compares device and inode, so two paths to one directory count as the same; a path that cannot
// be examined counts as different.
bool same_file(const char* a, const char* b) {
    struct stat first, second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string error_text() {
    return strerror(errno);
}

// Where / is not a mount point (a chroot), the mount that holds it cannot be named by a path from inside.
// The process steps out to the namespace's real root (a chroot into a directory below leaves the working
// directory outside it, from where ".." climbs to the top), makes every mount private there and, with
// bind_root, mounts its root directory over itself. Then it enters its root again by that directory's
// path, so that a root mounted over is entered as the new mount, and returns to its working directory.
void private_from_the_real_root(bool bind_root) {
    // Kept as a path inside the chroot, so it is valid again only after the last chroot below.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        stage_fail("making / private: the working directory: " + error_text());
    // The open descriptor keeps the old root reachable while the process's root is somewhere else.
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        stage_fail("making / private: opening /: " + error_text());
    // Any directory below the root would do; it only has to leave the working directory outside
    // the new root.
    const char* below = access("/tmp", X_OK) == 0 ? "/tmp" : "/dev";
    if (chroot(below) != 0 || fchdir(root) != 0)
        stage_fail("making / private: leaving the chroot: " + error_text());
    // At the top of the tree ".." is the directory itself, which ends the climb; the bound of 256
    // steps keeps it finite.
    for (int depth = 0; depth < 256 && !same_file(".", ".."); ++depth)
        if (chdir("..") != 0)
            stage_fail("making / private: climbing to the real root: " + error_text());
    if (chroot(".") != 0)
        stage_fail("making / private: entering the real root: " + error_text());
    char root_path[PATH_MAX];
    // The process's root is now the real one, so getcwd gives the full path of the old root as
    // mount needs it.
    if (fchdir(root) != 0 || getcwd(root_path, sizeof root_path) == nullptr)
        stage_fail("making / private: the path of the chroot: " + error_text());
    close(root);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        stage_fail("making / private: " + error_text());
    // Comes after the mounts were made private, so the new mount does not spread to other
    // namespaces. MS_REC brings along what is mounted below the root, such as /proc.
    if (bind_root && mount(root_path, root_path, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        stage_fail(std::string("bind mount of the chroot ") + root_path + " over itself: " + error_text());
    if (chroot(root_path) != 0 || chdir(cwd) != 0)
        stage_fail("making / private: returning to the chroot: " + error_text());
}

}  // namespace

// mount answers EINVAL when / is not a mount point, and only that case takes the longer way; any
// other error is final. The root is not mounted over itself, as only the propagation has to
// change.
void make_mounts_private() {
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return;
    if (errno != EINVAL)
        stage_fail("making / private: " + error_text());
    private_from_the_real_root(false);
}

bool root_is_a_mount_point() {
    struct statx root {};
    // The mask says which attributes the kernel reports at all; without its bit, a cleared
    // attribute would prove nothing.
    if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &root) != 0 || !(root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return true;  // a kernel that cannot tell: assume the common case
    return (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Moves the calling process itself into a new namespace, so it belongs in a child. With
// root_mount_point set, / is also a mount point afterwards.
void private_mount_namespace(bool root_mount_point) {
    if (unshare(CLONE_NEWNS) != 0)
        stage_fail("unshare(CLONE_NEWNS): " + error_text());
    if (root_mount_point && !root_is_a_mount_point())
        private_from_the_real_root(true);
    else
        make_mounts_private();
}

void root_mount_for_engines() {
    if (!root_is_a_mount_point())
        private_mount_namespace(true);
}

// Hides whatever the directory held before. Mode 0755 lets other users enter but leaves writing to
// root, where a tmpfs would otherwise be writable by everyone.
void mount_tmpfs(const std::string& dir) {
    make_dirs(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
        stage_fail("mount tmpfs on " + dir + ": " + strerror(errno));
}

void stage_proc_tmpfs() {
    // The tmpfs hides the real procfs; a fresh procfs instance mounted inside
    // it keeps /proc/self and the rest reachable without touching any other
    // directory (the source tree may live under /tmp).
    if (mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0)
        stage_fail("mount tmpfs on /proc: " + std::string(strerror(errno)));
    const std::string real = real_proc_dir;
    make_dirs(real, 0555);
    if (mount("proc", real.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        stage_fail("mount procfs on " + real + ": " + strerror(errno));
    // For example /proc/meminfo leads to /proc/.real/meminfo. Names not listed are absent, so a
    // test can create them with content of its own.
    for (const char* name : {"self", "thread-self", "sys", "meminfo", "cpuinfo", "stat", "mounts", "filesystems"})
        make_symlink(real + "/" + name, std::string("/proc/") + name);
    // An ordinary empty directory for a test to fill; on a real procfs this name is a link into
    // the reading process's own entry.
    make_dirs("/proc/net");
}

void make_dirs(const std::string& path, mode_t mode) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        stage_fail("mkdir " + path + ": " + error.message());
    // Sets the mode whatever the umask, also on a directory that already existed. Parents created
    // on the way keep the default mode.
    chmod(path.c_str(), mode);
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // make_dirs() would also reset the mode of an existing parent, so it is called only for a
    // missing one.
    if (!parent.empty() && !std::filesystem::exists(parent))
        make_dirs(parent.string());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        stage_fail("create " + path + ": " + strerror(errno));
    write_all(fd, content.data(), content.size());
    close(fd);
    // open applies the umask and leaves the mode of an existing file alone, so the mode is set
    // again here.
    chmod(path.c_str(), mode);
}

// The target need not exist yet, but a link name that is already taken is a failure.
void make_symlink(const std::string& target, const std::string& link) {
    std::filesystem::path parent = std::filesystem::path(link).parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent))
        make_dirs(parent.string());
    if (symlink(target.c_str(), link.c_str()) != 0)
        stage_fail("symlink " + link + ": " + strerror(errno));
}

// Links inside the tree stay links instead of becoming copies of their targets, and files already
// at the destination are overwritten.
void copy_tree(const std::string& source_relative, const std::string& dest) {
    std::error_code error;
    std::filesystem::copy(source_path(source_relative), dest,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
    if (error)
        stage_fail("copy " + source_relative + " to " + dest + ": " + error.message());
}

// Adds text to the result's report field, apart from the probe's own output. Outside a harness
// child it does nothing.
void report(const std::string& text) {
    if (report_fd >= 0)
        write_all(report_fd, text.data(), text.size());
}

// To be called once the server can be reached, since run_child() starts the probe on this byte.
// Further calls do nothing.
void server_ready() {
    if (ready_fd >= 0) {
        write_all(ready_fd, "R", 1);
        close(ready_fd);
        ready_fd = -1;
    }
}

std::string read_request_head(int client) {
    std::string request;
    char buffer[4096];
    // The whole text is searched again after each read, because the blank line may be split
    // between two reads. The result can hold bytes beyond the head, or an incomplete head if the
    // client closed early.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        request.append(buffer, static_cast<size_t>(n));
    }
    return request;
}

bool send_bytes(int client, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error, and so into false, where SIGPIPE
        // would end the server.
        ssize_t n = send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

shell_result run_shell(const std::string& command) {
    shell_result result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    int status = pclose(pipe);
    // -1 stands for a shell that was itself ended by a signal, which has no exit code.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Unlike run_shell(), it leaves standard error where it was and ignores the exit status. A failed
// popen ends the calling process through stage_fail().
std::string shell_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        stage_fail("popen " + command);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

namespace {

// Reads the file events of a fanotify group for good, handing each to handle (checked: of this version, with
// a descriptor), then closing its descriptor.
[[noreturn]] void for_each_file_event(int group, const std::function<void(const fanotify_event_metadata&)>& handle) {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        ssize_t length = read(group, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            stage_fail("reading file events: " + std::string(strerror(errno)));
        for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, length);
             event = FAN_EVENT_NEXT(event, length)) {
            if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0)
                stage_fail("file events lost or of another version");
            handle(*event);
            close(event->fd);
        }
    }
}

// Lets the held operation of a permission event go on.
void allow_file_event(int group, const fanotify_event_metadata& event) {
    fanotify_response response{event.fd, FAN_ALLOW};
    write_all(group, reinterpret_cast<const char*>(&response), sizeof response);
}

}  // namespace

void rewrite_as_read(const std::vector<rewrite_rule>& rules) {
    // A permission event holds the probe's open until it is answered, and the descriptor it carries is
    // opened for writing: a rewrite through it is in place before the probe reads, and raises no event.
    int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_LARGEFILE | O_CLOEXEC);
    if (group < 0)
        stage_fail("fanotify_init: " + std::string(strerror(errno)));
    // The event descriptors carry no path: files are known by device and inode.
    struct watched_file {
        std::string path;
        dev_t device;
        ino_t inode;
        int closes;
    };
    std::vector<watched_file> files;
    auto watch = [&](const std::string& path) {
        for (const auto& file : files)
            if (file.path == path)
                return;
        struct stat status {};
        if (stat(path.c_str(), &status) != 0 ||
            fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_NOWRITE, AT_FDCWD, path.c_str()) != 0)
            stage_fail("watching " + path + ": " + strerror(errno));
        files.push_back({path, status.st_dev, status.st_ino, 0});
    };
    for (const auto& rule : rules) {
        watch(rule.read_file);
        watch(rule.write_file);
    }
    auto closes_of = [&](const std::string& path) {
        for (const auto& file : files)
            if (file.path == path)
                return file.closes;
        return 0;
    };
    std::vector<bool> done(rules.size(), false);
    server_ready();
    // The probe is held at each open of a watched file until its event is answered, so the close
    // before it is always read first and no two closes of one file merge into one event.
    for_each_file_event(group, [&](const fanotify_event_metadata& event_record) {
        const fanotify_event_metadata* event = &event_record;
        struct stat status {};
        if (fstat(event->fd, &status) != 0)
            stage_fail("fstat of a file event: " + std::string(strerror(errno)));
        watched_file* file = nullptr;
        for (auto& candidate : files)
            if (candidate.device == status.st_dev && candidate.inode == status.st_ino)
                file = &candidate;
        if (file != nullptr && (event->mask & FAN_CLOSE_NOWRITE) != 0)
            ++file->closes;
        if ((event->mask & FAN_OPEN_PERM) != 0) {
            for (size_t i = 0; i < rules.size() && file != nullptr; ++i) {
                const rewrite_rule& rule = rules[i];
                if (!rule.content) {
                    if (done[i] || rule.read_file != file->path || closes_of(rule.read_file) < rule.after_reads)
                        continue;
                    // A directory goes with all it holds (a container's control group).
                    std::error_code error;
                    if (std::filesystem::remove_all(rule.write_file, error) == 0 || error)
                        stage_fail("removing " + rule.write_file + ": " +
                                   (error ? error.message() : std::string("not there")));
                    done[i] = true;
                    report("removed " + rule.write_file + "\n");
                    continue;
                }
                if (done[i] || rule.write_file != file->path || closes_of(rule.read_file) < rule.after_reads)
                    continue;
                const std::string& content = *rule.content;
                if (ftruncate(event->fd, 0) != 0 ||
                    pwrite(event->fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
                    stage_fail("rewriting " + rule.write_file + ": " + strerror(errno));
                done[i] = true;
                report("rewrote " + rule.write_file + "\n");
            }
            allow_file_event(group, *event);
        }
    });
}

void remove_group_at(const std::string& file, const std::string& group, bool at_read) {
    int notify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (notify < 0)
        stage_fail("fanotify_init: " + std::string(strerror(errno)));
    const uint64_t held = at_read ? FAN_ACCESS_PERM : FAN_OPEN_PERM;
    if (fanotify_mark(notify, FAN_MARK_ADD, held, AT_FDCWD, file.c_str()) != 0)
        stage_fail("watching " + file + ": " + strerror(errno));
    server_ready();
    bool removed = false;
    for_each_file_event(notify, [&](const fanotify_event_metadata& event) {
        // The group has no task: the kernel removes it at once, the probe's open file with it.
        if (!removed) {
            if (rmdir(group.c_str()) != 0)
                stage_fail("removing " + group + ": " + strerror(errno));
            removed = true;
            report("removed " + group + "\n");
        }
        allow_file_event(notify, event);
    });
}

}  // namespace harness
