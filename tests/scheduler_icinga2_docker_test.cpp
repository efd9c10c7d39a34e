// The shipped Icinga 2 check commands under Debian's own Icinga 2, in private mount and network namespaces:
// the file sits at its installed place in the template library's contribution directory (a tmpfs copy of the
// directory with the file added), `icinga2 daemon -C` accepts it, and a private daemon (its own paths, running
// as root, API on 127.0.0.1 of the namespace) runs one service per command against staged kernel trees, a
// stand-in multipath daemon and the real Docker engine. The results are read back over the API: the command
// line Icinga built, the exit status, the state, the output and each performance data item as Icinga parses it.
#include <curl/curl.h>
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
#include "scheduler.h"

namespace {

const std::string contrib_dir = "/usr/share/icinga2/include/plugins-contrib.d";
const std::string shipped_file = std::string(TEST_SOURCE_DIR) + "/../schedulers/icinga2/quorvel.conf";
const std::string api_user = "quorvel-test";
const std::string api_password = "quorvel-test-password";

bool ci() {
    return getenv("CI") != nullptr && std::string(getenv("CI")) == "true";
}

// Puts the shipped file into the contribution directory, as the package installs it, in this mount namespace.
void stage_contrib_dir() {
    scheduler::overlay_dir(contrib_dir);
    harness::write_file(contrib_dir + "/quorvel.conf", scheduler::read_file(shipped_file));
}

const char* const daemon_dirs[] = {"DataDir", "LogDir", "CacheDir", "SpoolDir", "InitRunDir"};

// The daemon's own directories below the scratch directory; false when one cannot be made.
bool make_daemon_dirs(const std::string& scratch) {
    for (const char* name : daemon_dirs)
        if (mkdir((scratch + "/" + name).c_str(), 0755) != 0)
            return false;
    return mkdir((scratch + "/DataDir/certs").c_str(), 0755) == 0;
}

// The daemon's own paths below the scratch directory, and root as its user.
std::vector<std::string> path_definitions(const std::string& scratch) {
    std::vector<std::string> words;
    for (const char* name : daemon_dirs)
        words.push_back("-DConfiguration." + std::string(name) + "=" + scratch + "/" + name);
    words.push_back("-DConfiguration.RunAsUser=root");
    words.push_back("-DConfiguration.RunAsGroup=root");
    return words;
}

std::vector<std::string> icinga2_command(const std::string& scratch, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/sbin/icinga2", "daemon", "-c", scratch + "/icinga2.conf"};
    for (const auto& word : path_definitions(scratch))
        argv.push_back(word);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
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

size_t write_to_string(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// Runs a script on the daemon's console API; returns the response body, empty when the request failed.
std::string console(const std::string& script) {
    CURL* curl = curl_easy_init();
    std::string body;
    std::string form = "{\"session\":\"quorvel-test\",\"command\":\"";
    for (char c : script) {
        if (c == '\n')
            form += "\\n";
        else if (c == '\t')
            form += "\\t";
        else if (c == '"' || c == '\\')
            form += std::string("\\") + c;
        else
            form += c;
    }
    form += "\"}";
    curl_easy_setopt(curl, CURLOPT_URL, "https://127.0.0.1:5665/v1/console/execute-script");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // the daemon's own test certificate, on loopback
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_USERPWD, (api_user + ":" + api_password).c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK ? body : "";
}

// The text of the first "result" string in a console response (JSON string escapes decoded), or "" with
// *found false when the response holds no string result (an error, a request that failed).
std::string result_text(const std::string& response, bool* found) {
    const std::string key = "\"result\":\"";
    size_t at = response.find(key);
    *found = at != std::string::npos;
    std::string text;
    if (!*found)
        return text;
    for (size_t i = at + key.size(); i < response.size(); ++i) {
        char c = response[i];
        if (c == '"')
            return text;
        if (c != '\\' || i + 1 >= response.size()) {
            text += c;
            continue;
        }
        char next = response[++i];
        if (next == 'n')
            text += '\n';
        else if (next == 't')
            text += '\t';
        else if (next == 'u' && i + 4 < response.size()) {
            text += static_cast<char>(std::stoi(response.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else
            text += next;
    }
    *found = false;
    return "";
}

// One line per service: name, the command line after the probe's path, exit status, state, output, and each
// performance data item as Icinga's own parser reads it ("label=value:unit"), tab-separated. "pending" while
// a service has no result yet.
const char* const summary_script = R"(
function quorvel_summary() {
	var lines = []
	for (s in get_objects(Service)) {
		var r = s.last_check_result
		if (r == null) {
			return "pending " + s.name
		}
		var items = []
		for (p in r.performance_data) {
			var v = parse_performance_data(p)
			items.add(v.label + "=" + v.value + ":" + v.unit)
		}
		var arguments = []
		for (i in range(1, len(r.command))) {
			arguments.add(r.command[i])
		}
		lines.add([s.name, arguments.join(" "), r.exit_status, s.state,
		           r.output.replace("\n", "\\n"), items.join(" ")].join("\t"))
	}
	return lines.join("\n")
}
quorvel_summary()
)";

struct service_result {
    std::string arguments, exit_status, state, output, perfdata;
};

std::map<std::string, service_result> parse_summary(const std::string& text) {
    std::map<std::string, service_result> results;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        if (fields.size() == 6)
            results[fields[0]] = {fields[1], fields[2], fields[3], fields[4], fields[5]};
    }
    return results;
}

TEST(icinga2_commands, validate_at_their_installed_place) {
    REQUIRE_NAMESPACES();
    ASSERT_EQ(access("/usr/sbin/icinga2", X_OK), 0) << "icinga2 must be installed (scripts/deps.sh)";
    std::string scratch = scheduler::make_scratch_dir("icinga2");
    ASSERT_FALSE(scratch.empty());
    ASSERT_TRUE(make_daemon_dirs(scratch));
    // A service per command, so that the validation resolves every command and template name.
    std::string config = config_head() + "object Host \"h\" { check_command = \"dummy\" }\n";
    const char* const commands[] = {"probe_sockets", "probe_failover",      "probe_failover_sudo",
                                    "probe_vessel",  "probe_vessel_memory", "probe_vessel_health",
                                    "probe_hba"};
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
            for (const auto& word : icinga2_command(scratch, {"-C"}))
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
    ASSERT_TRUE(make_daemon_dirs(scratch));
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
                         api_user + "\" { password = \"" + api_password +
                         "\"; permissions = [ \"*\" ] }\n"
                         "object CheckerComponent \"checker\" {}\n"
                         "object Host \"h\" { check_command = \"dummy\"; check_interval = 1h }\n"
                         "template Service \"quick\" { host_name = \"h\"; check_interval = 2s; retry_interval = 2s }\n";
    const std::map<std::string, std::string> services = {
        {"sockets",
         "check_command = \"probe_sockets\"; vars.probe_sockets_tcp = true; vars.probe_sockets_tcp6 = true; "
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
    const int running = engine.running_count();
    ASSERT_GE(running, 2);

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
        pid_t daemon = scheduler::start_daemon(icinga2_command(scratch, {}), scratch + "/daemon.out");
        std::string summary, response;
        bool complete = false;
        scheduler::wait_until(90, [&] {
            bool found = false;
            response = console(summary_script);
            summary = result_text(response, &found);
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

    auto results = parse_summary(run.report);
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
        {"hba", "-c 1: -w 3: 1 1", "1", "hba WARNING - Fiber Channel ports status: 2/2 Online ",
         std::regex_replace(std::string(scheduler::fc_host_perfdata), std::regex("( |$)"), ":$1")},
        {"failover", "-t 5", "2", "failover CRITICAL: found 1 faulty path(s)", ""},
        {"failover_ranges", "-c 1: -w 2:", "2",
         "failover CRITICAL: found 1 faulty path(s), map 1Linux_scsi_debug_2000 has 1 healthy path(s) ",
         // Icinga 2 keeps no range of performance data, only the figures.
         "paths=2: healthy=1: faulty=1: maps=1: fewest_healthy=1:"},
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
    const std::pair<const char*, std::string> censuses[] = {
        {"vessel_all", ""},
        {"vessel_engine_socket", "-e podman -s /var/run/docker.sock"},
    };
    for (const auto& [service, arguments] : censuses) {
        SCOPED_TRACE(service);
        const auto& all = results[service];
        EXPECT_EQ(all.arguments, arguments);
        EXPECT_EQ(all.state, "0");
        EXPECT_EQ(all.output, "vessel containers OK: " + std::to_string(running) + " running container(s) ");
        EXPECT_NE((" " + all.perfdata + " ").find(" " + image_label + "=2: "), std::string::npos) << all.perfdata;
        EXPECT_NE((" " + all.perfdata + " ").find(" containers_total=" + std::to_string(running) + ": "),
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
