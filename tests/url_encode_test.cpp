// Percent-encoding of query texts and the two hexadecimal helpers.
#include "url_encode.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Compares url_encode with whole expected strings, releasing each result with free, and checks the
// digit helpers in both directions, with hex_value taking either case and hex_digit giving lower
// case.
TEST(url_encode, keeps_unreserved_bytes_and_escapes_the_rest) {
    // A space becomes "+", so a literal plus must become "%2b". Escaping works per byte: é is two
    // bytes and gives two escapes.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"{\"status\":{\"running\":true}}", "%7b%22status%22%3a%7b%22running%22%3atrue%7d%7d"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a+b"},
        {"/?&=+%", "%2f%3f%26%3d%2b%25"},
        {"\x01\x7f\x80\xff", "%01%7f%80%ff"},
        {"\xc3\xa9", "%c3%a9"},
    };
    for (const auto& [text, encoded] : cases) {
        char* result = url_encode(text);
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, encoded) << text;
        free(result);
    }
}

TEST(hex_helpers, convert_single_digits) {
    const std::pair<char, int> values[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'A', 10}, {'f', 15}, {'F', 15}};
    for (const auto& [digit, value] : values)
        EXPECT_EQ(hex_value(digit), value) << digit;
    // Only the low four bits count: 0x1f gives 'f' and 0xa0 gives '0'.
    const std::pair<int, char> digits[] = {{0, '0'}, {9, '9'}, {10, 'a'}, {15, 'f'}, {0x1f, 'f'}, {0xa0, '0'}};
    for (const auto& [value, digit] : digits)
        EXPECT_EQ(hex_digit(static_cast<char>(value)), digit) << value;
}

}  // namespace
