// The rate of a transfer's row: the cost of one progress report while the
// 3 s window holds N samples (a tree of small files reports every file, so
// N reaches tens of thousands). A report costs the samples it drops, not a
// pass over those it keeps: the time per report stays flat as N grows, and
// the complexity line reads O(1), not O(N).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "node/transfer_table.h"

namespace {

void BM_ReportIntoAFullWindow(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  // N reports spread evenly over the window's 3 s: from then on each
  // report drops the oldest sample and the window keeps N.
  const auto step = std::chrono::duration_cast<wf::Clock::duration>(wf::RateWindow::kSpan) / n;
  wf::RateWindow window;
  wf::Clock::time_point at{};
  for (std::int64_t i = 0; i < n; ++i) window.add(at += step, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(window.add(at += step, 1000));
  state.SetComplexityN(n);
  state.counters["samples"] = static_cast<double>(window.samples());
}
BENCHMARK(BM_ReportIntoAFullWindow)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity();

}  // namespace

BENCHMARK_MAIN();
