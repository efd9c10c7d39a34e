// The census's token walk over whatever the tokenizer makes of arbitrary
// bytes. Checked: it reads only tokens inside the array it is given, counts at
// most one image per element of the outermost array, and every name it counts
// is the text of a token that directly follows a string token reading Image.
// Then the performance data of the census: one line, one item per image in
// order and the total last, each count as tallied, and no label twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "container_count.h"
#include "image_tally.h"
#include "json_tokenizer.h"

namespace {

void check(bool condition) {
    if (!condition)
        abort();
}

// Splits performance data into labels and values: a label is either quoted ('...' with '' for a quote,
// as the scheduler reads it) or runs up to '='; items are separated by one blank.
void check_perfdata(const char* text, const tally* images) {
    std::set<std::string> labels;
    std::vector<std::string> values;
    const char* p = text;
    for (;;) {
        std::string label;
        if (*p == '\'') {
            for (++p;; ++p) {
                check(*p != '\0');
                if (*p == '\'' && p[1] == '\'') {
                    label += *p++;
                } else if (*p == '\'') {
                    ++p;
                    break;
                } else {
                    label += *p;
                }
            }
        } else {
            while (*p != '=' && *p != '\0') {
                check(*p != ' ' && *p != '\'');
                label += *p++;
            }
        }
        check(*p++ == '=');
        check(labels.insert(label).second);
        std::string value;
        while (*p >= '0' && *p <= '9')
            value += *p++;
        values.push_back(value);
        if (*p == '\0')
            break;
        check(*p++ == ' ');
    }
    for (const char* q = text; *q != '\0'; ++q)
        check(static_cast<unsigned char>(*q) >= 0x20 && *q != 0x7f);
    check(values.size() == tally_distinct(images) + 1);
    for (uint32_t i = 0; i < tally_distinct(images); ++i)
        check(values[i] == std::to_string(tally_entries(images)[i]->count));
    check(values.back() == std::to_string(tally_total(images)));
    check(labels.count("containers_total") == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* text = static_cast<char*>(malloc(size > 0 ? size : 1));
    memcpy(text, data, size);
    json_cursor cursor = {0, 0, -1};
    const int32_t n = json_tokenize(&cursor, text, size, nullptr, 0);
    if (n < 0) {
        free(text);
        return 0;
    }
    // An exact-size array, so that a read past the last token is caught.
    auto* tokens = static_cast<json_token*>(malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(json_token)));
    memset(tokens, 0, static_cast<size_t>(n > 0 ? n : 1) * sizeof(json_token));
    cursor = {0, 0, -1};
    if (json_tokenize(&cursor, text, size, tokens, static_cast<uint32_t>(n)) < 0) {
        free(tokens);
        free(text);
        return 0;
    }
    tally* images = tally_new();
    census_tally_images(text, tokens, static_cast<uint32_t>(n), images);

    uint32_t elements = 0;
    if (n > 0 && tokens[0].kind == TOKEN_ARRAY)
        elements = static_cast<uint32_t>(tokens[0].child_count);
    check(tally_total(images) <= elements);
    check(tally_distinct(images) <= tally_total(images));
    for (uint32_t k = 0; k < tally_distinct(images); ++k) {
        const std::string name = tally_entries(images)[k]->name;
        bool follows_image = false;
        for (int32_t i = 1; i + 1 < n && !follows_image; ++i) {
            const json_token& key = tokens[i];
            const json_token& value = tokens[i + 1];
            follows_image = key.kind == TOKEN_STRING && key.end - key.begin == 5 &&
                            memcmp(text + key.begin, "Image", 5) == 0 &&
                            static_cast<size_t>(value.end - value.begin) == name.size() &&
                            memcmp(text + value.begin, name.data(), name.size()) == 0;
        }
        check(follows_image);
    }
    char* perfdata = census_perfdata(images);
    check_perfdata(perfdata, images);
    free(perfdata);
    tally_free(images);
    free(tokens);
    free(text);
    return 0;
}
