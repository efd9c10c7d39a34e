// Running-container census: one GET of the engine's container list over its
// Unix socket, the image field of each running container counted per image,
// and the performance-data text of the container mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "deadline.h"

struct json_token;
struct tally;

/// The growing reply buffer: memory always holds size bytes and a NUL terminator.
struct response_chunk {
    char* memory;        // reply bytes received so far, NUL-terminated
    size_t size;         // bytes held, terminator excluded
    size_t capacity;     // bytes allocated at memory, at least size + 1
    const char* engine;  // the engine's name in reports ("the Docker engine", "Podman"); null: the Docker engine's
};

/// The largest reply accepted from the engine, 64 MiB (that of 13,000 containers is about 10 MB).
constexpr size_t ENGINE_REPLY_LIMIT = size_t{64} << 20;

/// The most header and trailer bytes accepted from the engine in one reply, 256 KiB (an engine sends about
/// 300): below the 300 KiB of headers at which libcurl refuses a reply itself, so that the probe's own bound
/// is the one that is met first.
constexpr size_t ENGINE_HEADER_LIMIT = size_t{256} << 10;
/// The longest header or trailer line accepted, 64 KiB: libcurl refuses a header line beyond 100 KiB
/// before the header callback sees it, and that refusal is reported as this bound's.
constexpr size_t ENGINE_HEADER_LINE_LIMIT = size_t{64} << 10;
/// The most header and trailer lines accepted in one reply: libcurl keeps each line with a record of its own,
/// so that many short lines would cost far more than their bytes.
constexpr size_t ENGINE_HEADER_LINES = 4096;

/// What the engine's reply headers and trailers have cost so far.
struct header_budget {
    size_t bytes;        // header and trailer bytes, line ends included
    size_t lines;        // header and trailer lines, status lines and blank lines included
    const char* engine;  // the engine's name in reports; null: the Docker engine's
};

/// libcurl header callback: libcurl hands it every header line and, after the last chunk of a chunked
/// reply, every trailer line. Counts the line against the header_budget at userp and returns
/// size * nitems; a line longer than ENGINE_HEADER_LINE_LIMIT bytes, and the line that takes the reply's
/// headers and trailers past ENGINE_HEADER_LIMIT bytes or ENGINE_HEADER_LINES lines, are fatal, so that what
/// libcurl keeps of them stays bounded.
size_t header_count(char* buffer, size_t size, size_t nitems, void* userp);

/// libcurl write callback: appends size * nmemb bytes to the response_chunk at userp and returns that
/// count; a buffer that cannot grow is fatal ("memory exhausted"), and so is a reply that would grow
/// beyond ENGINE_REPLY_LIMIT bytes, refused before the buffer grows.
size_t chunk_append(void* contents, size_t size, size_t nmemb, void* userp);

/// Counts the running containers (all, or those of image when it is not null) of the engine on the Unix
/// socket at socket_path, named engine_name in reports ("the Docker engine" when null; a report about
/// reaching it names the socket too), and stores the count and a new performance-data text the caller frees, each
/// image's label written by perfdata_label; returns 0. The
/// whole exchange with the engine may take at most timeout_seconds. Every failure ends the process through
/// probe_fail.
int docker_running_containers(const char* socket_path, const char* engine_name, uint32_t* count_out, const char* image,
                              char** perfdata_out, unsigned timeout_seconds, bool verbose);

/// The number of containers (all, or those of image when it is not null, counted as the census counts them)
/// that the engine on socket_path lists for filters, a JSON object as the engine's "filters" query takes it
/// (e.g. {"status":{"running":true},"health":{"unhealthy":true}}); reports and failures as
/// docker_running_containers. Every request of one run is given the same deadline, so that they share its
/// time limit.
uint32_t engine_count_matching(const char* socket_path, const char* engine_name, const char* filters, const char* image,
                               const probe_deadline& deadline);

/// New performance-data text (the caller frees it) of a census: "<label>=<count> " for each image in order
/// of first appearance, then "containers_total=<total>". Each label is perfdata_label("containers_", name),
/// except that a label already written (the total's counts as written first) takes the first free suffix
/// _2, _3, ... on the name, so that no two items share a label. Allocation failure is fatal.
char* census_perfdata(const tally* images);

/// Adds 1 to images for the value of each "Image" key of an object that is an element of the outermost
/// array (token 0); an "Image" anywhere else (a label, a nested object, a value) counts nothing.
void census_tally_images(const char* text, const json_token* tokens, uint32_t token_count, tally* images);
