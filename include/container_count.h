// Running-container census: one GET of the engine's container list over its
// Unix socket, the image field of each running container counted per image,
// and the performance-data text of the container mode.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_token;
struct tally;

/// The growing reply buffer: memory always holds size bytes and a NUL terminator.
struct response_chunk {
    char* memory;     // reply bytes received so far, NUL-terminated
    size_t size;      // bytes held, terminator excluded
    size_t capacity;  // bytes allocated at memory, at least size + 1; 0 when not known
};

/// The largest reply accepted from the engine, 64 MiB (that of 13,000 containers is about 10 MB).
constexpr size_t ENGINE_REPLY_LIMIT = size_t{64} << 20;

/// libcurl write callback: appends size * nmemb bytes to the response_chunk at userp and returns that
/// count; a buffer that cannot grow is fatal ("memory exhausted"), and so is a reply that would grow
/// beyond ENGINE_REPLY_LIMIT bytes, refused before the buffer grows.
size_t chunk_append(void* contents, size_t size, size_t nmemb, void* userp);

/// Counts the running containers (all, or those of image when it is not null) of the engine on the Unix
/// socket at socket_path and stores the count and a new performance-data text the caller frees, each
/// image's label written by perfdata_label; returns 0. The
/// whole exchange with the engine may take at most timeout_seconds. Every failure ends the process through
/// probe_fail.
int docker_running_containers(const char* socket_path, uint32_t* count_out, const char* image, char** perfdata_out,
                              unsigned timeout_seconds, bool verbose);

/// Adds 1 to images for the value of each "Image" key of an object that is an element of the outermost
/// array (token 0); an "Image" anywhere else (a label, a nested object, a value) counts nothing.
void census_tally_images(const char* text, const json_token* tokens, uint32_t token_count, tally* images);
