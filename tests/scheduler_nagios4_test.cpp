// The shipped Nagios command definitions under Debian's own Nagios 4: in a private mount namespace the file
// sits at its installed place (a tmpfs copy of /etc/nagios-plugins/config with the file added) and a services
// file in /etc/nagios4/conf.d (a tmpfs) uses every shipped command; `nagios4 -v` of Debian's nagios.cfg must
// accept that, and must refuse the same configuration with a command the file does not define.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "scheduler.h"

namespace {

const std::string plugins_config_dir = "/etc/nagios-plugins/config";
const std::string conf_d = "/etc/nagios4/conf.d";
const std::string shipped_file = std::string(TEST_SOURCE_DIR) + "/../schedulers/nagios/quorvel.cfg";

// Each shipped command with the arguments of a typical service, and the services release 25's README and
// comments wrote, which a reload after the upgrade must still accept.
const char* const shipped_checks[] = {
    "probe_sockets!1000!1500",
    "probe_sockets_tcp!1000!1500",
    "probe_sockets_tcp6_only!1500!2000",
    "probe_sockets_tcp_tcp6!1500!2000",
    "probe_sockets_local_port!5432,6432!100!200",
    "probe_sockets_remote_port!443!100!200",
    "probe_sockets_state!close-wait!100!500",
    "probe_sockets_local_port_state!5432!close-wait!100!500",
    "probe_failover",
    "probe_failover_ranges!2:!1:",
    "probe_failover_sudo",
    "probe_failover_redundancy!2:!1:",
    "probe_vessel!100!120",
    "probe_vessel_image!nginx!!5:",
    "probe_vessel_memory!kB!1572864!2097152",
    "probe_vessel_podman!100!120",
    "probe_vessel_podman_memory!kB!1572864!2097152",
    "probe_vessel_health!!",
    "probe_vessel_podman_health!0!2",
    "probe_hba!4:!2:!5!3",
    "probe_failover_nvme!!2:",
    "probe_sockets_tcp6!1500!2000",
    "probe_vessel_memory!-m!1536!2048!5",
};

std::string services_file(const std::vector<std::string>& checks) {
    std::string text;
    int n = 0;
    for (const auto& check : checks)
        text += "define service{\n\tuse\t\t\tlocal-service\n\thost_name\t\tlocalhost\n\tservice_description\tquorvel " +
                std::to_string(++n) + "\n\tcheck_command\t\t" + check + "\n\t}\n";
    return text;
}

harness::probe_result verify(const std::vector<std::string>& checks) {
    harness::run_options options;
    options.stage = [checks] {
        scheduler::overlay_dir(plugins_config_dir);
        harness::write_file(plugins_config_dir + "/quorvel.cfg", scheduler::read_file(shipped_file));
        harness::mount_tmpfs(conf_d);
        harness::write_file(conf_d + "/quorvel-services.cfg", services_file(checks));
    };
    options.timeout_seconds = 60;
    return harness::run_in_namespace(options, [] {
        auto check = scheduler::run_shell("/usr/sbin/nagios4 -v /etc/nagios4/nagios.cfg");
        printf("%s", check.out.c_str());
        exit(check.status);
    });
}

// The number in the "Checked N services." line of nagios4 -v, or -1.
int checked_services(const std::string& out) {
    std::smatch match;
    return std::regex_search(out, match, std::regex("Checked ([0-9]+) services\\.")) ? std::stoi(match[1]) : -1;
}

TEST(nagios4_commands, verify_with_every_shipped_command_in_use) {
    REQUIRE_NAMESPACES();
    ASSERT_EQ(access("/usr/sbin/nagios4", X_OK), 0) << "nagios4 must be installed (scripts/deps.sh)";
    auto result = verify({std::begin(shipped_checks), std::end(shipped_checks)});
    ASSERT_EQ(result.harness_error, "");
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("Total Warnings: 0\nTotal Errors:   0\n"), std::string::npos) << result.out;
    // Debian's localhost.cfg defines services of its own; ours come on top.
    auto baseline = verify({});
    ASSERT_EQ(baseline.exit_code, 0) << baseline.out;
    EXPECT_EQ(checked_services(result.out),
              checked_services(baseline.out) + static_cast<int>(std::size(shipped_checks)))
        << result.out;
}

TEST(nagios4_commands, verify_refuses_a_command_the_file_does_not_define) {
    REQUIRE_NAMESPACES();
    ASSERT_EQ(access("/usr/sbin/nagios4", X_OK), 0) << "nagios4 must be installed (scripts/deps.sh)";
    auto result = verify({"probe_sockets!1000!1500", "probe_vessel_images!nginx!!5:"});
    ASSERT_EQ(result.harness_error, "");
    EXPECT_NE(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("probe_vessel_images"), std::string::npos) << result.out;
}

}  // namespace
