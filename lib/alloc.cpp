// Allocation functions that never hand back a failed request, and the
// allocating formatter. A request of zero bytes goes to the platform's
// allocator unchanged and whatever it returns is passed on without a report.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"

void* alloc_zeroed(size_t size) {
    void* block = calloc(1, size);
    if (block == nullptr && size > 0)
        probe_fail(PROBE_UNKNOWN, errno, "memory exhausted");
    return block;
}

void* alloc_array(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        probe_fail(PROBE_UNKNOWN, ENOMEM, "memory exhausted");
    return alloc_zeroed(count * size);
}

void* dup_bytes(const void* source, size_t length) {
    void* block = malloc(length);
    if (block == nullptr) {
        if (length > 0)
            probe_fail(PROBE_UNKNOWN, errno, "memory exhausted");
        return nullptr;
    }
    if (length > 0)
        memcpy(block, source, length);
    return block;
}

char* dup_string(const char* text) {
    return static_cast<char*>(dup_bytes(text, strlen(text) + 1));
}

void* resize_block(void* block, size_t size) {
    void* resized = realloc(block, size);
    if (resized == nullptr && size > 0)
        probe_fail(PROBE_UNKNOWN, errno, "memory exhausted");
    return resized;
}

char* format_alloc(const char* format, ...) {
    char* text = nullptr;
    va_list args;
    va_start(args, format);
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0)
        probe_fail(PROBE_UNKNOWN, errno, "asprintf has failed");
    return text;
}
