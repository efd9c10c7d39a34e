// The multipath daemon's command socket: connecting to the daemon (only to a socket held by root), one framed
// exchange (an 8-byte length in host byte order, then the payload, in each direction), and a request the daemon
// was too busy for sent again, all within one deadline. Every failure ends the run through probe_fail.
#pragma once

#include <cstddef>

#include "deadline.h"
#include "multipath_reply.h"

/// The socket file of old daemons; the reports name it when no socket can be reached.
extern const char multipath_socket_path[];
/// The socket file of the newest daemons, under /run.
extern const char multipath_current_socket_path[];
/// The abstract name of current daemons, written as reports show it: '@' for the leading NUL byte.
extern const char multipath_abstract_socket_name[];

/// The pause before a request the daemon answered as busy is sent again, in nanoseconds.
constexpr long MULTIPATH_BUSY_PAUSE_NANOSECONDS = 200000000;

/// Connects to the first of the three sockets that accepts and is held by root (uid 0 by SO_PEERCRED) and
/// returns the descriptor; a socket held by another user is closed unused and the next one tried. Fatal when
/// none is held by root: the report names the first socket held by another user, or else the old socket file
/// and the error of that first attempt; fatal too when the deadline passes.
int multipath_connect(const probe_deadline& deadline);

/// Ends the connection multipath_connect made.
void multipath_disconnect(int fd);

/// Sends the NUL-terminated command with its NUL and returns the payload of the reply in a new block the caller
/// frees, with a NUL after it. Fatal when a frame cannot be sent or received whole, when the reply announces
/// more than MULTIPATH_REPLY_LIMIT bytes, and when the deadline passes.
char* multipath_exchange(int fd, const char* command, const probe_deadline& deadline);

/// Judges a reply in place: the answer, and for a busy or other answer the daemon's text at *text.
using multipath_judge = multipath_answer (*)(char* reply, void* context, const char** text);

/// Sends command until the daemon answers anything but busy, pausing MULTIPATH_BUSY_PAUSE_NANOSECONDS between
/// tries, and returns the reply judge found to be a list (MULTIPATH_LIST or MULTIPATH_NONE) for the caller to
/// free. Fatal for an empty reply, for any other answer (with the daemon's text), and for a busy answer when the
/// deadline leaves no room for another try.
char* multipath_ask_for_list(int fd, const char* command, const probe_deadline& deadline, multipath_judge judge,
                             void* context);

/// multipath_ask_for_list with a callable judge(reply, &text).
template <typename Judge>
char* multipath_ask_for_list(int fd, const char* command, const probe_deadline& deadline, Judge judge) {
    return multipath_ask_for_list(
        fd, command, deadline,
        [](char* reply, void* context, const char** text) { return (*static_cast<Judge*>(context))(reply, text); },
        &judge);
}
