/*
 * Picks tile sizes for a tensor that has no layout of its own, and the chain index for its data.
 * getShape validates the configuration, then either gives the batch dimension all slots or hands
 * out factors of two one at a time. Each factor goes to a dimension that can still fill a doubled
 * tile, and when there is none, to the one with the most tiles per unit of tile size.
 */
#include "math/tile/GenericPackingUtils.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/TensorUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

int GenericPackingUtils::getChainIndex(const HeContext& he)
{
  always_assert(he.isInitialized());
  return getChainIndex(he.getHeConfigRequirement());
}

int GenericPackingUtils::getChainIndex(const HeConfigRequirement& req)
{
  if (!req.bootstrappable)
    return req.multiplicationDepth;
  // The configuration is optional in the requirement, so it is checked before the dereference
  // below. A minimum of 3 gives chain index 4.
  always_assert(req.bootstrapConfig.has_value());
  return req.bootstrapConfig->minChainIndexForBootstrapping + 1;
}

void GenericPackingUtils::validateConfig(const std::vector<int>& plainShape, const GenericPackingConfig& config)
{
  // LOW_SPACE returns before batchDim is looked at, so a value set there is ignored.
  if (config.option == LOW_SPACE)
    return;
  if (!config.batchDim.has_value())
    throw std::runtime_error("Generic packing configuration with generic packing option of SEPARATE_ELEMENTS or "
                             "BATCH_PACKING must indicate a batch dimension");
  const int batchDim = *config.batchDim;
  if (batchDim < 0 || batchDim >= static_cast<int>(plainShape.size()))
    throw std::runtime_error("Generic packing configuration indicates a batch dimension of " +
                             std::to_string(batchDim) + " which is not a valid dimension for a tensor of shape " +
                             TensorUtils::shapeToString(plainShape, -1));
  // Skipping the batch dimension of a 1D tensor would leave none to receive the slots.
  if (config.option == SEPARATE_ELEMENTS && plainShape.size() == 1)
    throw std::runtime_error("Cannot generically pack a 1D tensor with generic packing option of SEPARATE_ELEMENTS");
}

TTShape GenericPackingUtils::getShape(const std::vector<int>& plainShape, const GenericPackingConfig& config,
                                      int numSlots)
{
  // The one way to leave no dimension for the slots: an array without dimensions.
  if (plainShape.empty())
    throw std::invalid_argument("dimsToSkip.size() < plainShape.size(): the array to pack has no dimensions (a 0-d "
                                "array); generic packing needs at least one");
  validateConfig(plainShape, config);
  const int numDims = static_cast<int>(plainShape.size());
  std::vector<int> tileSizes(numDims, 1);
  if (config.option == BATCH_PACKING) {
    tileSizes.at(*config.batchDim) = numSlots;
    return TTShape(tileSizes);
  }
  std::set<int> dimsToSkip;
  if (config.option == SEPARATE_ELEMENTS)
    dimsToSkip.insert(*config.batchDim);
  // Trailing dimensions of size 1 get no slots; at least one dimension stays.
  for (int i = numDims - 1; i >= 0; --i) {
    // Stops at the first trailing size of 2 or more, or when one unskipped dimension is left.
    // Shape [5, 1] skips dimension 1; shape [1, 1] skips dimension 1 and keeps 0.
    if (plainShape[i] >= 2 || static_cast<int>(dimsToSkip.size()) >= numDims - 1)
      break;
    dimsToSkip.insert(i);
  }
  const double log2Slots = std::log2(static_cast<double>(numSlots));
  // With a single slot there is nothing to share out, and the loop below would double once before
  // testing.
  if (log2Slots <= 0)
    return TTShape(tileSizes);
  // One doubling per round. Shape [3, 5] with 16 slots under LOW_SPACE goes [2, 1], [2, 2], [2,
  // 4]; then neither tile can double within its size, the ratios are 1.5 and 1.25, and dimension 0
  // gives [4, 4].
  for (int k = 1;; ++k) {
    int dim = getSmallestTileDimThatCanBeDoubled(plainShape, tileSizes, dimsToSkip);
    if (dim == -1)
      dim = getHighestExternalSizeDim(plainShape, tileSizes, dimsToSkip);
    tileSizes.at(dim) *= 2;
    if (k >= log2Slots)
      break;
  }
  return TTShape(tileSizes);
}

int GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(const std::vector<int>& plainShape,
                                                            const std::vector<int>& tileSizes,
                                                            const std::set<int>& dimsToSkip)
{
  int best = -1;
  for (int i = 0; i < static_cast<int>(plainShape.size()); ++i) {
    if (dimsToSkip.count(i) != 0)
      continue;
    const int tileSize = tileSizes.at(i);
    // The strict comparison keeps the lowest index on ties. A size of 5 lets a tile grow from 2 to
    // 4, but not from 4 to 8.
    if (plainShape[i] >= 2 * tileSize && (best == -1 || tileSize < tileSizes.at(best)))
      best = i;
  }
  return best;
}

int GenericPackingUtils::getHighestExternalSizeDim(const std::vector<int>& plainShape,
                                                   const std::vector<int>& tileSizes, const std::set<int>& dimsToSkip)
{
  int best = -1;
  // Starts below any ratio of a non-negative size, so even a dimension of size 0 can be chosen,
  // and -1 is returned only when all dimensions are skipped.
  double bestRatio = -1;
  for (int i = 0; i < static_cast<int>(plainShape.size()); ++i) {
    if (dimsToSkip.count(i) != 0)
      continue;
    const double ratio = static_cast<double>(plainShape[i]) / tileSizes.at(i);
    if (ratio > bestRatio) {
      bestRatio = ratio;
      best = i;
    }
  }
  return best;
}

} // namespace orvane
