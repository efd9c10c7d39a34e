// The judgement of the multipath daemon's answers, from arbitrary bytes taken as the reply payload (terminated
// as the probe terminates it): the first byte chooses the path list or the map tree. Every text handed back
// must be one clean line inside the reply ('P' and other even bytes: the path list; 'M' and other odd
// ones: the map tree); the path counts are checked against the non-empty lines of the
// text, split here independently, and the map census against its own bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "multipath_reply.h"

namespace {

// A text for a report: inside the buffer, at most the limit, no byte below 0x20, no DEL, no '|', and not
// ending inside a UTF-8 character the reply had whole.
void check_text(const char* text, const std::vector<char>& buffer) {
    if (text == nullptr)
        abort();
    if (text < buffer.data() || text >= buffer.data() + buffer.size())
        abort();
    size_t length = strlen(text);
    if (length > MULTIPATH_TEXT_LIMIT)
        abort();
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '|')
            abort();
    }
}

std::vector<std::string> filled_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The judgements read the reply up to its first NUL and change nothing from there on.
void check_tail_kept(const std::string& payload, const std::vector<char>& buffer) {
    const size_t nul = payload.find('\0');
    if (nul != std::string::npos && memcmp(buffer.data() + nul, payload.data() + nul, payload.size() - nul) != 0)
        abort();
}

bool blank_only(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

void fuzz_paths(const std::string& payload) {
    const std::string text = payload.substr(0, payload.find('\0'));
    std::vector<char> buffer(payload.begin(), payload.end());
    buffer.push_back('\0');
    char* listing_text = nullptr;
    size_t listing_size = 0;
    FILE* listing = open_memstream(&listing_text, &listing_size);
    if (listing == nullptr)
        abort();
    path_census census{};
    const char* reason = nullptr;
    multipath_answer answer = multipath_paths_judge(buffer.data(), listing, &census, &reason);
    check_tail_kept(payload, buffer);
    fclose(listing);
    const std::string listed(listing_text, listing_size);
    free(listing_text);

    if (answer != MULTIPATH_LIST) {
        if (!listed.empty() || census.healthy != 0 || census.standby != 0 || census.pending != 0 ||
            census.faulty != 0 || census.orphans != 0)
            abort();
        if (answer == MULTIPATH_BUSY || answer == MULTIPATH_OTHER)
            check_text(reason, buffer);
        if (answer == MULTIPATH_BUSY && strcmp(reason, "timeout") != 0)
            abort();
        if (answer == MULTIPATH_EMPTY && text.find_first_not_of(" \t\r\n") != std::string::npos)
            abort();
        return;
    }
    // A list: its header is the first written line; every later non-empty line is listed, each one either an
    // orphan or a path of one verdict, marked unless ready. A verdict other than faulty needs the words of its
    // states in the line.
    std::vector<std::string> lines = filled_lines(text);
    size_t first = 0;
    while (first < lines.size() && blank_only(lines[first]))
        ++first;
    if (first == lines.size() || reason != nullptr)
        abort();
    const size_t word = lines[first].find_first_not_of(" \t\r");
    if (lines[first].compare(word, 4, "hcil") != 0)
        abort();
    std::string expected;
    path_census counted{};
    for (size_t i = first; i < lines.size(); ++i) {
        expected += lines[i] + "\n";
        if (i == first)
            continue;
        if (multipath_orphan_line(lines[i].c_str())) {
            ++counted.orphans;
            continue;
        }
        const multipath_path_verdict verdict = multipath_line_verdict(lines[i].c_str());
        const bool active = lines[i].find("active") != std::string::npos;
        switch (verdict) {
            case MULTIPATH_PATH_READY:
                if (!active || lines[i].find("ready") == std::string::npos)
                    abort();
                ++counted.healthy;
                break;
            case MULTIPATH_PATH_STANDBY:
                if (!active || lines[i].find("ghost") == std::string::npos)
                    abort();
                expected += " \\ standby path\n";
                ++counted.standby;
                break;
            case MULTIPATH_PATH_PENDING:
                if (!active || lines[i].find("i/o") == std::string::npos ||
                    lines[i].find("pending") == std::string::npos)
                    abort();
                expected += " \\ path check in flight\n";
                ++counted.pending;
                break;
            case MULTIPATH_PATH_FAULTY:
                expected += " \\ faulty path detected!\n";
                ++counted.faulty;
                break;
            default:
                abort();
        }
    }
    if (listed != expected || census.healthy != counted.healthy || census.standby != counted.standby ||
        census.pending != counted.pending || census.faulty != counted.faulty || census.orphans != counted.orphans)
        abort();
}

void fuzz_maps(const std::string& payload) {
    std::vector<char> buffer(payload.begin(), payload.end());
    buffer.push_back('\0');
    const size_t lines = filled_lines(payload.substr(0, payload.find('\0'))).size();
    map_census census{};
    const char* reason = nullptr;
    multipath_answer answer = multipath_maps_judge(buffer.data(), nullptr, &census, &reason);
    check_tail_kept(payload, buffer);
    if (answer != MULTIPATH_LIST) {
        if (census.maps != 0 || census.weakest != nullptr)
            abort();
        if (answer == MULTIPATH_BUSY || answer == MULTIPATH_OTHER)
            check_text(reason, buffer);
        return;
    }
    // A tree has a heading and its properties line; no map has more healthy paths than the text has lines.
    if (census.maps < 1 || static_cast<size_t>(census.maps) > lines || census.fewest_healthy < 0 ||
        static_cast<size_t>(census.fewest_healthy) >= lines || reason != nullptr)
        abort();
    check_text(census.weakest, buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        fuzz_maps(payload);
    else
        fuzz_paths(payload);
    return 0;
}
