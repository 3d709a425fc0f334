/*
 * Counts a chunk's ciphertexts as held, per column, at the top chain index.
 */
#include "ai/statistic/StatisticMemory.h"

#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/HeContext.h"

namespace orvane {

void StatisticMemory::addChunk(const AnalysisMetadata& metadata)
{
  const HeContext& he = metadata.getHeContext();
  // Rounds up: with 8 slots, 17 rows take (17 + 7) / 8 = 3 tiles.
  const int64_t rowTiles = (static_cast<int64_t>(metadata.getNumRows()) + he.slotCount() - 1) / he.slotCount();
  addHeld(rowTiles * metadata.getNumColumns(), he.getTopChainIndex());
}

} // namespace orvane
