// Running-container census. Placeholder until the transfer and the token walk
// land: it refuses to report a count rather than invent one.
#include "container_count.h"

#include <cstdlib>
#include <cstring>

#include "probe.h"

size_t chunk_append(void* contents, size_t size, size_t nmemb, void* userp) {
    auto* chunk = static_cast<response_chunk*>(userp);
    size_t n = size * nmemb;
    chunk->memory = static_cast<char*>(resize_block(chunk->memory, chunk->size + n + 1));
    memcpy(chunk->memory + chunk->size, contents, n);
    chunk->size += n;
    chunk->memory[chunk->size] = '\0';
    return n;
}

int docker_running_containers(uint32_t* count_out, const char* image, char** perfdata_out, bool verbose) {
    (void)count_out;
    (void)image;
    (void)perfdata_out;
    (void)verbose;
    probe_fail(PROBE_UNKNOWN, 0, "container census not available in this build");
}
