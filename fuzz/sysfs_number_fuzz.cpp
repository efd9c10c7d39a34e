// The text-to-number conversion of sysfs_read_number, from arbitrary bytes (the
// text ends at the first NUL or at the end of the input). Every result is checked
// against a conversion done here digit by digit: white space, sign, the base from
// the prefix (0x/0X hex, a leading 0 octal, else decimal), 0 for no digits or a
// value beyond 64 bits, a minus sign negating modulo 2^64.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sysfs.h"

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

uint64_t expected_number(const char* p) {
    while (is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    if (digit_value(*p) >= static_cast<int>(base))
        return 0;  // no digits
    uint64_t value = 0;
    for (; digit_value(*p) < static_cast<int>(base); ++p) {
        unsigned digit = static_cast<unsigned>(digit_value(*p));
        if (value > (UINT64_MAX - digit) / base)
            return 0;  // out of range
        value = value * base + digit;
    }
    return negative ? 0 - value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    uint64_t got = sysfs_number_from_text(text.c_str());
    if (got != expected_number(text.c_str()))
        abort();
    return 0;
}
