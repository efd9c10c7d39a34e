// The command-line frame every probe shares: the options -w, -c, -v, -h and -V,
// the head and the shared option lines of the usage text, the refusal of an
// argument with the usage, and the ranges read from -w and -c. Each probe keeps
// its own option table, its own usage text and its own run.
#pragma once

#include <getopt.h>

#include <cstdio>

#include "thresholds.h"

/// Writes a probe's whole usage text on stream and returns; the frame decides how the process ends.
using usage_writer = void (*)(FILE* stream);

/// What the shared options gave: the texts of -w and -c (null when not given) and whether -v was.
struct frame_options {
    const char* warning_text;
    const char* critical_text;
    bool verbose;
};

/// The entries that close every probe's long option table: --warning, --critical, --verbose, --help,
/// --version and the terminator.
// clang-format off
#define PROBE_FRAME_LONG_OPTIONS                      \
    {"warning", required_argument, nullptr, 'w'},     \
    {"critical", required_argument, nullptr, 'c'},    \
    {"verbose", no_argument, nullptr, 'v'},           \
    {"help", no_argument, nullptr, 'h'},              \
    {"version", no_argument, nullptr, 'V'},           \
    {nullptr, 0, nullptr, 0}
// clang-format on

/// Writes the head of a usage text: the version line, description (one line; the newline is added), the
/// copyright notice and "Usage:".
void print_usage_head(FILE* stream, const char* description);

/// Writes the usage lines of -v, -h and -V; own_lines, when not null, stands between those of -v and -h.
void print_usage_frame_lines(FILE* stream, const char* own_lines);

/// Reports a refused argument: the usage on standard error, then the exit with PROBE_UNKNOWN.
[[noreturn]] void refuse_arguments(usage_writer write_usage);

/// Takes a getopt_long result no option of the probe's own claimed: -w and -c store argument, -v sets
/// verbose, -h writes the usage on standard output and exits with 0, -V prints the version; anything else
/// is refused (refuse_arguments).
void take_frame_option(int option, const char* argument, frame_options* options, usage_writer write_usage);

/// The ranges of -w and -c as a new pair the caller frees; a refused range text is refused with the usage.
threshold_pair* read_threshold_arguments(const frame_options* options, usage_writer write_usage);
