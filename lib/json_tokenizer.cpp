// The lenient JSON tokenizer. It checks bracket nesting (when filling), the
// syntax of strings and their escapes, and the bytes allowed in unquoted words;
// nothing else of the grammar.
//
// A closing bracket, a comma after a key's value and the end of the text all
// look for the innermost open token below some index. Searching the stored
// tokens backwards makes every close at the top level of a long array walk back
// to the array itself, which is quadratic in the number of tokens. Within one
// call the tokenizer therefore chains the containers it opened and has not
// closed yet, innermost first, through their own end fields: while the call
// runs, an open container's end holds -1 when it is the outermost of the call
// and -2 - k when the container opened before it in this call is token k. Every
// call puts -1 back into the end of each container still open before it
// returns, so callers only ever see the plain -1. The chain gives exactly the
// token the backward search would find, because containers are the only tokens
// ever open and every close takes the innermost one; it costs nothing per
// level, so the cost per byte is the same at every depth. Tokens stored by
// earlier calls on the same cursor are searched backwards, once per call.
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

// The containers opened by this call and still open, chained through their end fields, plus what is
// known about the tokens stored by earlier calls.
struct open_containers {
    json_token* tokens;
    int32_t innermost;       // innermost container opened by this call and still open, or -1
    uint32_t settled_below;  // tokens in [settled_below, first slot of this call) are known not open
};

// The end of a chained container whose outer neighbour in the chain is outer (-1 for none). Slots stay
// below INT32_MAX, so -2 - outer does not overflow, and every link is -2 or less.
int32_t chain_link(int32_t outer) {
    return outer == -1 ? -1 : -2 - outer;
}

int32_t chained_outer(int32_t end) {
    return end == -1 ? -1 : -2 - end;
}

// The greatest index below limit whose token is open, or -1; limit is the number of stored tokens or the
// index of the container just closed, so every chained container lies below it. Only containers are ever
// open, so this is also the innermost open container a comma looks for.
int32_t innermost_open(open_containers* open, uint32_t limit) {
    if (open->innermost != -1)
        return open->innermost;
    const uint32_t from = limit < open->settled_below ? limit : open->settled_below;
    for (uint32_t i = from; i-- > 0;) {
        if (is_open(open->tokens[i])) {
            open->settled_below = i + 1;
            return static_cast<int32_t>(i);
        }
    }
    open->settled_below = 0;
    return -1;
}

// Puts the plain -1 back into the end of every container still chained, and passes result on.
int32_t unchain(open_containers* open, int32_t result) {
    for (int32_t i = open->innermost; i != -1;) {
        json_token& token = open->tokens[i];
        i = chained_outer(token.end);
        token.end = -1;
    }
    open->innermost = -1;
    return result;
}

void attach(json_token* tokens, int32_t parent) {
    if (parent != -1)
        tokens[parent].child_count++;
}

}  // namespace

int32_t json_tokenize(json_cursor* cursor, const char* text, size_t length, json_token* tokens, uint32_t capacity) {
    // Offsets and spans are signed 32-bit: a longer text could not be indexed.
    if (length > JSON_MAX_LENGTH)
        return JSON_TOO_LONG;
    // Slot indexes are kept in signed 32-bit fields too (the parent, the chain): slots from INT32_MAX up
    // are never used.
    if (capacity > JSON_MAX_LENGTH)
        capacity = JSON_MAX_LENGTH;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const bool filling = tokens != nullptr;
    open_containers open;
    open.tokens = tokens;
    open.innermost = -1;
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
                        return unchain(&open, JSON_NO_ROOM);
                    const uint32_t slot = cursor->next_slot++;
                    json_token& token = tokens[slot];
                    token.child_count = 0;
                    attach(tokens, cursor->parent);
                    token.begin = static_cast<int32_t>(start);
                    token.kind = c == '{' ? TOKEN_OBJECT : TOKEN_ARRAY;
                    cursor->parent = static_cast<int32_t>(slot);
                    token.end = chain_link(open.innermost);
                    open.innermost = static_cast<int32_t>(slot);
                }
                cursor->offset = start + 1;
                break;
            case CLASS_CLOSE:
                if (filling) {
                    const int32_t closing = innermost_open(&open, cursor->next_slot);
                    if (closing == -1)
                        return unchain(&open, JSON_BAD_CHAR);
                    json_token& token = tokens[closing];
                    if (token.kind != (c == '}' ? TOKEN_OBJECT : TOKEN_ARRAY))
                        return unchain(&open, JSON_BAD_CHAR);
                    if (closing == open.innermost)
                        open.innermost = chained_outer(token.end);
                    else
                        open.settled_below = static_cast<uint32_t>(closing);  // the search found it there
                    token.end = static_cast<int32_t>(start + 1);
                    cursor->parent = innermost_open(&open, static_cast<uint32_t>(closing));
                }
                cursor->offset = start + 1;
                break;
            case CLASS_COLON:
                cursor->parent = static_cast<int32_t>(cursor->next_slot - 1);
                cursor->offset = start + 1;
                break;
            case CLASS_COMMA:
                if (filling && cursor->parent != -1 && !is_container(tokens[cursor->parent])) {
                    const int32_t container = innermost_open(&open, cursor->next_slot);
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
                        return unchain(&open, JSON_TRUNCATED);
                    if (bytes[i] == '"')
                        break;
                    // A backslash: one escape letter, or u and four hexadecimal digits.
                    if (i + 1 >= length)
                        return unchain(&open, JSON_TRUNCATED);
                    const unsigned char letter = bytes[i + 1];
                    if (letter == 'u') {
                        for (size_t k = i + 2; k < i + 6; ++k) {
                            if (k >= length || bytes[k] == 0)
                                return unchain(&open, JSON_TRUNCATED);
                            if (!is_hex_digit(bytes[k]))
                                return unchain(&open, JSON_BAD_CHAR);
                        }
                        i += 6;
                    } else if (letter == '"' || letter == '/' || letter == '\\' || letter == 'b' || letter == 'f' ||
                               letter == 'n' || letter == 'r' || letter == 't') {
                        i += 2;
                    } else {
                        return unchain(&open, JSON_BAD_CHAR);
                    }
                }
                if (filling) {
                    if (cursor->next_slot >= capacity)
                        return unchain(&open, JSON_NO_ROOM);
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
                        return unchain(&open, JSON_BAD_CHAR);
                    i++;
                }
                if (filling) {
                    if (cursor->next_slot >= capacity)
                        return unchain(&open, JSON_NO_ROOM);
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
    if (filling && innermost_open(&open, cursor->next_slot) != -1)
        return unchain(&open, JSON_TRUNCATED);
    return count;
}
