// The memory figures' parsers from arbitrary bytes: the memory.stat scanner for
// the v1 and the v2 keys, the memory.swap.current reader and the container
// scope name rule. The first byte picks the parser, the rest is the input.
// Each answer is checked against the rules worked out here: memory.stat lines
// split as the kernel writes them, each line tried against the layout's keys in
// order with the key-value matcher (the first match fills its figure, the last
// line of a key wins); the swap is the base-10 number of the first line; a scope
// is "docker-", 64 lowercase hexadecimal digits and ".scope", and a Podman
// container's group "libpod-" and 64 such digits, with ".scope" or nothing after.
// The third bit of the first byte picks Podman's layout of the version instead
// of Docker's: its keys are the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory_stats.h"
#include "sysfs.h"

namespace {

struct reference_key {
    const char* key;
    int64_t memory_stats::*field;
};
const reference_key v1_reference[] = {
    {"total_cache", &memory_stats::total_cache},     {"total_rss", &memory_stats::total_rss},
    {"total_swap", &memory_stats::total_swap},       {"total_unevictable", &memory_stats::total_unevictable},
    {"total_pgfault", &memory_stats::total_pgfault}, {"total_pgmajfault", &memory_stats::total_pgmajfault},
    {"total_pgpgin", &memory_stats::total_pgpgin},   {"total_pgpgout", &memory_stats::total_pgpgout},
};
const reference_key v2_reference[] = {
    {"file", &memory_stats::total_cache},
    {"anon", &memory_stats::total_rss},
    {"unevictable", &memory_stats::total_unevictable},
    {"pgfault", &memory_stats::total_pgfault},
    {"pgmajfault", &memory_stats::total_pgmajfault},
};
int64_t memory_stats::*const all_fields[] = {
    &memory_stats::total_cache,       &memory_stats::total_rss,     &memory_stats::total_swap,
    &memory_stats::total_unevictable, &memory_stats::total_pgfault, &memory_stats::total_pgmajfault,
    &memory_stats::total_pgpgin,      &memory_stats::total_pgpgout,
};

FILE* stream_of(const std::string& input) {
    // fmemopen refuses a zero-sized buffer: an empty input is read from an empty file instead.
    if (input.empty())
        return fopen("/dev/null", "r");
    return fmemopen(const_cast<char*>(input.data()), input.size(), "r");
}

void check_scan(const std::string& input, bool v2, bool podman) {
    memory_stats got{};
    memory_stats expected{};
    for (auto field : all_fields)
        got.*field = expected.*field = 0x5eed5eed5eed5eed;
    const reference_key* keys = v2 ? v2_reference : v1_reference;
    size_t key_count = v2 ? sizeof v2_reference / sizeof v2_reference[0] : sizeof v1_reference / sizeof v1_reference[0];
    bool matched = false;
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        std::string line = input.substr(start, end - start);
        for (size_t i = 0; i < key_count; ++i) {
            if (line_key_value(line.c_str(), keys[i].key, &(expected.*keys[i].field)) == 1) {
                matched = true;
                break;
            }
        }
        start = end;
    }
    FILE* file = stream_of(input);
    if (file == nullptr)
        return;
    memory_layout layout = v2 ? (podman ? MEMORY_LAYOUT_V2_PODMAN : MEMORY_LAYOUT_V2_SYSTEMD)
                              : (podman ? MEMORY_LAYOUT_V1_PODMAN : MEMORY_LAYOUT_V1_CGROUPFS);
    int result = memory_stats_scan(file, layout, &got);
    fclose(file);
    if (result != (matched ? 1 : 0))
        abort();
    for (auto field : all_fields)
        if (got.*field != expected.*field)
            abort();
}

void check_swap(const std::string& input) {
    std::string first = input.substr(0, input.find('\n'));
    int64_t expected = strtoll(first.c_str(), nullptr, 10);
    FILE* file = stream_of(input);
    if (file == nullptr)
        return;
    int64_t got = 0x5eed;
    int result = memory_stats_scan_swap(file, &got);
    fclose(file);
    if (result != 0 || got != expected)
        abort();
}

void check_scope_name(const std::string& input) {
    std::string name = input.c_str();  // a directory entry's name ends at its NUL
    bool expected = name.size() == 7 + 64 + 6 && name.compare(0, 7, "docker-") == 0 &&
                    name.compare(71, 6, ".scope") == 0 && name.find_first_not_of("0123456789abcdef", 7) == 71;
    if (memory_stats_container_scope(name.c_str()) != expected)
        abort();
    auto libpod = [&name](const std::string& suffix) {
        return name.size() == 7 + 64 + suffix.size() && name.compare(0, 7, "libpod-") == 0 &&
               name.compare(71, suffix.size(), suffix) == 0 &&
               name.substr(7, 64).find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    if (memory_stats_container_group(name.c_str(), "libpod-", "") != libpod("") ||
        memory_stats_container_group(name.c_str(), "libpod-", ".scope") != libpod(".scope"))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] & 3) {
        case 0:
            check_scan(input, false, (data[0] & 4) != 0);
            break;
        case 1:
            check_scan(input, true, (data[0] & 4) != 0);
            break;
        case 2:
            check_swap(input);
            break;
        default:
            check_scope_name(input);
    }
    return 0;
}
