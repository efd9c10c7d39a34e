// Running-container census: asks the engine for its running containers with
// one GET over its Unix socket, tokenizes the JSON reply in two passes (count,
// then fill an array of exactly that size), tallies the image of each
// container and writes the performance-data text.
#include "container_count.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deadline.h"
#include "image_tally.h"
#include "json_tokenizer.h"
#include "peer_text.h"
#include "perfdata_label.h"
#include "probe.h"
#include "url_encode.h"

namespace {

const char USER_AGENT[] = "libcurl-agent/1.0";
const char API_VERSION[] = "1.18";
const char CONTAINERS_PATH[] = "containers/json";
const char QUERY_KEY[] = "filters";
const char RUNNING_FILTER[] = "{\"status\":{\"running\":true}}";
const char IMAGE_KEY[] = "Image";
const char LABEL_PREFIX[] = "containers_";  // of each image's performance-data label
const char TOTAL_LABEL[] = "containers_total";
const char PARSE_FAILURE[] = "unable to parse the json data for \"Image\"s";
// The engine's name in the reports of a census that names none.
const char DEFAULT_ENGINE_NAME[] = "the Docker engine";
// An error message from the engine is cut to this many bytes in the report.
constexpr size_t ENGINE_MESSAGE_MAX = 200;

bool token_is(const char* text, const json_token& token, const char* word, size_t word_length) {
    return token.kind == TOKEN_STRING && static_cast<size_t>(token.end - token.begin) == word_length &&
           memcmp(text + token.begin, word, word_length) == 0;
}

// Index one past the subtree of token first: a token's children follow it
// directly, each with its own subtree.
uint32_t skip_subtree(const json_token* tokens, uint32_t token_count, uint32_t first) {
    uint64_t pending = 1;
    uint32_t i = first;
    while (pending > 0 && i < token_count) {
        pending += static_cast<uint64_t>(tokens[i].child_count > 0 ? tokens[i].child_count : 0);
        pending--;
        i++;
    }
    return i;
}

// The token of the string value of key in the object at index object, or -1.
int64_t object_member(const char* text, const json_token* tokens, uint32_t token_count, uint32_t object,
                      const char* key) {
    const size_t key_length = strlen(key);
    uint32_t member = object + 1;
    for (int32_t n = 0; n < tokens[object].child_count && member < token_count; ++n) {
        if (tokens[member].child_count > 0 && member + 1 < token_count &&
            token_is(text, tokens[member], key, key_length))
            return member + 1;
        member = skip_subtree(tokens, token_count, member);
    }
    return -1;
}

// Tokenizes text in both passes; returns the filled token array (the caller frees it) and its size, or
// null when the text does not tokenize.
json_token* tokenize_reply(const char* text, size_t length, uint32_t* token_count) {
    json_cursor cursor = {0, 0, -1};
    const int32_t n = json_tokenize(&cursor, text, length, nullptr, 0);
    if (n < 0)
        return nullptr;
    auto* tokens = static_cast<json_token*>(alloc_array(static_cast<size_t>(n), sizeof(json_token)));
    cursor = {0, 0, -1};
    if (json_tokenize(&cursor, text, length, tokens, static_cast<uint32_t>(n)) < 0) {
        free(tokens);
        return nullptr;
    }
    *token_count = static_cast<uint32_t>(n);
    return tokens;
}

// The "message" text of an engine's error body {"message":"..."}, cleaned by peer_text_clean and cut to
// ENGINE_MESSAGE_MAX bytes, so that the report stays one line with no data of the engine's; null when the
// body has none.
char* engine_error_message(const char* body, size_t length) {
    uint32_t token_count = 0;
    json_token* tokens = tokenize_reply(body, length, &token_count);
    if (tokens == nullptr)
        return nullptr;
    char* message = nullptr;
    if (token_count > 0 && tokens[0].kind == TOKEN_OBJECT) {
        const int64_t value = object_member(body, tokens, token_count, 0, "message");
        if (value >= 0 && tokens[value].kind == TOKEN_STRING)
            message = peer_text_clean(body + tokens[value].begin,
                                      static_cast<size_t>(tokens[value].end - tokens[value].begin), ENGINE_MESSAGE_MAX);
    }
    free(tokens);
    return message;
}

// The label of an image, unique among the labels of the line: a plain name keeps containers_<name>; a
// name whose label is already taken (the total's is taken from the start), as when names differ only in
// bytes that print as '?', gets the first free suffix _2, _3, ... in order of first appearance. used maps
// each label written to the last suffix tried for it, so that many names of one label cost no more than
// as many distinct names.
char* unique_label(tally* used, const char* name) {
    char* label = perfdata_label(LABEL_PREFIX, name);
    tally_entry* base = tally_find(used, label);
    if (base == nullptr) {
        tally_add(used, label, 1);
        return label;
    }
    for (;;) {
        free(label);
        char* suffixed = format_alloc("%s_%llu", name, static_cast<unsigned long long>(++base->count));
        label = perfdata_label(LABEL_PREFIX, suffixed);
        free(suffixed);
        if (tally_find(used, label) == nullptr) {
            tally_add(used, label, 1);
            return label;
        }
    }
}

// After libcurl could not connect: whether the engine's listening queue was full, so that the census
// should try again. libcurl connects without blocking and takes the EAGAIN of a full queue for a failure
// (reporting no errno), so a connect of the census's own tells: EAGAIN is a full queue, where nothing
// is queued; a success means the queue has room again, and that connection is closed unused (the
// engine sees it end without a request); any other errno, kept in error_number, is the failure itself.
bool engine_queue_full(const char* socket_path, int* error_number) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof address.sun_path)
        return false;
    strcpy(address.sun_path, socket_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int connect_error = errno;
    close(fd);
    if (connected == 0)
        return true;
    *error_number = connect_error;
    return connect_error == EAGAIN;
}

// Whether a failed transfer is libcurl's refusal of a header line too long for its buffer: it refuses one
// beyond 100 KiB before the header callback sees it, with "Out of memory" up to 8.5 and CURLE_TOO_LARGE
// from 8.6. The reply's body never meets that buffer (it goes to chunk_append, which reports its own
// failure), so once the request is out, these results are the reply's header or trailer lines.
bool line_refused(CURLcode result) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (result == CURLE_TOO_LARGE)
        return true;
#endif
    return result == CURLE_OUT_OF_MEMORY;
}

const char* engine_name_of(const char* engine) {
    return engine != nullptr ? engine : DEFAULT_ENGINE_NAME;
}

void release_transfer(CURL* curl, response_chunk* chunk) {
    curl_easy_cleanup(curl);
    free(chunk->memory);
    chunk->memory = nullptr;
    curl_global_cleanup();
}

}  // namespace

size_t header_count(char* buffer, size_t size, size_t nitems, void* userp) {
    (void)buffer;
    auto* budget = static_cast<header_budget*>(userp);
    const size_t n = size * nitems;
    // The body cap counts only body bytes: without this an engine could send trailer lines after the
    // last chunk until the time limit, and libcurl would keep every one of them.
    if (n > ENGINE_HEADER_LINE_LIMIT)
        probe_fail(PROBE_UNKNOWN, 0, "%s's reply has a header line longer than 64 KiB", engine_name_of(budget->engine));
    if (n > ENGINE_HEADER_LIMIT - budget->bytes)
        probe_fail(PROBE_UNKNOWN, 0, "%s's reply headers are larger than 256 KiB", engine_name_of(budget->engine));
    if (budget->lines == ENGINE_HEADER_LINES)
        probe_fail(PROBE_UNKNOWN, 0, "%s's reply has more than 4096 header lines", engine_name_of(budget->engine));
    budget->bytes += n;
    budget->lines++;
    return n;
}

size_t chunk_append(void* contents, size_t size, size_t nmemb, void* userp) {
    auto* chunk = static_cast<response_chunk*>(userp);
    const size_t n = size * nmemb;
    // Refused before the buffer grows past the cap: the tokens of a reply cost several times its size.
    if (n > ENGINE_REPLY_LIMIT - chunk->size)
        probe_fail(PROBE_UNKNOWN, 0, "%s's reply is larger than 64 MiB", engine_name_of(chunk->engine));
    const size_t needed = chunk->size + n + 1;
    if (needed > chunk->capacity) {
        // Doubling, up to the cap and its terminator: growing by each piece alone copies the buffer
        // once per piece where realloc cannot extend it in place, a cost quadratic in the reply.
        size_t capacity = chunk->capacity < ENGINE_REPLY_LIMIT / 2 ? chunk->capacity * 2 : ENGINE_REPLY_LIMIT + 1;
        if (capacity < needed)
            capacity = needed;
        char* grown = static_cast<char*>(realloc(chunk->memory, capacity));
        if (grown == nullptr)
            probe_fail(PROBE_UNKNOWN, errno, "memory exhausted");
        chunk->memory = grown;
        chunk->capacity = capacity;
    }
    memcpy(chunk->memory + chunk->size, contents, n);
    chunk->size += n;
    chunk->memory[chunk->size] = '\0';
    return n;
}

void census_tally_images(const char* text, const json_token* tokens, uint32_t token_count, tally* images) {
    // The engine's reply is an array of container objects; only their own "Image" member names the image.
    if (token_count == 0 || tokens[0].kind != TOKEN_ARRAY)
        return;
    uint32_t element = 1;
    for (int32_t e = 0; e < tokens[0].child_count && element < token_count; ++e) {
        if (tokens[element].kind == TOKEN_OBJECT) {
            const int64_t value = object_member(text, tokens, token_count, element, IMAGE_KEY);
            if (value >= 0) {
                const json_token& image = tokens[value];
                const size_t size = static_cast<size_t>(image.end - image.begin);
                char* name = static_cast<char*>(alloc_zeroed(size + 1));
                memcpy(name, text + image.begin, size);
                tally_add(images, name, 1);
                free(name);
            }
        }
        element = skip_subtree(tokens, token_count, element);
    }
}

char* census_perfdata(const tally* images) {
    char* text = nullptr;
    size_t text_size = 0;
    FILE* stream = open_memstream(&text, &text_size);
    if (stream == nullptr)
        probe_fail(PROBE_UNKNOWN, errno, "memory exhausted");
    // The engine names its images: its text must not end the line, split the data, or give two
    // items one label (a scheduler keeps only one of them).
    tally* used = tally_new();
    tally_add(used, TOTAL_LABEL, 1);
    tally_entry* const* entries = tally_entries(images);
    for (uint32_t i = 0; i < tally_distinct(images); ++i) {
        char* label = unique_label(used, entries[i]->name);
        fprintf(stream, "%s=%lu ", label, static_cast<unsigned long>(entries[i]->count));
        free(label);
    }
    tally_free(used);
    fprintf(stream, "%s=%u", TOTAL_LABEL, tally_total(images));
    if (fclose(stream) != 0)
        probe_fail(PROBE_UNKNOWN, errno, "memory exhausted");
    return text;
}

namespace {

// The report of an engine that did not answer within the time limit. The socket path is the operator's
// text: it may hold a line end.
[[noreturn]] void fail_unanswered(const char* engine, const char* socket_path, unsigned seconds) {
    char* socket_shown = peer_text_clean(socket_path, strlen(socket_path), SIZE_MAX);
    probe_fail(PROBE_UNKNOWN, 0, "%s at %s did not answer within %u s", engine, socket_shown, seconds);
}

// Asks the engine on socket_path for the containers its filters (a JSON object) match and tokenizes the
// reply: returns the tokens (the caller frees them, and the transfer with release_transfer) and stores
// their number, the transfer and the reply. Every failure ends the process through probe_fail.
json_token* list_containers(const char* socket_path, const char* engine, const char* filters,
                            const probe_deadline& deadline, CURL** transfer, response_chunk* chunk,
                            uint32_t* token_count) {
    if (deadline_milliseconds_left(deadline) <= 0)
        fail_unanswered(engine, socket_path, deadline.seconds);
    chunk->memory = static_cast<char*>(alloc_zeroed(1));
    chunk->size = 0;
    chunk->capacity = 1;
    chunk->engine = engine;

    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        probe_fail(PROBE_UNKNOWN, errno, "cannot start a libcurl easy session");
    *transfer = curl;
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, chunk_append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(chunk));
    header_budget headers = {0, 0, engine};
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_count);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&headers));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    // One limit for the whole transfer: connecting, sending and receiving the whole reply, so that a wedged
    // engine, or one that sends its headers and then dribbles the body, cannot hold the probe. No signals:
    // the probe installs no handler for them.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_milliseconds_left(deadline)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A reply that announces more than the cap is refused before its body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ENGINE_REPLY_LIMIT));

    // The version is the host part: over the Unix socket it travels only as the Host header, and the
    // request target is /containers/json?filters=..., which engines serve at their own API version.
    char* filter = url_encode(filters);
    char* url = filter != nullptr ? format_alloc("http://v%s/%s?%s=%s", API_VERSION, CONTAINERS_PATH, QUERY_KEY, filter)
                                  : format_alloc("http://v%s/%s", API_VERSION, CONTAINERS_PATH);
    curl_easy_setopt(curl, CURLOPT_URL, url);

    // An engine whose listening queue is full (busy, or slow to accept) is tried again until the time
    // limit, each try given what is left of it, the pauses between tries growing from 1 ms to 50 ms.
    CURLcode result = curl_easy_perform(curl);
    int error_number = errno;
    bool queue_full = false;
    for (long pause_ms = 1; result == CURLE_COULDNT_CONNECT;) {
        queue_full = engine_queue_full(socket_path, &error_number);
        if (!queue_full || !pause_before_retry(deadline, pause_ms * 1000000))
            break;
        pause_ms = pause_ms < 25 ? pause_ms * 2 : 50;
        const int64_t left = deadline_milliseconds_left(deadline);
        if (left <= 0)
            break;
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        headers = {0, 0, engine};
        result = curl_easy_perform(curl);
        error_number = errno;
    }
    free(filter);
    free(url);
    if (result != CURLE_OK) {
        long request_size = 0;
        const bool request_sent =
            curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK && request_size > 0;
        release_transfer(curl, chunk);
        if (result == CURLE_FILESIZE_EXCEEDED)
            probe_fail(PROBE_UNKNOWN, 0, "%s's reply is larger than 64 MiB", engine);
        if (request_sent && line_refused(result))
            probe_fail(PROBE_UNKNOWN, 0, "%s's reply has a header line longer than 64 KiB", engine);
        if (result == CURLE_OPERATION_TIMEDOUT || (result == CURLE_COULDNT_CONNECT && queue_full))
            fail_unanswered(engine, socket_path, deadline.seconds);
        // The socket path is the operator's text: it may hold a line end.
        char* socket_shown = peer_text_clean(socket_path, strlen(socket_path), SIZE_MAX);
        probe_fail(PROBE_UNKNOWN, error_number, "%s at %s: %s", engine, socket_shown, curl_easy_strerror(result));
    }

    // An HTTP error is a failed census, not an empty one: its body holds no containers.
    long http_status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
    if (http_status < 200 || http_status > 299) {
        char* message = engine_error_message(chunk->memory, chunk->size);
        release_transfer(curl, chunk);
        if (message != nullptr)
            probe_fail(PROBE_UNKNOWN, 0, "%s answered with HTTP status %ld: %s", engine, http_status, message);
        probe_fail(PROBE_UNKNOWN, 0, "%s answered with HTTP status %ld", engine, http_status);
    }

    assert(chunk->memory);
    // The body as received: the tokenizer would take a NUL byte for the end of the text and judge only
    // what stands before it, so a NUL anywhere fails the parse here.
    json_token* tokens = memchr(chunk->memory, '\0', chunk->size) == nullptr
                             ? tokenize_reply(chunk->memory, chunk->size, token_count)
                             : nullptr;
    if (tokens == nullptr)
        probe_fail(PROBE_UNKNOWN, 0, "%s", PARSE_FAILURE);
    // A reply that is not a list (an HTML page, an object, a bare word) is no census: counting
    // it as no containers would report a failure as OK. An empty body stays an empty list.
    if (*token_count > 0 && tokens[0].kind != TOKEN_ARRAY)
        probe_fail(PROBE_UNKNOWN, 0, "%s", PARSE_FAILURE);
    return tokens;
}

}  // namespace

namespace {

// The images of the containers the engine lists for filters, tallied as the census counts them: each listed
// container's own "Image". The caller frees the tally.
tally* tally_listed(const char* socket_path, const char* engine_name, const char* filters,
                    const probe_deadline& deadline) {
    CURL* curl = nullptr;
    response_chunk chunk{};
    uint32_t token_count = 0;
    json_token* tokens =
        list_containers(socket_path, engine_name_of(engine_name), filters, deadline, &curl, &chunk, &token_count);
    tally* images = tally_new();
    census_tally_images(chunk.memory, tokens, token_count, images);
    free(tokens);
    release_transfer(curl, &chunk);
    return images;
}

// The count of one image: one that no listed container uses has no entry, and counts 0.
uint32_t image_count(const tally* images, const char* image) {
    const tally_entry* entry = tally_find(images, image);
    return entry != nullptr ? static_cast<uint32_t>(entry->count) : 0;
}

}  // namespace

int docker_running_containers(const char* socket_path, const char* engine_name, uint32_t* count_out, const char* image,
                              char** perfdata_out, unsigned timeout_seconds, bool verbose) {
    (void)verbose;  // the census shows nothing more in verbose mode
    tally* images = tally_listed(socket_path, engine_name, RUNNING_FILTER, deadline_after(timeout_seconds));
    if (image != nullptr) {
        const uint32_t count = image_count(images, image);
        char* label = perfdata_label(LABEL_PREFIX, image);
        *perfdata_out = format_alloc("%s=%u", label, count);
        free(label);
        *count_out = count;
    } else {
        *perfdata_out = census_perfdata(images);
        *count_out = tally_total(images);
    }
    tally_free(images);
    return 0;
}

uint32_t engine_count_matching(const char* socket_path, const char* engine_name, const char* filters, const char* image,
                               const probe_deadline& deadline) {
    tally* images = tally_listed(socket_path, engine_name, filters, deadline);
    const uint32_t count = image != nullptr ? image_count(images, image) : tally_total(images);
    tally_free(images);
    return count;
}
