// Program identity, status words and the suite's one fatal report.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "probe.h"

const char* const suite_version = QUORVEL_VERSION;
const char* probe_name = nullptr;
const char* probe_short_name = nullptr;

void probe_set_name(const char* argv0) {
    probe_watch_output();
    if (argv0 == nullptr)
        probe_fail(PROBE_UNKNOWN, 0, "A NULL argv[0] was passed through an exec system call");
    const char* slash = strrchr(argv0, '/');
    probe_name = slash != nullptr ? slash + 1 : argv0;
    const char* underscore = strchr(probe_name, '_');
    probe_short_name = underscore != nullptr ? underscore + 1 : probe_name;
}

const char* status_label(unsigned status) {
    if (status == PROBE_CRITICAL)
        return "CRITICAL";
    if (status > PROBE_CRITICAL)
        return status == PROBE_DEPENDENT ? "DEPENDENT" : "UNKNOWN";
    return status == PROBE_OK ? "OK" : "WARNING";
}

void probe_fail(unsigned status, int error_number, const char* format, ...) {
    // Flush what the probe printed before (a verbose listing) so it stays ahead of the report;
    // only when standard output is still an open descriptor.
    int out = fileno(stdout);
    if (out >= 0 && fcntl(out, F_GETFL) != -1)
        fflush(stdout);
    // Before probe_set_name has run (a null argv[0]) there is no name yet.
    fputs(probe_name != nullptr ? probe_name : "probe", stdout);
    fputs(": ", stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    if (error_number != 0)
        fprintf(stdout, " (%s)", strerror(error_number));
    fputc('\n', stdout);
    fflush(stdout);
    exit(static_cast<int>(status));
}

void print_version_line(FILE* stream) {
    fprintf(stream, "%s (quorvel) v%s\n", probe_name, suite_version);
}

void print_notice_line(FILE* stream) {
    fputs("Copyright (C) 2026 the quorvel developers; free software under the GNU GPL, version 3 or later\n", stream);
}

void print_version_head(FILE* stream) {
    print_version_line(stream);
    print_notice_line(stream);
}

void print_version_and_exit(void) {
    print_version_head(stdout);
    exit(PROBE_OK);
}

void finish_usage(FILE* stream) {
    exit(stream == stderr ? PROBE_UNKNOWN : PROBE_OK);
}
