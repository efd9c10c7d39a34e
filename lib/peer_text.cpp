// Outside text for the status line. A line feed or carriage return would end
// the one line the scheduler reads and start a forged one; a '|' would start
// performance data of the peer's choosing; a cut inside a multi-byte UTF-8
// character leaves a broken character at the end of the line.
#include "peer_text.h"

#include <cstring>

#include "probe.h"

namespace {

// Bytes of the well-formed UTF-8 character that starts at text[at], or 1 for a byte that starts none
// (a stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF, a cut sequence).
size_t character_size(const unsigned char* text, size_t length, size_t at) {
    const unsigned char lead = text[at];
    size_t size = 1;
    unsigned char low = 0x80;  // bounds of the second byte, narrowed for the leads that need it
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        size = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        size = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        size = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    if (size == 1 || length - at < size)
        return 1;
    if (text[at + 1] < low || text[at + 1] > high)
        return 1;
    for (size_t i = 2; i < size; ++i)
        if (text[at + i] < 0x80 || text[at + i] > 0xbf)
            return 1;
    return size;
}

}  // namespace

size_t peer_text_cut(const char* text, size_t length, size_t max_bytes) {
    if (length <= max_bytes)
        return length;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    for (;;) {
        const size_t size = character_size(bytes, length, at);
        if (at + size > max_bytes)
            return at;
        at += size;
    }
}

namespace {

void replace_unsafe_bytes(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '|')
            text[i] = PEER_TEXT_REPLACEMENT;
    }
}

}  // namespace

char* peer_text_clean(const char* text, size_t length, size_t max_bytes) {
    const size_t kept = peer_text_cut(text, length, max_bytes);
    auto* clean = static_cast<char*>(alloc_zeroed(kept + 1));
    if (kept > 0)
        memcpy(clean, text, kept);
    replace_unsafe_bytes(clean, kept);
    return clean;
}

void peer_text_clean_in_place(char* text, size_t max_bytes) {
    const size_t kept = peer_text_cut(text, strlen(text), max_bytes);
    text[kept] = '\0';
    replace_unsafe_bytes(text, kept);
}
