// Google Benchmark glue: benchmarks are named "<figure>|<variant>"; this
// reporter keeps the median time per call of each, so a program can emit
// one report row per figure from its two variants.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration;
      if (!median && !single) continue;
      auto calls = r.counters.find("calls");
      double per = r.GetAdjustedRealTime() / (calls != r.counters.end() ? calls->second.value : 1.0);
      std::string name = r.run_name.function_name;
      if (median) medians_[name] = per;
      else samples_[name].push_back(per);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median ns per call of "<figure>|<variant>"; -1 when it did not run.
  double ns(const std::string& figure, const std::string& variant) const {
    std::string name = figure + "|" + variant;
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    if (auto s = samples_.find(name); s != samples_.end() && !s->second.empty()) {
      std::vector<double> v = s->second;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    }
    return -1;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::vector<double>> samples_;
};

}  // namespace bench
