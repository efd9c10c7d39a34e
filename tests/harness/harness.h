// End-to-end harness: runs a real, unchanged probe binary inside private
// namespaces, with fixtures staged at the exact paths the probe reads and,
// optionally, a stand-in server listening in the same namespaces; captures
// standard output, standard error and the exit status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct run_options {
    std::vector<std::string> args;  // argv[1..]
    std::string argv0;              // argv[0]; the binary's path when empty
    // Runs as root in the child, inside the new namespaces, before the probe
    // starts: mount tmpfs, write fixtures, open sockets. Whatever it opens stays
    // open until the probe has ended. A failure should call stage_fail().
    std::function<void()> stage;
    // Runs in a process of its own inside the same namespaces, started after
    // stage. It must call server_ready() once it listens; the probe starts then.
    // It is killed (SIGTERM) once the probe has ended.
    std::function<void()> serve;
    bool new_mount_namespace = true;
    bool new_net_namespace = false;  // a fresh network namespace with lo up
    // Nonzero: the probe runs as this user (and its gid = uid), from a copy in a
    // tmpfs every user may enter (as is a wrapper named by a path), since the
    // build tree may not let that user in; argv[0] stays the path given. Needs
    // new_mount_namespace.
    uid_t run_as_uid = 0;
    int timeout_seconds = 60;  // the probe is killed after this
    // Prefix the probe with the wrapper of QUORVEL_PROBE_WRAPPER (e.g. valgrind)
    // when that variable is set; false for runs whose timing or output a wrapper would change.
    // The wrapper gets argv[0] (argv0 or the path) in the probe's place and the
    // probe's real path in QUORVEL_PROBE_PATH.
    bool allow_wrapper = true;
    // Where the probe's standard output goes: captured in result.out, /dev/full (writing fails
    // with "No space left on device"), nowhere (descriptor 1 closed), or a pipe whose reading end is
    // closed (writing raises SIGPIPE, left at its default action as a shell leaves it).
    enum class output { captured, full, closed, broken_pipe };
    output stdout_to = output::captured;
};

struct probe_result {
    std::string out;     // standard output of the probe
    std::string err;     // standard error of the probe
    std::string report;  // whatever stage and serve passed to report()
    int exit_code = -1;  // exit status, or -1 when the probe was killed by a signal
    int signal = 0;      // the signal that ended the probe, if any
    bool timed_out = false;
    std::string harness_error;  // set when the harness itself failed (stage failure, fork, ...)
};

/// Full path of a probe built in this tree (e.g. "probe_sockets").
std::string probe_path(const std::string& name);
/// Path of a file under tests/ in the source tree.
std::string source_path(const std::string& relative);
/// The whole text of a file under tests/ in the source tree (e.g. "fixtures/multipath/paths-whole"). A file
/// that cannot be read ends the process with a message: a missing fixture must not pass as an empty text.
std::string fixture_text(const std::string& relative);
/// The lines of text that are not empty, without their line feeds (a command's output, one item a line).
std::vector<std::string> lines_of(const std::string& text);

/// Runs the probe with the options and returns what it printed and how it ended.
probe_result run_probe(const std::string& probe, const run_options& options);

/// Runs the probe as options say, with its standard output full, closed and a broken pipe: each
/// run must end with exit code 3 and nothing on standard error (checked as test expectations).
void expect_unknown_when_stdout_fails(const std::string& probe, run_options options);

/// Like run_probe, but runs body in the probe's place: in the namespaces, after stage, with serve up,
/// its standard output and error captured; args, argv0 and the wrapper do not apply. A body that returns
/// ends with exit code 0. For library functions that talk to stand-in servers or end the process.
probe_result run_in_namespace(const run_options& options, const std::function<void()>& body);

/// Runs a function in a forked child (no namespaces) and captures what it
/// writes to standard output and standard error and how it exits; for library
/// functions that end the process, such as probe_fail. A function that returns
/// ends the child with exit code 0.
probe_result run_in_child(const std::function<void()>& body);

/// True when this process may create namespaces (root). Tests that need them
/// call REQUIRE_NAMESPACES(), which skips with the reason outside CI and fails in CI.
bool namespaces_available(std::string* reason);

// Helpers for stage and serve: they run in the child process; on failure they
// print the reason and end the child so the test sees a harness error.
[[noreturn]] void stage_fail(const std::string& what);
/// A seccomp filter, inherited by every process this one starts, that makes the system call of that number
/// fail with error: for every call when first_argument is -1, else for the calls whose first argument it is.
void refuse_system_call(int number, int first_argument, int error);
/// For stage: a seccomp filter, inherited by the probe, that makes socket() fail with error, for the domain
/// given (AF_NETLINK, say, as a security policy refuses it) or for every domain when domain is -1.
void refuse_sockets(int domain, int error);
/// Makes every mount of this process's (new) mount namespace private, so that nothing mounted here reaches
/// the host; works where / is not a mount point (a chroot) too.
void make_mounts_private();
/// The command line of tests/docker_engine.sh (start | stop PID), with the helper that gives the engine
/// a / that is a mount point where it is not (a chroot).
std::string docker_engine_command();
/// False where / is a plain directory, not the root of a mount (a chroot).
bool root_is_a_mount_point();
/// A mount namespace of this process's own, every mount in it private; with root_mount_point, / in it
/// is the root of a mount even where it is not outside (a chroot: its directory is bind-mounted over itself).
void private_mount_namespace(bool root_mount_point = false);
/// Gives this process, and every engine it starts from now on, a / that is the root of a mount: container
/// engines (Docker, Podman) change the propagation of / when they unpack an image, which fails where / is a
/// plain directory (a chroot). Where / is a mount point already, nothing changes.
void root_mount_for_engines();
void mount_tmpfs(const std::string& dir);
/// tmpfs over /proc, keeping /proc/self, /proc/thread-self and /proc/sys of the
/// real procfs reachable (sanitizers and valgrind read them); /proc/net is an
/// empty directory for fixtures.
void stage_proc_tmpfs();
void make_dirs(const std::string& path, mode_t mode = 0755);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
void make_symlink(const std::string& target, const std::string& link);
/// Copies a file or a whole tree from the source tree's tests/ (e.g. "fixtures/fc_host") to dest.
void copy_tree(const std::string& source_relative, const std::string& dest);
/// Passes a text back to the test (result.report).
void report(const std::string& text);
/// Called by serve once it accepts connections.
void server_ready();
/// For serve: reads from client up to the blank line that ends an HTTP request's head, or until the client
/// stops sending; returns what was read.
std::string read_request_head(int client);
/// For serve: sends all of bytes to a client (MSG_NOSIGNAL); false when the client hung up or the send failed.
bool send_bytes(int client, const std::string& bytes);
struct shell_result {
    std::string out;  // standard output and standard error together
    int status = -1;  // exit status, -1 when it did not exit normally
};
/// Runs a shell command from the test (no namespaces of its own) and returns what it printed on both streams
/// and its exit status.
shell_result run_shell(const std::string& command);

/// Runs a shell command in the child's namespaces and returns its standard output.
std::string shell_output(const std::string& command);

/// A change to a staged file that the probe sees part-way through its run: once the probe has closed
/// read_file for the after_reads-th time, every later open of write_file finds content in it.
struct rewrite_rule {
    std::string read_file;  // full path of the file whose reads are counted
    int after_reads;
    std::string write_file;              // full path of the file rewritten
    std::optional<std::string> content;  // none: write_file (a directory with all it holds) is removed instead
};
/// For serve: holds each open of a rule's file until the rewrites due by then are in place, so that the
/// probe finds the new text however late this process is scheduled; reports "rewrote <write_file>\n"
/// for each rewrite. A rule without content removes write_file at the first open of read_file after
/// after_reads closes of it (a removal cannot wait for the open of the file itself, whose name is
/// resolved by then), so its read_file must be one the probe opens before write_file; it reports
/// "removed <write_file>\n". Runs until the server is ended.
[[noreturn]] void rewrite_as_read(const std::vector<rewrite_rule>& rules);

/// For serve: holds the probe's first open (at_read false) or first read (at_read true) of file until
/// group, a real control group's directory, is removed, then lets it go on: the kernel then fails that open
/// or read as it does for a group removed at that moment. Reports "removed <group>\n". Runs until the
/// server is ended.
[[noreturn]] void remove_group_at(const std::string& file, const std::string& group, bool at_read);

}  // namespace harness

#define REQUIRE_NAMESPACES()                                                    \
    do {                                                                        \
        std::string harness_reason;                                             \
        if (!harness::namespaces_available(&harness_reason)) {                  \
            if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") \
                FAIL() << "needs namespaces in CI: " << harness_reason;         \
            GTEST_SKIP() << harness_reason;                                     \
        }                                                                       \
    } while (0)
