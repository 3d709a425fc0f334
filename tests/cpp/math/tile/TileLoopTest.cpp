#include "math/tile/TileLoop.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// The nesting levels and team sizes the iterations of a tile loop ran at, and their count.
struct Seen
{
  std::mutex mutex;
  std::set<int> levels;
  std::set<int> teamSizes;
  int iterations = 0;

  void note()
  {
    std::lock_guard<std::mutex> lock(mutex);
    levels.insert(omp_get_level());
    teamSizes.insert(omp_get_num_threads());
    ++iterations;
  }
};

struct TileLoopCase
{
  std::string name;
  int tiles;
  bool parallel;
  bool insideParallelLoop;
  // The level the iterations run at (0: no region) and its team's size.
  int level;
  int teamSize;
};

// The OpenMP runtime allocates a team for each region of one thread, and ends the process when that
// allocation fails near a memory limit: a tile loop that would run on one thread opens no region.
TEST(TileLoop, OpensARegionOnlyWhereItRunsOnThreads)
{
  const std::vector<TileLoopCase> cases = {
      {"many tiles", 16, true, false, 1, 4},
      {"one tile", 1, true, false, 0, 1},
      {"not parallel", 16, false, false, 0, 1},
      {"inside a parallel loop", 16, true, true, 1, 4},
  };
  const int threads = omp_get_max_threads();
  const int activeLevels = omp_get_max_active_levels();
  omp_set_num_threads(4);
  omp_set_max_active_levels(1);
  for (const TileLoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const auto loop = [&] { orvane::detail::runTileLoop(c.tiles, c.parallel, [&](int) { seen.note(); }); };
    if (c.insideParallelLoop) {
#pragma omp parallel for num_threads(4)
      for (int i = 0; i < 4; ++i)
        loop();
    } else {
      loop();
    }
    EXPECT_EQ(seen.iterations, c.tiles * (c.insideParallelLoop ? 4 : 1));
    EXPECT_EQ(seen.levels, std::set<int>{c.level});
    EXPECT_EQ(seen.teamSizes, std::set<int>{c.teamSize});
  }
  omp_set_num_threads(threads);
  omp_set_max_active_levels(activeLevels);
}

} // namespace
