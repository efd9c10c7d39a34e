// Helpers for the tests that run the probes under real schedulers (Icinga 2,
// Nagios 4, NRPE): scratch directories, daemons started and stopped by PID,
// bounded waits, and the staged peers and kernel trees the shipped commands
// meet inside the harness's namespaces.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace scheduler {

using harness::run_shell;

/// A new directory /tmp/quorvel-<what>.XXXXXX with the given mode; empty on failure.
std::string make_scratch_dir(const std::string& what, mode_t mode = 0755);
/// Removes a scratch directory and everything in it.
void remove_scratch_dir(const std::string& dir);

/// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
/// Writes a whole file; false on failure.
bool write_text(const std::string& path, const std::string& text, mode_t mode = 0644);

/// Starts argv[0] with the arguments in the caller's process group, standard output and error appended to
/// log_path, standard input from /dev/null. Returns its PID, or -1.
pid_t start_daemon(const std::vector<std::string>& argv, const std::string& log_path);
/// True while the process runs (not yet reaped).
bool daemon_alive(pid_t pid);
/// Ends the daemon: SIGTERM, up to seconds for it to exit, then SIGKILL. Returns its wait status (-1 when it
/// had to be killed or was gone).
int stop_daemon(pid_t pid, int seconds);

/// Calls ready() every 100 ms until it returns true or seconds have passed (however long each call takes);
/// returns whether it did.
bool wait_until(int seconds, const std::function<bool()>& ready);

/// A stand-in multipath daemon on the abstract socket name (the harness's network namespace keeps it private):
/// answers each request of a connection, "show topology" with tests/fixtures/multipath/topology-path-offline
/// (one map, one healthy path) and any other with paths-path-offline (one healthy path, one faulty, two disks
/// in no map). For run_options.serve; never returns.
[[noreturn]] void serve_multipathd();

/// The reply of the stand-in Docker engine: three running containers, two of image nginx, one of redis.
extern const char* const engine_answer;
/// A stand-in Docker engine on /var/run/docker.sock (staged on a tmpfs over /run), owned by root and group
/// docker with mode 0660 as the engine makes it, and the same engine on /run/podman/podman.sock, in a directory
/// of mode 0750, both of group podman (which must exist), beside the stand-in multipath daemon. For
/// run_options.serve.
[[noreturn]] void serve_multipathd_and_engine();

/// Stages two online Fibre Channel ports at /sys/class/fc_host (tmpfs), with the counters listed in
/// fc_host_perfdata, the engine group's memory.stat fixture at /sys/fs/cgroup/memory/docker and a real Podman
/// tree of two containers at /sys/fs/cgroup/memory/libpod_parent.
void stage_kernel_trees();

/// For stage: adds this host's name to a copy of /etc/hosts (kept in scratch) bound over it. sudo looks its
/// host's name up; in a network namespace with loopback alone a name that only DNS knows fails, and sudo's
/// warning would join the output a scheduler takes.
void stage_resolvable_hostname(const std::string& scratch);
/// The performance data of probe_hba on those ports with a count of 1 (counters since boot).
extern const char* const fc_host_perfdata;

/// Mounts a tmpfs over dir that holds copies of the regular files dir held (their modes kept), so that a test
/// may add files to a system directory in its mount namespace only.
void overlay_dir(const std::string& dir);
/// For stage: the nagios user as a member of the docker group, as the scheduler files' notes ask, and of a podman
/// group (made when the host has none), as the README's Podman section makes it, through a copy of /etc/group kept
/// in scratch and bound over it.
void stage_docker_group(const std::string& scratch);
/// The configuration of a private nrpe: its PID file in scratch, 127.0.0.1:5666 alone, running as nagios, no
/// arguments from the client, the commands of commands_file.
std::string nrpe_config(const std::string& scratch, const std::string& commands_file);
/// For stage: what the shipped commands meet on a host, in this mount namespace: stage_kernel_trees,
/// stage_docker_group and stage_resolvable_hostname (serve_multipathd_and_engine brings the daemons).
void stage_host(const std::string& scratch);
/// One check as a scheduler reported it beside a direct run of what it means (each view one line).
struct compared_check {
    std::string name, scheduler, direct;
};
/// The check's entry for harness::report: three lines, "check\t<name>", "  scheduler\t<view>", "  direct\t<view>",
/// newlines inside a view written as "\n".
std::string compared_entry(const compared_check& check);
/// The entries of a report in their order; lines outside an entry are passed over.
std::vector<compared_check> compared_entries(const std::string& report);
/// overlay_dir, then a copy of each probe in dir, executable by every user.
void stage_probes(const std::string& dir, const std::vector<std::string>& probes);

/// The real Docker engine for the test: the cross-tree lock, the engine (started unless one answers), a tiny
/// image under a name of this run, and containers of it. Every method returns an empty text or what failed.
class docker_session {
   public:
    std::string open();
    /// Starts count containers of image() (each sleeps for ten minutes).
    std::string start_containers(unsigned count);
    const std::string& image() const {
        return image_name;
    }
    /// Removes what the session made, stops an engine it started and releases the lock.
    void close();

   private:
    void remove_leftovers();
    int lock_fd = -1;
    int started_pid = 0;
    std::string image_name;
};

}  // namespace scheduler
