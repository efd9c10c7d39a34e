// The tokenizer's rules written out plainly, with every search for an open
// token done backwards through all the stored tokens, however slow that is.
// It is the oracle that the unit tests and the fuzz target compare
// json_tokenize with: both must give the same result, cursor and tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json_tokenizer.h"

namespace backward_search {

// The stored token with the greatest index below limit that is open (and a container, when asked), or -1.
inline int32_t last_open(const json_token* tokens, uint32_t limit, bool containers_only) {
    // The test comes before the decrement, so limit itself is excluded and a limit of 0 skips the
    // loop and gives -1.
    for (uint32_t i = limit; i-- > 0;) {
        const json_token& token = tokens[i];
        const bool container = token.kind == TOKEN_OBJECT || token.kind == TOKEN_ARRAY;
        // Open means begun but without an end. A zero-filled slot has end 0 and so does not count
        // as open.
        if (token.begin != -1 && token.end == -1 && (container || !containers_only))
            return static_cast<int32_t>(i);
    }
    return -1;
}

inline bool is_space(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

inline bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Stores a complete string or scalar token, or reports that there is no room.
inline bool store_leaf(json_cursor* cursor, json_token* tokens, uint32_t capacity, int32_t kind, size_t begin,
                       size_t end) {
    // Room is checked before anything is written, so a refusal leaves cursor and tokens as they
    // were and a later call with more capacity can take up the same token.
    if (cursor->next_slot >= capacity)
        return false;
    tokens[cursor->next_slot++] = {kind, static_cast<int32_t>(begin), static_cast<int32_t>(end), 0};
    // The parent may be a key: after a colon, the value counts as a child of the key's string
    // token, not of the object.
    if (cursor->parent != -1)
        tokens[cursor->parent].child_count++;
    return true;
}

// Progress lives in the cursor, so a call continues where the last one stopped, while count starts
// at 0 and covers this call alone. With null tokens it just counts: brackets are not matched and
// no slot is used.
inline int32_t tokenize(json_cursor* cursor, const char* text, size_t length, json_token* tokens, uint32_t capacity) {
    if (length > JSON_MAX_LENGTH)
        return JSON_TOO_LONG;
    // Unsigned bytes keep values above 0x7f from turning negative in the range checks below.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    int32_t count = 0;
    // A zero byte ends the text just as length does; the offset is tested first so that no byte
    // past length is read.
    while (cursor->offset < length && bytes[cursor->offset] != 0) {
        const size_t at = cursor->offset;
        const unsigned char c = bytes[at];
        if (is_space(c)) {
            cursor->offset++;
        } else if (c == '{' || c == '[') {
            count++;
            if (tokens != nullptr) {
                if (cursor->next_slot >= capacity)
                    return JSON_NO_ROOM;
                const uint32_t slot = cursor->next_slot++;
                tokens[slot] = {c == '{' ? TOKEN_OBJECT : TOKEN_ARRAY, static_cast<int32_t>(at), -1, 0};
                // The old parent gets its child before the new container takes over as parent.
                if (cursor->parent != -1)
                    tokens[cursor->parent].child_count++;
                cursor->parent = static_cast<int32_t>(slot);
            }
            cursor->offset++;
        } else if (c == '}' || c == ']') {
            if (tokens != nullptr) {
                // Leaves are stored with their end set, so the search finds the innermost open
                // container. Its kind must match the bracket: "[}" is refused.
                const int32_t closing = last_open(tokens, cursor->next_slot, false);
                if (closing == -1 || tokens[closing].kind != (c == '}' ? TOKEN_OBJECT : TOKEN_ARRAY))
                    return JSON_BAD_CHAR;
                // The end is one past the bracket: "[]" at offset 0 gives begin 0 and end 2.
                tokens[closing].end = static_cast<int32_t>(at + 1);
                cursor->parent = last_open(tokens, static_cast<uint32_t>(closing), false);
            }
            cursor->offset++;
        } else if (c == ':') {
            // The token stored last becomes the parent: in {"a":1} the key has slot 1, and the
            // scalar in slot 2 becomes its child. With no token stored, the result is -1, no
            // parent.
            cursor->parent = static_cast<int32_t>(cursor->next_slot - 1);
            cursor->offset++;
        } else if (c == ',') {
            // In {"a":1,"b":2} the parent at the comma is still the key "a"; it goes back to the
            // object, so that "b" becomes the object's child. Inside an array the parent is
            // already the container and no search is needed.
            if (tokens != nullptr && cursor->parent != -1 && tokens[cursor->parent].kind != TOKEN_OBJECT &&
                tokens[cursor->parent].kind != TOKEN_ARRAY) {
                const int32_t container = last_open(tokens, cursor->next_slot, true);
                if (container != -1)
                    cursor->parent = container;
            }
            cursor->offset++;
        } else if (c == '"') {
            size_t i = at + 1;
            for (;;) {
                // The offset still points at the opening quote here, so a later call reads the
                // string again from its start.
                if (i >= length || bytes[i] == 0)
                    return JSON_TRUNCATED;
                if (bytes[i] == '"')
                    break;
                if (bytes[i] != '\\') {
                    i++;
                    continue;
                }
                if (i + 1 >= length)
                    return JSON_TRUNCATED;
                // A zero byte after the backslash is within length, so it is reported as a bad
                // character, not as truncated text.
                const unsigned char letter = bytes[i + 1];
                if (letter == 'u') {
                    // The four hex digits stand at i + 2 to i + 5; with the backslash and the u,
                    // the escape takes six bytes.
                    for (size_t k = i + 2; k < i + 6; ++k) {
                        if (k >= length || bytes[k] == 0)
                            return JSON_TRUNCATED;
                        if (!is_hex(bytes[k]))
                            return JSON_BAD_CHAR;
                    }
                    i += 6;
                } else {
                    bool allowed = false;
                    for (const char* p = "\"/\\bfnrt"; *p != '\0'; ++p)
                        allowed = allowed || letter == static_cast<unsigned char>(*p);
                    if (!allowed)
                        return JSON_BAD_CHAR;
                    // Stepping over both bytes keeps an escaped quote from ending the string.
                    i += 2;
                }
            }
            // The token leaves out the quotes: "ab" at offset 0 gives begin 1 and end 3, and the
            // offset moves on to 4.
            if (tokens != nullptr && !store_leaf(cursor, tokens, capacity, TOKEN_STRING, at + 1, i))
                return JSON_NO_ROOM;
            count++;
            cursor->offset = static_cast<uint32_t>(i + 1);
        } else {
            size_t i = at;
            // An opening bracket or a quote does not end a scalar, and the end of the text does so
            // without an error. The delimiter is left for the main loop.
            while (i < length && bytes[i] != 0 && !is_space(bytes[i]) && bytes[i] != ',' && bytes[i] != ':' &&
                   bytes[i] != ']' && bytes[i] != '}') {
                if (bytes[i] < 0x20 || bytes[i] > 0x7e)
                    return JSON_BAD_CHAR;
                i++;
            }
            if (tokens != nullptr && !store_leaf(cursor, tokens, capacity, TOKEN_SCALAR, at, i))
                return JSON_NO_ROOM;
            count++;
            cursor->offset = static_cast<uint32_t>(i);
        }
    }
    // Unclosed containers show up only when tokens are stored: "[1" counts as 2 tokens but is
    // truncated when filling.
    if (tokens != nullptr && last_open(tokens, cursor->next_slot, false) != -1)
        return JSON_TRUNCATED;
    return count;
}

inline std::string describe(const json_token& token) {
    // A std::string first, not "{" + ...: GCC 12 draws a false -Wrestrict from that operator+ when optimising.
    return std::string("{") + std::to_string(token.kind) + ", " + std::to_string(token.begin) + ", " +
           std::to_string(token.end) + ", " + std::to_string(token.child_count) + "}";
}

inline std::string describe(int32_t result, const json_cursor& cursor) {
    return "result " + std::to_string(result) + ", cursor {" + std::to_string(cursor.offset) + ", " +
           std::to_string(cursor.next_slot) + ", " + std::to_string(cursor.parent) + "}";
}

// Makes the same calls through json_tokenize and through the backward search, each from the cursor start:
// counting, then filling with each capacity in turn, the first on a zero-filled array and later ones
// continuing on the same cursor and array. Returns "" when every call gave the same result, cursor and
// tokens, otherwise the first difference.
inline std::string compare_calls(const char* text, size_t length, json_cursor start,
                                 const std::vector<uint32_t>& capacities) {
    json_cursor cursor = start, expected_cursor = start;
    int32_t result = json_tokenize(&cursor, text, length, nullptr, 0);
    int32_t expected = tokenize(&expected_cursor, text, length, nullptr, 0);
    // Counting stores nothing, so next_slot must still be the start's. The parent is not compared
    // in this pass.
    if (result != expected || cursor.offset != expected_cursor.offset || cursor.next_slot != start.next_slot)
        return "counting: " + describe(result, cursor) + " instead of " + describe(expected, expected_cursor);
    uint32_t slots = 0;
    for (uint32_t capacity : capacities)
        slots = capacity > slots ? capacity : slots;
    // Both arrays have room for the largest capacity; smaller ones are imposed through the
    // argument alone.
    std::vector<json_token> tokens(slots, json_token{0, 0, 0, 0}), expected_tokens = tokens;
    cursor = expected_cursor = start;
    // For "[1]" with capacities 1 and 2, the first call stores the array and reports no room at
    // offset 1; the second stores the scalar, closes the array and returns 1.
    for (uint32_t capacity : capacities) {
        result = json_tokenize(&cursor, text, length, tokens.data(), capacity);
        expected = tokenize(&expected_cursor, text, length, expected_tokens.data(), capacity);
        const std::string call = "filling with capacity " + std::to_string(capacity) + ": ";
        if (result != expected || cursor.offset != expected_cursor.offset ||
            cursor.next_slot != expected_cursor.next_slot || cursor.parent != expected_cursor.parent)
            return call + describe(result, cursor) + " instead of " + describe(expected, expected_cursor);
        // All slots are compared, even those past next_slot, so a stray write within the array is
        // found too.
        for (uint32_t i = 0; i < slots; ++i) {
            const json_token& a = tokens[i];
            const json_token& b = expected_tokens[i];
            if (a.kind != b.kind || a.begin != b.begin || a.end != b.end || a.child_count != b.child_count)
                return call + "token " + std::to_string(i) + " " + describe(a) + " instead of " + describe(b);
        }
    }
    return "";
}

}  // namespace backward_search
