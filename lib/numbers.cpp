// Strict numeric command-line arguments: the positional delay and count of the
// sampling probes, and the time limit of the probes that talk to a peer.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "peer_text.h"
#include "probe.h"

namespace {

// Longest refused argument shown in a report; a longer one is cut on a character boundary.
constexpr size_t SHOWN_ARGUMENT_MAX = 4095;

// The refused argument goes into the report: cleaned, so that it can neither end the line nor start data.
// The copy lives on the stack: the report ends the process, and nothing allocated is left behind where a
// caller (a fuzz target) catches the exit.
[[noreturn]] void refuse_argument(int error_number, const char* description, const char* text) {
    char shown[SHOWN_ARGUMENT_MAX + 1];
    const size_t kept = peer_text_cut(text, strlen(text), SHOWN_ARGUMENT_MAX);
    memcpy(shown, text, kept);
    shown[kept] = '\0';
    peer_text_clean_in_place(shown, SHOWN_ARGUMENT_MAX);
    probe_fail(PROBE_UNKNOWN, error_number, "%s: '%s'", description, shown);
}

}  // namespace

int64_t parse_long_or_fail(const char* text, const char* description) {
    if (text == nullptr || *text == '\0')
        refuse_argument(0, description, "");
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    int conversion_error = errno;
    if (conversion_error != 0 || end == text || *end != '\0')
        refuse_argument(conversion_error, description, text);
    return value;
}

namespace {

// A whole number of seconds from 1 to limit; what names the figure in the reports
// ("delay", "timeout").
unsigned read_seconds(const char* text, const char* what, unsigned limit) {
    int64_t value = parse_long_or_fail(text, "failed to parse argument");
    if (value == 0)
        probe_fail(PROBE_UNKNOWN, 0, "%s must be positive integer", what);
    // Taken as unsigned, a negative value is huge and refused by the same test.
    if (static_cast<uint64_t>(value) > limit)
        probe_fail(PROBE_UNKNOWN, 0, "too large %s value (greater than %u)", what, limit);
    return static_cast<unsigned>(value);
}

}  // namespace

void read_sampling_arguments(int argc, char* const argv[], int first, unsigned* delay, unsigned* count) {
    *delay = PROBE_DEFAULT_DELAY;
    if (count != nullptr)
        *count = PROBE_DEFAULT_COUNT;
    int next = first;
    if (next >= argc)
        return;
    *delay = read_seconds(argv[next++], "delay", PROBE_MAX_DELAY);
    if (count == nullptr || next >= argc)
        return;
    int64_t count_value = parse_long_or_fail(argv[next], "failed to parse argument");
    if (static_cast<uint64_t>(count_value) > PROBE_MAX_COUNT)
        probe_fail(PROBE_UNKNOWN, 0, "too large count value (greater than %d)", PROBE_MAX_COUNT);
    *count = static_cast<unsigned>(count_value);
}

unsigned read_timeout_argument(const char* text) {
    return text != nullptr ? read_seconds(text, "timeout", PROBE_MAX_TIMEOUT) : PROBE_DEFAULT_TIMEOUT;
}
