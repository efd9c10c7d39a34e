// Judgement of the multipath daemon's answer to "show paths": one header line,
// then one line per path; a path is healthy when its line carries the state
// words active and ready.
#pragma once

#include <regex.h>

#include <cstdio>

/// Largest reply payload accepted from the daemon, in bytes.
#define MULTIPATH_REPLY_LIMIT 10240

/// Extended regular expression a healthy path line matches; compile it with REG_EXTENDED | REG_NOSUB.
extern const char healthy_path_pattern[];

/// Counts the faulty path lines of a NUL-terminated reply (split in place on newlines, first non-empty line
/// skipped as the header); lists every line and a mark under each faulty one on listing unless it is null.
/// A reply whose first non-empty line is "fail" returns -1, lists nothing and points failure_text at the
/// daemon's reason (the following lines joined by blanks, or "fail" when there are none).
int multipath_reply_judge(char* reply, const regex_t* healthy, FILE* listing, const char** failure_text);
