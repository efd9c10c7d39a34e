// The census's token walk over whatever the tokenizer makes of arbitrary
// bytes. Checked: it reads only tokens inside the array it is given, counts at
// most one image per element of the outermost array, and every name it counts
// is the text of a token that directly follows a string token reading Image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    tally_free(images);
    free(tokens);
    free(text);
    return 0;
}
