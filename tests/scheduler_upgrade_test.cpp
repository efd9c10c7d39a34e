// An upgrade from the previous release, as an operator makes it: tests/upgrade_packages.sh builds the previous
// release's Debian package from its commit and this tree's package and installs them into dpkg roots of their
// own (the Nagios file left unedited, or edited and kept). Debian's own Nagios 4 then runs, in private mount and
// network namespaces, the files of the previous release at their installed places with services written as that
// release's definitions said; the files of the upgraded root take their place, the daemon reloads (SIGHUP) and
// every check is forced. The daemon must keep running, and each check must give what a direct run of the probe
// with the options the previous release meant gives: the same status line, performance data and state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "scheduler.h"

namespace {

const std::string plugin_dir = "/usr/lib/nagios/plugins";
const std::string nagios_config_dir = "/etc/nagios-plugins/config";
const std::string conf_d = "/etc/nagios4/conf.d";
const std::string status_file = "/var/lib/nagios4/status.dat";
const std::string command_file = "/var/lib/nagios4/rw/nagios.cmd";
const char* const probes[] = {"probe_sockets", "probe_failover", "probe_vessel", "probe_hba"};

// A service as the previous release's definitions and their comments wrote it, and the probe's options that
// meant then.
struct old_service {
    const char* check_command;
    const char* direct;  // the probe and its arguments, run by the shell
    // Where the meaning changed on purpose, what the operator's own (edited, kept) file still means.
    const char* direct_kept = nullptr;
};
const old_service services[] = {
    // The one meaning that changes on purpose: the plain command counts both tables since release 26, so that
    // IPv4 clients of a server listening on [::] (IPv6 sockets) are counted; its count can only grow.
    {"probe_sockets!1000!1500", "probe_sockets --tcp --tcp6 -w 1000 -c 1500", "probe_sockets -w 1000 -c 1500"},
    {"probe_sockets_tcp6!1500!2000", "probe_sockets --tcp --tcp6 -w 1500 -c 2000"},
    {"probe_failover", "probe_failover"},
    {"probe_vessel!100!120", "probe_vessel -w 100 -c 120"},
    {"probe_vessel_image!nginx!!5:", "probe_vessel --image nginx -w '' -c 5:"},
    {"probe_vessel_memory!-m!1536!2048!5", "probe_vessel --memory -m -w 1536 -c 2048 5"},
    {"probe_vessel_memory!!2048!4096", "probe_vessel --memory -w 2048 -c 4096"},
    {"probe_hba!4:!2:!1!2", "probe_hba -w 4: -c 2: 1 2"},
};

std::string service_name(size_t index) {
    return "quorvel " + std::to_string(index + 1);
}

std::string services_file() {
    std::string text;
    for (size_t i = 0; i < std::size(services); ++i)
        text += "define service{\n\tuse\t\t\tlocal-service\n\thost_name\t\tlocalhost\n\tservice_description\t" +
                service_name(i) + "\n\tcheck_command\t\t" + services[i].check_command +
                "\n\tcheck_interval\t\t60\n\t}\n";
    return text;
}

// Writes a file as dpkg does: a new file renamed over the old one, so that a running probe is never rewritten.
void replace_file(const std::string& path, const std::string& content, mode_t mode) {
    harness::write_file(path + ".quorvel-new", content, mode);
    if (rename((path + ".quorvel-new").c_str(), path.c_str()) != 0)
        harness::stage_fail("rename over " + path);
}

// Puts a dpkg root's probes, Nagios file and sudo rule at their installed places (tmpfs copies of those
// directories, made by stage_root_files).
void install_root_files(const std::string& root) {
    for (const char* probe : probes)
        replace_file(plugin_dir + "/" + probe, scheduler::read_file(root + plugin_dir + "/" + probe), 0755);
    replace_file(nagios_config_dir + "/quorvel.cfg", scheduler::read_file(root + nagios_config_dir + "/quorvel.cfg"),
                 0644);
    replace_file("/etc/sudoers.d/quorvel",
                 scheduler::read_file(root + "/usr/share/doc/quorvel/examples/sudoers-quorvel"), 0440);
}

// For stage: tmpfs copies of the directories a root's files go to, and the root's files in them.
void stage_root_files(const std::string& root) {
    scheduler::overlay_dir(plugin_dir);
    scheduler::overlay_dir(nagios_config_dir);
    harness::mount_tmpfs("/etc/sudoers.d");
    install_root_files(root);
}

// A listening TCP socket on loopback of the family, so that the IPv4 table, the IPv6 table and both count apart;
// left open, as the harness keeps what stage opens until the run has ended.
void listen_on_loopback(int family) {
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0)
        harness::stage_fail("a listening socket of family " + std::to_string(family));
}

struct service_status {
    std::string output, perfdata, state;
    long last_check = 0;
};

// The quorvel services' blocks of Nagios's status file, by service description.
std::map<std::string, service_status> read_status() {
    std::map<std::string, service_status> result;
    std::istringstream lines(scheduler::read_file(status_file));
    std::string line, name;
    service_status current;
    bool in_service = false;
    while (std::getline(lines, line)) {
        if (line == "servicestatus {") {
            in_service = true;
            name.clear();
            current = {};
            continue;
        }
        if (!in_service)
            continue;
        if (line == "\t}") {
            if (name.rfind("quorvel ", 0) == 0)
                result[name] = current;
            in_service = false;
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(1, equals - 1), value = line.substr(equals + 1);
        if (key == "service_description")
            name = value;
        else if (key == "plugin_output")
            current.output = value;
        else if (key == "performance_data")
            current.perfdata = value;
        else if (key == "current_state")
            current.state = value;
        else if (key == "last_check")
            current.last_check = atol(value.c_str());
    }
    return result;
}

// Asks the daemon to run every quorvel service now; false when its command file takes no command.
bool force_checks() {
    int fd = open(command_file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::string commands;
    const std::string now = std::to_string(time(nullptr));
    for (size_t i = 0; i < std::size(services); ++i)
        commands += "[" + now + "] SCHEDULE_FORCED_SVC_CHECK;localhost;" + service_name(i) + ";" + now + "\n";
    bool written = write(fd, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
    close(fd);
    return written;
}

// Forces every check until each has a result newer than `after`, within seconds; returns the results.
std::map<std::string, service_status> checks_after(long after, int seconds) {
    std::map<std::string, service_status> status;
    int polls = 0;
    scheduler::wait_until(seconds, [&] {
        // Asked again every 5 s: a command written while the daemon restarts may be lost.
        if (polls++ % 50 == 0 && !force_checks())
            polls = 0;
        status = read_status();
        if (status.size() != std::size(services))
            return false;
        for (const auto& [name, s] : status)
            if (s.last_check <= after)
                return false;
        return true;
    });
    return status;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \n");
    size_t last = text.find_last_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The dpkg roots of tests/upgrade_packages.sh in a scratch directory.
class upgrade : public ::testing::Test {
   protected:
    void SetUp() override {
        REQUIRE_NAMESPACES();
        for (const char* program :
             {"/usr/sbin/nagios4", "/usr/sbin/nrpe", "/usr/bin/sudo", "/usr/bin/dpkg", "/usr/bin/git"})
            ASSERT_EQ(access(program, X_OK), 0) << program << " must be installed (scripts/deps.sh)";
        scratch = scheduler::make_scratch_dir("upgrade");
        ASSERT_FALSE(scratch.empty());
        auto packages =
            scheduler::run_shell("bash '" + std::string(TEST_SOURCE_DIR) + "/upgrade_packages.sh' '" +
                                 std::string(TEST_SOURCE_DIR) + "/..' '" + PROBE_BIN_DIR + "' '" + scratch + "/roots'");
        ASSERT_EQ(packages.status, 0) << packages.out;
    }
    void TearDown() override {
        if (!scratch.empty())
            scheduler::remove_scratch_dir(scratch);
    }
    std::string scratch;
};

class nagios4_upgrade : public upgrade, public ::testing::WithParamInterface<const char*> {};

TEST_P(nagios4_upgrade, the_daemon_reloads_and_every_check_keeps_its_meaning) {
    const std::string previous = scratch + "/roots/previous";
    const std::string upgraded = scratch + "/roots/" + GetParam();
    const std::string log = scratch + "/nagios.out";
    harness::run_options options;
    options.new_net_namespace = true;
    options.stage = [&] {
        stage_root_files(previous);
        harness::mount_tmpfs(conf_d);
        harness::write_file(conf_d + "/quorvel-services.cfg", services_file());
        for (const char* dir : {"/var/lib/nagios4", "/var/log/nagios4"}) {
            harness::mount_tmpfs(dir);
            if (chown(dir, 0, 0) != 0 || chmod(dir, 0777) != 0)
                harness::stage_fail(std::string("modes of ") + dir);
        }
        for (const char* dir : {"/var/lib/nagios4/rw", "/var/lib/nagios4/spool", "/var/lib/nagios4/spool/checkresults",
                                "/var/log/nagios4/archives"})
            if (mkdir(dir, 0777) != 0 || chmod(dir, 0777) != 0)
                harness::stage_fail(std::string("mkdir ") + dir);
        scheduler::stage_host(scratch);
        listen_on_loopback(AF_INET);
        listen_on_loopback(AF_INET6);
    };
    options.serve = scheduler::serve_multipathd_and_engine;
    options.timeout_seconds = 240;  // above the waits of the body: 90 + 90 + 20 s
    auto run = harness::run_in_namespace(options, [&] {
        // /run is the stand-in engine's tmpfs by now: the daemon's lock file directory goes there.
        if (mkdir("/run/nagios4", 0777) != 0 || chmod("/run/nagios4", 0777) != 0)
            harness::stage_fail("mkdir /run/nagios4");
        pid_t daemon = scheduler::start_daemon({"/usr/sbin/nagios4", "/etc/nagios4/nagios.cfg"}, log);
        auto before = checks_after(0, 90);
        long newest = 0;
        for (const auto& [name, s] : before)
            newest = std::max(newest, s.last_check);
        // The upgrade: the new files in place, then the reload a package's trigger or the operator asks for.
        install_root_files(upgraded);
        kill(daemon, SIGHUP);
        auto after = checks_after(std::max(newest, static_cast<long>(time(nullptr))), 90);
        std::string report = "before " + std::to_string(before.size()) + "\n";
        for (size_t i = 0; i < std::size(services); ++i) {
            const auto& s = after[service_name(i)];
            const char* meant = std::string(GetParam()) == "edited" && services[i].direct_kept != nullptr
                                    ? services[i].direct_kept
                                    : services[i].direct;
            auto direct = scheduler::run_shell(plugin_dir + "/" + meant + " 2>/dev/null");
            size_t bar = direct.out.find('|');
            report += scheduler::compared_entry(
                {services[i].check_command, s.state + "\t" + trimmed(s.output) + "\t" + trimmed(s.perfdata),
                 std::to_string(direct.status) + "\t" + trimmed(direct.out.substr(0, bar)) + "\t" +
                     (bar == std::string::npos ? "" : trimmed(direct.out.substr(bar + 1)))});
        }
        bool alive = scheduler::daemon_alive(daemon);
        scheduler::stop_daemon(daemon, 20);
        harness::report(report);
        printf("alive=%d\n", alive);
    });
    const std::string daemon_output = scheduler::read_file(log);
    ASSERT_EQ(run.harness_error, "");
    EXPECT_EQ(run.out, "alive=1\n") << daemon_output << "\n" << run.report;

    // Each service's line after the reload equals the direct run of what it meant in the previous release.
    std::istringstream lines(run.report);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "before " + std::to_string(std::size(services))) << run.report;
    auto checks = scheduler::compared_entries(run.report);
    EXPECT_EQ(checks.size(), std::size(services)) << run.report;
    for (const auto& check : checks) {
        SCOPED_TRACE(check.name);
        EXPECT_EQ(check.scheduler, check.direct);
        EXPECT_EQ(check.scheduler.find("(No output"), std::string::npos);
        // The listening sockets tell the tables apart: the both-tables service counts both.
        if (check.name == "probe_sockets_tcp6!1500!2000") {
            EXPECT_NE(check.scheduler.find(" tcp_listen=2 "), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(nagios_file, nagios4_upgrade, ::testing::Values("unedited", "edited"));

// NRPE: the operator's copy of the previous release's example, unchanged by the upgrade, served by nrpe
// (restarted after the upgrade) with the new probes; each of its commands answers check_nrpe as a direct run of
// its line does.
TEST_F(upgrade, a_copy_of_the_previous_nrpe_example_keeps_its_meaning) {
    const std::string copy = scratch + "/roots/previous/usr/share/doc/quorvel/examples/nrpe-quorvel.cfg";
    const std::string upgraded = scratch + "/roots/unedited";
    const std::string config = scratch + "/nrpe.cfg";
    ASSERT_TRUE(scheduler::write_text(config, scheduler::nrpe_config(scratch, copy)));
    std::vector<std::pair<std::string, std::string>> commands;  // name, command line
    std::istringstream lines(scheduler::read_file(copy));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("command[", 0) == 0)
            commands.emplace_back(line.substr(8, line.find(']') - 8), line.substr(line.find('=') + 1));
    ASSERT_GE(commands.size(), 5u) << scheduler::read_file(copy);

    harness::run_options options;
    options.new_net_namespace = true;
    options.stage = [&] {
        stage_root_files(upgraded);
        scheduler::stage_host(scratch);
    };
    options.serve = scheduler::serve_multipathd_and_engine;
    options.timeout_seconds = 150;  // above the waits of the body: 20 + 5 x 20 s
    auto run = harness::run_in_namespace(options, [&] {
        pid_t daemon = scheduler::start_daemon({"/usr/sbin/nrpe", "-c", config, "-f"}, scratch + "/nrpe.out");
        const std::string check_nrpe = plugin_dir + "/check_nrpe -H 127.0.0.1";
        bool listening =
            scheduler::wait_until(20, [&] { return scheduler::run_shell(check_nrpe + " -t 5").status == 0; });
        std::string report;
        for (const auto& [name, command] : commands) {
            auto answer = scheduler::run_shell(check_nrpe + " -t 20 -c " + name);
            auto direct = scheduler::run_shell(command + " 2>/dev/null");
            report += scheduler::compared_entry({name, std::to_string(answer.status) + "\t" + answer.out,
                                                 std::to_string(direct.status) + "\t" + direct.out});
        }
        bool alive = scheduler::daemon_alive(daemon);
        scheduler::stop_daemon(daemon, 20);
        harness::report(report);
        printf("listening=%d alive=%d\n", listening, alive);
    });
    ASSERT_EQ(run.harness_error, "");
    ASSERT_EQ(run.out, "listening=1 alive=1\n") << scheduler::read_file(scratch + "/nrpe.out");
    auto checks = scheduler::compared_entries(run.report);
    EXPECT_EQ(checks.size(), commands.size()) << run.report;
    for (const auto& check : checks) {
        SCOPED_TRACE(check.name);
        EXPECT_NE(check.scheduler.rfind("3\t", 0), 0u) << "UNKNOWN";
        if (check.name.rfind("probe_sockets", 0) == 0) {
            // The counts are live: check_nrpe's own connection is open during the one run, closing in the other.
            EXPECT_EQ(std::regex_replace(check.scheduler, std::regex("[0-9]+"), "N"),
                      std::regex_replace(check.direct, std::regex("[0-9]+"), "N"));
        } else {
            EXPECT_EQ(check.scheduler, check.direct);
        }
    }
}

}  // namespace
