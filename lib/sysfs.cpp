// Readers of sysfs and of line-oriented kernel files, with printf-style paths.
#include "sysfs.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"

namespace {

// The operation's own copy of the formatted path; the caller frees it.
__attribute__((format(printf, 1, 0))) char* format_path(const char* format, va_list args) {
    char* path = nullptr;
    if (vasprintf(&path, format, args) < 0)
        probe_fail(PROBE_UNKNOWN, errno, "vasprintf has failed");
    return path;
}

char* first_line_of(const char* path) {
    FILE* file = sysfs_open_file("%s", path);
    if (file == nullptr)
        return nullptr;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, file);
    fclose(file);
    if (length <= 0) {
        free(line);
        return nullptr;
    }
    // A NUL byte inside the line ends the text there.
    size_t text_length = strlen(line);
    if (text_length > 0 && line[text_length - 1] == '\n')
        line[text_length - 1] = '\0';
    return line;
}

}  // namespace

FILE* sysfs_open_file(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* path = format_path(format, args);
    va_end(args);
    FILE* file = fopen(path, "r");
    int saved = errno;  // callers report the error of the opening
    free(path);
    errno = saved;
    return file;
}

bool sysfs_path_exists(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* path = format_path(format, args);
    va_end(args);
    struct stat status;
    bool exists = stat(path, &status) == 0;
    int saved = errno;  // callers report the error that the test left
    free(path);
    errno = saved;
    return exists;
}

void sysfs_open_dir(DIR** dir, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* path = format_path(format, args);
    va_end(args);
    *dir = opendir(path);
    if (*dir == nullptr)
        probe_fail(PROBE_UNKNOWN, errno, "Cannot open %s", path);
    free(path);
}

struct dirent* sysfs_next_entry(DIR* dir, unsigned type_mask) {
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                probe_fail(PROBE_UNKNOWN, errno, "readdir() failure");
            return nullptr;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // Bitwise, as callers ask for "regular file" with 8: links (10) and sockets (12) share that bit.
        if ((entry->d_type & type_mask) != 0)
            return entry;
    }
}

int sysfs_close_dir(DIR* dir) {
    return closedir(dir);
}

char* sysfs_first_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* path = format_path(format, args);
    va_end(args);
    char* line = first_line_of(path);
    free(path);
    return line;
}

int sysfs_number_parse(const char* text, uint64_t* value) {
    char* end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(text, &end, 0);
    if (end == text || errno == ERANGE)
        return 0;
    *value = number;
    return 1;
}

uint64_t sysfs_number_from_text(const char* text) {
    uint64_t value = 0;
    return sysfs_number_parse(text, &value) != 0 ? value : 0;
}

namespace {

__attribute__((format(printf, 2, 0))) int read_number_of(uint64_t* value, const char* format, va_list args) {
    char* path = format_path(format, args);
    // The formatted path goes on as plain text: none of its characters is read as a format.
    char* line = sysfs_first_line("%s", path);
    free(path);
    if (line == nullptr)
        return 0;
    int parsed = sysfs_number_parse(line, value);
    free(line);
    return parsed;
}

}  // namespace

uint64_t sysfs_read_number(const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint64_t value = 0;
    int parsed = read_number_of(&value, format, args);
    va_end(args);
    return parsed != 0 ? value : 0;
}

int sysfs_try_read_number(uint64_t* value, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int parsed = read_number_of(value, format, args);
    va_end(args);
    return parsed;
}

int line_key_value(const char* line, const char* key, int64_t* value) {
    if (*line == '\0')
        return 0;
    size_t key_length = strlen(key);
    // The key must be followed by at least one character: the separator.
    if (strnlen(line, key_length + 1) <= key_length)
        return 0;
    if (memcmp(line, key, key_length) != 0)
        return 0;
    // total_rss must not match total_rss_huge: the key ends at white space.
    if (isspace(static_cast<unsigned char>(line[key_length])) == 0)
        return 0;
    *value = strtoll(line + key_length, nullptr, 10);
    return 1;
}
