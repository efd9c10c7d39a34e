// A console reporter that also keeps one rate counter of every run (bytes or
// items per second) by the run's name, so that a benchmark's main can print
// ratios between runs of the same process after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

class speed_reporter : public benchmark::ConsoleReporter {
   public:
    explicit speed_reporter(const char* counter) : counter_(counter) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                speed_[run.benchmark_name()] = run.counters.at(counter_);
        ConsoleReporter::ReportRuns(runs);
    }

    /// The rate of the run name/argument ("fill_pass", 100), or 0 when it did not run or failed.
    double speed_of(const char* name, int argument) const {
        auto found = speed_.find(std::string(name) + "/" + std::to_string(argument));
        return found != speed_.end() ? found->second : 0.0;
    }

   private:
    const char* counter_;
    std::map<std::string, double> speed_;
};

/// The ratio table of a pass over items (item: one of them) against a plain copy of the same items, one row per size:
/// the pass's time and rate, the copy's rate over the pass's, and the pass's cost per item against that at
/// reference_size. A per-item ratio above limit is marked (no mark when limit is 0).
inline void print_pass_against_copy(const speed_reporter& reporter, const char* pass, const char* items,
                                    const char* item, std::span<const int> sizes, int reference_size, double limit) {
    const std::string per_item = std::string("per ") + item + " / at " + std::to_string(reference_size);
    const std::string rate = std::string(items) + "/s";
    printf("\n%10s %12s %14s %14s %22s\n", items, "pass ms", rate.c_str(), "pass / copy", per_item.c_str());
    const double reference = reporter.speed_of(pass, reference_size);
    for (int count : sizes) {
        const double own = reporter.speed_of(pass, count);
        const double copy = reporter.speed_of("copy_baseline", count);
        if (own == 0 || copy == 0 || reference == 0)
            continue;
        printf("%10d %12.1f %14.0f %13.2fx %21.2fx", count, 1e3 * count / own, own, copy / own, reference / own);
        if (limit > 0 && reference / own > limit)
            printf("  (above %g)", limit);
        printf("\n");
    }
}
