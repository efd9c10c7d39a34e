// The lenient JSON tokenizer: kinds, spans, child counts, both modes, the
// errors and where each leaves the cursor, calls that continue on the same
// cursor, and, at every nesting depth, the same results as the plain backward
// search through the stored tokens.
#include "json_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backward_search_tokenizer.h"

namespace {

using std::string_literals::operator""s;

struct token_case {
    std::string text;  // may hold NUL bytes: its size is the length given
    bool filling;
    uint32_t capacity;
    int32_t result;
    std::vector<json_token> tokens;  // the first tokens of the array after the call (filling mode)
    json_cursor cursor;              // the cursor after the call
};

constexpr int32_t O = TOKEN_OBJECT, A = TOKEN_ARRAY, S = TOKEN_STRING, W = TOKEN_SCALAR;
constexpr bool COUNT = false, FILL = true;

const token_case token_cases[] = {
    {"", COUNT, 0, 0, {}, {0, 0, -1}},
    {"", FILL, 4, 0, {}, {0, 0, -1}},
    {"[]", FILL, 4, 1, {{A, 0, 2, 0}}, {2, 1, -1}},
    {"[]", COUNT, 0, 1, {}, {2, 0, -1}},
    {R"({"a":1})", FILL, 3, 3, {{O, 0, 7, 1}, {S, 2, 3, 1}, {W, 5, 6, 0}}, {7, 3, -1}},
    {R"({"a":1})", COUNT, 0, 3, {}, {7, 0, -1}},
    {R"({"a":[1,"b"],"c":{"d":true}})",
     FILL,
     9,
     9,
     {{O, 0, 28, 2},
      {S, 2, 3, 1},
      {A, 5, 12, 2},
      {W, 6, 7, 0},
      {S, 9, 10, 0},
      {S, 14, 15, 1},
      {O, 17, 27, 1},
      {S, 19, 20, 1},
      {W, 22, 26, 0}},
     {28, 9, -1}},
    // Whitespace between tokens; the parent after a value is the enclosing object again.
    {"{ \"a\" :\t1 ,\n\"b\":\r2 }",
     FILL,
     9,
     5,
     {{O, 0, 20, 2}, {S, 3, 4, 1}, {W, 8, 9, 0}, {S, 13, 14, 1}, {W, 17, 18, 0}},
     {20, 5, -1}},
    // Truncated containers: counting does not check nesting, filling does.
    {R"({"a":1)", COUNT, 0, 3, {}, {6, 0, -1}},
    {R"({"a":1)", FILL, 8, JSON_TRUNCATED, {{O, 0, -1, 1}, {S, 2, 3, 1}, {W, 5, 6, 0}}, {6, 3, 1}},
    {"[[1]", FILL, 8, JSON_TRUNCATED, {{A, 0, -1, 1}, {A, 1, 4, 1}, {W, 2, 3, 0}}, {4, 3, 0}},
    // Closing brackets that match no open token of their kind.
    {"[1}", COUNT, 0, 2, {}, {3, 0, -1}},
    {"[1}", FILL, 8, JSON_BAD_CHAR, {{A, 0, -1, 1}, {W, 1, 2, 0}}, {2, 2, 0}},
    {"]", COUNT, 0, 0, {}, {1, 0, -1}},
    {"]", FILL, 8, JSON_BAD_CHAR, {}, {0, 0, -1}},
    {R"({"a":1}})", COUNT, 0, 3, {}, {8, 0, -1}},
    {R"({"a":1}})", FILL, 8, JSON_BAD_CHAR, {{O, 0, 7, 1}, {S, 2, 3, 1}, {W, 5, 6, 0}}, {7, 3, -1}},
    {"[{]}", FILL, 8, JSON_BAD_CHAR, {{A, 0, -1, 1}, {O, 1, -1, 0}}, {2, 2, 1}},
    // Every container still open when a call returns reads end -1, whatever the error.
    {"[[[1]", FILL, 8, JSON_TRUNCATED, {{A, 0, -1, 1}, {A, 1, -1, 1}, {A, 2, 5, 1}, {W, 3, 4, 0}}, {5, 4, 1}},
    {"[[[1]", FILL, 2, JSON_NO_ROOM, {{A, 0, -1, 1}, {A, 1, -1, 0}}, {2, 2, 1}},
    {"[[{\"a\":1]]",
     FILL,
     8,
     JSON_BAD_CHAR,
     {{A, 0, -1, 1}, {A, 1, -1, 1}, {O, 2, -1, 1}, {S, 4, 5, 1}, {W, 7, 8, 0}},
     {8, 5, 3}},
    // Strings that end too early: the cursor goes back to the opening quote.
    {"\"abc", COUNT, 0, JSON_TRUNCATED, {}, {0, 0, -1}},
    {"\"abc", FILL, 8, JSON_TRUNCATED, {}, {0, 0, -1}},
    {"[\"ab\\", FILL, 8, JSON_TRUNCATED, {{A, 0, -1, 0}}, {1, 1, 0}},
    {"\"ab\\", COUNT, 0, JSON_TRUNCATED, {}, {0, 0, -1}},
    {"\"\\u12", COUNT, 0, JSON_TRUNCATED, {}, {0, 0, -1}},
    {"\"\\u12", FILL, 8, JSON_TRUNCATED, {}, {0, 0, -1}},
    {"\"abc\0\""s, FILL, 8, JSON_TRUNCATED, {}, {0, 0, -1}},
    {"\"\\u1\0a\""s, FILL, 8, JSON_TRUNCATED, {}, {0, 0, -1}},
    // Escapes: a NUL after the backslash is not an escape letter.
    {"\"\\\0x\""s, FILL, 8, JSON_BAD_CHAR, {}, {0, 0, -1}},
    {"1 \"a\\qb\"", FILL, 8, JSON_BAD_CHAR, {{W, 0, 1, 0}}, {2, 1, -1}},
    {"\"\\u12G4\"", COUNT, 0, JSON_BAD_CHAR, {}, {0, 0, -1}},
    {"\"\\u00e9x\"", FILL, 8, 1, {{S, 1, 8, 0}}, {9, 1, -1}},
    {R"("\"\/\\\b\f\n\r\t\u0aF9")", FILL, 8, 1, {{S, 1, 23, 0}}, {24, 1, -1}},
    // Inside a string every other byte belongs to it: control bytes, DEL, bytes from 0x80 up.
    {"\"\x01\t\x7f\xc3\xa9\"", FILL, 8, 1, {{S, 1, 6, 0}}, {7, 1, -1}},
    // Scalars: any run of printable bytes; ", [ and { do not end one.
    {"1 2 3", FILL, 8, 3, {{W, 0, 1, 0}, {W, 2, 3, 0}, {W, 4, 5, 0}}, {5, 3, -1}},
    {"[1 2]", FILL, 8, 3, {{A, 0, 5, 2}, {W, 1, 2, 0}, {W, 3, 4, 0}}, {5, 3, -1}},
    {"\"x\"y", FILL, 8, 2, {{S, 1, 2, 0}, {W, 3, 4, 0}}, {4, 2, -1}},
    {"tru\"e{[x", FILL, 8, 1, {{W, 0, 8, 0}}, {8, 1, -1}},
    {"tru\"e{[x", COUNT, 0, 1, {}, {8, 0, -1}},
    {"\x7f", FILL, 8, JSON_BAD_CHAR, {}, {0, 0, -1}},
    {"[\xc3\xa9]", FILL, 8, JSON_BAD_CHAR, {{A, 0, -1, 0}}, {1, 1, 0}},
    {"ab\x80", COUNT, 0, JSON_BAD_CHAR, {}, {0, 0, -1}},
    {"1 a\x01", FILL, 8, JSON_BAD_CHAR, {{W, 0, 1, 0}}, {2, 1, -1}},
    // A NUL byte before the length ends the text.
    {"a\0b"s, FILL, 8, 1, {{W, 0, 1, 0}}, {1, 1, -1}},
    {"[1]\0]"s, FILL, 8, 2, {{A, 0, 3, 1}, {W, 1, 2, 0}}, {3, 2, -1}},
    // No room: the cursor stays at the token that did not fit.
    {"[1,2,3]", FILL, 2, JSON_NO_ROOM, {{A, 0, -1, 1}, {W, 1, 2, 0}}, {3, 2, 0}},
    {"[[1]]", FILL, 1, JSON_NO_ROOM, {{A, 0, -1, 0}}, {1, 1, 0}},
    {"x", FILL, 0, JSON_NO_ROOM, {}, {0, 0, -1}},
    {"\"x\"", FILL, 0, JSON_NO_ROOM, {}, {0, 0, -1}},
    // The leniency: a colon attaches the next token to whatever was stored last.
    {"[[1]:2]", FILL, 8, 4, {{A, 0, 7, 1}, {A, 1, 4, 1}, {W, 2, 3, 1}, {W, 5, 6, 0}}, {7, 4, -1}},
};

using tokenize_function = int32_t (*)(json_cursor*, const char*, size_t, json_token*, uint32_t);

// The tokenizer and the backward-search oracle both follow the table, so that comparing them elsewhere
// means something.
TEST(json_tokenize, follows_each_case_of_the_table) {
    const std::pair<const char*, tokenize_function> tokenizers[] = {{"json_tokenize", json_tokenize},
                                                                    {"backward search", backward_search::tokenize}};
    for (const auto& [tokenizer_name, tokenize] : tokenizers) {
        for (const auto& c : token_cases) {
            SCOPED_TRACE(tokenizer_name + (": " + testing::PrintToString(c.text)) +
                         (c.filling ? " filling" : " counting"));
            std::vector<json_token> tokens(c.capacity + 1, json_token{0, 0, 0, 0});
            json_cursor cursor = {0, 0, -1};
            const int32_t result =
                tokenize(&cursor, c.text.data(), c.text.size(), c.filling ? tokens.data() : nullptr, c.capacity);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(cursor.offset, c.cursor.offset);
            EXPECT_EQ(cursor.next_slot, c.cursor.next_slot);
            EXPECT_EQ(cursor.parent, c.cursor.parent);
            if (!c.filling)
                continue;
            for (size_t i = 0; i < c.tokens.size(); ++i) {
                SCOPED_TRACE("token " + std::to_string(i));
                EXPECT_EQ(tokens[i].kind, c.tokens[i].kind);
                EXPECT_EQ(tokens[i].begin, c.tokens[i].begin);
                EXPECT_EQ(tokens[i].end, c.tokens[i].end);
                EXPECT_EQ(tokens[i].child_count, c.tokens[i].child_count);
            }
            // Nothing is stored beyond the tokens listed, nor beyond the capacity.
            for (size_t i = c.tokens.size(); i < tokens.size(); ++i)
                EXPECT_EQ(tokens[i].kind, TOKEN_NONE) << "slot " << i;
        }
    }
}

TEST(json_tokenize, starts_at_the_cursor_offset) {
    const char text[] = "[1] [2]";
    json_cursor cursor = {3, 0, -1};
    json_token tokens[4] = {};
    EXPECT_EQ(json_tokenize(&cursor, text, 7, tokens, 4), 2);
    EXPECT_EQ(tokens[0].begin, 4);
    EXPECT_EQ(tokens[0].end, 7);
    cursor = {7, 0, -1};
    EXPECT_EQ(json_tokenize(&cursor, text, 7, tokens, 4), 0);
    cursor = {9, 0, -1};  // past the end: nothing is read
    EXPECT_EQ(json_tokenize(&cursor, text, 7, tokens, 4), 0);
    EXPECT_EQ(cursor.offset, 9u);
}

std::vector<json_token> fill_fresh(const std::string& text, int32_t* result, json_cursor* cursor) {
    *cursor = {0, 0, -1};
    const int32_t n = json_tokenize(cursor, text.data(), text.size(), nullptr, 0);
    std::vector<json_token> tokens(n > 0 ? static_cast<size_t>(n) : 0, json_token{0, 0, 0, 0});
    *cursor = {0, 0, -1};
    *result = json_tokenize(cursor, text.data(), text.size(), tokens.data(), static_cast<uint32_t>(tokens.size()));
    return tokens;
}

// After JSON_NO_ROOM a call with a larger array holding the same first tokens goes on where the first
// stopped, whatever the point at which the array ran full, and ends with what one call gives.
TEST(json_tokenize, continues_after_no_room_with_a_larger_array) {
    const std::string texts[] = {
        R"([{"Id":"a1","Image":"nginx","Labels":{"x":"y"},"Ports":[80,443]},{"Image":"redis"},3])",
        R"({"a":[1,"b"],"c":{"d":true}})",
        R"([[[1],2],[3,[4,[5]]]])",
        R"([{"a":1},{"b":[2,{"c":3}]})",  // truncated: the outer array stays open
        R"([{"a":1}],{"b":2}})",          // a closing bracket that matches nothing
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        int32_t whole_result;
        json_cursor whole_cursor;
        const std::vector<json_token> whole = fill_fresh(text, &whole_result, &whole_cursor);
        for (bool one_slot_more : {false, true}) {
            for (uint32_t first = 0; first < whole.size(); ++first) {
                SCOPED_TRACE("first capacity " + std::to_string(first) + (one_slot_more ? ", then one more" : ""));
                std::vector<json_token> tokens(whole.size() + 2, json_token{0, 0, 0, 0});
                json_cursor cursor = {0, 0, -1};
                ASSERT_EQ(json_tokenize(&cursor, text.data(), text.size(), tokens.data(), first), JSON_NO_ROOM);
                EXPECT_EQ(cursor.next_slot, first);
                // One slot more per call leaves every open container among an earlier call's tokens.
                int32_t result;
                uint32_t capacity = first;
                do {
                    capacity = one_slot_more ? capacity + 1 : static_cast<uint32_t>(whole.size());
                    result = json_tokenize(&cursor, text.data(), text.size(), tokens.data(), capacity);
                } while (result == JSON_NO_ROOM && capacity < whole.size());
                if (whole_result < 0) {
                    EXPECT_EQ(result, whole_result);
                } else {
                    EXPECT_GE(result, 0);
                }
                EXPECT_EQ(cursor.offset, whole_cursor.offset);
                EXPECT_EQ(cursor.next_slot, whole_cursor.next_slot);
                EXPECT_EQ(cursor.parent, whole_cursor.parent);
                for (size_t i = 0; i < whole.size(); ++i) {
                    EXPECT_EQ(tokens[i].kind, whole[i].kind) << i;
                    EXPECT_EQ(tokens[i].begin, whole[i].begin) << i;
                    EXPECT_EQ(tokens[i].end, whole[i].end) << i;
                    EXPECT_EQ(tokens[i].child_count, whole[i].child_count) << i;
                }
            }
        }
    }
}

// Nesting deeper than anything a reply holds: every bracket still finds its partner, and after each
// close the next token attaches to the enclosing array.
TEST(json_tokenize, matches_brackets_at_any_depth) {
    for (uint32_t depth : {3u, 255u, 256u, 257u, 600u}) {
        SCOPED_TRACE(depth);
        // depth arrays, the innermost holding 0, every other also holding a 1 after its inner array.
        std::string text(depth, '[');
        text += "0";
        for (uint32_t i = 1; i < depth; ++i)
            text += "],1";
        text += "]";
        int32_t result;
        json_cursor cursor;
        const std::vector<json_token> tokens = fill_fresh(text, &result, &cursor);
        ASSERT_EQ(result, static_cast<int32_t>(2 * depth));
        EXPECT_EQ(cursor.parent, -1);
        for (uint32_t level = 0; level < depth; ++level) {
            const json_token& array = tokens[level];
            ASSERT_EQ(array.kind, TOKEN_ARRAY) << level;
            EXPECT_EQ(array.begin, static_cast<int32_t>(level));
            EXPECT_EQ(array.end, static_cast<int32_t>(text.size() - 3 * level)) << level;
            EXPECT_EQ(array.child_count, level + 1 == depth ? 1 : 2) << level;
        }
        // The last token is the 1 of the outermost array, right before the final bracket.
        EXPECT_EQ(tokens.back().kind, TOKEN_SCALAR);
        EXPECT_EQ(tokens.back().begin, static_cast<int32_t>(text.size() - 2));
    }
}

// A comma after a key's value hands the parent back to the innermost open container, however much
// nesting the value held.
TEST(json_tokenize, comma_after_a_nested_value_returns_to_the_object) {
    std::string value;
    for (int i = 0; i < 300; ++i)
        value += "[";
    for (int i = 0; i < 300; ++i)
        value += "]";
    const std::string text = "{\"a\":" + value + ",\"b\":2}";
    int32_t result;
    json_cursor cursor;
    const std::vector<json_token> tokens = fill_fresh(text, &result, &cursor);
    ASSERT_EQ(result, 304);
    EXPECT_EQ(tokens[0].child_count, 2);  // "a" and "b"
    EXPECT_EQ(tokens[1].child_count, 1);
    EXPECT_EQ(tokens[302].kind, TOKEN_STRING);
    EXPECT_EQ(tokens[302].child_count, 1);
}

// Deep nesting of the shapes a reply takes (arrays of objects, keys whose values nest, commas after nested
// values) and of the ways one goes wrong, around the depths where a fixed stack of 256 would end: every
// call gives what the backward search gives, also when a call runs out of room deep inside and the next
// one finds containers of the earlier call still open.
TEST(json_tokenize, agrees_with_the_backward_search_at_every_depth) {
    for (uint32_t depth : {1u, 255u, 256u, 257u, 300u, 1000u}) {
        const std::string opens(depth, '['), closes(depth, ']');
        std::string objects;
        for (int i = 0; i < 40; ++i)
            objects += (i > 0 ? "," : "") + std::string(R"({"a":1,"b":[2,{"c":"d"}],"e":{}})");
        std::string keyed, keyed_closes;
        for (uint32_t i = 0; i < depth; ++i) {
            keyed += R"({"k":)";
            keyed_closes += R"(,"x":[3]})";
        }
        const std::pair<const char*, std::string> shapes[] = {
            {"arrays around objects", opens + objects + closes},
            {"keys whose values nest", keyed + "1" + keyed_closes},
            {"values at every level", opens + "0" +
                                          [&] {
                                              std::string rest;
                                              for (uint32_t i = 0; i < depth; ++i)
                                                  rest += R"(],{"v":[1]})";
                                              return rest;
                                          }()},
            {"truncated", opens + objects + closes.substr(1)},
            {"a bracket of the wrong kind", opens + objects + "}" + closes.substr(1)},
            {"one bracket too many", opens + objects + closes + "]"},
            {"an error in a string", opens + objects + R"(,"\q")" + closes},
        };
        for (const auto& [shape, text] : shapes) {
            SCOPED_TRACE(std::string(shape) + ", depth " + std::to_string(depth));
            json_cursor cursor = {0, 0, -1};
            const int32_t n = json_tokenize(&cursor, text.data(), text.size(), nullptr, 0);
            const uint32_t all = n > 0 ? static_cast<uint32_t>(n) : 0;
            EXPECT_EQ(backward_search::compare_calls(text.data(), text.size(), {0, 0, -1}, {all}), "");
            // Out of room just inside, at and below the deepest level, and in the middle of the objects.
            for (uint32_t first : {depth - 1, depth, depth + 1, depth + all / 2, all - 1}) {
                if (first < all) {
                    EXPECT_EQ(backward_search::compare_calls(text.data(), text.size(), {0, 0, -1},
                                                             {first, first + 1, first + 7, all}),
                              "");
                }
            }
        }
    }
}

// A length beyond what the 32-bit offsets index is refused before a byte is read; the largest one
// indexed is read (up to the NUL that ends this text).
TEST(json_tokenize, refuses_a_length_it_cannot_index) {
    const char text[] = "[1]";
    for (bool filling : {false, true}) {
        SCOPED_TRACE(filling ? "filling" : "counting");
        json_token tokens[4] = {};
        json_cursor cursor = {0, 0, -1};
        EXPECT_EQ(json_tokenize(&cursor, text, JSON_MAX_LENGTH + 1, filling ? tokens : nullptr, 4), JSON_TOO_LONG);
        EXPECT_EQ(cursor.offset, 0u);
        EXPECT_EQ(cursor.next_slot, 0u);
        EXPECT_EQ(cursor.parent, -1);
        EXPECT_EQ(tokens[0].kind, TOKEN_NONE);
        EXPECT_EQ(json_tokenize(&cursor, text, SIZE_MAX, filling ? tokens : nullptr, 4), JSON_TOO_LONG);
        EXPECT_EQ(json_tokenize(&cursor, text, JSON_MAX_LENGTH, filling ? tokens : nullptr, 4), 2);
        EXPECT_EQ(cursor.offset, 3u);
    }
}

}  // namespace
