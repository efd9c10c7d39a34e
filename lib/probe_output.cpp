// Standard output as the scheduler reads it: a status line that did not reach
// the reader must not end in an exit code of its own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "probe.h"

namespace {

// Runs in exit(), before the streams are flushed: flushing here is the last moment a failure
// can still change the exit code.
void check_output_at_exit() {
    if (fflush(stdout) != 0 || ferror(stdout))
        _exit(PROBE_UNKNOWN);
}

}  // namespace

void probe_watch_output(void) {
    // A closed standard descriptor is the lowest free number: the next file or socket the probe
    // opens would take it, and the status line would be written into a peer's socket. /dev/null
    // takes it instead; read-only on standard output, so that writing there fails as it must.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        if (null_fd < 0 && fd == STDOUT_FILENO)
            _exit(PROBE_UNKNOWN);  // the line could not be written, and its place cannot be held
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    // A reader that went away (a pipe closed early) would otherwise end the probe with SIGPIPE and
    // an exit status of the signal's own; ignored, the write fails and the check below makes it 3.
    // Writes to a peer's socket that hung up fail the same way, with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    static bool armed = false;
    if (!armed && atexit(check_output_at_exit) == 0)
        armed = true;
}
