// Speed of the tokenizer's two passes (counting, then filling an array sized by
// the count) over container-list replies of 100, 1,000 and 13,000 containers
// shaped like a real engine's /containers/json reply, beside a plain loop that
// finds each quote byte of the same buffer with memchr. Prints, after the
// table, each pass's speed as a ratio of the quote loop's speed in the same run
// (target: at least 0.3) and the cost per byte at 13,000 containers as a ratio
// of that at 100 (target: at most 1.3). A reply of 1,400 containers (about
// 1 MB) wrapped in 254, 256, 299 and 999 more arrays, so that its containers
// sit 255, 257, 300 and 1,000 deep, is filled too: its cost per byte as a
// ratio of the unwrapped reply's (target: at most 1.3 at every depth).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "json_tokenizer.h"
#include "speed_reporter.h"

namespace {

const int SIZES[] = {100, 1000, 13000};
const int DEEP_CONTAINERS = 1400;
const int DEPTHS[] = {1, 255, 257, 300, 1000};

std::string hex_id(unsigned seed, int length) {
    std::string id;
    unsigned x = seed * 2654435761u + 12345u;
    for (int i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        id += "0123456789abcdef"[(x >> 16) & 15];
    }
    return id;
}

// One container object in the shape and size (about 750 bytes) of an engine's listing entry.
std::string container(unsigned i) {
    static const char* const images[] = {"nginx", "redis", "postgres:15", "registry.example.com/team/api:2.4.1"};
    const std::string n = std::to_string(i);
    return R"({"Id":")" + hex_id(i, 64) + R"(","Names":["/service-)" + n + R"("],"Image":")" + images[i % 4] +
           R"(","ImageID":"sha256:)" + hex_id(i + 7, 64) + R"(","Command":"/entrypoint.sh serve",)" + R"("Created":)" +
           std::to_string(1700000000 + i) + R"(,"Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":)" +
           std::to_string(10000 + i % 50000) +
           R"(,"Type":"tcp"}],"Labels":{"com.example.team":"web","maintainer":"ops@example.com"},)"
           R"("State":"running","Status":"Up 3 days","HostConfig":{"NetworkMode":"default"},)"
           R"("NetworkSettings":{"Networks":{"bridge":{"IPAMConfig":null,"Links":null,"NetworkID":")" +
           hex_id(i + 3, 64) + R"(","Gateway":"172.17.0.1","IPAddress":"172.17.)" + std::to_string(i / 250 % 256) +
           "." + std::to_string(i % 250 + 2) +
           R"(","IPPrefixLen":16,"IPv6Gateway":"",)"
           R"("MacAddress":"02:42:ac:11:00:02"}}},"Mounts":[]})";
}

const std::string& reply(int containers) {
    static std::map<int, std::string> replies;
    std::string& text = replies[containers];
    if (text.empty()) {
        text += '[';
        for (int i = 0; i < containers; ++i) {
            if (i > 0)
                text += ',';
            text += container(static_cast<unsigned>(i));
        }
        text += ']';
    }
    return text;
}

// The reply of DEEP_CONTAINERS containers inside depth - 1 more arrays: its containers sit depth deep.
const std::string& deep_reply(int depth) {
    static std::map<int, std::string> replies;
    std::string& text = replies[depth];
    if (text.empty())
        text = std::string(static_cast<size_t>(depth - 1), '[') + reply(DEEP_CONTAINERS) +
               std::string(static_cast<size_t>(depth - 1), ']');
    return text;
}

void fill(benchmark::State& state, const std::string& text) {
    json_cursor cursor = {0, 0, -1};
    const int32_t n = json_tokenize(&cursor, text.data(), text.size(), nullptr, 0);
    std::vector<json_token> tokens(static_cast<size_t>(n));
    for (auto _ : state) {
        cursor = {0, 0, -1};
        const int32_t filled =
            json_tokenize(&cursor, text.data(), text.size(), tokens.data(), static_cast<uint32_t>(n));
        if (filled != n)
            state.SkipWithError("the fill pass disagrees with the count");
        benchmark::DoNotOptimize(tokens.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void count_pass(benchmark::State& state) {
    const std::string& text = reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        json_cursor cursor = {0, 0, -1};
        benchmark::DoNotOptimize(json_tokenize(&cursor, text.data(), text.size(), nullptr, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void fill_pass(benchmark::State& state) {
    fill(state, reply(static_cast<int>(state.range(0))));
}

void deep_fill_pass(benchmark::State& state) {
    fill(state, deep_reply(static_cast<int>(state.range(0))));
}

void quote_loop(benchmark::State& state) {
    const std::string& text = reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t quotes = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while ((p = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)))) != nullptr) {
            ++quotes;
            ++p;
        }
        benchmark::DoNotOptimize(quotes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(count_pass)->Arg(100)->Arg(1000)->Arg(13000);
BENCHMARK(fill_pass)->Arg(100)->Arg(1000)->Arg(13000);
BENCHMARK(quote_loop)->Arg(100)->Arg(1000)->Arg(13000);
BENCHMARK(deep_fill_pass)->Arg(1)->Arg(255)->Arg(257)->Arg(300)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (int containers : SIZES)
        printf("reply of %d containers: %zu bytes (%.0f bytes per container)\n", containers, reply(containers).size(),
               static_cast<double>(reply(containers).size()) / containers);
    for (int depth : DEPTHS)
        printf("reply of %d containers %d deep: %zu bytes\n", DEEP_CONTAINERS, depth, deep_reply(depth).size());
    speed_reporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\n%-12s %10s %12s %12s %14s\n", "pass", "containers", "MB/s", "quote MB/s", "pass / quote");
    for (const char* pass : {"count_pass", "fill_pass"}) {
        for (int containers : SIZES) {
            const double own = reporter.speed_of(pass, containers);
            const double quotes = reporter.speed_of("quote_loop", containers);
            if (own == 0 || quotes == 0)
                continue;
            printf("%-12s %10d %12.1f %12.1f %13.2fx%s\n", pass, containers, own / 1e6, quotes / 1e6, own / quotes,
                   own / quotes >= 0.3 ? "" : "  (below 0.3)");
        }
        const double small = reporter.speed_of(pass, 100);
        const double large = reporter.speed_of(pass, 13000);
        if (small != 0 && large != 0)
            printf("%-12s cost per byte at 13000 / at 100: %.2fx%s\n", pass, small / large,
                   small / large <= 1.3 ? "" : "  (above 1.3)");
    }
    const double flat = reporter.speed_of("deep_fill_pass", 1);
    for (int depth : DEPTHS) {
        const double deep = reporter.speed_of("deep_fill_pass", depth);
        if (depth == 1 || flat == 0 || deep == 0)
            continue;
        printf("fill_pass    cost per byte %4d deep / 1 deep: %.2fx (%.2f ns per byte)%s\n", depth, flat / deep,
               1e9 / deep, flat / deep <= 1.3 ? "" : "  (above 1.3)");
    }
    return 0;
}
