// The Fibre Channel frame-counter reader and the interval of two readings, from
// arbitrary bytes. Input: one byte of flags (bit 0: no first file, bit 1: no
// second file), one byte giving the length of the first file's content, then the
// first content and the second. Each content is written to a port's rx_frames in
// a class directory made once, read back with fc_counter_reading, and checked
// against a model of the rules: the first line (up to a newline or a NUL) must
// hold a number of 64 bits (0x hex, leading-0 octal, else decimal, after white
// space and a sign) for a reading to be taken; an interval with a failed or an
// all-ones reading at either end is 0, one that went down is its second reading.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fc_host.h"
#include "number_model.h"

namespace {

std::string scratch_dir;
std::string class_dir;
std::string counter_path;

void remove_scratch() {
    unlink(counter_path.c_str());
    rmdir((class_dir + "/host0/statistics").c_str());
    rmdir((class_dir + "/host0").c_str());
    rmdir(class_dir.c_str());
    rmdir(scratch_dir.c_str());
}

// The reading the file's content should give: the number model applied to its first line.
fc_reading expected_reading(const std::string& content, bool present) {
    if (!present || content.empty())
        return {false, 0};
    std::string line = content.substr(0, content.find('\n'));
    modelled_number number = model_number(line.c_str());  // a NUL ends the text
    return {number.parsed, number.value};
}

fc_reading read_back(const std::string& content, bool present) {
    unlink(counter_path.c_str());
    if (present) {
        FILE* file = fopen(counter_path.c_str(), "wb");
        if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size() || fclose(file) != 0)
            abort();
    }
    return fc_counter_reading(class_dir.c_str(), "host0", "rx_frames");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fc_counter_reading_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        abort();
    scratch_dir = pattern;
    class_dir = scratch_dir + "/fc_host";
    std::string statistics = class_dir + "/host0/statistics";
    if (mkdir(class_dir.c_str(), 0700) != 0 || mkdir((class_dir + "/host0").c_str(), 0700) != 0 ||
        mkdir(statistics.c_str(), 0700) != 0)
        abort();
    counter_path = statistics + "/rx_frames";
    atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const bool first_present = (data[0] & 1) == 0;
    const bool second_present = (data[0] & 2) == 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t split = data[1] < rest.size() ? data[1] : rest.size();
    const std::string first_content = rest.substr(0, split);
    const std::string second_content = rest.substr(split);

    fc_reading first = read_back(first_content, first_present);
    fc_reading second = read_back(second_content, second_present);
    fc_reading want_first = expected_reading(first_content, first_present);
    fc_reading want_second = expected_reading(second_content, second_present);
    if (first.taken != want_first.taken || first.value != want_first.value || second.taken != want_second.taken ||
        second.value != want_second.value)
        abort();

    uint64_t want_frames = 0;
    if (first.taken && second.taken && first.value != UINT64_MAX && second.value != UINT64_MAX)
        want_frames = second.value < first.value ? second.value : second.value - first.value;
    if (fc_counter_interval(first, second) != want_frames)
        abort();
    return 0;
}
