// probe_sockets: counts the host's TCP sockets per state, through the kernel's
// socket diagnostics over netlink or from its socket tables in /proc, and
// judges the number of established connections.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "probe.h"
#include "socket_census.h"
#include "thresholds.h"

namespace {

// The h and default cases in main have no break because this function does not return. Its stream
// tells the two uses apart: stdout for help that was asked for, stderr for refused arguments.
[[noreturn]] void print_usage(FILE* out) {
    print_version_line(out);
    fputs("This plugin displays TCP network and socket informations.\n", out);
    print_notice_line(out);
    fputs("Usage:\n", out);
    fprintf(out, "  %s [--tcp] [--tcp6] [--proc-files] [-w COUNTER] [-c COUNTER]\n", probe_name);
    fputs("Options:\n", out);
    fputs("  -t, --tcp       display the statistics for the TCP protocol (the default)\n", out);
    fputs("  -6, --tcp6      display the statistics for the TCPv6 protocol\n", out);
    fputs("  -P, --proc-files   read the tables in /proc instead of asking the kernel over netlink\n", out);
    fputs("  -w, --warning COUNTER   warning threshold\n", out);
    fputs(PROBE_USAGE_CRITICAL_LINE, out);
    fputs(PROBE_USAGE_VERBOSE_LINE, out);
    fputs(PROBE_USAGE_HELP_LINE, out);
    fputs(PROBE_USAGE_VERSION_LINE, out);
    fputs("Examples:\n", out);
    fprintf(out, "  %s --tcp -w 1000 -c 1500    # TCPv4 only (the default)\n", probe_name);
    fprintf(out, "  %s --tcp --tcp6 -w 1500 -c 2000   # TCPv4 and TCPv6\n", probe_name);
    fprintf(out, "  %s --tcp6 -w 1500 -c 2000   # TCPv6 only\n", probe_name);
    finish_usage(out);
}

// A new option needs its row here, its character in the short option string and its case in main.
// The digit 6 is a character code like the letters.
const option long_options[] = {
    {"tcp", no_argument, nullptr, 't'},
    {"tcp6", no_argument, nullptr, '6'},
    {"proc-files", no_argument, nullptr, 'P'},
    {"critical", required_argument, nullptr, 'c'},
    {"warning", required_argument, nullptr, 'w'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
    probe_set_name(argv[0]);

    const char* warning_text = nullptr;
    const char* critical_text = nullptr;
    // The protocols are gathered as bits, so -t and -6 add up in either order and repeating one
    // changes nothing.
    unsigned flags = 0;
    bool verbose = false;
    bool proc_files = false;
    int option;
    while ((option = getopt_long(argc, argv, "t6Pc:w:vhV", long_options, nullptr)) != -1) {
        switch (option) {
            case 't':
                flags |= CENSUS_TCP4;
                break;
            case '6':
                flags |= CENSUS_TCP6;
                break;
            case 'P':
                proc_files = true;
                break;
            case 'c':
                critical_text = optarg;
                break;
            case 'w':
                warning_text = optarg;
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                print_usage(stdout);
            case 'V':
                print_version_and_exit();
            default:
                print_usage(stderr);
        }
    }
    // The default must be settled before the verbose and /proc bits are added: with -v alone,
    // flags would otherwise be nonzero already and no protocol would be chosen.
    if (flags == 0)
        flags = CENSUS_TCP4;
    if (verbose)
        flags |= CENSUS_VERBOSE;
    if (proc_files)
        flags |= CENSUS_PROC_FILES;

    threshold_pair* thresholds = nullptr;
    // Ranges are parsed before the census is made, so a refused one ends the run before any socket
    // is counted.
    if (thresholds_parse(&thresholds, warning_text, critical_text) == 1)
        print_usage(stderr);

    socket_census* census = nullptr;
    // A negative result is taken as lack of memory and reported with the unknown status, as there
    // is no count to judge.
    if (socket_census_new(&census) < 0)
        probe_fail(PROBE_UNKNOWN, ENOMEM, "memory exhausted");
    // One read covers the protocols and the source chosen in flags; the getters below must come
    // after it.
    socket_census_read(census, flags);
    // The counts are copied to locals because the census is released before the judging and
    // printing.
    uint64_t established = socket_census_get_established(census);
    uint64_t syn_sent = socket_census_get_syn_sent(census);
    uint64_t syn_recv = socket_census_get_syn_recv(census);
    uint64_t fin_wait1 = socket_census_get_fin_wait1(census);
    uint64_t fin_wait2 = socket_census_get_fin_wait2(census);
    uint64_t time_wait = socket_census_get_time_wait(census);
    uint64_t close = socket_census_get_close(census);
    uint64_t close_wait = socket_census_get_close_wait(census);
    uint64_t last_ack = socket_census_get_last_ack(census);
    uint64_t listen = socket_census_get_listen(census);
    uint64_t closing = socket_census_get_closing(census);
    socket_census_release(census);

    // Established connections alone decide the status; the ten other states are reported without
    // being judged. With -w 1000 -c 1500, 1200 established connections give a warning, however
    // many are in time_wait.
    unsigned status = thresholds_status(thresholds, static_cast<double>(established));
    thresholds_free(thresholds);

    // The established count is passed twice, for the readable text and for the first performance
    // figure; the other arguments must keep the order of the labels.
    printf(
        "%s %s - %lu tcp established | tcp_established=%lu tcp_syn_sent=%lu tcp_syn_recv=%lu "
        "tcp_fin_wait1=%lu tcp_fin_wait2=%lu tcp_time_wait=%lu tcp_close=%lu tcp_close_wait=%lu "
        "tcp_last_ack=%lu tcp_listen=%lu tcp_closing=%lu\n",
        probe_short_name, status_label(status), established, established, syn_sent, syn_recv, fin_wait1, fin_wait2,
        time_wait, close, close_wait, last_ack, listen, closing);
    return static_cast<int>(status);
}
