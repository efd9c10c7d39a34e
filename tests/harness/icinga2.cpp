#include "icinga2.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <sstream>

namespace icinga2 {

const std::string api_user = "quorvel-test";
const std::string api_password = "quorvel-test-password";

namespace {
const char* const daemon_dirs[] = {"DataDir", "LogDir", "CacheDir", "SpoolDir", "InitRunDir"};

size_t write_to_string(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}
}  // namespace

bool make_daemon_dirs(const std::string& scratch) {
    for (const char* name : daemon_dirs)
        if (mkdir((scratch + "/" + name).c_str(), 0755) != 0)
            return false;
    return mkdir((scratch + "/DataDir/certs").c_str(), 0755) == 0;
}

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

std::string console(const std::string& script, int port) {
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
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1/console/execute-script";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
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

}  // namespace icinga2
