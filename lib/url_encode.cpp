// Percent-encoding for URL queries. Letters and digits are those of the
// default POSIX locale; the probes never change their locale.
#include "url_encode.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Encodes text for a URL query: unreserved characters pass through, a space becomes '+', and other
// bytes become '%' with two lowercase digits from hex_digit. hex_value maps one digit back, in
// either case, and expects a valid hex digit: 'B' gives 1 + 10 = 11.
char hex_value(char c) {
    if (isdigit(static_cast<unsigned char>(c)))
        return static_cast<char>(c - '0');
    return static_cast<char>(tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

char hex_digit(char value) {
    static const char digits[] = "0123456789abcdef";
    return digits[value & 15];
}

char* url_encode(const char* text) {
    const size_t length = strlen(text);
    // Each byte may grow to three, plus the final NUL; this bound keeps the size computed below
    // from wrapping.
    if (length > (SIZE_MAX - 1) / 3)
        return nullptr;
    auto* encoded = static_cast<char*>(malloc(length * 3 + 1));
    if (encoded == nullptr)
        return nullptr;
    char* out = encoded;
    for (const char* p = text; *p != '\0'; ++p) {
        // Unsigned, so that bytes above 127 are valid for isalnum and shift cleanly: 0xE9 splits
        // into 14 and 9, giving "%e9".
        const auto c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            *out++ = static_cast<char>(c);
        } else if (c == ' ') {
            *out++ = '+';
        } else {
            *out++ = '%';
            *out++ = hex_digit(static_cast<char>(c >> 4));
            *out++ = hex_digit(static_cast<char>(c & 15));
        }
    }
    *out = '\0';
    return encoded;
}
