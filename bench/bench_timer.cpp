// Cost of the timing tree on the hot path of tile operations.
#include "hebase/utils/OrvaneTimer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using orvane::OrvaneTimer;

namespace {

// Checks that the benchmark thread really moved the tree (push is ignored off the loading thread).
void checkCounted(benchmark::State& state, const std::string& path, int64_t before)
{
  if (OrvaneTimer::top.find(path, "").count.load() == before)
    state.SkipWithError("push/pop were ignored: not on the loading thread");
}

int64_t countOf(const std::string& path)
{
  try {
    return OrvaneTimer::top.find(path, "").count.load();
  } catch (const std::invalid_argument&) {
    return 0;
  }
}

void BM_PushPop(benchmark::State& state)
{
  const int64_t before = countOf("bench-op");
  for (auto _ : state) {
    OrvaneTimer::push("bench-op");
    OrvaneTimer::pop();
  }
  checkCounted(state, "bench-op", before);
}
BENCHMARK(BM_PushPop);

void BM_PushPopNested(benchmark::State& state)
{
  const int64_t before = countOf("bench-outer.CTile::multiply");
  for (auto _ : state) {
    OrvaneTimer::push("bench-outer");
    OrvaneTimer::push("CTile::multiply");
    OrvaneTimer::pop();
    OrvaneTimer::pop();
  }
  checkCounted(state, "bench-outer.CTile::multiply", before);
}
BENCHMARK(BM_PushPopNested);

// Push and pop on a worker thread return at once; one iteration is 1000 pairs.
void BM_PushPopIgnoredOffMainThread(benchmark::State& state)
{
  constexpr int PAIRS = 1000;
  for (auto _ : state) {
    double seconds = 0;
    std::thread worker([&seconds] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < PAIRS; ++i) {
        OrvaneTimer::push("bench-ignored");
        OrvaneTimer::pop();
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    worker.join();
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * PAIRS);
}
BENCHMARK(BM_PushPopIgnoredOffMainThread)->UseManualTime();

void BM_ScopedTimer(benchmark::State& state)
{
  for (auto _ : state) {
    OrvaneTimer t("SEAL::multiply");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ScopedTimer);

// Scoped timers with alternating labels under the same section.
void BM_ScopedTimerMixedLabels(benchmark::State& state)
{
  for (auto _ : state) {
    {
      OrvaneTimer t("SEAL::multiply");
    }
    {
      OrvaneTimer t("SEAL::relinearize");
    }
    {
      OrvaneTimer t("SEAL::rescale_to_next");
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_ScopedTimerMixedLabels);

// Many threads measuring into one section.
void BM_ScopedTimerThreads(benchmark::State& state)
{
  for (auto _ : state) {
    OrvaneTimer t("SEAL::multiply");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ScopedTimerThreads)->Threads(2)->Threads(4)->Threads(8);

// References: the raw clocks.
void BM_ProcessCpuClock(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(OrvaneTimer::getProcessCPUTime());
}
BENCHMARK(BM_ProcessCpuClock);

void BM_SteadyClock(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClock);

} // namespace
