// The judgement of the multipath daemon's reply, from arbitrary bytes taken as the reply payload (cut at the
// probe's limit and terminated as the probe terminates it). The count, the verbose listing and a refused
// command's reason are checked against the non-empty lines of the text, split here independently.
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "multipath_reply.h"

namespace {

char reply[MULTIPATH_REPLY_LIMIT + 1];

const regex_t* healthy_pattern() {
    static regex_t pattern;
    static bool compiled = false;
    if (!compiled) {
        if (regcomp(&pattern, healthy_path_pattern, REG_EXTENDED | REG_NOSUB) != 0)
            abort();
        compiled = true;
    }
    return &pattern;
}

void load(const std::string& text) {
    memcpy(reply, text.data(), text.size());
    reply[text.size()] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MULTIPATH_REPLY_LIMIT)
        size = MULTIPATH_REPLY_LIMIT;
    const std::string payload(reinterpret_cast<const char*>(data), size);
    // The text ends at its first NUL; its lines are the non-empty runs between newlines.
    const std::string text = payload.substr(0, payload.find('\0'));
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    const regex_t* pattern = healthy_pattern();
    load(payload);
    char* listing_text = nullptr;
    size_t listing_size = 0;
    FILE* listing = open_memstream(&listing_text, &listing_size);
    if (listing == nullptr)
        abort();
    const char* failure = nullptr;
    int faulty = multipath_reply_judge(reply, pattern, listing, &failure);
    fclose(listing);
    const std::string listed(listing_text, listing_size);
    free(listing_text);

    if (!lines.empty() && lines[0] == "fail") {
        // A refused command: no listing, the reason is the later lines joined by blanks, or "fail" alone.
        std::string reason;
        for (size_t i = 1; i < lines.size(); ++i)
            reason += (i > 1 ? " " : "") + lines[i];
        if (reason.empty())
            reason = "fail";
        if (faulty != -1 || !listed.empty() || failure == nullptr || failure < reply ||
            failure > reply + MULTIPATH_REPLY_LIMIT || reason != failure)
            abort();
        return 0;
    }
    if (faulty < 0 || static_cast<size_t>(faulty) + 1 > (lines.empty() ? 1 : lines.size()) || failure != nullptr)
        abort();
    // Every line is listed, the header first and never marked; each faulty path line is followed by the mark.
    std::string expected;
    int marks = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        expected += lines[i] + "\n";
        if (i > 0 && regexec(pattern, lines[i].c_str(), 0, nullptr, 0) != 0) {
            expected += " \\ faulty path detected!\n";
            ++marks;
        }
    }
    if (listed != expected || marks != faulty)
        abort();
    // Without a listing the count is the same.
    load(payload);
    if (multipath_reply_judge(reply, pattern, nullptr, &failure) != faulty)
        abort();
    return 0;
}
