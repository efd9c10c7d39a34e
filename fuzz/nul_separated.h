// The fuzz targets' split of an input into texts at its NUL bytes, as a
// command line's arguments come: C texts, none holding a NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The texts between the NUL bytes of size bytes (the last one up to the end); none for no bytes.
inline std::vector<std::string> nul_separated_texts(const uint8_t* data, size_t size) {
    std::vector<std::string> texts;
    if (size == 0)
        return texts;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    texts.push_back(current);
    return texts;
}
