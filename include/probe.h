// Probe runtime shared by every probe: statuses, program identity, the one
// fatal report, the check that the output was written, allocation that never
// hands back a failed request, strict numeric arguments, the delay between
// samples, and the pieces of the command-line frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Result of a probe and, at the same time, its exit code.
enum probe_status : unsigned {
    PROBE_OK = 0,
    PROBE_WARNING = 1,
    PROBE_CRITICAL = 2,
    PROBE_UNKNOWN = 3,
    PROBE_DEPENDENT = 4,
};

/// The suite's version, printed after the letter v in every version line.
extern const char* const suite_version;

/// Base name of argv[0]; null until probe_set_name has run. Points into argv[0].
extern const char* probe_name;
/// probe_name after its first underscore (or all of it); the subject of every status line.
extern const char* probe_short_name;

/// Records probe_name and probe_short_name from argv[0]; a null argv[0] is fatal. Watches standard
/// output first (probe_watch_output), being the first act of every probe.
void probe_set_name(const char* argv0);

/// Makes the process end with PROBE_UNKNOWN, whatever its status, when what it printed on standard
/// output cannot all be written (standard output closed, full, or a pipe nobody reads: SIGPIPE is
/// ignored) by the time it exits. A closed
/// descriptor 0, 1 or 2 is held by /dev/null, so that nothing the probe opens takes its number; on
/// descriptor 1 read-only, so that writing the line still fails.
void probe_watch_output(void);

/// The word of a status ("OK", "WARNING", ...); every unknown value gives "UNKNOWN".
const char* status_label(unsigned status);

/// Prints "<probe_name>: <message>[ (<strerror>)]" on standard output and exits with status.
[[noreturn]] void probe_fail(unsigned status, int error_number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/// Zero-filled block of size bytes; fatal "memory exhausted" when a request of 1 byte or more fails.
void* alloc_zeroed(size_t size);
/// alloc_zeroed of count * size; an overflowing product is fatal like a failed allocation.
void* alloc_array(size_t count, size_t size);
/// New block holding exactly length bytes of source; no terminator is added.
void* dup_bytes(const void* source, size_t length);
/// New copy of a NUL-terminated text.
char* dup_string(const char* text);
/// Block resized to size bytes, contents kept; fatal when a request of 1 byte or more fails.
void* resize_block(void* block, size_t size);
/// Formatted text in a new allocation the caller frees; fatal "asprintf has failed" on failure.
char* format_alloc(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Strict base-10 signed 64-bit conversion of a whole text; fatal "<description>: '<text>'" otherwise.
int64_t parse_long_or_fail(const char* text, const char* description);

/// Reads the positional delay and, when count is not null, the count from argv[first..argc).
/// The delay defaults to 1 and must be 1..60; the count defaults to 2, is read only after a delay
/// and must be 0..100. A refused argument is fatal. Arguments beyond these are ignored.
void read_sampling_arguments(int argc, char* const argv[], int first, unsigned* delay, unsigned* count);

/// Sleeps until seconds whole seconds have passed: a signal that interrupts the sleep does not shorten it.
void probe_sleep(unsigned seconds);

/// Reads the argument of -t/--timeout, the seconds a probe waits for its peer: null gives the default 10;
/// otherwise it must be 1..3600, read like the delay. A refused argument is fatal.
unsigned read_timeout_argument(const char* text);

// Texts of the usage frame that every probe shares.
#define PROBE_USAGE_VERBOSE_LINE \
    "  -v, --verbose   show details for command-line debugging (the monitoring host may truncate the output)\n"
#define PROBE_USAGE_HELP_LINE "  -h, --help      display this help and exit\n"
#define PROBE_USAGE_VERSION_LINE "  -V, --version   output version information and exit\n"
#define PROBE_USAGE_CRITICAL_LINE "  -c, --critical COUNTER   critical threshold\n"
#define PROBE_DEFAULT_DELAY 1
#define PROBE_DEFAULT_COUNT 2
#define PROBE_MAX_DELAY 60
#define PROBE_MAX_COUNT 100
#define PROBE_DEFAULT_TIMEOUT 10
#define PROBE_MAX_TIMEOUT 3600

/// Writes the version line: "<probe_name> (quorvel) v<suite_version>".
void print_version_line(FILE* stream);
/// Writes the one-line copyright notice.
void print_notice_line(FILE* stream);
/// Writes the version line and the notice line, the version block; a usage text puts its description between them.
void print_version_head(FILE* stream);
/// Writes the version block on standard output and exits with 0.
[[noreturn]] void print_version_and_exit(void);
/// Ends print_usage: exit 3 after writing to standard error, 0 otherwise.
[[noreturn]] void finish_usage(FILE* stream);
