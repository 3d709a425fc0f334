// The profile optimiser's layouts: slot counts, start layouts, all splits, neighbours, and the four
// search strategies over them.

#include "ai/optimizer/HeProfileOptimizer.h"

#include "ai/model/NeuralNetPlainHook.h"
#include "ai/optimizer/OmpThreadCountScope.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <typeinfo>

namespace orvane {

namespace {

// layoutSlotProduct is the product of the sizes as a 64-bit number (candidates may leave int).
int64_t layoutSlotProduct(const std::vector<int>& sizes)
{
  int64_t res = 1;
  for (int s : sizes)
    res *= s;
  return res;
}

} // namespace

// ---------------------------------------------------------------- slot counts and shapes

std::vector<int> HeProfileOptimizer::getNumSlotsOptions(const ModelMode& modelMode) const
{
  if (heRunReq.hasFixedNumSlots())
    return {heRunReq.getFixedNumSlots()};
  // Slot counts below a fixed batch tile size cannot hold one batch.
  const bool skipBelowBatch = modelMode.hasNonDegenerateInputsBatchDim() && !noFixedTileBatchSize;
  const int batchTileSize = skipBelowBatch ? getBatchTileSize(modelMode) : 0;
  std::vector<int> res;
  for (int64_t b = getMinSupportedNumSlots(modelMode); b <= getMaxSupportedNumSlots(); b *= 2)
    if (b >= batchTileSize)
      res.push_back(static_cast<int>(b));
  return res;
}

int HeProfileOptimizer::getBatchTileSize(const ModelMode& modelMode) const
{
  always_assert(modelMode.hasNonDegenerateInputsBatchDim());
  always_assert(!noFixedTileBatchSize);
  if (!modelFixedBatchSize.has_value())
    return heRunReq.getEffectiveBatchSize();
  int64_t res = static_cast<int64_t>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(*modelFixedBatchSize)));
  res = std::min<int64_t>(res, getMaxSupportedNumSlots());
  if (heRunReq.hasFixedNumSlots())
    res = std::min<int64_t>(res, heRunReq.getFixedNumSlots());
  return static_cast<int>(res);
}

int HeProfileOptimizer::getMinSupportedNumSlots(const ModelMode& modelMode) const
{
  int res = he->getMinSupportedNumSlots();
  if (modelMode.minNumSlotsInTile != -1)
    res = std::max(res,
                   static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(modelMode.minNumSlotsInTile))));
  return res;
}

int HeProfileOptimizer::getMaxSupportedNumSlots() const { return he->getMaxSupportedNumSlots(); }

int HeProfileOptimizer::getNumSlotsInTile(const std::vector<int>& sizes, int batchTileSize)
{
  return static_cast<int>(layoutSlotProduct(sizes) * (batchTileSize == -1 ? 1 : batchTileSize));
}

TTShape HeProfileOptimizer::buildShape(const ModelMode& modelMode, const std::vector<int>& unrestrictedDimSizes,
                                       int batchSize)
{
  const std::size_t numDims = static_cast<std::size_t>(modelMode.tileDims);
  const std::size_t numDegenerateDims = modelMode.degenerateDims.size();
  if (modelMode.hasNonDegenerateInputsBatchDim()) {
    if (batchSize == -1)
      always_assert(unrestrictedDimSizes.size() == (numDims - numDegenerateDims));
    else
      always_assert(unrestrictedDimSizes.size() == (numDims - numDegenerateDims - 1));
  } else {
    always_assert(unrestrictedDimSizes.size() == (numDims - numDegenerateDims));
    always_assert(batchSize == -1);
  }
  std::vector<int> tileSizes;
  tileSizes.reserve(numDims);
  std::size_t next = 0;
  for (int d = 0; d < modelMode.tileDims; ++d) {
    if (modelMode.isDimDegenerate(d))
      tileSizes.push_back(1);
    else if (batchSize != -1 && modelMode.isInputsBatchDim(d))
      tileSizes.push_back(batchSize);
    else
      tileSizes.push_back(unrestrictedDimSizes[next++]);
  }
  return TTShape(tileSizes);
}

std::vector<int> HeProfileOptimizer::getDimsSizes(int numDims, int numDimsToPopulate, int numSlotsToPopulate)
{
  always_assert(numDims >= 1);
  always_assert(numDims >= numDimsToPopulate);
  always_assert(numDimsToPopulate >= 1);
  always_assert(numSlotsToPopulate >= 1);
  std::vector<int> res(static_cast<std::size_t>(numDims), 1);
  int64_t product = 1;
  int cursor = 0;
  while (product < numSlotsToPopulate) {
    res[cursor] *= 2;
    product *= 2;
    cursor = (cursor + 1) % numDimsToPopulate;
  }
  std::reverse(res.begin(), res.end());
  return res;
}

std::vector<std::vector<int>> HeProfileOptimizer::getDimSizesOptionsRecursive(int numDims, int numSlots) const
{
  if (numDims == 1)
    return {{numSlots}};
  if (numSlots <= 0)
    return {};
  std::vector<std::vector<int>> res;
  for (int64_t c = 1; c <= numSlots; c *= 2)
    for (std::vector<int>& option : getDimSizesOptionsRecursive(numDims - 1, numSlots / static_cast<int>(c))) {
      option.push_back(static_cast<int>(c));
      res.push_back(std::move(option));
    }
  return res;
}

std::vector<TTShape> HeProfileOptimizer::getAllLayouts(const ModelMode& modelMode, int numSlots) const
{
  int numUnrestrictedDims = modelMode.tileDims - static_cast<int>(modelMode.degenerateDims.size());
  int numSlotsToPopulate = numSlots;
  int batchTileSize = -1;
  if (modelMode.hasNonDegenerateInputsBatchDim() && !noFixedTileBatchSize) {
    batchTileSize = getBatchTileSize(modelMode);
    --numUnrestrictedDims;
    numSlotsToPopulate /= batchTileSize;
  }
  always_assert(numUnrestrictedDims >= 1);
  always_assert(numSlotsToPopulate >= 1);
  std::vector<TTShape> res;
  for (const std::vector<int>& sizes : getDimSizesOptionsRecursive(numUnrestrictedDims, numSlotsToPopulate))
    res.push_back(buildShape(modelMode, sizes, batchTileSize));
  return res;
}

HeProfileOptimizer::UnrestrictedDimsLocations
HeProfileOptimizer::getUnrestrictedDimsLocations(const ModelMode& modelMode)
{
  always_assert(modelMode.hasInputsBatchDim());
  const int batchDim = *modelMode.getInputsBatchDim();
  int firstDim = modelMode.tileDims;
  int lastDim = 0;
  int numDimsAfterBatchDim = 0;
  for (int i = 0; i < modelMode.tileDims; ++i) {
    if (modelMode.isDimDegenerate(i) || modelMode.isInputsBatchDim(i))
      continue;
    firstDim = std::min(firstDim, i);
    lastDim = std::max(lastDim, i);
    if (i > batchDim)
      ++numDimsAfterBatchDim;
  }
  return UnrestrictedDimsLocations(firstDim, lastDim, numDimsAfterBatchDim);
}

std::vector<int> HeProfileOptimizer::getUnrestrictedDimSizes(const ModelMode& modelMode, const TTShape& layout)
{
  std::vector<int> res;
  for (int i = 0; i < modelMode.tileDims; ++i) {
    if (modelMode.isDimDegenerate(i) || modelMode.isInputsBatchDim(i))
      continue;
    layout.validateDimExists(i);
    res.push_back(layout.getDim(i).getTileSize());
  }
  return res;
}

// ---------------------------------------------------------------- start layouts and neighbours

std::optional<TTShape> HeProfileOptimizer::getStartState(const ModelMode& modelMode, int numSlots, bool balanced) const
{
  const bool batchTiled = modelMode.hasNonDegenerateInputsBatchDim();
  const int numUnrestrictedDims =
      modelMode.tileDims - static_cast<int>(modelMode.degenerateDims.size()) - (batchTiled ? 1 : 0);
  always_assert(numUnrestrictedDims >= 1);
  int batchTileSize = -1;
  int numSlotsToPopulate = numSlots;
  if (batchTiled) {
    batchTileSize = noFixedTileBatchSize ? 1 : getBatchTileSize(modelMode);
    numSlotsToPopulate /= batchTileSize;
  }
  always_assert(numSlotsToPopulate >= 1);

  int numDimsToPopulate = numUnrestrictedDims;
  if (!balanced) {
    numDimsToPopulate = 1;
    if (batchTiled && batchTileSize != 1) {
      // The slots go behind the batch dimension. When it comes first, every dimension is behind it
      // (the balanced layout): the slots then go to the dimension next to it alone, the others
      // left 1 (a fit step without activation takes a level less where its features lie one to a
      // tile).
      const UnrestrictedDimsLocations locations = getUnrestrictedDimsLocations(modelMode);
      const int batchDim = *modelMode.getInputsBatchDim();
      if (batchDim < locations.firstDim) {
        if (numUnrestrictedDims < 2)
          return std::nullopt;
        std::vector<int> sizes = getDimsSizes(numUnrestrictedDims, 1, numSlotsToPopulate);
        std::reverse(sizes.begin(), sizes.end());
        return buildShape(modelMode, sizes, batchTileSize);
      }
      if (batchDim <= locations.lastDim)
        numDimsToPopulate = locations.numDimsAfterBatchDim;
    }
  }
  return buildShape(modelMode, getDimsSizes(numUnrestrictedDims, numDimsToPopulate, numSlotsToPopulate), batchTileSize);
}

std::optional<HeProfile> HeProfileOptimizer::getStartProfile(const ModelMode& modelMode) const
{
  std::vector<TTShape> balancedLayouts;
  std::vector<TTShape> unbalancedLayouts;
  for (int numSlots : getNumSlotsOptions(modelMode)) {
    const std::optional<TTShape> balanced = getStartState(modelMode, numSlots, true);
    always_assert(balanced.has_value());
    balancedLayouts.push_back(*balanced);
    if (std::optional<TTShape> unbalanced = getStartState(modelMode, numSlots, false))
      unbalancedLayouts.push_back(*unbalanced);
  }
  if (std::optional<HeProfile> res = evaluateLayouts(balancedLayouts, modelMode))
    return res;
  // An earlier mode already meets the limits: no need to try the unbalanced layouts.
  if (bestProfile.has_value() && doesProfileSatisfiesLimitations(*bestProfile))
    return std::nullopt;
  return evaluateLayouts(unbalancedLayouts, modelMode);
}

std::vector<TTShape> HeProfileOptimizer::getNeighbourStates(const ModelMode& modelMode, const TTShape& layout) const
{
  const std::vector<int> sizes = getUnrestrictedDimSizes(modelMode, layout);
  const int numUnrestrictedDims = static_cast<int>(sizes.size());
  always_assert(numUnrestrictedDims >= 1);
  const bool batchTiled = modelMode.hasNonDegenerateInputsBatchDim();
  int batchTileSize = -1;
  if (batchTiled) {
    const int batchDim = *modelMode.getInputsBatchDim();
    layout.validateDimExists(batchDim);
    batchTileSize = layout.getDim(batchDim).getTileSize();
  }
  const int64_t factor = batchTileSize == -1 ? 1 : batchTileSize;

  std::vector<std::vector<int>> candidates;
  // A factor of two moves from one dimension to another: the slot count stays.
  for (int e = 0; e < numUnrestrictedDims; ++e) {
    if (sizes[e] == 1)
      continue;
    for (int i = 0; i < numUnrestrictedDims; ++i) {
      if (i == e)
        continue;
      std::vector<int> moved = sizes;
      moved[e] /= 2;
      moved[i] *= 2;
      candidates.push_back(std::move(moved));
    }
  }
  const int lo = static_cast<int>(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
  const int hi = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
  if (!heRunReq.hasFixedNumSlots()) {
    std::vector<int> doubled = sizes;
    doubled[lo] *= 2;
    if (layoutSlotProduct(doubled) * factor <= getMaxSupportedNumSlots())
      candidates.push_back(std::move(doubled));
    if (sizes[hi] > 1) {
      std::vector<int> halved = sizes;
      halved[hi] /= 2;
      if (layoutSlotProduct(halved) * factor >= getMinSupportedNumSlots(modelMode))
        candidates.push_back(std::move(halved));
    }
  }

  std::vector<TTShape> res;
  res.reserve(candidates.size() + 2);
  for (const std::vector<int>& c : candidates)
    res.push_back(buildShape(modelMode, c, batchTileSize));
  // A searched batch tile size trades a factor with the other dimensions.
  if (batchTiled && noFixedTileBatchSize) {
    if (batchTileSize > 1) {
      std::vector<int> grown = sizes;
      grown[lo] *= 2;
      res.push_back(buildShape(modelMode, grown, batchTileSize / 2));
    }
    if (sizes[hi] > 1) {
      std::vector<int> shrunk = sizes;
      shrunk[hi] /= 2;
      res.push_back(buildShape(modelMode, shrunk, batchTileSize * 2));
      // The whole tile on the batch: every weight tile then holds one value, which the backend
      // may keep compact; the layouts between may cost too much memory to be stepped through.
      const int64_t spread = layoutSlotProduct(sizes);
      if (spread > 2)
        res.push_back(
            buildShape(modelMode, std::vector<int>(sizes.size(), 1), static_cast<int>(spread * batchTileSize)));
    }
  }
  return res;
}

// ---------------------------------------------------------------- search strategies

std::optional<HeProfile> HeProfileOptimizer::runTransformerSearch(const ModelMode& modelMode, bool verbose,
                                                                  std::ostream& out) const
{
  if (verbose)
    out << "Starting transformer search for " << modelMode.name << std::endl;
  std::vector<TTShape> layouts;
  if (heRunReq.fixedTileLayout.has_value())
    layouts.push_back(*heRunReq.fixedTileLayout);
  else if (orvaneInternalFlags().transformerUseSplitDims) {
    // The layout by attention heads reads the plain neural network's head count; a plain model that
    // is not a neural network fails the conversion (std::bad_cast).
    const int heads = countAttentionHeads(plain);
    if (verbose)
      out << "Found " << heads << " attention heads" << std::endl;
    layouts.push_back(getTransformerSplitDimsLayout(heads));
  } else
    layouts.push_back(TTShape({64, 64, 8}));

  // The transformer's simulations run on this thread alone, whatever parallelSearch says.
  const OmpThreadCountScope threads(1);
  std::optional<HeProfile> best;
  for (const TTShape& layout : layouts) {
    if (verbose)
      out << "Trying shape: " << layout << std::endl;
    std::optional<HeProfile> profile = evaluateLayoutHelper(layout, modelMode, true);
    if (verbose) {
      if (profile.has_value())
        out << "Profile: " << *profile;
      else
        out << "No profile ";
      out << std::endl;
    }
    if (!best.has_value() || isBetter(profile, best))
      best = std::move(profile);
  }
  return best;
}

TTShape HeProfileOptimizer::getTransformerSplitDimsLayout(int numHeads)
{
  const int slots = 32768;
  const int heads = numHeads;
  always_assert(heads >= 1);
  always_assert(slots % heads == 0);
  const int rt = static_cast<int>(std::lround(std::sqrt(static_cast<double>(slots / heads))));
  always_assert(rt * rt * heads == slots);
  return TTShape({rt, rt, heads});
}

std::optional<HeProfile> HeProfileOptimizer::run1DModeSearch(const ModelMode& modelMode, bool verbose,
                                                             std::ostream& out) const
{
  std::vector<TTShape> layouts;
  for (int numSlots : getNumSlotsOptions(modelMode))
    layouts.push_back(buildShape(modelMode, {numSlots}, -1));
  if (verbose && modelMode.fixesBatchSize() && heRunReq.userProvidedBatchSize())
    out << "Model defines mode that leaves no freedom to choose a batch size, ignoring the requested batch size."
        << std::endl;
  if (verbose)
    out << "Running " << layouts.size() << " simulations . . ." << std::endl;
  return evaluateLayouts(layouts, modelMode);
}

std::optional<HeProfile> HeProfileOptimizer::runExhaustiveSearch(const ModelMode& modelMode, bool verbose,
                                                                 std::ostream& out) const
{
  std::vector<TTShape> layouts;
  for (int numSlots : getNumSlotsOptions(modelMode)) {
    std::vector<TTShape> all = getAllLayouts(modelMode, numSlots);
    layouts.insert(layouts.end(), all.begin(), all.end());
  }
  if (verbose)
    out << "Running " << layouts.size() << " simulations . . ." << std::endl;
  return evaluateLayouts(layouts, modelMode);
}

std::optional<HeProfile> HeProfileOptimizer::runLocalSearch(const ModelMode& modelMode, bool verbose,
                                                            std::ostream& out) const
{
  // First the climb by the optimisation target alone, the way a search with room to spare goes: a
  // climb that must stay within the limits cannot pass a layout above them on its way to a faster
  // and cheaper one. When its end is above the limits, a climb by the ratio to the limits, and the
  // best layout either climb passed.
  std::optional<HeProfile> best;
  std::optional<HeProfile> found;
  {
    // Ranks by the target for this climb only, also when it throws.
    struct ClimbByTarget
    {
      bool& flag;
      explicit ClimbByTarget(bool& f) : flag(f) { flag = true; }
      ~ClimbByTarget() { flag = false; }
      ClimbByTarget(const ClimbByTarget&) = delete;
      ClimbByTarget& operator=(const ClimbByTarget&) = delete;
    } byTarget(climbByTarget);
    found = climb(modelMode, verbose, out, best);
  }
  if (!found.has_value() || doesProfileSatisfiesLimitations(*found))
    return found;
  if (verbose)
    out << "The fastest layout found is above the limits: climbing again by the ratio to the limits" << std::endl;
  // Every layout may be taken again; those already simulated keep their profiles.
  for (auto& [key, visited] : visitedLayouts)
    visited.taken = false;
  climb(modelMode, verbose, out, best);
  return best;
}

std::optional<HeProfile> HeProfileOptimizer::climb(const ModelMode& modelMode, bool verbose, std::ostream& out,
                                                   std::optional<HeProfile>& best) const
{
  std::optional<HeProfile> current = getStartProfile(modelMode);
  if (isBetter(current, best, false))
    best = current;
  if (!current.has_value())
    return std::nullopt;
  // Ends: layouts this climb has taken are not taken again, so the neighbourhood runs dry.
  while (true) {
    if (verbose)
      out << "Current best layout: " << current->getTileLayout().tileLayoutToString() << std::endl;
    std::optional<HeProfile> next = evaluateLayouts(getNeighbourStates(modelMode, current->getTileLayout()), modelMode);
    if (isBetter(next, best, false))
      best = next;
    if (!isBetter(next, current))
      return current;
    current = std::move(next);
  }
}

} // namespace orvane
