// The baseline of the container census: a minimal libcurl program that makes
// the same GET over the engine's Unix socket, counts the reply bytes without
// keeping them, and prints the count.
// Usage: curl_get_tool [SOCKET]   (default /var/run/docker.sock)
#include <curl/curl.h>

#include <cstdio>

namespace {

size_t count_bytes(void*, size_t size, size_t nmemb, void* userp) {
    *static_cast<size_t*>(userp) += size * nmemb;
    return size * nmemb;
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* socket_path = argc > 1 ? argv[1] : "/var/run/docker.sock";
    size_t bytes = 0;
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return 3;
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_URL,
                     "http://v1.18/containers/json?filters=%7b%22status%22%3a%7b%22running%22%3atrue%7d%7d");
    CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    if (result != CURLE_OK) {
        fprintf(stderr, "curl_get_tool: %s\n", curl_easy_strerror(result));
        return 3;
    }
    printf("%zu\n", bytes);
    return 0;
}
