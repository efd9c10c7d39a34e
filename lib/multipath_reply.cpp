// Judgement of the multipath daemon's answers to "show paths" and "show topology".
#include "multipath_reply.h"

#include <cstring>

#include "peer_text.h"

namespace {

// The daemon pads its columns with blanks and ends lines with them; a carriage return counts as one too.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A reply split into lines in place: each call hands out the next line, its newline overwritten with a NUL.
struct line_reader {
    char* next;  // null once the text is used up
};

char* next_line(line_reader* reader) {
    char* line = reader->next;
    if (line == nullptr)
        return nullptr;
    char* end = strchr(line, '\n');
    if (end == nullptr) {
        reader->next = nullptr;
    } else {
        *end = '\0';
        reader->next = end + 1;
    }
    return line;
}

// The next line that is not empty; null at the end.
char* next_filled_line(line_reader* reader) {
    char* line;
    while ((line = next_line(reader)) != nullptr && *line == '\0') {
    }
    return line;
}

// The next line with anything but blanks in it; null at the end.
char* next_written_line(line_reader* reader) {
    for (char* line = next_line(reader); line != nullptr; line = next_line(reader)) {
        const char* c = line;
        while (is_blank(*c))
            ++c;
        if (*c != '\0')
            return line;
    }
    return nullptr;
}

// Length of the line without its trailing blanks.
size_t trimmed_length(const char* line) {
    size_t length = strlen(line);
    while (length > 0 && is_blank(line[length - 1]))
        --length;
    return length;
}

bool line_is(const char* line, const char* word) {
    size_t length = strlen(word);
    return trimmed_length(line) == length && strncmp(line, word, length) == 0;
}

// The blank-separated words of a line, as (start, length) pairs, up to a few plus the last.
struct line_words {
    const char* start[8];
    size_t length[8];
    int count;  // all words of the line
    const char* last;
    size_t last_length;
};

line_words split_words(const char* line) {
    line_words words{};
    const char* c = line;
    for (;;) {
        while (is_blank(*c))
            ++c;
        if (*c == '\0')
            break;
        const char* start = c;
        while (*c != '\0' && !is_blank(*c))
            ++c;
        if (words.count < 8) {
            words.start[words.count] = start;
            words.length[words.count] = static_cast<size_t>(c - start);
        }
        ++words.count;
        words.last = start;
        words.last_length = static_cast<size_t>(c - start);
    }
    return words;
}

bool word_is(const char* start, size_t length, const char* word) {
    return length == strlen(word) && strncmp(start, word, length) == 0;
}

bool has_word(const line_words& words, const char* word) {
    int known = words.count < 8 ? words.count : 8;
    for (int i = 0; i < known; ++i)
        if (word_is(words.start[i], words.length[i], word))
            return true;
    return false;
}

// The header of "show paths": every daemon writes hcil first, and the state columns the judgement reads.
bool is_path_header(const char* line) {
    line_words words = split_words(line);
    return words.count > 0 && word_is(words.start[0], words.length[0], "hcil") && has_word(words, "dm_st") &&
           has_word(words, "chk_st");
}

// Joins line and the lines after it into one text in place, each line without its trailing blanks, lines of
// blanks left out, one blank between two lines; then cleans it. The text only shrinks, so it stays in the reply.
const char* joined_text(char* line, line_reader* reader) {
    char* start = line;
    char* end = line;
    for (; line != nullptr; line = next_written_line(reader)) {
        size_t length = trimmed_length(line);
        if (end != start)
            *end++ = ' ';
        memmove(end, line, length);
        end += length;
        *end = '\0';
    }
    peer_text_clean_in_place(start, MULTIPATH_TEXT_LIMIT);
    return start;
}

// Undoes the split of the lines read from first on, last the latest: each line handed out ends at the NUL the
// reader wrote over its newline, and only those become newlines again. The reading stops at the payload's first
// NUL of its own, which stays as it came, as does every byte after it. Returns a reader that starts again at
// first.
line_reader rejoin(char* first, const char* last, const line_reader& reader) {
    for (char* end = first + strlen(first); end < last; end += 1 + strlen(end + 1))
        *end = '\n';
    if (reader.next != nullptr)
        reader.next[-1] = '\n';
    return line_reader{first};
}

// Tells the answers that are no list apart by their first written line. Returns MULTIPATH_LIST when the
// caller is to judge the list, which begins with first.
multipath_answer classify(char* first, line_reader* reader, const char** text) {
    if (first == nullptr)
        return MULTIPATH_EMPTY;
    if (line_is(first, "timeout")) {
        *text = joined_text(first, reader);
        return strcmp(*text, "timeout") == 0 ? MULTIPATH_BUSY : MULTIPATH_OTHER;
    }
    if (line_is(first, "fail")) {
        // "fail" followed by the daemon's reason, if it gives one.
        char* reason = next_written_line(reader);
        *text = joined_text(reason != nullptr ? reason : first, reader);
        return strcmp(*text, "timeout") == 0 ? MULTIPATH_BUSY : MULTIPATH_OTHER;
    }
    if (line_is(first, "ok")) {
        char* more = next_written_line(reader);
        if (more == nullptr)
            return MULTIPATH_NONE;
        line_reader again = rejoin(first, more, *reader);
        *text = joined_text(next_written_line(&again), &again);
        *reader = again;
        return MULTIPATH_OTHER;
    }
    return MULTIPATH_LIST;
}

// The words of a line between blanks and brackets, one after the other: "active ready" of current daemons and
// "[active][ready]" of old ones give the same two words.
struct state_walk {
    const char* next;
};

// The next word, (start, length); false at the end of the line.
bool next_state_word(state_walk* walk, const char** start, size_t* length) {
    const char* c = walk->next;
    while (is_blank(*c) || *c == '[' || *c == ']')
        ++c;
    if (*c == '\0')
        return false;
    *start = c;
    while (*c != '\0' && !is_blank(*c) && *c != '[' && *c != ']')
        ++c;
    *length = static_cast<size_t>(c - *start);
    walk->next = c;
    return true;
}

// The checker states the daemon prints (print.c, snprint_chk_state), each with its verdict under an active dm
// state. "i/o pending" and "i/o timeout" are two words.
struct checker_state {
    const char* first;
    const char* second;  // null for a state of one word
    multipath_path_verdict verdict;
};
const checker_state checker_states[] = {
    {"ready", nullptr, MULTIPATH_PATH_READY},    {"ghost", nullptr, MULTIPATH_PATH_STANDBY},
    {"i/o", "pending", MULTIPATH_PATH_PENDING},  {"i/o", "timeout", MULTIPATH_PATH_FAULTY},
    {"faulty", nullptr, MULTIPATH_PATH_FAULTY},  {"shaky", nullptr, MULTIPATH_PATH_FAULTY},
    {"delayed", nullptr, MULTIPATH_PATH_FAULTY}, {"undef", nullptr, MULTIPATH_PATH_FAULTY},
};

// Where the list counts each verdict, and the mark the listing puts under its line (none under a ready one).
struct verdict_tally {
    int path_census::*count;
    const char* mark;
};
const verdict_tally verdict_tallies[] = {
    {&path_census::healthy, nullptr},                       // MULTIPATH_PATH_READY
    {&path_census::standby, " \\ standby path\n"},          // MULTIPATH_PATH_STANDBY
    {&path_census::pending, " \\ path check in flight\n"},  // MULTIPATH_PATH_PENDING
    {&path_census::faulty, " \\ faulty path detected!\n"},  // MULTIPATH_PATH_FAULTY
};

bool is_dm_state(const char* start, size_t length) {
    return word_is(start, length, "active") || word_is(start, length, "failed") || word_is(start, length, "undef");
}

// Lines of the tree: "|-+- policy=..." or "`-+- ..." a path group, "| |- ...", "| `- ...", "  |- ..." and
// "  `- ..." a path (0.4.9 and later); "\_ policy" a group and " \_ path" a path (older daemons).
bool is_path_line(const char* line) {
    if ((line[0] == '|' || line[0] == ' ') && line[1] == ' ' && (line[2] == '|' || line[2] == '`') && line[3] == '-' &&
        line[4] == ' ')
        return true;
    return line[0] == ' ' && line[1] == '\\' && line[2] == '_' && line[3] == ' ';
}

// A map heading stands at the start of a line: not a tree line, not the properties line.
bool is_map_heading(const char* line) {
    char c = line[0];
    if (c == ' ' || c == '\t' || c == '|' || c == '`' || c == '\\' || c == '[' || c == '\r')
        return false;
    return strncmp(line, "size=", 5) != 0;
}

bool is_properties_line(const char* line) {
    return strncmp(line, "size=", 5) == 0 || strncmp(line, "[size=", 6) == 0;
}

// The map's name in its heading: the first word, after a terminal's bold-on sequence and an action ("create:
// ") the daemon may put before it.
char* map_name(char* heading, size_t* length) {
    char* c = heading;
    if (c[0] == '\x1b' && c[1] == '[') {
        c += 2;
        while (*c >= '0' && *c <= '9')
            ++c;
        if (*c == 'm')
            ++c;
    }
    line_words words = split_words(c);
    if (words.count == 0) {
        *length = 0;
        return c;
    }
    int first = 0;
    if (words.count > 1 && words.length[0] > 1 && words.start[0][words.length[0] - 1] == ':')
        first = 1;
    *length = words.length[first];
    return const_cast<char*>(words.start[first]);
}

}  // namespace

bool multipath_orphan_line(const char* line) {
    line_words words = split_words(line);
    if (words.count < 6)
        return false;
    if (word_is(words.last, words.last_length, "orphan"))
        return word_is(words.start[4], words.length[4], "undef");
    if (word_is(words.last, words.last_length, "[orphan]"))
        return words.length[4] >= 7 && strncmp(words.start[4], "[undef]", 7) == 0;
    return false;
}

multipath_path_verdict multipath_line_verdict(const char* line) {
    state_walk walk{line};
    const char* previous = nullptr;
    size_t previous_length = 0;
    const char* start = nullptr;
    size_t length = 0;
    while (next_state_word(&walk, &start, &length)) {
        if (previous != nullptr && is_dm_state(previous, previous_length)) {
            const bool active = word_is(previous, previous_length, "active");
            for (const auto& state : checker_states) {
                if (!word_is(start, length, state.first))
                    continue;
                if (state.second != nullptr) {
                    state_walk after = walk;
                    const char* second = nullptr;
                    size_t second_length = 0;
                    if (!next_state_word(&after, &second, &second_length) ||
                        !word_is(second, second_length, state.second))
                        continue;
                }
                return active ? state.verdict : MULTIPATH_PATH_FAULTY;
            }
        }
        previous = start;
        previous_length = length;
    }
    return MULTIPATH_PATH_FAULTY;
}

multipath_answer multipath_paths_judge(char* reply, FILE* listing, path_census* census, const char** text) {
    *census = path_census{};
    *text = nullptr;
    line_reader reader{reply};
    char* header = next_written_line(&reader);
    multipath_answer answer = classify(header, &reader, text);
    if (answer != MULTIPATH_LIST)
        return answer;
    if (!is_path_header(header)) {
        *text = joined_text(header, &reader);
        return MULTIPATH_OTHER;
    }
    if (listing != nullptr)
        fprintf(listing, "%s\n", header);
    for (char* line = next_filled_line(&reader); line != nullptr; line = next_filled_line(&reader)) {
        if (listing != nullptr)
            fprintf(listing, "%s\n", line);
        if (multipath_orphan_line(line)) {
            ++census->orphans;
            continue;
        }
        const verdict_tally& tally = verdict_tallies[multipath_line_verdict(line)];
        ++(census->*tally.count);
        if (listing != nullptr && tally.mark != nullptr)
            fputs(tally.mark, listing);
    }
    return MULTIPATH_LIST;
}

multipath_answer multipath_maps_judge(char* reply, FILE* listing, map_census* census, const char** text) {
    *census = map_census{};
    *text = nullptr;
    line_reader reader{reply};
    char* first = next_written_line(&reader);
    multipath_answer answer = classify(first, &reader, text);
    if (answer != MULTIPATH_LIST)
        return answer;
    // Kept apart from the rest until the second line has shown this to be a tree.
    char* second = next_written_line(&reader);
    if (!is_map_heading(first) || second == nullptr || !is_properties_line(second)) {
        line_reader rest = second != nullptr ? rejoin(first, second, reader) : line_reader{first};
        *text = joined_text(next_written_line(&rest), &rest);
        return MULTIPATH_OTHER;
    }

    char* weakest_name = nullptr;
    size_t weakest_length = 0;
    char* current_name = nullptr;
    size_t current_length = 0;
    int current_healthy = 0;
    auto close_map = [&] {
        if (current_name == nullptr)
            return;
        if (weakest_name == nullptr || current_healthy < census->fewest_healthy) {
            census->fewest_healthy = current_healthy;
            weakest_name = current_name;
            weakest_length = current_length;
        }
    };
    for (char* line = first; line != nullptr; line = line == first ? second : next_filled_line(&reader)) {
        if (listing != nullptr)
            fprintf(listing, "%s\n", line);
        if (is_map_heading(line)) {
            close_map();
            ++census->maps;
            current_name = map_name(line, &current_length);
            current_healthy = 0;
        } else if (current_name != nullptr && is_path_line(line)) {
            const multipath_path_verdict verdict = multipath_line_verdict(line);
            if (verdict == MULTIPATH_PATH_READY || verdict == MULTIPATH_PATH_STANDBY)
                ++current_healthy;
        }
    }
    close_map();
    if (weakest_name != nullptr) {
        // Its line has been read and listed: the name can be ended in place.
        weakest_name[weakest_length] = '\0';
        peer_text_clean_in_place(weakest_name, MULTIPATH_TEXT_LIMIT);
        census->weakest = weakest_name;
    }
    return MULTIPATH_LIST;
}
