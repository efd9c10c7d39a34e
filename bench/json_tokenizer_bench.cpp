// Speed of the tokenizer's two passes (counting, then filling an array sized by
// the count) over container-list replies of 100, 1,000 and 13,000 containers
// shaped like a real engine's /containers/json reply, beside a plain loop that
// finds each quote byte of the same buffer with memchr. Prints, after the
// table, each pass's speed as a ratio of the quote loop's speed in the same run
// (target: at least 0.3) and the cost per byte at 13,000 containers as a ratio
// of that at 100 (target: at most 1.3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "json_tokenizer.h"

namespace {

// Builds synthetic container listings in memory and times three loops over the same text: the
// tokenizer without an array, the tokenizer filling one, and a bare memchr scan. reply() builds
// each listing once and hands the same string to all three, so their speeds are comparable. The
// library passes finished runs to ratio_reporter, which stores speeds by name; main looks them up
// after the runs and divides them. The sizes here must match the Arg values of the registrations,
// or a row finds no speed and is left out.
const int SIZES[] = {100, 1000, 13000};

// Deterministic: the same seed gives the same digits, so replies are identical from run to run.
// Unsigned arithmetic wraps by definition.
std::string hex_id(unsigned seed, int length) {
    std::string id;
    unsigned x = seed * 2654435761u + 12345u;
    for (int i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 19, since the lowest bits of such a generator repeat after a few steps.
        id += "0123456789abcdef"[(x >> 16) & 15];
    }
    return id;
}

// One container object in the shape and size (about 750 bytes) of an engine's listing entry.
std::string container(unsigned i) {
    // The varying fields stay in range for any i: at i = 12999 the image is images[3], the public
    // port 22999 and the address 172.17.51.251.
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

// The returned reference stays valid while other sizes are added, because a std::map does not move
// its elements.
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

void count_pass(benchmark::State& state) {
    const std::string& text = reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        json_cursor cursor = {0, 0, -1};
        benchmark::DoNotOptimize(json_tokenize(&cursor, text.data(), text.size(), nullptr, 0));
    }
    // This total yields the bytes_per_second counter that ratio_reporter reads; its at() would
    // throw for a run without it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void fill_pass(benchmark::State& state) {
    const std::string& text = reply(static_cast<int>(state.range(0)));
    json_cursor cursor = {0, 0, -1};
    // Counted and allocated before the timed loop, so the figure covers filling alone.
    const int32_t n = json_tokenize(&cursor, text.data(), text.size(), nullptr, 0);
    std::vector<json_token> tokens(static_cast<size_t>(n));
    for (auto _ : state) {
        cursor = {0, 0, -1};
        const int32_t filled =
            json_tokenize(&cursor, text.data(), text.size(), tokens.data(), static_cast<uint32_t>(n));
        // A run marked with an error is not stored by the reporter, so its ratios are missing from
        // the final table.
        if (filled != n)
            state.SkipWithError("the fill pass disagrees with the count");
        benchmark::DoNotOptimize(tokens.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void quote_loop(benchmark::State& state) {
    const std::string& text = reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t quotes = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while ((p = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)))) != nullptr) {
            ++quotes;
            // Steps past the quote just found, or memchr would return it forever. A quote in the
            // last byte leaves a length of 0, which ends the loop.
            ++p;
        }
        benchmark::DoNotOptimize(quotes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(count_pass)->Arg(100)->Arg(1000)->Arg(13000);
BENCHMARK(fill_pass)->Arg(100)->Arg(1000)->Arg(13000);
BENCHMARK(quote_loop)->Arg(100)->Arg(1000)->Arg(13000);

// Keeps the bytes per second of each run, by name ("count_pass/100").
class ratio_reporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> speed;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Takes plain runs only, not aggregates such as a mean; if a name is repeated, the last
        // run's speed stays.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                speed[run.benchmark_name()] = run.counters.at("bytes_per_second");
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Also fills the cache in reply() before any benchmark starts.
    for (int containers : SIZES)
        printf("reply of %d containers: %zu bytes (%.0f bytes per container)\n", containers, reply(containers).size(),
               static_cast<double>(reply(containers).size()) / containers);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Gives 0 for a run that failed or was filtered out on the command line; the callers test for
    // it before dividing.
    auto speed_of = [&](const char* name, int containers) {
        auto found = reporter.speed.find(std::string(name) + "/" + std::to_string(containers));
        return found != reporter.speed.end() ? found->second : 0.0;
    };
    printf("\n%-12s %10s %12s %12s %14s\n", "pass", "containers", "MB/s", "quote MB/s", "pass / quote");
    for (const char* pass : {"count_pass", "fill_pass"}) {
        for (int containers : SIZES) {
            const double own = speed_of(pass, containers);
            const double quotes = speed_of("quote_loop", containers);
            if (own == 0 || quotes == 0)
                continue;
            printf("%-12s %10d %12.1f %12.1f %13.2fx%s\n", pass, containers, own / 1e6, quotes / 1e6, own / quotes,
                   own / quotes >= 0.3 ? "" : "  (below 0.3)");
        }
        const double small = speed_of(pass, 100);
        const double large = speed_of(pass, 13000);
        // Cost per byte is the inverse of speed, hence small over large: 600 MB/s at 100 and 500
        // MB/s at 13000 give 1.20x, within the target.
        if (small != 0 && large != 0)
            printf("%-12s cost per byte at 13000 / at 100: %.2fx%s\n", pass, small / large,
                   small / large <= 1.3 ? "" : "  (above 1.3)");
    }
    // A missed target only adds a remark to its row; the exit status stays 0.
    return 0;
}
