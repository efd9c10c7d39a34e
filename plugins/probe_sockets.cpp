// probe_sockets: counts the host's TCP sockets per state, through the kernel's
// socket diagnostics over netlink or from its socket tables in /proc, and
// judges the number of connections in one state (established unless asked),
// of all sockets or of those on chosen ports.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "probe_frame.h"
#include "socket_census.h"
#include "socket_filter.h"
#include "thresholds.h"

namespace {

void write_usage(FILE* out) {
    print_usage_head(out, "This plugin displays TCP network and socket informations.");
    fprintf(out, "  %s [--tcp] [--tcp6] [--proc-files] [-w COUNTER] [-c COUNTER]\n", probe_name);
    fprintf(out, "  %*s [--local-port PORT[,PORT...]] [--remote-port PORT[,PORT...]] [--state STATE]\n",
            static_cast<int>(strlen(probe_name)), "");
    fputs("Options:\n", out);
    fputs("  -t, --tcp       display the statistics for the TCP protocol (the default)\n", out);
    fputs("  -6, --tcp6      display the statistics for the TCPv6 protocol\n", out);
    fputs("  -P, --proc-files   read the tables in /proc instead of asking the kernel over netlink\n", out);
    fputs(
        "      --local-port PORT   count only the sockets with this local port (1-65535; repeat the option\n"
        "                          or give a list such as 5432,6432)\n",
        out);
    fputs(
        "      --remote-port PORT  count only the sockets with this remote port, likewise; with both, a\n"
        "                          socket must match each\n",
        out);
    fputs(
        "      --state STATE   judge the count of this state instead of established, named as ss names it:\n"
        "                      established, syn-sent, syn-recv, fin-wait-1, fin-wait-2, time-wait,\n"
        "                      unconnected, close-wait, last-ack, listening, closing\n",
        out);
    fputs("  -w, --warning COUNTER   warning threshold\n", out);
    fputs(PROBE_USAGE_CRITICAL_LINE, out);
    print_usage_frame_lines(out, nullptr);
    fputs("Examples:\n", out);
    fprintf(out, "  %s --tcp -w 1000 -c 1500    # TCPv4 only (the default)\n", probe_name);
    fprintf(out, "  %s --tcp --tcp6 -w 1500 -c 2000   # TCPv4 and TCPv6\n", probe_name);
    fprintf(out, "  %s --tcp6 -w 1500 -c 2000   # TCPv6 only\n", probe_name);
    fprintf(out, "  %s --tcp --tcp6 --local-port 5432 --state close-wait -w 100 -c 500   # one service\n", probe_name);
    fputs(
        "A server listening on [::] takes IPv4 clients too: their connections are IPv6 sockets with\n"
        "IPv4-mapped addresses (::ffff:a.b.c.d) and count with --tcp6 only. Give --tcp --tcp6 to count both.\n",
        out);
}

// Long options without a short form.
enum : int {
    OPTION_LOCAL_PORT = 256,
    OPTION_REMOTE_PORT,
    OPTION_STATE,
};

const option long_options[] = {
    {"tcp", no_argument, nullptr, 't'},
    {"tcp6", no_argument, nullptr, '6'},
    {"proc-files", no_argument, nullptr, 'P'},
    {"local-port", required_argument, nullptr, OPTION_LOCAL_PORT},
    {"remote-port", required_argument, nullptr, OPTION_REMOTE_PORT},
    {"state", required_argument, nullptr, OPTION_STATE},
    PROBE_FRAME_LONG_OPTIONS,
};

}  // namespace

int main(int argc, char** argv) {
    probe_set_name(argv[0]);

    frame_options frame{};
    unsigned flags = 0;
    bool proc_files = false;
    socket_filter filter{};
    unsigned judged_state = TCP_STATE_ESTABLISHED;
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
            case OPTION_LOCAL_PORT:
            case OPTION_REMOTE_PORT:
                if (socket_filter_add_ports(&filter, option == OPTION_LOCAL_PORT, optarg) != 0)
                    refuse_arguments(write_usage);
                break;
            case OPTION_STATE:
                judged_state = tcp_state_from_name(optarg);
                if (judged_state == 0)
                    refuse_arguments(write_usage);
                break;
            default:
                take_frame_option(option, optarg, &frame, write_usage);
        }
    }
    if (flags == 0)
        flags = CENSUS_TCP4;
    if (frame.verbose)
        flags |= CENSUS_VERBOSE;
    if (proc_files)
        flags |= CENSUS_PROC_FILES;

    threshold_pair* thresholds = read_threshold_arguments(&frame, write_usage);

    socket_census* census = nullptr;
    if (socket_census_new(&census) < 0)
        probe_fail(PROBE_UNKNOWN, ENOMEM, "memory exhausted");
    socket_census_read(census, flags, &filter);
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
    const uint64_t judged = socket_census_get_state(census, judged_state);
    socket_census_release(census);

    unsigned status = thresholds_status(thresholds, static_cast<double>(judged));
    thresholds_free(thresholds);

    // Without --state and the port options this reads "<n> tcp established".
    char selection[SOCKET_FILTER_DESCRIPTION_MAX];
    printf(
        "%s %s - %lu tcp %s%s | tcp_established=%lu tcp_syn_sent=%lu tcp_syn_recv=%lu "
        "tcp_fin_wait1=%lu tcp_fin_wait2=%lu tcp_time_wait=%lu tcp_close=%lu tcp_close_wait=%lu "
        "tcp_last_ack=%lu tcp_listen=%lu tcp_closing=%lu\n",
        probe_short_name, status_label(status), judged, tcp_state_filter_name(judged_state),
        socket_filter_describe(&filter, selection, sizeof selection), established, syn_sent, syn_recv, fin_wait1,
        fin_wait2, time_wait, close, close_wait, last_ack, listen, closing);
    return static_cast<int>(status);
}
