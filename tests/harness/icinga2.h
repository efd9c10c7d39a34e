// Private Icinga 2 daemons for the scheduler tests: each with its own directories below a scratch directory,
// running as root, asked over its console API (the user api_user), its services' results summed up in one line
// each.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace icinga2 {

/// The API user and password of the daemons' configurations (an ApiUser with every permission).
extern const std::string api_user;
extern const std::string api_password;

/// Makes the daemon's own directories (DataDir with certs/, LogDir, CacheDir, SpoolDir, InitRunDir) below
/// scratch; false when one cannot be made.
bool make_daemon_dirs(const std::string& scratch);
/// The -D definitions that point the daemon's paths below scratch and make root its user.
std::vector<std::string> path_definitions(const std::string& scratch);
/// icinga2 daemon -c scratch/icinga2.conf with those definitions and the extra words.
std::vector<std::string> icinga2_command(const std::string& scratch, const std::vector<std::string>& extra);

/// Runs a script on the console API of the daemon on 127.0.0.1:port; returns the response body, empty when the
/// request failed.
std::string console(const std::string& script, int port = 5665);
/// The text of the first "result" string in a console response (JSON string escapes decoded), or "" with
/// *found false when the response holds no string result (an error, a request that failed).
std::string result_text(const std::string& response, bool* found);

/// A console script: one line per service: name, the command line after the probe's path, exit status, state,
/// output, and each performance data item as Icinga's own parser reads it ("label=value:unit"), tab-separated;
/// "pending <name>" while a service has no result yet.
extern const char* const summary_script;

/// One service's line of the summary.
struct service_result {
    std::string arguments, exit_status, state, output, perfdata;
};
/// The summary's lines by service name.
std::map<std::string, service_result> parse_summary(const std::string& text);

}  // namespace icinga2
