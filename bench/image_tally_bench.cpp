// Speed of the image tally with 1,000, 100,000, 200,000 and 300,000 distinct
// image names (each added twice), beside a baseline that only copies each name
// once and frees the copies, the least any tally has to do. Prints, after the
// table, the milliseconds of a whole tally, its names per second, its cost per
// name as a ratio of the baseline's at the same size, and its cost per name as
// a ratio of its own at 100,000 names (target: at most 2; a cost linear in
// the number of names keeps it near 1, apart from the processor's caches
// running out, while with a table of fixed size it grows with the number of
// names, to 3 and beyond at 300,000).
// Then 2^14 to 2^17 names of 34 bytes built to share one plain hash (strings
// of 17 "Aa" and "BB" pairs, alike under h * 31 + byte) against as many
// ordinary names of the same length: the cost of a colliding name as a ratio of
// an ordinary one's (target: at most 2; a hash the names can aim at gives a
// ratio that doubles with each doubling of the names, hundreds at 2^17).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "image_tally.h"
#include "probe.h"
#include "speed_reporter.h"

namespace {

const int SIZES[] = {1000, 100000, 200000, 300000};

const std::vector<std::string>& names(int count) {
    static std::map<int, std::vector<std::string>> lists;
    std::vector<std::string>& list = lists[count];
    if (list.empty())
        for (int i = 0; i < count; ++i)
            list.push_back("registry.example.com/team/service-" + std::to_string(i) + ":1." + std::to_string(i % 10));
    return list;
}

// The first count strings of 17 pairs, or as many names "image-" and a zero-padded number of the same length.
const std::vector<std::string>& same_length_names(int count, bool colliding) {
    static std::map<std::pair<int, bool>, std::vector<std::string>> lists;
    std::vector<std::string>& list = lists[{count, colliding}];
    if (list.empty()) {
        for (int i = 0; i < count; ++i) {
            std::string name;
            if (colliding) {
                for (int pair = 0; pair < 17; ++pair)
                    name += (i >> pair & 1) != 0 ? "BB" : "Aa";
            } else {
                const std::string number = std::to_string(i);
                name = "image-" + std::string(28 - number.size(), '0') + number;
            }
            list.emplace_back(name.data(), name.size());  // exact size for both kinds, alike in memory
        }
    }
    return list;
}

void tally_names(benchmark::State& state, const std::vector<std::string>& list) {
    for (auto _ : state) {
        tally* table = tally_new();
        for (const std::string& name : list)
            tally_add(table, name.c_str(), 1);
        if (tally_distinct(table) != list.size())
            state.SkipWithError("the tally lost names");
        tally_free(table);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void colliding_names(benchmark::State& state) {
    tally_names(state, same_length_names(static_cast<int>(state.range(0)), true));
}

void ordinary_names(benchmark::State& state) {
    tally_names(state, same_length_names(static_cast<int>(state.range(0)), false));
}

const int COLLIDING_SIZES[] = {1 << 14, 1 << 15, 1 << 16, 1 << 17};

void tally_pass(benchmark::State& state) {
    const std::vector<std::string>& list = names(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        tally* table = tally_new();
        for (int round = 0; round < 2; ++round)
            for (const std::string& name : list)
                tally_add(table, name.c_str(), 1);
        if (tally_distinct(table) != list.size() || tally_total(table) != 2 * list.size())
            state.SkipWithError("the tally lost names");
        tally_free(table);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void copy_baseline(benchmark::State& state) {
    const std::vector<std::string>& list = names(static_cast<int>(state.range(0)));
    std::vector<char*> copies(list.size());
    for (auto _ : state) {
        for (size_t i = 0; i < list.size(); ++i)
            copies[i] = dup_string(list[i].c_str());
        benchmark::DoNotOptimize(copies.data());
        for (char* copy : copies)
            free(copy);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

BENCHMARK(tally_pass)->Arg(1000)->Arg(100000)->Arg(200000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_baseline)->Arg(1000)->Arg(100000)->Arg(200000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(colliding_names)->RangeMultiplier(2)->Range(1 << 14, 1 << 17)->Unit(benchmark::kMillisecond);
BENCHMARK(ordinary_names)->RangeMultiplier(2)->Range(1 << 14, 1 << 17)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    speed_reporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    print_pass_against_copy(reporter, "tally_pass", "names", "name", SIZES, 100000, 2);

    printf("\n%10s %14s %14s %24s\n", "names", "colliding ms", "ordinary ms", "colliding / ordinary");
    for (int count : COLLIDING_SIZES) {
        const double colliding = reporter.speed_of("colliding_names", count);
        const double ordinary = reporter.speed_of("ordinary_names", count);
        if (colliding == 0 || ordinary == 0)
            continue;
        printf("%10d %14.1f %14.1f %23.2fx%s\n", count, 1e3 * count / colliding, 1e3 * count / ordinary,
               ordinary / colliding, ordinary / colliding <= 2 ? "" : "  (above 2)");
    }
    return 0;
}
