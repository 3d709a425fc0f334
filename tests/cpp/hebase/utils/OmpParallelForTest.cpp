/*
 * Checks how the parallel loops choose threads, nest, pass on exceptions and build per-thread
 * state. Each test fixes the OpenMP settings with a SettingsScope, runs loops whose bodies record
 * what they see in shared atomics, sets or vectors, and compares the records once the loop has
 * returned. The expected values rest on those settings, so the scope has to exist before the loop
 * starts.
 */
#include "hebase/utils/OmpParallelFor.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using orvane::OmpLoop;
using orvane::OmpSchedule;
using orvane::parallelFor;
using orvane::parallelForWithState;

namespace {

// SettingsScope sets the OpenMP thread count and active levels of the calling thread for its
// lifetime.
class SettingsScope
{
public:
  // The initializers save the old settings in the members. In the body the same names mean the
  // parameters, so the new values are applied while the members keep what the destructor restores.
  SettingsScope(int threads, int activeLevels)
      : threads(omp_get_max_threads()), activeLevels(omp_get_max_active_levels())
  {
    omp_set_num_threads(threads);
    omp_set_max_active_levels(activeLevels);
  }
  ~SettingsScope()
  {
    omp_set_num_threads(threads);
    omp_set_max_active_levels(activeLevels);
  }

private:
  int threads;
  int activeLevels;
};

// What the iterations of a loop saw: the nesting levels of their regions, the sizes of their
// teams, the threads that ran them, and how many ran.
struct Seen
{
  std::mutex mutex;
  std::set<int> levels;
  std::set<int> teamSizes;
  std::set<int> threads;
  std::atomic<int> iterations{0};

  // Called from several threads at once; the lock keeps the inserts into the sets from racing.
  void note()
  {
    std::lock_guard<std::mutex> lock(mutex);
    levels.insert(omp_get_level());
    teamSizes.insert(omp_get_num_threads());
    threads.insert(omp_get_thread_num());
    ++iterations;
  }
};

struct TopLevelCase
{
  std::string name;
  int n;
  OmpLoop loop;
  int defaultThreads;
  // The level the iterations run at (0: on the calling thread, no region) and its team's size.
  int level;
  int teamSize;
};

TEST(OmpParallelFor, ATopLevelLoopRunsOnTheThreadsAskedAndAloneOnTheCallerWhenOneIsAsked)
{
  const std::vector<TopLevelCase> cases = {
      {"default count, static", 64, {}, 4, 1, 4},
      {"default count, dynamic", 64, {.schedule = OmpSchedule::DYNAMIC}, 4, 1, 4},
      {"two threads asked", 64, {.threads = 2}, 4, 1, 2},
      {"not parallel", 64, {.parallel = false}, 4, 0, 1},
      {"one thread asked", 64, {.threads = 1}, 4, 0, 1},
      {"one thread set", 64, {}, 1, 0, 1},
      {"one iteration", 1, {}, 4, 0, 1},
  };
  for (const TopLevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsScope settings(c.defaultThreads, 1);
    Seen seen;
    parallelFor(
        c.n, [&](int) { seen.note(); }, c.loop);
    EXPECT_EQ(seen.iterations.load(), c.n);
    // A set equal to one value shows that every iteration saw it, as a single stray iteration
    // would add a second element.
    EXPECT_EQ(seen.levels, std::set<int>{c.level});
    EXPECT_EQ(seen.teamSizes, std::set<int>{c.teamSize});
  }
}

TEST(OmpParallelFor, ALoopInsideAParallelLoopRunsOnItsThreadWithoutARegionOfItsOwn)
{
  const SettingsScope settings(4, 1);
  Seen inner;
  std::atomic<int> sameThread{0};
  parallelFor(8, [&](int) {
    const int outerThread = omp_get_thread_num();
    parallelFor(16, [&](int) {
      inner.note();
      if (omp_get_thread_num() == outerThread)
        ++sameThread;
    });
    parallelForWithState(
        16, [] { return 0; }, [&](int&, int) { inner.note(); });
  });
  // Each of the 8 outer iterations runs two inner loops of 16, so 256 notes in all; only the first
  // loop also compares threads, which gives 128.
  EXPECT_EQ(inner.iterations.load(), 8 * 32);
  EXPECT_EQ(sameThread.load(), 8 * 16);
  // No region was entered inside the outer one: the iterations ran at its level.
  EXPECT_EQ(inner.levels, std::set<int>{1});
  // The size is that of the outer team. A one-thread region around the inner loop would report
  // level 2 and size 1 instead.
  EXPECT_EQ(inner.teamSizes, std::set<int>{4});
}

TEST(OmpParallelFor, ALoopInsideAParallelLoopGetsThreadsWhereNestedParallelismIsOn)
{
  const SettingsScope settings(2, 2);
  Seen inner;
  parallelFor(2, [&](int) { parallelFor(8, [&](int) { inner.note(); }); });
  EXPECT_EQ(inner.iterations.load(), 16);
  EXPECT_EQ(inner.levels, std::set<int>{2});
  EXPECT_EQ(inner.teamSizes, std::set<int>{2});
}

struct FailureCase
{
  std::string name;
  int threads;
  bool nested;
};

TEST(OmpParallelFor, TheFirstExceptionOfAnIterationIsRethrownAfterTheLoop)
{
  const std::vector<FailureCase> cases = {
      {"on threads", 4, false},
      {"on the calling thread", 1, false},
      {"inside a parallel loop", 4, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsScope settings(c.threads, 1);
    std::atomic<int> ran{0};
    const auto loop = [&] {
      parallelFor(64, [&](int i) {
        ++ran;
        // Iterations 5, 21, 37 and 53 throw.
        if (i % 16 == 5)
          throw std::invalid_argument("iteration " + std::to_string(i));
      });
    };
    try {
      // In the nested case the exception leaves the inner loop inside an outer iteration, so the
      // outer loop has to carry it to the caller as well.
      if (c.nested)
        parallelFor(4, [&](int) { loop(); });
      else
        loop();
      FAIL() << "no exception rethrown";
    } catch (const std::invalid_argument& e) {
      // Which throwing iteration comes first depends on the threads, so only the prefix is
      // checked: rfind from position 0 matches at the start or not at all.
      EXPECT_EQ(std::string(e.what()).rfind("iteration ", 0), 0u);
    }
    EXPECT_GE(ran.load(), 1);
  }
}

TEST(OmpParallelFor, EachThreadOfALoopWithStateMakesItsStateOnce)
{
  const SettingsScope settings(4, 1);
  std::atomic<int> made{0};
  std::vector<int> owner(256, -1);
  parallelForWithState(
      static_cast<int>(owner.size()),
      [&] {
        ++made;
        return omp_get_thread_num();
      },
      [&](int& thread, int i) { owner[i] = thread; });
  EXPECT_EQ(made.load(), 4);
  // With 256 iterations on 4 threads, each thread gets one block of 64: index 63 belongs to thread
  // 0, index 64 to thread 1. A remaining -1 would mark an iteration that never ran.
  for (std::size_t i = 0; i < owner.size(); ++i)
    ASSERT_EQ(owner[i], static_cast<int>(i / 64)) << i;
  EXPECT_THROW(parallelForWithState(
                   8, [] { return 0; },
                   [](int&, int i) {
                     if (i == 3)
                       throw std::out_of_range("index 3");
                   }),
               std::out_of_range);
}

} // namespace
