// Percent-encoding of a text for the query part of a URL.
#pragma once

/// New text with letters, digits and - . _ ~ kept, space as +, every other byte as %xx (lowercase hex);
/// null when the result cannot be allocated. The caller frees it.
char* url_encode(const char* text);
/// Value of a hexadecimal digit character: 0-9 for decimal digits, otherwise (lowered) counted from 10 at 'a',
/// without validation.
char hex_value(char c);
/// Lowercase hexadecimal digit of the low four bits of value.
char hex_digit(char value);
