#pragma once

#include "hebase/utils/LoopIterationObserver.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"

namespace orvane::detail {

/// runTileLoop runs body(i) for every i in [0, n): as a parallel loop with a static schedule when
/// parallel is true, on the calling thread otherwise (and inside another parallel loop: parallelFor).
/// The first exception of any iteration is rethrown after the loop (later iterations are skipped),
/// so nothing escapes the parallel region.
/// A parallel loop starts its threads first where the memory limits leave them room
/// (MemoryUtils::requireRunThreads, which throws ThreadRoomError otherwise).
/// Under a LoopIterationObserver the iterations of a parallel loop run on the calling thread, each
/// marked for the observer.
template <class F>
void runTileLoop(int n, bool parallel, F&& body)
{
  if (LoopIterationObserver* observer = LoopIterationObserver::current(); observer != nullptr && parallel && n > 1) {
    for (int i = 0; i < n; ++i) {
      const LoopIterationObserver::Iteration mark(*observer, n);
      body(i);
    }
    return;
  }
  if (parallel && n > 1)
    MemoryUtils::requireRunThreads(n);
  parallelFor(n, body, {.parallel = parallel});
}

} // namespace orvane::detail
