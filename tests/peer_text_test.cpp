// Outside text for the status line: '|', DEL and control bytes replaced, and a
// cut that never splits a UTF-8 character.
#include "peer_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct clean_case {
    std::string text;
    size_t max_bytes;
    std::string clean;
};

TEST(peer_text_clean, replaces_what_could_end_the_line_or_start_data) {
    const clean_case cases[] = {
        // Plain text, bytes from 0x80 up and the other printable bytes stay as they are.
        {"engine restarting", 200, "engine restarting"},
        {"caf\xc3\xa9 'x' \"y\" =\\ ~", 200, "caf\xc3\xa9 'x' \"y\" =\\ ~"},
        {"", 200, ""},
        // A '|' would start performance data; line ends, tabs, NUL, other control bytes and DEL: one '?' each.
        {"engine restarting | containers_total=0", 200, "engine restarting ? containers_total=0"},
        {"a\nvessel containers OK: 0", 200, "a?vessel containers OK: 0"},
        {"a\r\n\tb", 200, "a???b"},
        {std::string("a\0b", 3), 200, "a?b"},
        {"\x01\x1f\x7f\x20", 200, "??? "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        char* clean = peer_text_clean(c.text.data(), c.text.size(), c.max_bytes);
        EXPECT_EQ(std::string(clean), c.clean);
        free(clean);
    }
}

TEST(peer_text_clean, cuts_only_between_characters) {
    const std::string e_acute = "\xc3\xa9";       // 2 bytes
    const std::string euro = "\xe2\x82\xac";      // 3 bytes
    const std::string clef = "\xf0\x9d\x84\x9e";  // 4 bytes
    const clean_case cases[] = {
        // Short enough: all of it, whatever it holds.
        {"abc", 3, "abc"},
        {"ab" + euro, 5, "ab" + euro},
        // ASCII is cut at the limit itself.
        {"abcd", 3, "abc"},
        {"abcd", 0, ""},
        // A character that would not fit whole is left out whole, at each of its bytes.
        {"ab" + e_acute, 3, "ab"},
        {"ab" + euro, 3, "ab"},
        {"ab" + euro, 4, "ab"},
        {"a" + clef + "b", 4, "a"},
        {"a" + clef + "b", 5, "a" + clef},
        {e_acute + e_acute + e_acute, 5, e_acute + e_acute},
        // Bytes that start no well-formed character count one byte each: a stray continuation byte,
        // a lead without its continuation, an overlong form, a surrogate.
        {"ab\x80\x80\x80", 4, "ab\x80\x80"},
        {"ab\xc3z", 3, "ab\xc3"},
        {"a\xc0\xafz", 2, "a\xc0"},
        {"a\xed\xa0\x80z", 3, "a\xed\xa0"},
        // The cut comes first, the replacement after it.
        {"|\n|" + euro, 5, "???"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max_bytes));
        EXPECT_EQ(peer_text_cut(c.text.data(), c.text.size(), c.max_bytes), c.clean.size());
        char* clean = peer_text_clean(c.text.data(), c.text.size(), c.max_bytes);
        EXPECT_EQ(std::string(clean), c.clean);
        free(clean);
    }
}

}  // namespace
