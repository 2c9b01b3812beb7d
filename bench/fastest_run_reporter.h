// A console reporter that also keeps the fastest run of each benchmark, for benchmarks that
// print a ratio of two roads.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& best = m_fastest[run.run_name.function_name];
      const double seconds = run.GetAdjustedRealTime();
      if (best == 0 || seconds < best) best = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The fastest adjusted real time of the benchmark, 0 when it did not run.
  double fastest(const std::string& name) const {
    auto it = m_fastest.find(name);
    return it != m_fastest.end() ? it->second : 0;
  }

 private:
  std::map<std::string, double> m_fastest;
};
