// The key-value line matcher of the kernel's statistics files, from arbitrary
// bytes. The first byte picks the key: with its high bit set, one of the keys of
// memory.stat; otherwise its low five bits give the length of a key taken from
// the bytes that follow. The rest is the line. Each answer is checked against the
// rule worked out here: key, one white-space character, then a base-10 number
// clamped to 64 bits; a refused line stores nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysfs.h"

namespace {

const char* const stat_keys[] = {"total_cache",   "total_rss",        "total_swap",   "total_unevictable",
                                 "total_pgfault", "total_pgmajfault", "total_pgpgin", "total_pgpgout"};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int64_t expected_value(const char* p) {
    while (is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Magnitude up to 2^63; beyond it the value is clamped.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    bool clamped = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (clamped || magnitude > (limit - digit) / 10) {
            clamped = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (clamped)
        return negative ? INT64_MIN : INT64_MAX;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string key;
    size_t at = 1;
    if ((data[0] & 0x80) != 0) {
        key = stat_keys[data[0] & 7];
    } else {
        size_t length = std::min<size_t>(data[0] & 31, size - 1);
        key.assign(reinterpret_cast<const char*>(data + 1), length);
        key = key.c_str();  // a key is a C text: it ends at a NUL
        at += length;
    }
    std::string line(reinterpret_cast<const char*>(data + at), size - at);
    const char* text = line.c_str();

    size_t line_length = strlen(text);
    bool matches = line_length > 0 && line_length > key.size() && memcmp(text, key.data(), key.size()) == 0 &&
                   is_space(text[key.size()]);
    const int64_t untouched = 0x5eed5eed5eed5eed;
    int64_t value = untouched;
    int result = line_key_value(text, key.c_str(), &value);
    if (result != (matches ? 1 : 0))
        abort();
    if (!matches && value != untouched)
        abort();
    if (matches && value != expected_value(text + key.size()))
        abort();
    return 0;
}
