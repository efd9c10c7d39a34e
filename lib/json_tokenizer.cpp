// The lenient JSON tokenizer. It checks bracket nesting (when filling), the
// syntax of strings and their escapes, and the bytes allowed in unquoted words;
// nothing else of the grammar.
//
// A closing bracket, a comma after a key's value and the end of the text all
// look for the innermost open token below some index. Searching the stored
// tokens backwards makes every close at the top level of a long array walk back
// to the array itself, which is quadratic in the number of tokens. Within one
// call the tokenizer therefore keeps the indexes of the containers it opened and
// has not closed yet on a small stack of its own; it gives exactly the token the
// backward search would find, because containers are the only tokens ever open
// and every close takes the innermost one. Tokens stored by earlier calls on the
// same cursor are still searched backwards, and a nesting deeper than the stack
// falls back to the plain search for the rest of the call.
#include "json_tokenizer.h"

namespace {

constexpr unsigned char byte(char c) {
    return static_cast<unsigned char>(c);
}

// Byte classes for the main loop's dispatch and the scalar scan.
enum byte_class : uint8_t {
    CLASS_SCALAR = 0,  // begins or continues a scalar
    CLASS_SPACE,       // TAB, LF, CR, space
    CLASS_OPEN,        // { [
    CLASS_CLOSE,       // } ]
    CLASS_QUOTE,       // "
    CLASS_COLON,       // :
    CLASS_COMMA,       // ,
    CLASS_END,         // NUL
    CLASS_INVALID,     // a control byte, DEL or a byte from 0x80 up: never part of a scalar
};

struct class_table {
    uint8_t of[256];
    constexpr class_table() : of{} {
        for (int c = 0; c < 256; ++c)
            of[c] = (c >= 0x20 && c <= 0x7e) ? CLASS_SCALAR : CLASS_INVALID;
        of[byte('\t')] = of[byte('\n')] = of[byte('\r')] = of[byte(' ')] = CLASS_SPACE;
        of[byte('{')] = of[byte('[')] = CLASS_OPEN;
        of[byte('}')] = of[byte(']')] = CLASS_CLOSE;
        of[byte('"')] = CLASS_QUOTE;
        of[byte(':')] = CLASS_COLON;
        of[byte(',')] = CLASS_COMMA;
        of[0] = CLASS_END;
    }
};
constexpr class_table classes;

// Bytes that end the scan of a string's plain bytes: the closing quote, a backslash, NUL.
struct string_stop_table {
    bool of[256];
    constexpr string_stop_table() : of{} {
        of[byte('"')] = of[byte('\\')] = of[0] = true;
    }
};
constexpr string_stop_table string_stops;

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool is_open(const json_token& token) {
    return token.begin != -1 && token.end == -1;
}

bool is_container(const json_token& token) {
    return token.kind == TOKEN_OBJECT || token.kind == TOKEN_ARRAY;
}

constexpr uint32_t OPEN_STACK_DEPTH = 256;

// The containers opened by this call and still open, innermost last, plus what
// is known about the tokens stored by earlier calls.
struct open_containers {
    json_token* tokens;
    uint32_t depth;
    bool overflowed;         // deeper than the stack: search backwards from now on
    uint32_t settled_below;  // tokens in [settled_below, first slot of this call) are known not open
    int32_t stack[OPEN_STACK_DEPTH];
};

// The greatest index below limit whose token is open (and a container, when asked), or -1; limit is the
// number of stored tokens or the index of the innermost open token.
int32_t innermost_open(open_containers* open, uint32_t limit, bool containers_only) {
    if (open->overflowed) {
        for (uint32_t i = limit; i-- > 0;) {
            const json_token& token = open->tokens[i];
            if (is_open(token) && (!containers_only || is_container(token)))
                return static_cast<int32_t>(i);
        }
        return -1;
    }
    if (open->depth > 0)
        return open->stack[open->depth - 1];
    uint32_t from = limit < open->settled_below ? limit : open->settled_below;
    bool none_open_above = true;
    for (uint32_t i = from; i-- > 0;) {
        const json_token& token = open->tokens[i];
        if (is_open(token)) {
            if (!containers_only || is_container(token)) {
                if (none_open_above)
                    open->settled_below = i + 1;
                return static_cast<int32_t>(i);
            }
            none_open_above = false;
        }
    }
    if (none_open_above)
        open->settled_below = 0;
    return -1;
}

void attach(json_token* tokens, int32_t parent) {
    if (parent != -1)
        tokens[parent].child_count++;
}

}  // namespace

int32_t json_tokenize(json_cursor* cursor, const char* text, size_t length, json_token* tokens, uint32_t capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const bool filling = tokens != nullptr;
    open_containers open;
    open.tokens = tokens;
    open.depth = 0;
    open.overflowed = false;
    open.settled_below = cursor->next_slot;

    int32_t count = 0;
    while (cursor->offset < length) {
        const uint32_t start = cursor->offset;
        const unsigned char c = bytes[start];
        switch (classes.of[c]) {
            case CLASS_END:
                goto end_of_text;
            case CLASS_SPACE:
                cursor->offset = start + 1;
                break;
            case CLASS_OPEN:
                count++;
                if (filling) {
                    if (cursor->next_slot >= capacity)
                        return JSON_NO_ROOM;
                    const uint32_t slot = cursor->next_slot++;
                    json_token& token = tokens[slot];
                    token.end = -1;
                    token.child_count = 0;
                    attach(tokens, cursor->parent);
                    token.begin = static_cast<int32_t>(start);
                    token.kind = c == '{' ? TOKEN_OBJECT : TOKEN_ARRAY;
                    cursor->parent = static_cast<int32_t>(slot);
                    if (!open.overflowed) {
                        if (open.depth < OPEN_STACK_DEPTH)
                            open.stack[open.depth++] = static_cast<int32_t>(slot);
                        else
                            open.overflowed = true;
                    }
                }
                cursor->offset = start + 1;
                break;
            case CLASS_CLOSE:
                if (filling) {
                    const int32_t closing = innermost_open(&open, cursor->next_slot, false);
                    if (closing == -1)
                        return JSON_BAD_CHAR;
                    json_token& token = tokens[closing];
                    if (token.kind != (c == '}' ? TOKEN_OBJECT : TOKEN_ARRAY))
                        return JSON_BAD_CHAR;
                    cursor->parent = -1;
                    token.end = static_cast<int32_t>(start + 1);
                    if (!open.overflowed) {
                        if (open.depth > 0)
                            open.depth--;
                        else if (open.settled_below == static_cast<uint32_t>(closing) + 1)
                            open.settled_below = static_cast<uint32_t>(closing);
                    }
                    cursor->parent = innermost_open(&open, static_cast<uint32_t>(closing), false);
                }
                cursor->offset = start + 1;
                break;
            case CLASS_COLON:
                cursor->parent = static_cast<int32_t>(cursor->next_slot - 1);
                cursor->offset = start + 1;
                break;
            case CLASS_COMMA:
                if (filling && cursor->parent != -1 && !is_container(tokens[cursor->parent])) {
                    const int32_t container = innermost_open(&open, cursor->next_slot, true);
                    if (container != -1)
                        cursor->parent = container;
                }
                cursor->offset = start + 1;
                break;
            case CLASS_QUOTE: {
                size_t i = start + 1;
                for (;;) {
                    while (i < length && !string_stops.of[bytes[i]])
                        i++;
                    if (i >= length || bytes[i] == 0)
                        return JSON_TRUNCATED;
                    if (bytes[i] == '"')
                        break;
                    // A backslash: one escape letter, or u and four hexadecimal digits.
                    if (i + 1 >= length)
                        return JSON_TRUNCATED;
                    const unsigned char letter = bytes[i + 1];
                    if (letter == 'u') {
                        for (size_t k = i + 2; k < i + 6; ++k) {
                            if (k >= length || bytes[k] == 0)
                                return JSON_TRUNCATED;
                            if (!is_hex_digit(bytes[k]))
                                return JSON_BAD_CHAR;
                        }
                        i += 6;
                    } else if (letter == '"' || letter == '/' || letter == '\\' || letter == 'b' || letter == 'f' ||
                               letter == 'n' || letter == 'r' || letter == 't') {
                        i += 2;
                    } else {
                        return JSON_BAD_CHAR;
                    }
                }
                if (filling) {
                    if (cursor->next_slot >= capacity)
                        return JSON_NO_ROOM;
                    json_token& token = tokens[cursor->next_slot++];
                    token.kind = TOKEN_STRING;
                    token.begin = static_cast<int32_t>(start + 1);
                    token.end = static_cast<int32_t>(i);
                    token.child_count = 0;
                    attach(tokens, cursor->parent);
                }
                count++;
                cursor->offset = static_cast<uint32_t>(i + 1);
                break;
            }
            default: {  // a scalar, or a byte that may not begin one
                size_t i = start;
                uint8_t kind;
                while (i < length && (kind = classes.of[bytes[i]]) != CLASS_SPACE && kind != CLASS_COMMA &&
                       kind != CLASS_COLON && kind != CLASS_CLOSE && kind != CLASS_END) {
                    if (kind == CLASS_INVALID)
                        return JSON_BAD_CHAR;
                    i++;
                }
                if (filling) {
                    if (cursor->next_slot >= capacity)
                        return JSON_NO_ROOM;
                    json_token& token = tokens[cursor->next_slot++];
                    token.kind = TOKEN_SCALAR;
                    token.begin = static_cast<int32_t>(start);
                    token.end = static_cast<int32_t>(i);
                    token.child_count = 0;
                    attach(tokens, cursor->parent);
                }
                count++;
                cursor->offset = static_cast<uint32_t>(i);
                break;
            }
        }
    }
end_of_text:
    if (filling && innermost_open(&open, cursor->next_slot, false) != -1)
        return JSON_TRUNCATED;
    return count;
}
