// Speed of the judgement of a "show paths" reply with 1,000, 10,000 and 100,000 path lines of the current
// daemon (plus one disk in no map per hundred paths), beside a baseline that only copies the reply into a
// new block and counts its lines, the least any judgement of a received reply does. Prints, after the table,
// the milliseconds of a whole judgement (target at 100,000 paths: well under a second), its cost per path as
// a ratio of the baseline's, and its cost per path as a ratio of its own at 1,000 paths (a cost linear in the
// number of paths keeps it near 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "multipath_reply.h"
#include "probe.h"
#include "speed_reporter.h"

namespace {

const int SIZES[] = {1000, 10000, 100000};

// Lines of multipathd 0.9.4: the header, a healthy path, a disk in no map.
const char header[] = "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check \n";
const char healthy[] = "2:0:0:0 sdb 8:16  1   active ready  running XXXXXXXXXX 4/4   \n";
const char orphan[] = "2:0:0:0 sda 8:0   50  undef undef  unknown orphan     \n";

const std::string& reply(int paths) {
    static std::map<int, std::string> replies;
    std::string& text = replies[paths];
    if (text.empty()) {
        text = header;
        for (int i = 0; i < paths; ++i) {
            text += healthy;
            if (i % 100 == 0)
                text += orphan;
        }
    }
    return text;
}

char* received(const std::string& text) {
    auto* copy = static_cast<char*>(alloc_zeroed(text.size() + 1));
    memcpy(copy, text.data(), text.size());
    return copy;
}

void judge_pass(benchmark::State& state) {
    const int paths = static_cast<int>(state.range(0));
    const std::string& text = reply(paths);
    for (auto _ : state) {
        char* copy = received(text);
        path_census census{};
        const char* failure = nullptr;
        if (multipath_paths_judge(copy, nullptr, &census, &failure) != MULTIPATH_LIST || census.healthy != paths ||
            census.faulty != 0)
            state.SkipWithError("the judgement miscounted");
        free(copy);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * paths);
}

void copy_baseline(benchmark::State& state) {
    const int paths = static_cast<int>(state.range(0));
    const std::string& text = reply(paths);
    for (auto _ : state) {
        char* copy = received(text);
        size_t lines = 0;
        for (const char* c = copy; (c = strchr(c, '\n')) != nullptr; ++c)
            ++lines;
        benchmark::DoNotOptimize(lines);
        free(copy);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * paths);
}

BENCHMARK(judge_pass)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_baseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    speed_reporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    print_pass_against_copy(reporter, "judge_pass", "paths", "path", SIZES, 1000, 0);
    return 0;
}
