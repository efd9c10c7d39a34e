// The native NVMe multipath reader from arbitrary bytes: split at NUL bytes into an entry name, a controller
// state, an ANA state, an address and a transport, written as one subsystem's controller and path in a tree
// of this process's own, then read, judged and listed. The name checks must agree with each other, the
// judgement must call usable exactly a live controller with a usable or absent ANA state, and the listing
// must be one clean line per path (plus a mark per faulty one), whatever the texts hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nvme_paths.h"

namespace {

const std::string& tree_root() {
    static std::string root;
    if (root.empty()) {
        char pattern[] = "/tmp/nvme_paths_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        root = pattern;
        // The tree goes when the fuzzer ends, however many inputs it wrote.
        atexit([] { std::filesystem::remove_all(tree_root()); });
    }
    return root;
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The text the reader takes from an attribute file: its first line; none for an empty file.
const char* first_line(const std::string& text, std::string* line) {
    *line = text.substr(0, text.find('\n'));
    return line->empty() ? nullptr : line->c_str();
}

// A name the file system takes as one entry.
bool is_entry_name(const std::string& name) {
    return !name.empty() && name.size() < 200 && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(5);
    size_t field = 0;
    for (size_t i = 0; i < size && field < fields.size(); ++i) {
        if (data[i] == '\0')
            ++field;
        else
            fields[field] += static_cast<char>(data[i]);
    }
    const std::string& name = fields[0];

    char head[64];
    if (nvme_path_head(name.c_str(), head, sizeof head)) {
        if (!nvme_device_name(head, false) || nvme_device_name(name.c_str(), false) ||
            nvme_device_name(name.c_str(), true) || strlen(head) >= name.size())
            abort();
    }

    std::string state_line, ana_line;
    const char* state = first_line(fields[1], &state_line);
    const char* ana = first_line(fields[2], &ana_line);
    const bool ana_usable = ana == nullptr || strcmp(ana, "optimized") == 0 || strcmp(ana, "non-optimized") == 0;
    const bool usable = state != nullptr && strcmp(state, "live") == 0 && ana_usable;
    if ((nvme_path_fault(state, ana) == nullptr) != usable)
        abort();

    const std::string root = tree_root() + "/class";
    std::filesystem::remove_all(root);
    const std::string controller = root + "/nvme-subsys0/nvme3";
    std::filesystem::create_directories(controller);
    write(controller + "/state", fields[1]);
    write(controller + "/address", fields[3]);
    write(controller + "/transport", fields[4]);
    const bool path_made = is_entry_name(name) && nvme_path_head(name.c_str(), head, sizeof head);
    if (is_entry_name(name)) {
        std::filesystem::create_directory(controller + "/" + name);
        write(controller + "/" + name + "/ana_state", fields[2]);
    }

    nvme_census census{};
    if (nvme_census_read(root.c_str(), &census) != 0)
        abort();
    if (census.path_count != (path_made ? 1u : 0u) || census.namespace_count != census.path_count)
        abort();
    if (census.usable + census.faulty != static_cast<int>(census.path_count))
        abort();
    if (path_made) {
        // The path's ana_state file is always there: empty, it is an unreadable state, never usable.
        const bool ana_shown_usable = ana_line == "optimized" || ana_line == "non-optimized";
        const bool expected = state != nullptr && strcmp(state, "live") == 0 && ana_shown_usable;
        if ((census.usable == 1) != expected || census.fewest_usable != census.usable)
            abort();
    }

    char* text = nullptr;
    size_t length = 0;
    FILE* listing = open_memstream(&text, &length);
    nvme_census_list(&census, listing);
    fclose(listing);
    size_t lines = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            ++lines;
        else if (c < 0x20 || c == 0x7f || c == '|')
            abort();
    }
    if (lines != census.path_count + static_cast<size_t>(census.faulty) || (length > 0 && text[length - 1] != '\n'))
        abort();
    free(text);
    nvme_census_free(&census);
    return 0;
}
