// The text-to-number conversion of sysfs_read_number, from arbitrary bytes (the
// text ends at the first NUL or at the end of the input). Every result is checked
// against a conversion done here digit by digit: white space, sign, the base from
// the prefix (0x/0X hex, a leading 0 octal, else decimal), 0 for no digits or a
// value beyond 64 bits, a minus sign negating modulo 2^64.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "number_model.h"
#include "sysfs.h"

namespace {

// 0 for no digits or a value beyond 64 bits.
uint64_t expected_number(const char* p) {
    modelled_number number = model_number(p);
    return number.parsed ? number.value : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    uint64_t got = sysfs_number_from_text(text.c_str());
    if (got != expected_number(text.c_str()))
        abort();
    return 0;
}
