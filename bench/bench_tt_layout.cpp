// Cost of the tile layout model: the slot walk of TTIterator against a plain nested loop that
// computes the same indices, the used-slot walk, building slot tables, and filling a tile from a
// slot table against filling it along the walk. Shapes have 8192 slots per tile (64 x 128).
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTIterator.h"
#include "math/tile/TTShape.h"
#include "math/tile/TTTileMapping.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace orvane;

// Original sizes giving 1, 8 and 64 tiles of 64 x 128 slots, the last tiles partly used.
const std::vector<std::vector<int>> LAYOUT_SIZES = {{50, 100}, {250, 250}, {500, 1000}};

TTShape layoutShape(int sizesIndex)
{
  TTShape s({64, 128});
  s.setOriginalSizes(LAYOUT_SIZES[sizesIndex]);
  return s;
}

void setSlotCounters(benchmark::State& state, const TTShape& shape, long long slotsPerIteration)
{
  state.counters["tiles"] = shape.getNumUsedTiles();
  state.counters["time/slot"] =
      benchmark::Counter(static_cast<double>(slotsPerIteration),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(shape.toString());
}

// Every slot of every tile with nextInTile / nextTile: slot, tile and original index, used flag.
void ttIteratorWalk(benchmark::State& state)
{
  const TTShape shape = layoutShape(static_cast<int>(state.range(0)));
  TTIterator it(shape);
  long long sum = 0;
  for (auto _ : state) {
    do {
      do
        sum += it.getInternalPos() + it.getExternalPos() + (it.isUsed() ? it.getOriginalPos() : -1);
      while (it.nextInTile());
    } while (it.nextTile());
    benchmark::DoNotOptimize(sum);
  }
  setSlotCounters(state, shape, static_cast<long long>(shape.getNumUsedTiles()) * shape.getNumSlotsInTile());
}
BENCHMARK(ttIteratorWalk)->Arg(0)->Arg(1)->Arg(2);

// The same indices from plain nested loops over the two dimensions of the same shape.
void nestedLoopWalk(benchmark::State& state)
{
  const TTShape shape = layoutShape(static_cast<int>(state.range(0)));
  const std::vector<int> t = shape.getTileSizes();
  const std::vector<int> e = shape.getExternalSizes();
  const std::vector<int> o = shape.getOriginalSizes();
  long long sum = 0;
  for (auto _ : state) {
    for (int e1 = 0; e1 < e[1]; ++e1)
      for (int e0 = 0; e0 < e[0]; ++e0) {
        const int tile = e0 + e1 * e[0];
        for (int s0 = 0; s0 < t[0]; ++s0)
          for (int s1 = 0; s1 < t[1]; ++s1) {
            const int l0 = e0 * t[0] + s0;
            const int l1 = e1 * t[1] + s1;
            const bool used = l0 < o[0] && l1 < o[1];
            sum += s0 * t[1] + s1 + tile + (used ? l0 + l1 * o[0] : -1);
          }
      }
    benchmark::DoNotOptimize(sum);
  }
  setSlotCounters(state, shape, static_cast<long long>(shape.getNumUsedTiles()) * shape.getNumSlotsInTile());
}
BENCHMARK(nestedLoopWalk)->Arg(0)->Arg(1)->Arg(2);

// The used slots of a half-used tile: nextUsedInTile, and nextInTile with an isUsed test.
void usedSlotWalk(benchmark::State& state)
{
  const bool skipping = state.range(0) != 0;
  TTShape shape({64, 128});
  shape.setOriginalSizes({64, 64});
  TTIterator it(shape);
  long long sum = 0;
  for (auto _ : state) {
    if (skipping) {
      do
        sum += it.getOriginalPos();
      while (it.nextUsedInTile());
    } else {
      do
        if (it.isUsed())
          sum += it.getOriginalPos();
      while (it.nextInTile());
    }
    benchmark::DoNotOptimize(sum);
  }
  // Per used slot: 4096 of the tile's 8192 slots.
  setSlotCounters(state, shape, shape.getNumSlotsInTile() / 2);
  state.SetLabel(std::string(skipping ? "nextUsedInTile" : "nextInTile+isUsed") + " " + shape.toString());
}
BENCHMARK(usedSlotWalk)->Arg(1)->Arg(0);

// Building the slot table of a shape; reports its bytes.
void mappingBuild(benchmark::State& state)
{
  const TTShape shape = layoutShape(static_cast<int>(state.range(0)));
  long long bytes = 0;
  for (auto _ : state) {
    TTTileMapping mapping(shape);
    bytes = mapping.getMemoryUsage();
    benchmark::DoNotOptimize(mapping);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  setSlotCounters(state, shape, static_cast<long long>(shape.getNumUsedTiles()) * shape.getNumSlotsInTile());
}
BENCHMARK(mappingBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Filling every tile's values from a tensor: from the slot table, or along the walk (one
// iterator set to each tile, as the encoder's parallel loop does).
void fillTiles(benchmark::State& state)
{
  const bool fromTable = state.range(1) != 0;
  const TTShape shape = layoutShape(static_cast<int>(state.range(0)));
  DoubleTensor t(shape.getOriginalSizes());
  t.initRandom();
  const TTTileMapping mapping(shape);
  std::vector<double> vals;
  for (auto _ : state) {
    for (int tile = 0; tile < shape.getNumUsedTiles(); ++tile) {
      if (fromTable) {
        mapping.fillTile(vals, t, tile);
      } else {
        vals.assign(shape.getNumSlotsInTile(), 0.0);
        TTIterator it(shape);
        it.setTile(tile);
        do
          if (it.isUsed())
            vals[it.getInternalPos()] = t.at(it.getOriginalPos());
        while (it.nextInTile());
      }
      benchmark::DoNotOptimize(vals.data());
    }
  }
  setSlotCounters(state, shape, static_cast<long long>(shape.getNumUsedTiles()) * shape.getNumSlotsInTile());
  state.SetLabel(std::string(fromTable ? "fillTile" : "walk") + " " + shape.toString());
}
BENCHMARK(fillTiles)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMicrosecond);

} // namespace
