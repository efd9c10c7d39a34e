// The percent-encoder on arbitrary texts: the output holds only unreserved
// bytes, '+' and %xx with lowercase digits, is at most three bytes per input
// byte, and decodes back to the input.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "url_encode.h"

namespace {

void check(bool condition) {
    if (!condition)
        abort();
}

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    check(c >= 'a' && c <= 'f');
    return c - 'a' + 10;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    char* encoded = url_encode(text.c_str());
    check(encoded != nullptr);
    const size_t length = strlen(encoded);
    check(length <= 3 * text.size());
    std::string decoded;
    for (size_t i = 0; i < length; ++i) {
        const char c = encoded[i];
        if (c == '%') {
            check(i + 2 < length + 1 && encoded[i + 1] != '\0' && encoded[i + 2] != '\0');
            const int byte = digit_value(encoded[i + 1]) * 16 + digit_value(encoded[i + 2]);
            // A byte that could stand for itself is never escaped.
            check(!isalnum(byte) && byte != '-' && byte != '.' && byte != '_' && byte != '~' && byte != ' ');
            check(hex_value(encoded[i + 1]) == digit_value(encoded[i + 1]));
            decoded += static_cast<char>(byte);
            i += 2;
        } else if (c == '+') {
            decoded += ' ';
        } else {
            check(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~');
            decoded += c;
        }
    }
    check(decoded == text);
    free(encoded);
    return 0;
}
