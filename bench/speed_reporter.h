// A console reporter that also keeps one rate counter of every run (bytes or
// items per second) by the run's name, so that a benchmark's main can print
// ratios between runs of the same process after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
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
