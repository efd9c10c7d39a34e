// Outside text cleaned for the status line. Input: one byte of limit, then the
// text. Checked: the result is at most the limit and at most the text long,
// holds no '|', DEL or byte below 0x20, equals the text byte for byte apart
// from those replacements, and never ends inside a character: where the text
// is well-formed UTF-8 the result is too, and it is the longest such prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "peer_text.h"

namespace {

void check(bool condition) {
    if (!condition)
        abort();
}

// Length of the well-formed UTF-8 prefix of text, written from the definition of the encoding's
// code point ranges rather than from the byte tables of the code under test.
size_t valid_prefix(const unsigned char* text, size_t length) {
    size_t at = 0;
    while (at < length) {
        const unsigned char lead = text[at];
        size_t size = lead < 0x80             ? 1
                      : (lead & 0xe0) == 0xc0 ? 2
                      : (lead & 0xf0) == 0xe0 ? 3
                      : (lead & 0xf8) == 0xf0 ? 4
                                              : 0;
        if (size == 0 || length - at < size)
            return at;
        uint32_t code = size == 1 ? lead : lead & (0x7f >> size);
        for (size_t i = 1; i < size; ++i) {
            if ((text[at + i] & 0xc0) != 0x80)
                return at;
            code = code << 6 | (text[at + i] & 0x3f);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[size] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return at;
        at += size;
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t max_bytes = data[0];
    const auto* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    const size_t kept = peer_text_cut(text, length, max_bytes);
    char* clean = peer_text_clean(text, length, max_bytes);
    check(strlen(clean) == kept);
    // All of a short text; of a longer one, at most the limit and at most one character (3 bytes) less.
    if (length <= max_bytes)
        check(kept == length);
    else
        check(kept <= max_bytes && kept + 3 >= max_bytes);
    for (size_t i = 0; i < kept; ++i) {
        const auto in = static_cast<unsigned char>(text[i]);
        const bool replaced = in < 0x20 || in == 0x7f || in == '|';
        check(clean[i] == (replaced ? PEER_TEXT_REPLACEMENT : text[i]));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t valid = valid_prefix(bytes, length);
    if (valid == length && kept < length) {
        // Well-formed text: the result ends between characters, and the next character would not have fitted.
        check(valid_prefix(bytes, kept) == kept);
        const unsigned char lead = bytes[kept];
        const size_t next = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        check(kept + next > max_bytes);
    }
    free(clean);
    return 0;
}
