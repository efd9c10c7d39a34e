// Strict numeric command-line arguments and the positional delay and count
// of the sampling probes.
#include <cerrno>
#include <cstdlib>

#include "probe.h"

int64_t parse_long_or_fail(const char* text, const char* description) {
    if (text == nullptr || *text == '\0')
        probe_fail(PROBE_UNKNOWN, 0, "%s: '%s'", description, text != nullptr ? text : "");
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    int conversion_error = errno;
    if (conversion_error != 0 || end == text || *end != '\0')
        probe_fail(PROBE_UNKNOWN, conversion_error, "%s: '%s'", description, text);
    return value;
}

void read_sampling_arguments(int argc, char* const argv[], int first, unsigned* delay, unsigned* count) {
    *delay = PROBE_DEFAULT_DELAY;
    if (count != nullptr)
        *count = PROBE_DEFAULT_COUNT;
    int next = first;
    if (next >= argc)
        return;
    int64_t delay_value = parse_long_or_fail(argv[next++], "failed to parse argument");
    if (delay_value == 0)
        probe_fail(PROBE_UNKNOWN, 0, "delay must be positive integer");
    // Taken as unsigned, a negative delay is huge and refused by the same test.
    if (static_cast<uint64_t>(delay_value) > PROBE_MAX_DELAY)
        probe_fail(PROBE_UNKNOWN, 0, "too large delay value (greater than %d)", PROBE_MAX_DELAY);
    *delay = static_cast<unsigned>(delay_value);
    if (count == nullptr || next >= argc)
        return;
    int64_t count_value = parse_long_or_fail(argv[next], "failed to parse argument");
    if (static_cast<uint64_t>(count_value) > PROBE_MAX_COUNT)
        probe_fail(PROBE_UNKNOWN, 0, "too large count value (greater than %d)", PROBE_MAX_COUNT);
    *count = static_cast<unsigned>(count_value);
}
