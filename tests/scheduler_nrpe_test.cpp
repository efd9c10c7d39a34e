// The NRPE and sudoers examples under Debian's own NRPE daemon and check_nrpe, in private mount and network
// namespaces: the probes sit in the plugin directory the examples name (a tmpfs), the sudoers example in
// /etc/sudoers.d (a tmpfs), the nagios user in the docker group (a copy of /etc/group bound over it), a stand-in
// Docker engine on /var/run/docker.sock and a stand-in multipath daemon answer, and the kernel trees are staged.
// A private nrpe (its own configuration, 127.0.0.1 only, running as nagios) includes the example file; check_nrpe
// runs every command and must return the probe's line and exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "scheduler.h"

namespace {

const std::string example_dir = QUORVEL_SCHEDULER_BUILD_DIR;
const std::string plugin_dir = QUORVEL_EXAMPLE_PLUGIN_DIR;
const char* const check_nrpe = "/usr/lib/nagios/plugins/check_nrpe";

struct nrpe_case {
    const char* command;
    const char* line;
    int exit_code;
};

// probe_sockets goes first: the namespace then holds the one connection from check_nrpe to nrpe (two
// established sockets), nrpe's listening socket, and the closed connections of the wait for nrpe in TIME_WAIT
// (a live figure, masked as "*").
const nrpe_case cases[] = {
    {"probe_sockets",
     "sockets OK - 2 tcp established | tcp_established=2 tcp_syn_sent=0 tcp_syn_recv=0 tcp_fin_wait1=0 "
     "tcp_fin_wait2=0 tcp_time_wait=* tcp_close=0 tcp_close_wait=0 tcp_last_ack=0 tcp_listen=1 tcp_closing=0",
     0},
    {"probe_sockets_tcp",
     "sockets OK - 2 tcp established | tcp_established=2 tcp_syn_sent=0 tcp_syn_recv=0 tcp_fin_wait1=0 "
     "tcp_fin_wait2=0 tcp_time_wait=* tcp_close=0 tcp_close_wait=0 tcp_last_ack=0 tcp_listen=1 tcp_closing=0",
     0},
    // No IPv6 socket in the namespace: nrpe listens on 127.0.0.1 and check_nrpe connects there.
    {"probe_sockets_tcp6_only",
     "sockets OK - 0 tcp established | tcp_established=0 tcp_syn_sent=0 tcp_syn_recv=0 tcp_fin_wait1=0 "
     "tcp_fin_wait2=0 tcp_time_wait=* tcp_close=0 tcp_close_wait=0 tcp_last_ack=0 tcp_listen=0 tcp_closing=0",
     0},
    {"probe_sockets_tcp_tcp6",
     "sockets OK - 2 tcp established | tcp_established=2 tcp_syn_sent=0 tcp_syn_recv=0 tcp_fin_wait1=0 "
     "tcp_fin_wait2=0 tcp_time_wait=* tcp_close=0 tcp_close_wait=0 tcp_last_ack=0 tcp_listen=1 tcp_closing=0",
     0},
    {"probe_failover", "failover CRITICAL: found 1 faulty path(s)", 2},
    {"probe_failover_ranges",
     "failover CRITICAL: found 1 faulty path(s), map 1Linux_scsi_debug_2000 has 1 healthy path(s) | paths=2 healthy=1 "
     "standby=0 faulty=1 pending=0 maps=1 fewest_healthy=1;2:;1:",
     2},
    {"probe_failover_sudo", "failover CRITICAL: found 1 faulty path(s)", 2},
    {"probe_failover_redundancy",
     "failover CRITICAL: found 1 faulty path(s), map 1Linux_scsi_debug_2000 has 1 healthy path(s) | paths=2 healthy=1 "
     "standby=0 faulty=1 pending=0 maps=1 fewest_healthy=1;2:;1:",
     2},
    {"probe_failover_nvme",
     "failover CRITICAL: found 1 faulty path(s), namespace nvme0n1 has 1 usable path(s) | paths=2 healthy=1 standby=0 "
     "faulty=1 "
     "pending=0 namespaces=1 fewest_healthy=1;;2:",
     2},
    {"probe_vessel",
     "vessel containers OK: 3 running container(s) | containers_nginx=2 containers_redis=1 containers_total=3", 0},
    {"probe_vessel_memory",
     "vessel memory OK: 3072 kB memory used | cache=1024kB rss=2048kB swap=0kB unevictable=4kB pgfault=0 "
     "pgmajfault=0 pgpgin=0 pgpgout=0",
     0},
    {"probe_vessel_podman",
     "vessel containers OK: 3 running container(s) | containers_nginx=2 containers_redis=1 containers_total=3", 0},
    // The staged Podman groups: a real Podman 4.3 cgroupfs tree of two containers.
    {"probe_vessel_podman_memory",
     "vessel memory OK: 148 kB memory used | cache=36kB rss=112kB swap=0kB unevictable=0kB pgfault=0 pgmajfault=0 "
     "pgpgin=0 pgpgout=0",
     0},
    // The stand-in engine answers every request with its three containers, whatever the filters: each health
    // state counts three; under Podman "none" is the running three less the nine of the others, no fewer than 0.
    {"probe_vessel_health",
     "vessel health CRITICAL: 3 unhealthy of 12 running container(s), 3 restarting | healthy=3 unhealthy=3 "
     "starting=3 none=3 restarting=3",
     2},
    {"probe_vessel_podman_health",
     "vessel health CRITICAL: 3 unhealthy of 3 running container(s) | healthy=3 unhealthy=3 starting=3 none=0", 2},
    {"probe_hba",
     "hba OK - Fiber Channel ports status: 2/2 Online | rx_frames=0 tx_frames=0 error_frames=1 invalid_crc_count=1 "
     "link_failure_count=2 loss_of_signal_count=1 loss_of_sync_count=3",
     0},
};

TEST(nrpe_examples, check_nrpe_returns_each_probe_line_and_code) {
    REQUIRE_NAMESPACES();
    for (const char* program : {"/usr/sbin/nrpe", check_nrpe, "/usr/bin/sudo"})
        ASSERT_EQ(access(program, X_OK), 0) << program << " must be installed (scripts/deps.sh)";
    std::string scratch = scheduler::make_scratch_dir("nrpe");
    ASSERT_FALSE(scratch.empty());
    const std::string config = scratch + "/nrpe.cfg";
    ASSERT_TRUE(scheduler::write_text(config, scheduler::nrpe_config(scratch, example_dir + "/nrpe/quorvel.cfg")));
    auto syntax = scheduler::run_shell("/usr/sbin/visudo -c -f " + example_dir + "/sudoers/quorvel");
    EXPECT_EQ(syntax.status, 0) << syntax.out;

    harness::run_options options;
    options.new_net_namespace = true;
    options.stage = [&] {
        scheduler::stage_probes(plugin_dir, {"probe_sockets", "probe_failover", "probe_vessel", "probe_hba"});
        harness::mount_tmpfs("/etc/sudoers.d");
        harness::write_file("/etc/sudoers.d/quorvel", scheduler::read_file(example_dir + "/sudoers/quorvel"), 0440);
        scheduler::stage_host(scratch);
        // One NVMe namespace whose group is inaccessible on one of its two paths, as a real kernel showed it.
        harness::mount_tmpfs("/sys/devices/virtual");
        harness::copy_tree("fixtures/nvme/ana-inaccessible/devices/virtual", "/sys/devices/virtual");
        harness::copy_tree("fixtures/nvme/ana-inaccessible/class/nvme-subsystem", "/sys/class/nvme-subsystem");
    };
    options.serve = scheduler::serve_multipathd_and_engine;
    options.timeout_seconds = 260;  // above the waits of the body: 25 + 7 x 20 + 10 + 20 s
    auto run = harness::run_in_namespace(options, [&] {
        pid_t daemon = scheduler::start_daemon({"/usr/sbin/nrpe", "-c", config, "-f"}, scratch + "/nrpe.out");
        bool listening = scheduler::wait_until(
            20, [] { return scheduler::run_shell(std::string(check_nrpe) + " -H 127.0.0.1 -t 5").status == 0; });
        std::string report;
        for (const auto& c : cases) {
            auto answer = scheduler::run_shell(std::string(check_nrpe) + " -H 127.0.0.1 -t 20 -c " + c.command);
            report += std::string(c.command) + "\t" + std::to_string(answer.status) + "\t" + answer.out;
        }
        // A bigger host: 16 ports, sampled inside check_nrpe's own time limit (10 s, no -t).
        for (int port = 3; port <= 16; ++port) {
            const std::string dir = "/sys/class/fc_host/host" + std::to_string(port);
            harness::write_file(dir + "/port_state", "Online\n");
            for (const char* counter : {"rx_frames", "tx_frames", "error_frames", "invalid_crc_count",
                                        "link_failure_count", "loss_of_signal_count", "loss_of_sync_count"})
                harness::write_file(dir + "/statistics/" + counter, "0x0\n");
        }
        auto ports16 = scheduler::run_shell(std::string(check_nrpe) + " -H 127.0.0.1 -c probe_hba");
        report += "probe_hba 16 ports\t" + std::to_string(ports16.status) + "\t" + ports16.out;
        // Without the sudo rule, sudo -n refuses on standard error, which NRPE does not pass on.
        unlink("/etc/sudoers.d/quorvel");
        auto no_rule = scheduler::run_shell(std::string(check_nrpe) + " -H 127.0.0.1 -t 20 -c probe_failover_sudo");
        report += "probe_failover_sudo without the rule\t" + std::to_string(no_rule.status) + "\t" + no_rule.out;
        bool alive = scheduler::daemon_alive(daemon);
        scheduler::stop_daemon(daemon, 20);
        harness::report(report);
        printf("listening=%d alive=%d\n", listening, alive);
    });
    const std::string daemon_output = scheduler::read_file(scratch + "/nrpe.out");
    scheduler::remove_scratch_dir(scratch);
    ASSERT_EQ(run.harness_error, "");
    ASSERT_EQ(run.out, "listening=1 alive=1\n") << daemon_output;

    std::string expected;
    for (const auto& c : cases)
        expected += std::string(c.command) + "\t" + std::to_string(c.exit_code) + "\t" + c.line + "\n";
    expected +=
        "probe_hba 16 ports\t0\thba OK - Fiber Channel ports status: 16/16 Online | rx_frames=0 tx_frames=0 "
        "error_frames=1 invalid_crc_count=1 link_failure_count=2 loss_of_signal_count=1 loss_of_sync_count=3\n"
        "probe_failover_sudo without the rule\t3\tNRPE: Unable to read output\n";
    EXPECT_EQ(std::regex_replace(run.report, std::regex("tcp_time_wait=[0-9]+"), "tcp_time_wait=*"), expected)
        << daemon_output;
}

}  // namespace
