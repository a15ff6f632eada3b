// The measuring loop every benchmark shares: each figure is printed as a
// ratio against a baseline timed in the same run, so machines compare.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

namespace torvex::bench {

// Mean nanoseconds of one call of `op`, timed in rounds of 100 for about
// 200 ms.
template <class Op>
double TimeNs(Op op) {
  using clock = std::chrono::steady_clock;
  std::size_t rounds = 0;
  const auto start = clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(200)) {
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(op());
    rounds += 100;
    now = clock::now();
  }
  return std::chrono::duration<double, std::nano>(now - start).count() /
         static_cast<double>(rounds);
}

// Runs `op` (returning false on failure) in the benchmark loop and reports
// the time per call against `baseline_ns` as the counter "x_baseline".
// Returns the mean nanoseconds per call, or 0 when `op` failed.
template <class Op>
double MeasureAgainst(benchmark::State& state, double baseline_ns, Op op) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  for (auto _ : state) {
    if (!op()) {
      state.SkipWithError("operation failed");
      return 0;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(clock::now() - start).count();
  if (state.iterations() == 0) return 0;
  const double per = ns / static_cast<double>(state.iterations());
  if (baseline_ns > 0) state.counters["x_baseline"] = per / baseline_ns;
  return per;
}

}  // namespace torvex::bench
