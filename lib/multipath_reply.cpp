// Judgement of the multipath daemon's path list.
#include "multipath_reply.h"

#include <cstring>

// One or more blanks, an optional "[", active, an optional "]", any blanks, an optional "[", ready, an optional
// "]", one or more blanks. Each bracket expression holds a space and a tab character.
const char healthy_path_pattern[] = "[ \t]+\\[?active\\]?[ \t]*\\[?ready\\]?[ \t]+";

namespace {

// Joins the remaining lines of a refused command in place, each separated by one blank, and returns the start.
// The text only shrinks, so it never leaves the reply.
const char* join_remaining_lines(char** saved) {
    char* start = nullptr;
    char* end = nullptr;
    for (char* line = strtok_r(nullptr, "\n", saved); line != nullptr; line = strtok_r(nullptr, "\n", saved)) {
        size_t length = strlen(line);
        if (start == nullptr) {
            start = line;
            end = line + length;
            continue;
        }
        *end++ = ' ';
        memmove(end, line, length);
        end += length;
        *end = '\0';
    }
    return start;
}

}  // namespace

int multipath_reply_judge(char* reply, const regex_t* healthy, FILE* listing, const char** failure_text) {
    int faulty = 0;
    int line_number = 1;
    char* saved = nullptr;
    for (char* line = strtok_r(reply, "\n", &saved); line != nullptr; line = strtok_r(nullptr, "\n", &saved)) {
        // The daemon starts the answer to a command it refused or gave up on with a line "fail", followed by
        // its reason (e.g. "timeout"). That is no path list: the caller reports it.
        if (line_number == 1 && strcmp(line, "fail") == 0) {
            const char* reason = join_remaining_lines(&saved);
            *failure_text = reason != nullptr ? reason : line;
            return -1;
        }
        if (listing != nullptr)
            fprintf(listing, "%s\n", line);
        if (line_number != 1 && regexec(healthy, line, 0, nullptr, 0) != 0) {
            ++faulty;
            if (listing != nullptr)
                fputs(" \\ faulty path detected!\n", listing);
        }
        ++line_number;
    }
    return faulty;
}
