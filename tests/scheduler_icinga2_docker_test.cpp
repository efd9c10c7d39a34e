// The shipped Icinga 2 check commands under Debian's own Icinga 2, in private mount and network namespaces:
// the file sits at its installed place in the template library's contribution directory (a tmpfs copy of the
// directory with the file added), `icinga2 daemon -C` accepts it, and a private daemon (its own paths, running
// as root, API on 127.0.0.1 of the namespace) runs one service per command against staged kernel trees, a
// stand-in multipath daemon and the real Docker engine. The results are read back over the API: the command
// line Icinga built, the exit status, the state, the output and each performance data item as Icinga parses it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "icinga2.h"
#include "scheduler.h"

namespace {

const std::string contrib_dir = "/usr/share/icinga2/include/plugins-contrib.d";
const std::string shipped_file = std::string(TEST_SOURCE_DIR) + "/../schedulers/icinga2/quorvel.conf";

bool ci() {
    return getenv("CI") != nullptr && std::string(getenv("CI")) == "true";
}

// Puts the shipped file into the contribution directory, as the package installs it, in this mount namespace.
void stage_contrib_dir() {
    scheduler::overlay_dir(contrib_dir);
    harness::write_file(contrib_dir + "/quorvel.conf", scheduler::read_file(shipped_file));
}

// Configuration head shared by both tests: the constants Debian's constants.conf sets (PluginDir pointing at
// this build's probes), the template library with the plugin and contribution commands.
std::string config_head() {
    return "const PluginDir = \"" + std::string(PROBE_BIN_DIR) +
           "\"\n"
           "const PluginContribDir = \"/usr/lib/nagios/plugins\"\n"
           "const ManubulonPluginDir = \"/usr/lib/nagios/plugins\"\n"
           "const NodeName = \"quorvel-test\"\n"
           "const ZoneName = \"quorvel-test\"\n"
           "include <itl>\n"
           "include <plugins>\n"
           "include <plugins-contrib>\n";
}

TEST(icinga2_commands, validate_at_their_installed_place) {
    REQUIRE_NAMESPACES();
    ASSERT_EQ(access("/usr/sbin/icinga2", X_OK), 0) << "icinga2 must be installed (scripts/deps.sh)";
    std::string scratch = scheduler::make_scratch_dir("icinga2");
    ASSERT_FALSE(scratch.empty());
    ASSERT_TRUE(icinga2::make_daemon_dirs(scratch));
    // A service per command, so that the validation resolves every command and template name.
    std::string config = config_head() + "object Host \"h\" { check_command = \"dummy\" }\n";
    const char* const commands[] = {"probe_sockets",       "probe_failover", "probe_failover_sudo",
                                    "probe_failover_nvme", "probe_vessel",   "probe_vessel_memory",
                                    "probe_vessel_health", "probe_hba"};
    for (const char* command : commands)
        config += "object Service \"" + std::string(command) + "\" { host_name = \"h\"; check_command = \"" + command +
                  "\" }\n";
    ASSERT_TRUE(scheduler::write_text(scratch + "/icinga2.conf", config));

    harness::run_options options;
    options.stage = stage_contrib_dir;
    options.timeout_seconds = 120;
    auto result = harness::run_in_namespace(options, [&] {
        auto validate = scheduler::run_shell([&] {
            std::string line;
            for (const auto& word : icinga2::icinga2_command(scratch, {"-C"}))
                line += "'" + word + "' ";
            return line;
        }());
        printf("%s", validate.out.c_str());
        exit(validate.status);
    });
    scheduler::remove_scratch_dir(scratch);
    ASSERT_EQ(result.harness_error, "");
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("Instantiated " + std::to_string(std::size(commands)) + " Services."), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("warning/"), std::string::npos) << result.out;
}

class icinga2_docker : public ::testing::Test {
   protected:
    void SetUp() override {
        REQUIRE_NAMESPACES();
        ASSERT_EQ(access("/usr/sbin/icinga2", X_OK), 0) << "icinga2 must be installed (scripts/deps.sh)";
        std::string failure = engine.open();
        if (!failure.empty() && !ci() && failure.find("must be installed") != std::string::npos)
            GTEST_SKIP() << failure;
        ASSERT_EQ(failure, "");
        ASSERT_EQ(engine.start_containers(2), "");
        scratch = scheduler::make_scratch_dir("icinga2");
        ASSERT_FALSE(scratch.empty());
    }
    void TearDown() override {
        scheduler::remove_scratch_dir(scratch);
        engine.close();
    }

    scheduler::docker_session engine;
    std::string scratch;
};

TEST_F(icinga2_docker, a_private_daemon_runs_every_command) {
    ASSERT_TRUE(icinga2::make_daemon_dirs(scratch));
    // The API's certificate, where the daemon looks for it: self-signed, its own CA.
    const std::string certs = scratch + "/DataDir/certs/";
    auto certificate = scheduler::run_shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quorvel-test "
        "-keyout " +
        certs + "quorvel-test.key -out " + certs + "quorvel-test.crt");
    ASSERT_EQ(certificate.status, 0) << certificate.out;
    std::filesystem::copy_file(certs + "quorvel-test.crt", certs + "ca.crt");

    const std::string image = engine.image();
    const std::string log = scratch + "/LogDir/icinga2.log";
    std::string config = config_head() + "object FileLogger \"file\" { path = \"" + log +
                         "\"; severity = \"information\" }\n"
                         "object Endpoint NodeName {}\n"
                         "object Zone ZoneName { endpoints = [ NodeName ] }\n"
                         "object ApiListener \"api\" { bind_host = \"127.0.0.1\"; bind_port = 5665 }\n"
                         "object ApiUser \"" +
                         icinga2::api_user + "\" { password = \"" + icinga2::api_password +
                         "\"; permissions = [ \"*\" ] }\n"
                         "object CheckerComponent \"checker\" {}\n"
                         "object Host \"h\" { check_command = \"dummy\"; check_interval = 1h }\n"
                         "template Service \"quick\" { host_name = \"h\"; check_interval = 2s; retry_interval = 2s }\n";
    const std::map<std::string, std::string> services = {
        // The shipped defaults count both tables.
        {"sockets", "check_command = \"probe_sockets\"; vars.probe_sockets_critical = 1000"},
        // One service's ports as an array, each passed with its own option; one state judged.
        {"sockets_service",
         "check_command = \"probe_sockets\"; vars.probe_sockets_tcp6 = false; "
         "vars.probe_sockets_local_port = [ \"5432\", \"6432\" ]; vars.probe_sockets_state = \"close-wait\"; "
         "vars.probe_sockets_critical = 1000"},
        {"vessel_image", "check_command = \"probe_vessel\"; vars.probe_vessel_image = \"" + image +
                             "\"; vars.probe_vessel_critical = \"2:\"; vars.probe_vessel_timeout = 5"},
        {"vessel_all", "check_command = \"probe_vessel\""},
        // The engine's own socket named, with Podman's engine: the census goes where the socket says.
        {"vessel_engine_socket",
         "check_command = \"probe_vessel\"; vars.probe_vessel_engine = \"podman\"; "
         "vars.probe_vessel_socket = \"/var/run/docker.sock\""},
        {"vessel_memory",
         "check_command = \"probe_vessel_memory\"; vars.probe_vessel_memory_warning = 2048; "
         "vars.probe_vessel_memory_critical = 4096"},
        {"vessel_memory_bytes",
         "check_command = \"probe_vessel_memory\"; vars.probe_vessel_memory_unit = \"B\"; "
         "vars.probe_vessel_memory_delay = 4"},
        // The engine's variable of probe_vessel, set on the service, reaches the memory command too.
        {"vessel_memory_engine",
         "check_command = \"probe_vessel_memory\"; vars.probe_vessel_engine = \"docker\"; "
         "vars.probe_vessel_memory_unit = \"B\""},
        // A unit the probe does not know is refused, never read as kB.
        {"vessel_memory_mib", "check_command = \"probe_vessel_memory\"; vars.probe_vessel_memory_unit = \"MiB\""},
        // An image set on the service (inherited, say) means nothing to the memory command.
        {"vessel_memory_image",
         "check_command = \"probe_vessel_memory\"; vars.probe_vessel_image = \"nginx\"; "
         "vars.probe_vessel_memory_unit = \"MB\""},
        // Services as release 25's README wrote them: probe_vessel with probe_vessel_memory keeps judging memory.
        {"vessel_memory_release25",
         "check_command = \"probe_vessel\"; vars.probe_vessel_memory = true; vars.probe_vessel_unit = \"B\"; "
         "vars.probe_vessel_warning = 1610612736"},
        {"vessel_memory_release25_mb",
         "check_command = \"probe_vessel\"; vars.probe_vessel_memory = true; vars.probe_vessel_unit = \"MB\"; "
         "vars.probe_vessel_delay = 4; vars.probe_vessel_warning = 2; vars.probe_vessel_critical = 4096"},
        {"hba",
         "check_command = \"probe_hba\"; vars.probe_hba_warning = \"3:\"; vars.probe_hba_critical = \"1:\"; "
         "vars.probe_hba_count = 1"},
        {"failover", "check_command = \"probe_failover\"; vars.probe_failover_timeout = 5"},
        {"failover_ranges",
         "check_command = \"probe_failover\"; vars.probe_failover_warning = \"2:\"; vars.probe_failover_critical = "
         "\"1:\""},
        // Root may run anything through sudo: the command line and the answer are what the nagios user gets.
        {"failover_sudo", "check_command = \"probe_failover_sudo\""},
    };
    for (const auto& [name, body] : services)
        config += "object Service \"" + name + "\" { import \"quick\"; " + body + " }\n";
    ASSERT_TRUE(scheduler::write_text(scratch + "/icinga2.conf", config));

    harness::run_options options;
    options.new_net_namespace = true;
    options.stage = [&] {
        stage_contrib_dir();
        scheduler::stage_kernel_trees();
        scheduler::stage_resolvable_hostname(scratch);
    };
    options.serve = scheduler::serve_multipathd;
    options.timeout_seconds = 150;  // above the waits of the body: 90 + 10 + 30 s
    auto run = harness::run_in_namespace(options, [&] {
        pid_t daemon = scheduler::start_daemon(icinga2::icinga2_command(scratch, {}), scratch + "/daemon.out");
        std::string summary, response;
        bool complete = false;
        scheduler::wait_until(90, [&] {
            bool found = false;
            response = icinga2::console(icinga2::summary_script);
            summary = icinga2::result_text(response, &found);
            complete = found && summary.rfind("pending", 0) != 0;
            return complete || response.find("\"code\":500") != std::string::npos;  // a script error stays
        });
        if (!complete)
            summary = "no complete summary; the last response: " + response;
        bool alive = scheduler::daemon_alive(daemon);
        int status = scheduler::stop_daemon(daemon, 30);
        harness::report(summary);
        printf("complete=%d alive=%d stopped=%d\n", complete, alive, status == 0);
    });
    const std::string daemon_output = scheduler::read_file(scratch + "/daemon.out");
    ASSERT_EQ(run.harness_error, "");
    ASSERT_EQ(run.out, "complete=1 alive=1 stopped=1\n") << run.report << "\n" << daemon_output;

    auto results = icinga2::parse_summary(run.report);
    ASSERT_EQ(results.size(), services.size()) << run.report;
    const std::string probe_dir = PROBE_BIN_DIR;
    struct expectation {
        const char* service;
        std::string arguments, exit_status, output, perfdata;
    };
    const std::string image_label = "containers_" + image;
    std::string vessel_usage = scheduler::run_shell(probe_dir + "/probe_vessel --help").out;
    vessel_usage = std::regex_replace(vessel_usage.substr(0, vessel_usage.size() - 1), std::regex("\n"), "\\n");
    const expectation expected[] = {
        {"vessel_image", "-c 2: -i " + image + " -t 5", "0",
         "vessel containers OK: 2 running container(s) of type \"" + image + "\" ", image_label + "=2:"},
        {"vessel_memory", "--memory --unit kB -c 4096 -w 2048 3", "1", "vessel memory WARNING: 3072 kB memory used ",
         // kB read as 1000 bytes: the stored figures are 2.3 % below the probe's KiB.
         "cache=1024000:bytes rss=2048000:bytes swap=0:bytes unevictable=4000:bytes pgfault=0: pgmajfault=0: "
         "pgpgin=0: pgpgout=0:"},
        {"vessel_memory_bytes", "--memory --unit B 4", "0", "vessel memory OK: 3145728 B memory used ",
         "cache=1048576:bytes rss=2097152:bytes swap=0:bytes unevictable=4096:bytes pgfault=0: pgmajfault=0: "
         "pgpgin=0: pgpgout=0:"},
        {"vessel_memory_engine", "--memory --unit B -e docker 3", "0", "vessel memory OK: 3145728 B memory used ",
         "cache=1048576:bytes rss=2097152:bytes swap=0:bytes unevictable=4096:bytes pgfault=0: pgmajfault=0: "
         "pgpgin=0: pgpgout=0:"},
        // The usage text, on standard error, is what Icinga 2 keeps as the output.
        {"vessel_memory_mib", "--memory --unit MiB 3", "3", vessel_usage, ""},
        {"vessel_memory_image", "--memory --unit MB 3", "0", "vessel memory OK: 3 MB memory used ",
         "cache=1000000:bytes rss=2000000:bytes swap=0:bytes unevictable=0:bytes pgfault=0: pgmajfault=0: "
         "pgpgin=0: pgpgout=0:"},
        {"vessel_memory_release25", "--memory --unit B -w 1610612736 3", "0",
         "vessel memory OK: 3145728 B memory used ",
         "cache=1048576:bytes rss=2097152:bytes swap=0:bytes unevictable=4096:bytes pgfault=0: pgmajfault=0: "
         "pgpgin=0: pgpgout=0:"},
        {"vessel_memory_release25_mb", "--memory --unit MB -c 4096 -w 2 4", "1",
         "vessel memory WARNING: 3 MB memory used ",
         "cache=1000000:bytes rss=2000000:bytes swap=0:bytes unevictable=0:bytes pgfault=0: pgmajfault=0: "
         "pgpgin=0: pgpgout=0:"},
        {"hba", "-c 1: -w 3: 1 1", "1", "hba WARNING - Fiber Channel ports status: 2/2 Online ",
         std::regex_replace(std::string(scheduler::fc_host_perfdata), std::regex("( |$)"), ":$1")},
        {"failover", "-t 5", "2", "failover CRITICAL: found 1 faulty path(s)", ""},
        {"failover_ranges", "-c 1: -w 2:", "2",
         "failover CRITICAL: found 1 faulty path(s), map 1Linux_scsi_debug_2000 has 1 healthy path(s) ",
         // Icinga 2 keeps no range of performance data, only the figures.
         "paths=2: healthy=1: standby=0: faulty=1: pending=0: maps=1: fewest_healthy=1:"},
        {"failover_sudo", "-n " + probe_dir + "/probe_failover", "2", "failover CRITICAL: found 1 faulty path(s)", ""},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.service);
        const auto& r = results[e.service];
        EXPECT_EQ(r.arguments, e.arguments);
        EXPECT_EQ(r.exit_status, e.exit_status);
        EXPECT_EQ(r.state, e.exit_status);
        EXPECT_EQ(r.output, e.output);
        EXPECT_EQ(r.perfdata, e.perfdata);
    }
    // Live figures: the sockets of the namespace and the engine's containers.
    const auto& sockets = results["sockets"];
    EXPECT_EQ(sockets.arguments, "-6 -c 1000 -t");
    EXPECT_EQ(sockets.state, "0");
    EXPECT_TRUE(std::regex_match(sockets.output, std::regex("sockets OK - [0-9]+ tcp established "))) << sockets.output;
    EXPECT_TRUE(std::regex_match(sockets.perfdata,
                                 std::regex("tcp_established=[0-9]+: tcp_syn_sent=[0-9]+: tcp_syn_recv=[0-9]+: "
                                            "tcp_fin_wait1=[0-9]+: tcp_fin_wait2=[0-9]+: tcp_time_wait=[0-9]+: "
                                            "tcp_close=[0-9]+: tcp_close_wait=[0-9]+: tcp_last_ack=[0-9]+: "
                                            "tcp_listen=[1-9][0-9]*: tcp_closing=[0-9]+:")))
        << sockets.perfdata;
    const auto& port_service = results["sockets_service"];
    EXPECT_EQ(port_service.arguments, "--local-port 5432 --local-port 6432 --state close-wait -c 1000 -t");
    EXPECT_EQ(port_service.state, "0");
    EXPECT_TRUE(std::regex_match(port_service.output,
                                 std::regex("sockets OK - [0-9]+ tcp close-wait on local ports 5432,6432 ")))
        << port_service.output;
    // The engine may run containers of others beside the test's two, started and stopped at any time: the
    // test's own image counts exactly 2, and the total agrees with itself and holds at least those.
    const std::pair<const char*, std::string> censuses[] = {
        {"vessel_all", ""},
        {"vessel_engine_socket", "-e podman -s /var/run/docker.sock"},
    };
    for (const auto& [service, arguments] : censuses) {
        SCOPED_TRACE(service);
        const auto& all = results[service];
        EXPECT_EQ(all.arguments, arguments);
        EXPECT_EQ(all.state, "0");
        std::smatch total;
        ASSERT_TRUE(
            std::regex_match(all.output, total, std::regex("vessel containers OK: ([0-9]+) running container\\(s\\) ")))
            << all.output;
        EXPECT_GE(std::stoi(total[1]), 2) << all.output;
        EXPECT_NE((" " + all.perfdata + " ").find(" " + image_label + "=2: "), std::string::npos) << all.perfdata;
        EXPECT_NE((" " + all.perfdata + " ").find(" containers_total=" + std::string(total[1]) + ": "),
                  std::string::npos)
            << all.perfdata;
    }

    // Icinga found nothing to complain about in the commands or their performance data.
    std::istringstream lines(scheduler::read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
        bool complaint = line.find("warning/") != std::string::npos || line.find("critical/") != std::string::npos;
        bool about_checks = line.find("erfdata") != std::string::npos || line.find("rgument") != std::string::npos ||
                            line.find("probe_") != std::string::npos || line.find("Checkable") != std::string::npos;
        EXPECT_FALSE(complaint && about_checks) << line;
    }
    EXPECT_NE(scheduler::read_file(log).find("information/"), std::string::npos) << "the daemon's log is empty";
}

}  // namespace
