// The strict numeric reading of command-line arguments and the delay, count
// and timeout rules, from arbitrary bytes. A refused argument ends a probe through exit();
// this program provides its own exit() that, while an argument is being read,
// jumps back here instead of ending the process, so refusals are checked in
// the same run: the exact report on standard output and the exit status.
// Input: one byte of flags (bit 0: a count is read too; bit 1: the first
// argument is read as a timeout instead, and nothing else), then up to three
// arguments separated by NUL bytes.
#include <dlfcn.h>

#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nul_separated.h"
#include "peer_text.h"
#include "probe.h"

namespace {

jmp_buf refusal;
bool catching_exit = false;
int exit_status = -1;

}  // namespace

extern "C" void exit(int status) noexcept {
    if (catching_exit) {
        catching_exit = false;
        exit_status = status;
        longjmp(refusal, 1);
    }
    using exit_function = void (*)(int);
    auto real_exit = reinterpret_cast<exit_function>(dlsym(RTLD_NEXT, "exit"));
    real_exit(status);
    _Exit(status);
}

namespace {

struct reading {
    bool accepted;
    int64_t value;
    bool out_of_range;
};

// Base 10, leading white space of the C locale and one sign allowed, every
// character a digit after that, the value within a signed 64-bit integer.
reading read_strictly(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && strchr(" \t\n\v\f\r", text[i]) != nullptr && text[i] != '\0')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t digits_start = i;
    // Accumulated as a negative number so that INT64_MIN fits.
    int64_t value = 0;
    bool out_of_range = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        int digit = text[i] - '0';
        if (value < (INT64_MIN + digit) / 10)
            out_of_range = true;
        else
            value = value * 10 - digit;
        ++i;
    }
    if (!negative && !out_of_range) {
        if (value == INT64_MIN)
            out_of_range = true;
        else
            value = -value;
    }
    bool accepted = !out_of_range && i > digits_start && i == text.size();
    return {accepted, value, out_of_range};
}

// Runs the reader with standard output captured; returns what it printed and
// sets *status to the exit status it ended with, or -1 when it returned.
std::string run_captured(int argc, char* argv[], bool with_count, bool as_timeout, unsigned* delay, unsigned* count,
                         int* status) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* real_stdout = stdout;
    stdout = open_memstream(&buffer, &length);
    if (stdout == nullptr)
        abort();
    exit_status = -1;
    if (setjmp(refusal) == 0) {
        catching_exit = true;
        if (as_timeout)
            *delay = read_timeout_argument(argc > 1 ? argv[1] : nullptr);
        else
            read_sampling_arguments(argc, argv, 1, delay, with_count ? count : nullptr);
        catching_exit = false;
    }
    fclose(stdout);
    stdout = real_stdout;
    std::string printed(buffer, length);
    free(buffer);
    *status = exit_status;
    return printed;
}

// The report shows the argument cut to 4095 bytes on a character boundary, every '|', DEL and byte below 0x20
// replaced.
std::string parse_report(const std::string& text, bool out_of_range) {
    std::string shown = text.substr(0, peer_text_cut(text.data(), text.size(), 4095));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '|')
            c = PEER_TEXT_REPLACEMENT;
    std::string report = "probe_sampling: failed to parse argument: '" + shown + "'";
    if (out_of_range)
        report += std::string(" (") + strerror(ERANGE) + ")";
    return report + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char name[] = "probe_sampling";
    probe_set_name(name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool as_timeout = (data[0] & 2) != 0;
    const bool with_count = !as_timeout && (data[0] & 1) != 0;
    std::vector<std::string> arguments = nul_separated_texts(data + 1, size - 1);
    if (arguments.size() > 3)
        arguments.resize(3);

    std::vector<char*> argv;
    static char argv0[] = "probe_sampling";
    argv.push_back(argv0);
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    // What the rules give.
    std::string want_report;
    unsigned want_delay = as_timeout ? PROBE_DEFAULT_TIMEOUT : PROBE_DEFAULT_DELAY;
    unsigned want_count = PROBE_DEFAULT_COUNT;
    const char* const what = as_timeout ? "timeout" : "delay";
    const int64_t limit = as_timeout ? PROBE_MAX_TIMEOUT : PROBE_MAX_DELAY;
    if (!arguments.empty()) {
        reading d = read_strictly(arguments[0]);
        if (!d.accepted)
            want_report = parse_report(arguments[0], d.out_of_range);
        else if (d.value == 0)
            want_report = std::string("probe_sampling: ") + what + " must be positive integer\n";
        else if (d.value < 0 || d.value > limit)
            want_report = std::string("probe_sampling: too large ") + what + " value (greater than " +
                          std::to_string(limit) + ")\n";
        else
            want_delay = static_cast<unsigned>(d.value);
        if (want_report.empty() && with_count && arguments.size() > 1) {
            reading c = read_strictly(arguments[1]);
            if (!c.accepted)
                want_report = parse_report(arguments[1], c.out_of_range);
            else if (c.value < 0 || c.value > PROBE_MAX_COUNT)
                want_report = "probe_sampling: too large count value (greater than 100)\n";
            else
                want_count = static_cast<unsigned>(c.value);
        }
    }

    unsigned delay = 12345;
    unsigned count = 12345;
    int status = 0;
    std::string printed = run_captured(argc, argv.data(), with_count, as_timeout, &delay, &count, &status);
    if (!want_report.empty()) {
        if (status != PROBE_UNKNOWN || printed != want_report)
            abort();
        return 0;
    }
    if (status != -1 || !printed.empty() || delay != want_delay || (with_count && count != want_count))
        abort();
    return 0;
}
