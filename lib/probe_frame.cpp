// The command-line frame every probe shares.
#include "probe_frame.h"

#include "probe.h"

void print_usage_head(FILE* stream, const char* description) {
    print_version_line(stream);
    fprintf(stream, "%s\n", description);
    print_notice_line(stream);
    fputs("Usage:\n", stream);
}

void print_usage_frame_lines(FILE* stream, const char* own_lines) {
    fputs(PROBE_USAGE_VERBOSE_LINE, stream);
    if (own_lines != nullptr)
        fputs(own_lines, stream);
    fputs(PROBE_USAGE_HELP_LINE, stream);
    fputs(PROBE_USAGE_VERSION_LINE, stream);
}

void refuse_arguments(usage_writer write_usage) {
    write_usage(stderr);
    finish_usage(stderr);
}

void take_frame_option(int option, const char* argument, frame_options* options, usage_writer write_usage) {
    switch (option) {
        case 'w':
            options->warning_text = argument;
            return;
        case 'c':
            options->critical_text = argument;
            return;
        case 'v':
            options->verbose = true;
            return;
        case 'h':
            write_usage(stdout);
            finish_usage(stdout);
        case 'V':
            print_version_and_exit();
        default:
            refuse_arguments(write_usage);
    }
}

threshold_pair* read_threshold_arguments(const frame_options* options, usage_writer write_usage) {
    threshold_pair* thresholds = nullptr;
    if (thresholds_parse(&thresholds, options->warning_text, options->critical_text) != 0)
        refuse_arguments(write_usage);
    return thresholds;
}
