// Judgement of the multipath daemon's answers: the path list of "show paths" (one header line, then one line
// per path, judged by its dm and checker states as the daemon judges them; a disk in no map is no path of a
// map) and the map tree of "show topology" (the usable paths of each map). Answers that are no list are told
// apart: the daemon knowing nothing, the daemon busy, an empty reply, and every other text.
#pragma once

#include <cstddef>
#include <cstdio>

/// Largest reply payload accepted from the daemon, in bytes (64 MiB).
#define MULTIPATH_REPLY_LIMIT (64u * 1024 * 1024)

/// Longest daemon text handed back for a report, in bytes (cut on a UTF-8 character boundary).
#define MULTIPATH_TEXT_LIMIT 200

/// What a reply is.
enum multipath_answer : int {
    MULTIPATH_LIST = 0,  // the list asked for: the counts are filled in
    MULTIPATH_NONE,      // "ok" alone: the daemon knows no path (no map)
    MULTIPATH_BUSY,      // "timeout" (alone or as the reason of "fail"): the daemon gave up waiting; ask again
    MULTIPATH_EMPTY,     // nothing but blanks, newlines and NULs
    MULTIPATH_OTHER,     // any other text: a refusal, an error, a help text
};

/// What a path's line makes of it: its dm state (dm_st) and the checker's state (chk_st) after it.
enum multipath_path_verdict : int {
    MULTIPATH_PATH_READY = 0,  // active ready: in use
    MULTIPATH_PATH_STANDBY,    // active ghost: usable, behind a standby or passive port
    MULTIPATH_PATH_PENDING,    // active i/o pending: a check in flight, neither usable nor faulty yet
    MULTIPATH_PATH_FAULTY,     // every other pair, and a line without one
};

/// Paths of a "show paths" list.
struct path_census {
    int healthy;  // path lines judged ready
    int standby;  // path lines judged standby
    int pending;  // path lines judged pending
    int faulty;   // path lines judged faulty
    int orphans;  // lines of disks in no map, not judged
};

/// Maps of a "show topology" tree.
struct map_census {
    int maps;             // map headings
    int fewest_healthy;   // the fewest usable (ready or standby) paths of any map; 0 when there is no map
    const char* weakest;  // name of the first map with the fewest (cleaned, in the reply); null when no map
};

/// True when the line is the daemon's line of a disk in no map: its last word is "orphan" (next_check)
/// and its fifth word "undef" (dm_st), or, in the bracketed style of old daemons, "[orphan]" and a fifth
/// word that begins with "[undef]".
bool multipath_orphan_line(const char* line);

/// The verdict of a path line of either list: the first word that is a dm state (active, failed, undef) followed
/// by a checker state (ready, ghost, i/o pending, i/o timeout, faulty, shaky, delayed, undef), words parted by
/// blanks or brackets, decides; only an active path is ready, standby or pending.
multipath_path_verdict multipath_line_verdict(const char* line);

/// Judges a NUL-terminated reply to "show paths", split in place. A list begins with its header (first word
/// "hcil", with the words dm_st and chk_st); each later non-empty line is an orphan (skipped) or a path, counted
/// by multipath_line_verdict. Unless listing is null, the list's lines are written to it, each standby, pending
/// or faulty one followed by its mark. For MULTIPATH_BUSY and MULTIPATH_OTHER, *text points at the daemon's text
/// (its lines joined by blanks, "fail"'s reason when it gives one, cleaned and cut), inside the reply.
multipath_answer multipath_paths_judge(char* reply, FILE* listing, path_census* census, const char** text);

/// Judges a NUL-terminated reply to "show topology", split in place. A tree is recognised by its second
/// non-empty line, the map's properties ("size=..."). Each map heading starts a map; each path line under it
/// judged ready or standby by multipath_line_verdict counts as one usable path of that map. Listing and text as above.
multipath_answer multipath_maps_judge(char* reply, FILE* listing, map_census* census, const char** text);
