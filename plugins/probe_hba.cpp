// probe_hba: how many Fibre Channel host ports are online, with their traffic
// and link errors as performance data; with -i, the list of the ports.
#include <getopt.h>

#include <cstdio>

#include "fc_host.h"
#include "probe.h"
#include "probe_frame.h"
#include "thresholds.h"

namespace {

void write_usage(FILE* stream) {
    print_usage_head(stream, "This plugin monitors the status of the fiber status ports.");
    fprintf(stream, "  %s -w COUNTER -c COUNTER [delay [count]]\n", probe_name);
    fputs("Options:\n", stream);
    fputs("  -w, --warning COUNTER   warning threshold\n", stream);
    fputs(PROBE_USAGE_CRITICAL_LINE, stream);
    print_usage_frame_lines(stream, "  -i, --fchostinfo   show the fc_host class object attributes\n");
    fprintf(stream, "  delay is the delay between updates in seconds (default: %dsec)\n", PROBE_DEFAULT_DELAY);
    fprintf(stream, "  count is the number of updates (default: %d)\n", PROBE_DEFAULT_COUNT);
    fputs("\t1 means the total inbound/outbound traffic from boottime.\n", stream);
    fputs("  All ports are sampled together: a run takes (count - 1) x delay seconds.\n", stream);
    fputs("Examples:\n", stream);
    fprintf(stream, "  %s -c 2:\n", probe_name);
    fprintf(stream, "  %s -i -v\n", probe_name);
}

const option long_options[] = {
    {"fchostinfo", no_argument, nullptr, 'i'},
    PROBE_FRAME_LONG_OPTIONS,
};

}  // namespace

int main(int argc, char** argv) {
    probe_set_name(argv[0]);

    frame_options frame{};
    bool host_info = false;
    int option_char;
    while ((option_char = getopt_long(argc, argv, "c:w:vihV", long_options, nullptr)) != -1) {
        if (option_char == 'i')
            host_info = true;
        else
            take_frame_option(option_char, optarg, &frame, write_usage);
    }

    // The listing judges nothing: positional arguments and ranges are not looked at.
    if (host_info) {
        fc_host_info_show(frame.verbose);
        return PROBE_UNKNOWN;
    }

    unsigned delay;
    unsigned count;
    read_sampling_arguments(argc, argv, optind, &delay, &count);

    threshold_pair* thresholds = read_threshold_arguments(&frame, write_usage);

    int ports;
    int online;
    fc_port_stats stats{};
    fc_ports_collect(&ports, &online, &stats, delay, count);

    unsigned status = thresholds_status(thresholds, static_cast<double>(online));
    thresholds_free(thresholds);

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
