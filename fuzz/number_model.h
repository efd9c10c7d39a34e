// The fuzz targets' model of the kernel-file number rule, written digit by digit
// and apart from the library's strtoull: white space, a sign, the base from the
// prefix (0x/0X hex, a leading 0 octal, else decimal), then digits of that base
// whose value fits 64 bits; a minus sign negates modulo 2^64.
#pragma once

#include <cstdint>

struct modelled_number {
    bool parsed;     // false: no digit of the base, or a value beyond 64 bits
    uint64_t value;  // 0 when not parsed
};

inline int model_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

inline bool model_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The number at the start of text (a NUL ends it).
inline modelled_number model_number(const char* p) {
    while (model_is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && model_digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    if (model_digit_value(*p) >= static_cast<int>(base))
        return {false, 0};
    uint64_t value = 0;
    for (; model_digit_value(*p) < static_cast<int>(base); ++p) {
        unsigned digit = static_cast<unsigned>(model_digit_value(*p));
        if (value > (UINT64_MAX - digit) / base)
            return {false, 0};
        value = value * base + digit;
    }
    return {true, negative ? 0 - value : value};
}
