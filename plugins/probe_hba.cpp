// probe_hba: how many Fibre Channel host ports are online, with their traffic
// and link errors as performance data; with -i, the list of the ports.
#include <getopt.h>

#include <cstdio>

#include "fc_host.h"
#include "probe.h"
#include "thresholds.h"

namespace {

// Help asked for goes to stdout, a complaint about the arguments to stderr. As the function is
// declared noreturn, finish_usage must end the process; the callers in main rely on that and have
// no break after the call.
[[noreturn]] void print_usage(FILE* stream) {
    print_version_line(stream);
    fputs("This plugin monitors the status of the fiber status ports.\n", stream);
    print_notice_line(stream);
    fputs("Usage:\n", stream);
    fprintf(stream, "  %s -w COUNTER -c COUNTER [delay [count]]\n", probe_name);
    fputs("Options:\n", stream);
    fputs("  -w, --warning COUNTER   warning threshold\n", stream);
    fputs(PROBE_USAGE_CRITICAL_LINE, stream);
    fputs(PROBE_USAGE_VERBOSE_LINE, stream);
    fputs("  -i, --fchostinfo   show the fc_host class object attributes\n", stream);
    fputs(PROBE_USAGE_HELP_LINE, stream);
    fputs(PROBE_USAGE_VERSION_LINE, stream);
    fprintf(stream, "  delay is the delay between updates in seconds (default: %dsec)\n", PROBE_DEFAULT_DELAY);
    fprintf(stream, "  count is the number of updates (default: %d)\n", PROBE_DEFAULT_COUNT);
    fputs("\t1 means the total inbound/outbound traffic from boottime.\n", stream);
    fputs("  All ports are sampled together: a run takes (count - 1) x delay seconds.\n", stream);
    fputs("Examples:\n", stream);
    fprintf(stream, "  %s -c 2:\n", probe_name);
    fprintf(stream, "  %s -i -v\n", probe_name);
    finish_usage(stream);
}

// With a null third field, getopt_long returns the letter in the fourth, so a long option runs the
// same case as its short form. The zero row ends the table and must stay last.
const option long_options[] = {
    {"critical", required_argument, nullptr, 'c'},
    {"warning", required_argument, nullptr, 'w'},
    {"verbose", no_argument, nullptr, 'v'},
    {"fchostinfo", no_argument, nullptr, 'i'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
    probe_set_name(argv[0]);

    const char* warning_text = nullptr;
    const char* critical_text = nullptr;
    bool verbose = false;
    bool host_info = false;
    int option_char;
    // A colon marks a letter that takes an argument and has to agree with required_argument in the
    // table. optarg points into argv, so the texts kept here stay valid for the whole run.
    while ((option_char = getopt_long(argc, argv, "c:w:vihV", long_options, nullptr)) != -1) {
        switch (option_char) {
            case 'c':
                critical_text = optarg;
                break;
            case 'w':
                warning_text = optarg;
                break;
            case 'v':
                verbose = true;
                break;
            case 'i':
                host_info = true;
                break;
            case 'h':
                print_usage(stdout);
            case 'V':
                print_version_and_exit();
            default:
                print_usage(stderr);
        }
    }

    // The listing judges nothing: positional arguments and ranges are not looked at.
    if (host_info) {
        fc_host_info_show(verbose);
        // The unknown status keeps a listing from being read as a verdict on the ports.
        return PROBE_UNKNOWN;
    }

    unsigned delay;
    unsigned count;
    // getopt_long has left optind at the first argument that is no option, so this must follow the
    // option loop.
    read_sampling_arguments(argc, argv, optind, &delay, &count);

    threshold_pair* thresholds = nullptr;
    // Ranges are checked before the sampling, which takes 10 seconds with delay 5 and count 3, so
    // a refused one is reported without that wait.
    if (thresholds_parse(&thresholds, warning_text, critical_text) != 0)
        print_usage(stderr);

    int ports;
    int online;
    fc_port_stats stats{};
    fc_ports_collect(&ports, &online, &stats, delay, count);

    // The number of online ports is judged, not the traffic or the errors: with -c 2: and one port
    // online, the verdict is critical.
    unsigned status = thresholds_status(thresholds, static_cast<double>(online));
    thresholds_free(thresholds);

    // The casts make the counters match %llu whatever width their fields have.
    printf(
        "%s %s - Fiber Channel ports status: %d/%d Online | rx_frames=%llu tx_frames=%llu error_frames=%llu "
        "invalid_crc_count=%llu link_failure_count=%llu loss_of_signal_count=%llu loss_of_sync_count=%llu\n",
        probe_short_name, status_label(status), online, ports, static_cast<unsigned long long>(stats.rx_frames),
        static_cast<unsigned long long>(stats.tx_frames), static_cast<unsigned long long>(stats.error_frames),
        static_cast<unsigned long long>(stats.invalid_crc_count),
        static_cast<unsigned long long>(stats.link_failure_count),
        static_cast<unsigned long long>(stats.loss_of_signal_count),
        static_cast<unsigned long long>(stats.loss_of_sync_count));
    return static_cast<int>(status);
}
