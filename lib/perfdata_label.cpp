// Performance-data labels: control bytes and DEL replaced (a line feed or a
// carriage return would end the one status line and start a forged one), and
// single quotes around a label that holds a blank, '=' or a quote, the way the
// plugin conventions quote labels, so that the label stays one item.
#include "perfdata_label.h"

#include <cstdlib>
#include <cstring>

#include "probe.h"

char* perfdata_label(const char* prefix, const char* name) {
    char* plain = format_alloc("%s%s", prefix, name);
    bool quoted = false;
    size_t quotes = 0;
    for (char* p = plain; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            *p = '?';
        quoted = quoted || c == ' ' || c == '=' || c == '\'';
        quotes += c == '\'' ? 1 : 0;
    }
    if (!quoted)
        return plain;
    // The opening and closing quote, a second quote for each one inside, the terminator.
    auto* label = static_cast<char*>(alloc_zeroed(strlen(plain) + quotes + 3));
    char* out = label;
    *out++ = '\'';
    for (const char* p = plain; *p != '\0'; ++p) {
        if (*p == '\'')
            *out++ = '\'';
        *out++ = *p;
    }
    *out = '\'';
    free(plain);
    return label;
}
