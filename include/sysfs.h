// Readers of sysfs and of line-oriented kernel files. Every operation that
// takes a path takes it as a printf-style format and its arguments; a path
// that cannot be formatted is fatal ("vasprintf has failed"). A missing or
// unreadable file is reported by the result (none, or 0), never printed.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>

// Entry type codes as directory reading gives them, for building type masks.
#define SYSFS_TYPE_PIPE 1u     // DT_FIFO
#define SYSFS_TYPE_CHAR 2u     // DT_CHR
#define SYSFS_TYPE_DIR 4u      // DT_DIR
#define SYSFS_TYPE_BLOCK 6u    // DT_BLK
#define SYSFS_TYPE_FILE 8u     // DT_REG
#define SYSFS_TYPE_LINK 10u    // DT_LNK
#define SYSFS_TYPE_SOCKET 12u  // DT_SOCK

/// True when something exists at the path (an existence test, no access rights asked).
bool sysfs_path_exists(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Opens the directory and stores its handle at *dir; fatal "Cannot open <path>" when it cannot be opened.
void sysfs_open_dir(DIR** dir, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Next entry whose type code shares a bit with type_mask, never "." or ".."; null at the end;
/// fatal "readdir() failure" on a read error. The entry lives until the next read or the closing.
struct dirent* sysfs_next_entry(DIR* dir, unsigned type_mask);

/// Closes a handle from sysfs_open_dir; the platform's result of closing it.
int sysfs_close_dir(DIR* dir);

/// Opens the file for reading as a stream; null with errno set when it cannot be opened. Every reader of a
/// kernel file opens it here.
FILE* sysfs_open_file(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// First line of the file without its newline, as a new text the caller frees;
/// null when the file cannot be opened or holds nothing.
char* sysfs_first_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The unsigned 64-bit number at the start of the file's first line (0x hex, leading-0 octal,
/// else decimal); 0 when the file cannot be read, holds no number or the number is out of range.
uint64_t sysfs_read_number(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// 1 after storing at *value the number sysfs_read_number reads; 0 when the file cannot be read,
/// holds no number or the number is out of range, storing nothing: a failed reading, told from a 0.
int sysfs_try_read_number(uint64_t* value, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// The conversion of sysfs_read_number on a NUL-terminated text: base from the prefix, leading
/// white space skipped, trailing text ignored, a minus sign negates modulo 2^64; 0 for no number
/// or a number out of range.
uint64_t sysfs_number_from_text(const char* text);

/// 1 after storing at *value the number sysfs_number_from_text reads from text; 0 for no number or
/// a number out of range, storing nothing.
int sysfs_number_parse(const char* text, uint64_t* value);

/// 1 after storing at *value the base-10 number (clamped to the 64-bit range) that follows key and
/// one white-space character at the start of line; 0 when the line does not match, storing nothing.
int line_key_value(const char* line, const char* key, int64_t* value);
