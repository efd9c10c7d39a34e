// Judgement of the multipath daemon's answers: the path list of "show paths" (one header line, then one line
// per path; a path is healthy when its line carries the state words active and ready; a disk in no map is no
// path of a map) and the map tree of "show topology" (the healthy paths of each map). Answers that are no list
// are told apart: the daemon knowing nothing, the daemon busy, an empty reply, and every other text.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdio>

/// Largest reply payload accepted from the daemon, in bytes (64 MiB).
#define MULTIPATH_REPLY_LIMIT (64u * 1024 * 1024)

/// Longest daemon text handed back for a report, in bytes (cut on a UTF-8 character boundary).
#define MULTIPATH_TEXT_LIMIT 200

/// Extended regular expression a healthy path line matches; compile it with REG_EXTENDED | REG_NOSUB.
extern const char healthy_path_pattern[];

/// What a reply is.
enum multipath_answer : int {
    MULTIPATH_LIST = 0,  // the list asked for: the counts are filled in
    MULTIPATH_NONE,      // "ok" alone: the daemon knows no path (no map)
    MULTIPATH_BUSY,      // "timeout" (alone or as the reason of "fail"): the daemon gave up waiting; ask again
    MULTIPATH_EMPTY,     // nothing but blanks, newlines and NULs
    MULTIPATH_OTHER,     // any other text: a refusal, an error, a help text
};

/// Paths of a "show paths" list.
struct path_census {
    int healthy;  // path lines with active and ready
    int faulty;   // path lines without them
    int orphans;  // lines of disks in no map, not judged
};

/// Maps of a "show topology" tree.
struct map_census {
    int maps;             // map headings
    int fewest_healthy;   // the fewest healthy paths of any map; 0 when there is no map
    const char* weakest;  // name of the first map with the fewest (cleaned, in the reply); null when no map
};

/// True when the line is the daemon's line of a disk in no map: its last word is "orphan" (next_check)
/// and its fifth word "undef" (dm_st), or, in the bracketed style of old daemons, "[orphan]" and a fifth
/// word that begins with "[undef]".
bool multipath_orphan_line(const char* line);

/// Judges a NUL-terminated reply to "show paths", split in place. A list begins with its header (first word
/// "hcil", with the words dm_st and chk_st); each later non-empty line is an orphan (skipped) or a path, faulty
/// unless it matches the healthy pattern. Unless listing is null, the list's lines are written to it, each
/// faulty one followed by a mark. For MULTIPATH_BUSY and MULTIPATH_OTHER, *text points at the daemon's text
/// (its lines joined by blanks, "fail"'s reason when it gives one, cleaned and cut), inside the reply.
multipath_answer multipath_paths_judge(char* reply, const regex_t* healthy, FILE* listing, path_census* census,
                                       const char** text);

/// Judges a NUL-terminated reply to "show topology", split in place. A tree is recognised by its second
/// non-empty line, the map's properties ("size=..."). Each map heading starts a map; each path line under it
/// with the state words active and ready counts as one healthy path of that map. Listing and text as above.
multipath_answer multipath_maps_judge(char* reply, FILE* listing, map_census* census, const char** text);
