// Text from outside the probe (a peer's reply, a command-line argument) made
// safe to print inside a status line or a one-line report.
#pragma once

#include <cstddef>

/// The byte every '|', DEL and byte below 0x20 of a cleaned text becomes.
constexpr char PEER_TEXT_REPLACEMENT = '?';

/// Length of the longest prefix of text[0..length) that is at most max_bytes long and does not end inside a
/// UTF-8 character: a multi-byte character that would not fit whole is left out whole. Bytes that begin no
/// well-formed character count as characters of one byte.
size_t peer_text_cut(const char* text, size_t length, size_t max_bytes);

/// New NUL-terminated text (the caller frees it) of the first peer_text_cut(text, length, max_bytes) bytes of
/// text, every '|', DEL (0x7f) and byte below 0x20 (NUL, line feed and carriage return included) replaced by
/// PEER_TEXT_REPLACEMENT, so that it can neither end the line nor start performance data. Allocation failure
/// is fatal.
char* peer_text_clean(const char* text, size_t length, size_t max_bytes);

/// Cleans the NUL-terminated text in place as peer_text_clean does: cuts it at peer_text_cut(text, strlen(text),
/// max_bytes) and replaces every '|', DEL and byte below 0x20 by PEER_TEXT_REPLACEMENT.
void peer_text_clean_in_place(char* text, size_t max_bytes);
