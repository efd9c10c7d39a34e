// The JSON tokenizer on arbitrary bytes. Input: one byte choosing a first
// capacity and one choosing a start offset, then the text. Checked: every
// stored token's span lies inside the text and fits its kind; counting and
// filling agree on texts that fill without error; the cursor never ends before
// where it started nor past the end; a fill that ran out of room and continues
// with a larger array ends exactly like one call with room enough; and every
// call gives the result, cursor and tokens of the plain backward search
// through the stored tokens, at any nesting depth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json_tokenizer.h"
#include "tests/backward_search_tokenizer.h"

namespace {

void check(bool condition) {
    if (!condition)
        abort();
}

bool same_tokens(const std::vector<json_token>& a, const std::vector<json_token>& b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (a[i].kind != b[i].kind || a[i].begin != b[i].begin || a[i].end != b[i].end ||
            a[i].child_count != b[i].child_count)
            return false;
    return true;
}

void check_tokens(const unsigned char* text, size_t length, const std::vector<json_token>& tokens, uint32_t stored,
                  bool complete) {
    int64_t children = 0;
    for (uint32_t i = 0; i < stored; ++i) {
        const json_token& token = tokens[i];
        check(token.begin >= 0 && static_cast<size_t>(token.begin) < length + 1);
        check(token.child_count >= 0);
        children += token.child_count;
        if (i > 0)
            check(token.begin > tokens[i - 1].begin);  // document order
        switch (token.kind) {
            case TOKEN_OBJECT:
            case TOKEN_ARRAY:
                check(text[token.begin] == (token.kind == TOKEN_OBJECT ? '{' : '['));
                if (token.end == -1) {
                    check(!complete);
                } else {
                    check(token.end > token.begin && static_cast<size_t>(token.end) <= length);
                    check(text[token.end - 1] == (token.kind == TOKEN_OBJECT ? '}' : ']'));
                }
                break;
            case TOKEN_STRING:
                check(token.begin >= 1 && token.end >= token.begin && static_cast<size_t>(token.end) < length);
                check(text[token.begin - 1] == '"' && text[token.end] == '"');
                check(memchr(text + token.begin, 0, static_cast<size_t>(token.end - token.begin)) == nullptr);
                break;
            case TOKEN_SCALAR:
                check(token.end > token.begin && static_cast<size_t>(token.end) <= length);
                for (int32_t k = token.begin; k < token.end; ++k)
                    check(text[k] >= 0x20 && text[k] <= 0x7e);
                break;
            default:
                check(false);
        }
    }
    // Every child is a stored token attached to an earlier one.
    check(children < static_cast<int64_t>(stored) || stored == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t capacity_choice = data[0];
    const uint8_t start_choice = data[1];
    const size_t length = size - 2;
    // An exact-size copy, so that a read past the end is caught.
    auto* text = static_cast<unsigned char*>(malloc(length > 0 ? length : 1));
    memcpy(text, data + 2, length);
    const char* chars = reinterpret_cast<const char*>(text);

    json_cursor counting = {0, 0, -1};
    const int32_t n = json_tokenize(&counting, chars, length, nullptr, 0);
    check(counting.offset <= length && counting.next_slot == 0);
    check(n >= JSON_TRUNCATED);

    // The same calls through the backward search: one fill with the room counted, a fill that runs out of
    // room at the chosen point and goes on one slot more per call, and a call that starts inside the text.
    const uint32_t room = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t start = static_cast<uint32_t>(start_choice % (length + 1));
    check(backward_search::compare_calls(chars, length, {0, 0, -1}, {room}).empty());
    if (room > 0) {
        std::vector<uint32_t> growing;
        for (uint32_t capacity = capacity_choice % room; capacity < room && growing.size() < 64; ++capacity)
            growing.push_back(capacity);
        growing.push_back(room);
        check(backward_search::compare_calls(chars, length, {0, 0, -1}, growing).empty());
    }
    check(backward_search::compare_calls(chars, length, {start, 0, -1}, {static_cast<uint32_t>(length + 1)}).empty());

    if (n < 0) {
        check(n != JSON_NO_ROOM);
        free(text);
        return 0;
    }
    check(static_cast<size_t>(n) <= length);

    // One call with exactly the room counted.
    std::vector<json_token> whole(static_cast<size_t>(n) + 1, json_token{0, 0, 0, 0});
    json_cursor cursor = {0, 0, -1};
    const int32_t filled = json_tokenize(&cursor, chars, length, whole.data(), static_cast<uint32_t>(n));
    check(filled != JSON_NO_ROOM);
    check(cursor.offset <= length && cursor.next_slot <= static_cast<uint32_t>(n));
    check(cursor.parent >= -1 && cursor.parent < static_cast<int32_t>(cursor.next_slot));
    check(whole[static_cast<size_t>(n)].kind == TOKEN_NONE);
    if (filled >= 0) {
        check(filled == n && cursor.next_slot == static_cast<uint32_t>(n));
        check(cursor.offset == counting.offset);
    }
    check_tokens(text, length, whole, cursor.next_slot, filled >= 0);
    const json_cursor whole_cursor = cursor;

    // A first call that runs out of room, then one with room enough, end in the same place.
    if (n > 0) {
        const uint32_t first = capacity_choice % static_cast<uint32_t>(n);
        std::vector<json_token> parts(static_cast<size_t>(n) + 1, json_token{0, 0, 0, 0});
        cursor = {0, 0, -1};
        int32_t result = json_tokenize(&cursor, chars, length, parts.data(), first);
        if (result == JSON_NO_ROOM) {
            check(cursor.next_slot == first);
            // Small texts also grow one slot per call, so every open container is an earlier call's.
            const bool one_more = n <= 64 && (capacity_choice & 0x80) != 0;
            uint32_t capacity = first;
            do {
                capacity = one_more ? capacity + 1 : static_cast<uint32_t>(n);
                const uint32_t before = cursor.offset;
                result = json_tokenize(&cursor, chars, length, parts.data(), capacity);
                check(cursor.offset >= before);
            } while (result == JSON_NO_ROOM && capacity < static_cast<uint32_t>(n));
        }
        check((result < 0) == (filled < 0));
        if (filled < 0)
            check(result == filled);
        check(cursor.offset == whole_cursor.offset && cursor.next_slot == whole_cursor.next_slot &&
              cursor.parent == whole_cursor.parent);
        check(same_tokens(parts, whole, cursor.next_slot));
    }

    // A call that starts inside the text never leaves the cursor before its start.
    std::vector<json_token> tail(length + 1, json_token{0, 0, 0, 0});
    cursor = {start, 0, -1};
    const int32_t from_start = json_tokenize(&cursor, chars, length, tail.data(), static_cast<uint32_t>(length + 1));
    check(cursor.offset >= start && cursor.offset <= length);
    check(from_start != JSON_NO_ROOM);
    check_tokens(text, length, tail, cursor.next_slot, from_start >= 0);
    for (uint32_t i = 0; i < cursor.next_slot; ++i)
        check(tail[i].begin >= static_cast<int32_t>(start));

    free(text);
    return 0;
}
