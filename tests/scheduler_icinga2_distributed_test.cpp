// The shipped Icinga 2 check commands on an agent scheduled by a master: two private Icinga 2 daemons in one
// network namespace, each with its own configuration, state and certificates (a CA made by `icinga2 pki new-ca`
// in the master's scratch directory, both nodes' certificates signed by it). The master schedules one service
// per command on the agent with `command_endpoint`; its own plugin directory holds no probe. The commands come
// either from the master's global zone "global-templates" alone, which the agent (with no command of its own)
// gets by the master's configuration sync, or from the package's file on both nodes. Each result in the master's state
// must come from the agent and equal a direct run of the same command line there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "icinga2.h"
#include "scheduler.h"

namespace {

const std::string shipped_file = std::string(TEST_SOURCE_DIR) + "/../schedulers/icinga2/quorvel.conf";
const std::string contrib_dir = "/usr/share/icinga2/include/plugins-contrib.d";
const int master_port = 5665;
const int agent_port = 5667;

std::string shell_words(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words)
        line += "'" + word + "' ";
    return line;
}

// The node's daemon command with its zones directory below its scratch directory too.
std::vector<std::string> node_command(const std::string& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> words = {"-DConfiguration.ZonesDir=" + dir + "/zones.d"};
    words.insert(words.end(), extra.begin(), extra.end());
    return icinga2::icinga2_command(dir, words);
}

// An icinga2 pki command run with the node's paths; its output and status.
harness::shell_result pki(const std::string& dir, const std::string& arguments) {
    return scheduler::run_shell("/usr/sbin/icinga2 pki " + arguments + " " +
                                shell_words(icinga2::path_definitions(dir)) + " 2>&1");
}

// The zones and endpoints both nodes declare; the master connects to the agent.
std::string zones(bool master) {
    return std::string("object Endpoint \"master\" {}\n") + "object Endpoint \"agent\" {" +
           (master ? " host = \"127.0.0.1\"; port = " + std::to_string(agent_port) : std::string()) +
           " }\n"
           "object Zone \"master\" { endpoints = [ \"master\" ] }\n"
           "object Zone \"agent\" { endpoints = [ \"agent\" ]; parent = \"master\" }\n"
           "object Zone \"global-templates\" { global = true }\n";
}

// The node's constants and template library; with contrib, the plugin contribution commands too, where the
// package puts its file.
std::string node_head(const std::string& name, const std::string& plugin_dir, const std::string& dir, bool contrib) {
    return "const PluginDir = \"" + plugin_dir + "\"\nconst NodeName = \"" + name + "\"\nconst ZoneName = \"" + name +
           "\"\ninclude <itl>\ninclude <plugins>\n" +
           (contrib ? "const PluginContribDir = \"/usr/lib/nagios/plugins\"\n"
                      "const ManubulonPluginDir = \"/usr/lib/nagios/plugins\"\ninclude <plugins-contrib>\n"
                    : "") +
           "object FileLogger \"file\" { path = \"" + dir + "/LogDir/icinga2.log\"; severity = \"information\" }\n";
}

// Where the nodes get the commands: from the master's global zone, synced to the agent ("synced"), or from the
// package installed on each node ("installed", the file in the template library's contribution directory).
const char* const ways[] = {"synced", "installed"};

// The master's services on the agent, each with the probe its command runs there.
struct remote_service {
    const char* name;
    const char* body;
    const char* probe;  // empty: the command line starts with sudo
};
const remote_service services[] = {
    // The IPv6 table: the daemons' own connections are IPv4, so the counts stand still between two runs.
    {"sockets6", "check_command = \"probe_sockets\"; vars.probe_sockets_tcp = false; vars.probe_sockets_tcp6 = true",
     "probe_sockets"},
    {"failover", "check_command = \"probe_failover\"; vars.probe_failover_warning = \"2:\"", "probe_failover"},
    {"failover_sudo", "check_command = \"probe_failover_sudo\"", ""},
    {"vessel", "check_command = \"probe_vessel\"; vars.probe_vessel_critical = \"2:\"", "probe_vessel"},
    {"vessel_memory", "check_command = \"probe_vessel_memory\"; vars.probe_vessel_memory_unit = \"B\"", "probe_vessel"},
    {"vessel_memory_release25",
     "check_command = \"probe_vessel\"; vars.probe_vessel_memory = true; vars.probe_vessel_unit = \"B\"",
     "probe_vessel"},
    {"hba", "check_command = \"probe_hba\"; vars.probe_hba_count = 1; vars.probe_hba_critical = \"1:\"", "probe_hba"},
};

// Each service's check source (the endpoint that ran it), "name=source" a line.
const char* const sources_script = R"(
var lines = []
for (s in get_objects(Service)) {
	var r = s.last_check_result
	lines.add(s.name + "=" + (if (r == null) { "" } else { r.check_source }))
}
lines.join("\n")
)";

// The API user both nodes declare: the test asks each daemon's console.
std::string api_user_object() {
    return "object ApiUser \"" + icinga2::api_user + "\" { password = \"" + icinga2::api_password +
           "\"; permissions = [ \"*\" ] }\n";
}

// Asked of the agent: "ready" once the process that answers has the shipped commands (from the master's sync,
// which makes the agent reload, or from the package) and the master is connected to it. A check the master sends
// before then may reach a process that is about to be replaced: the master waits for that lost result for the
// command's timeout plus 30 s before it sends the check again.
const char* const agent_ready_script = R"(
if (get_check_command("probe_vessel_memory") != null && get_object(Endpoint, "master").connected) { "ready" } else { "waiting" }
)";

// Asked of the master once the agent is ready: its services begin their checks.
const char* const enable_checks_script = R"(
for (s in get_objects(Service)) { s.modify_attribute("enable_active_checks", true) }
"enabled"
)";

// A direct run's performance data written as Icinga parses it: "label=value:unit", the unit B as "bytes".
std::string as_icinga_perfdata(const std::string& perfdata) {
    std::istringstream items(perfdata);
    std::string item, text;
    while (items >> item) {
        size_t equals = item.find('=');
        std::string value = item.substr(equals + 1);
        value = value.substr(0, value.find(';'));
        size_t unit_at = value.find_first_not_of("-0123456789.");
        std::string unit = unit_at == std::string::npos ? "" : value.substr(unit_at);
        // Appended piece by piece: GCC 12 at -O2 takes " " + a string for an overlapping copy (-Wrestrict).
        if (!text.empty())
            text += ' ';
        text += item.substr(0, equals);
        text += '=';
        text += value.substr(0, unit_at);
        text += ':';
        text += unit == "B" ? std::string("bytes") : unit;
    }
    return text;
}

class icinga2_distributed : public ::testing::TestWithParam<const char*> {
   protected:
    void SetUp() override {
        REQUIRE_NAMESPACES();
        ASSERT_EQ(access("/usr/sbin/icinga2", X_OK), 0) << "icinga2 must be installed (scripts/deps.sh)";
        scratch = scheduler::make_scratch_dir("icinga2-distributed");
        ASSERT_FALSE(scratch.empty());
        master = scratch + "/master";
        agent = scratch + "/agent";
        for (const auto& dir : {master, agent}) {
            ASSERT_TRUE(std::filesystem::create_directory(dir));
            ASSERT_TRUE(icinga2::make_daemon_dirs(dir));
        }
        // The CA in the master's data directory; each node's key and certificate where its daemon reads them.
        auto ca = pki(master, "new-ca");
        ASSERT_EQ(ca.status, 0) << ca.out;
        for (const auto& [name, dir] : {std::pair{"master", master}, std::pair{"agent", agent}}) {
            const std::string certs = dir + "/DataDir/certs/" + name;
            auto request =
                pki(dir, std::string("new-cert --cn ") + name + " --key " + certs + ".key --csr " + certs + ".csr");
            ASSERT_EQ(request.status, 0) << request.out;
            auto signing = pki(master, "sign-csr --csr " + certs + ".csr --cert " + certs + ".crt");
            ASSERT_EQ(signing.status, 0) << signing.out;
            std::filesystem::copy_file(master + "/DataDir/ca/ca.crt", dir + "/DataDir/certs/ca.crt");
        }
    }
    void TearDown() override {
        if (!scratch.empty())
            scheduler::remove_scratch_dir(scratch);
    }
    std::string scratch, master, agent;
};

TEST_P(icinga2_distributed, the_agent_runs_the_commands_the_master_schedules) {
    const bool synced = std::string(GetParam()) == "synced";
    // The master: its plugin directory holds no probe; the commands are in its global zone alone, or in the
    // package's place on both nodes.
    ASSERT_TRUE(std::filesystem::create_directories(master + "/zones.d/global-templates"));
    ASSERT_TRUE(std::filesystem::create_directories(master + "/zones.d/master"));
    ASSERT_TRUE(std::filesystem::create_directories(master + "/no-plugins"));
    if (synced) {
        ASSERT_TRUE(scheduler::write_text(master + "/zones.d/global-templates/quorvel.conf",
                                          scheduler::read_file(shipped_file)));
    }
    ASSERT_TRUE(scheduler::write_text(
        master + "/icinga2.conf",
        node_head("master", master + "/no-plugins", master, !synced) + zones(true) +
            "object ApiListener \"api\" { bind_host = \"127.0.0.1\"; bind_port = " + std::to_string(master_port) +
            " }\n" + api_user_object() + "object CheckerComponent \"checker\" {}\n"));
    std::string service_config = "object Host \"agent\" { check_command = \"dummy\"; check_interval = 1h }\n";
    for (const auto& s : services)
        service_config += "object Service \"" + std::string(s.name) +
                          "\" { host_name = \"agent\"; command_endpoint = \"agent\"; enable_active_checks = false; "
                          "check_interval = 2s; retry_interval = 2s; " +
                          s.body + " }\n";
    ASSERT_TRUE(scheduler::write_text(master + "/zones.d/master/services.conf", service_config));
    // The agent: the probes of this build, no command but what the master's sync brings.
    ASSERT_TRUE(scheduler::write_text(
        agent + "/icinga2.conf",
        node_head("agent", PROBE_BIN_DIR, agent, !synced) + zones(false) +
            "object ApiListener \"api\" { bind_host = \"127.0.0.1\"; bind_port = " + std::to_string(agent_port) +
            "; accept_config = true; accept_commands = true }\n" + api_user_object()));

    harness::run_options options;
    options.new_net_namespace = true;
    options.stage = [&] {
        if (!synced) {
            scheduler::overlay_dir(contrib_dir);
            harness::write_file(contrib_dir + "/quorvel.conf", scheduler::read_file(shipped_file));
        }
        scheduler::stage_host(scratch);
    };
    options.serve = scheduler::serve_multipathd_and_engine;
    options.timeout_seconds = 350;  // above the waits of the body: 2 x 150 + 2 x 20 s
    auto run = harness::run_in_namespace(options, [&] {
        pid_t agent_daemon = scheduler::start_daemon(node_command(agent, {}), agent + "/daemon.out");
        pid_t master_daemon = scheduler::start_daemon(node_command(master, {}), master + "/daemon.out");
        std::string summary, sources;
        bool complete = false, found = false;
        const bool agent_ready = scheduler::wait_until(150, [&] {
            return icinga2::result_text(icinga2::console(agent_ready_script, agent_port), &found) == "ready";
        });
        const std::string enabled =
            agent_ready ? icinga2::result_text(icinga2::console(enable_checks_script, master_port), &found) : "";
        scheduler::wait_until(enabled == "enabled" ? 150 : 0, [&] {
            sources = icinga2::result_text(icinga2::console(sources_script, master_port), &found);
            if (!found || sources.empty() || sources.find("=\n") != std::string::npos || sources.back() == '=')
                return false;
            summary = icinga2::result_text(icinga2::console(icinga2::summary_script, master_port), &found);
            // An agent without the commands would answer each check with "Check command '...' does not
            // exist.": such a result is not the probes'.
            complete =
                found && summary.rfind("pending", 0) != 0 && summary.find("' does not exist.") == std::string::npos;
            return complete;
        });
        std::string report = "agent_ready=" + std::to_string(agent_ready) + " checks=" + enabled +
                             " complete=" + std::to_string(complete) + "\n" + sources + "\n--\n";
        // The direct runs on the agent, of the command lines the master's results name.
        auto results = icinga2::parse_summary(summary);
        for (const auto& s : services) {
            const auto& r = results[s.name];
            std::string line = std::string(s.probe).empty()
                                   ? "sudo " + r.arguments
                                   : std::string(PROBE_BIN_DIR) + "/" + s.probe + " " + r.arguments;
            auto direct = scheduler::run_shell(line + " 2>/dev/null");
            size_t bar = direct.out.find('|');
            std::string text = direct.out.substr(0, bar == std::string::npos ? direct.out.find('\n') : bar);
            std::string perfdata = bar == std::string::npos ? "" : direct.out.substr(bar + 1);
            perfdata = perfdata.substr(0, perfdata.find('\n'));
            report += scheduler::compared_entry({std::string(s.name) + "\t" + r.arguments,
                                                 r.exit_status + "\t" + r.state + "\t" + r.output + "\t" + r.perfdata,
                                                 std::to_string(direct.status) + "\t" + std::to_string(direct.status) +
                                                     "\t" + text + "\t" + as_icinga_perfdata(perfdata)});
        }
        bool alive = scheduler::daemon_alive(agent_daemon) && scheduler::daemon_alive(master_daemon);
        scheduler::stop_daemon(master_daemon, 20);
        scheduler::stop_daemon(agent_daemon, 20);
        harness::report(report);
        printf("alive=%d\n", alive);
    });
    const std::string logs = scheduler::read_file(master + "/daemon.out") + scheduler::read_file(agent + "/daemon.out");
    ASSERT_EQ(run.harness_error, "");
    ASSERT_EQ(run.out, "alive=1\n") << logs;

    std::istringstream lines(run.report);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(line, "agent_ready=1 checks=enabled complete=1") << run.report << "\n" << logs;
    // Every result came from the agent.
    size_t sourced = 0;
    while (std::getline(lines, line) && line != "--") {
        EXPECT_EQ(line.substr(line.find('=') + 1), "agent") << line;
        ++sourced;
    }
    EXPECT_EQ(sourced, std::size(services)) << run.report;
    // And each equals the direct run on the agent: status, output and performance data.
    auto checks = scheduler::compared_entries(run.report);
    EXPECT_EQ(checks.size(), std::size(services)) << run.report;
    for (const auto& check : checks) {
        SCOPED_TRACE(check.name);
        EXPECT_EQ(check.scheduler, check.direct);
        // The old variable kept its meaning on the agent too: the memory was judged.
        if (check.name.rfind("vessel_memory_release25\t", 0) == 0) {
            EXPECT_EQ(check.scheduler.rfind("0\t0\tvessel memory OK: ", 0), 0u);
        }
    }
    // Synced, the agent's commands are the master's file, in its own state.
    if (synced) {
        EXPECT_EQ(scheduler::read_file(agent + "/DataDir/api/zones/global-templates/_etc/quorvel.conf"),
                  scheduler::read_file(shipped_file));
    }
}

INSTANTIATE_TEST_SUITE_P(commands, icinga2_distributed, ::testing::ValuesIn(ways));

}  // namespace
