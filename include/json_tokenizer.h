// A small lenient JSON tokenizer: splits a text into a flat array of tokens
// in document order. It allocates, copies and decodes nothing; tokens are index
// ranges into the caller's text and the whole parsing state is the cursor.
#pragma once

#include <cstddef>
#include <cstdint>

/// What a token covers.
enum json_token_kind : int32_t {
    TOKEN_NONE = 0,    // a slot never filled (the caller's array is zero-filled)
    TOKEN_OBJECT = 1,  // from { to its }
    TOKEN_ARRAY = 2,   // from [ to its ]
    TOKEN_STRING = 3,  // the bytes between the quotes, escapes undecoded
    TOKEN_SCALAR = 4,  // an unquoted run of printable bytes: number, true, false, null, ...
};

/// Error results of json_tokenize (a result of 0 or more is a token count).
enum json_result : int32_t {
    JSON_NO_ROOM = -1,    // a token had to be stored and the array was full
    JSON_BAD_CHAR = -2,   // a byte that may not stand where it stands, or an unmatched closing bracket
    JSON_TRUNCATED = -3,  // the text ended inside a string or escape, or (filling) a container is still open
    JSON_TOO_LONG = -4,   // the length is above JSON_MAX_LENGTH; nothing was read
};

/// Texts longer than this do not fit the tokens' signed 32-bit indexes. It also caps the slots used.
constexpr size_t JSON_MAX_LENGTH = INT32_MAX;

/// One token: a kind, a span [begin, end) into the text and its number of direct children.
struct json_token {
    int32_t kind;         // json_token_kind
    int32_t begin;        // index of the first byte
    int32_t end;          // one past the last byte; -1 while an object or array is open
    int32_t child_count;  // tokens attached directly to this one
};

/// The parsing state; fresh is {0, 0, -1}. The caller owns it and sets it up itself.
struct json_cursor {
    uint32_t offset;     // next byte to examine
    uint32_t next_slot;  // next free slot in the token array = tokens stored so far
    int32_t parent;      // token the next stored token is attached to; -1 for none
};

/// Tokenizes text[cursor->offset .. length) (a NUL byte also ends it); a length above JSON_MAX_LENGTH is
/// refused with JSON_TOO_LONG and the cursor untouched. With tokens null it counts the tokens; otherwise it
/// fills up to capacity records. Returns the number of tokens found by this call or a json_result; on an
/// error the cursor stays at the offending token. The cost per byte does not depend on the nesting depth.
int32_t json_tokenize(json_cursor* cursor, const char* text, size_t length, json_token* tokens, uint32_t capacity);
