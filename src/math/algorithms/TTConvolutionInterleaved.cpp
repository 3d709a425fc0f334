/*
 * Convolves an image whose rows and columns are interleaved over its tiles, by rotating input
 * tiles, multiplying them by filter tiles and adding each product to the output tile it lands on.
 * The chain indexes are settled first, which may replace the input by a bootstrapped one; then the
 * input tiles are handled in parallel, and for each filter position both axes must yield an output
 * index and a rotation before a filter tile is requested. Output tiles are shared between threads
 * and guarded by one mutex each, while iterators and rotation cache belong to a single input tile.
 * Relinearizing, channel sums, the layout split and the biases follow in that order after the
 * loop.
 */
#include "math/algorithms/TTConvolutionInterleaved.h"

#include "hebase/CTile.h"
#include "hebase/CTileRotationCache.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/algorithms/TTInterleavedTileMask.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileLoop.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// interconvFloorDiv returns floor(a / b) for b > 0.
int interconvFloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// InterconvCacheScope brackets the filters' tile cache: cleared also when the loop throws.
class InterconvCacheScope
{
public:
  explicit InterconvCacheScope(const TTConvFilters& f) : filters(f) { filters.initCache(); }
  ~InterconvCacheScope() { filters.clearCache(); }
  // A copy would clear the filters' cache at its own end, while the other scope might still be
  // using it.
  InterconvCacheScope(const InterconvCacheScope&) = delete;
  InterconvCacheScope& operator=(const InterconvCacheScope&) = delete;

private:
  const TTConvFilters& filters;
};

// interconvLock locks mutex; a wait for another thread is measured into the timer section
// "interconv:lock-wait" (the uncontended path reads no clock).
std::unique_lock<std::mutex> interconvLock(std::mutex& mutex)
{
  // Trying first separates the two cases: the timer is created only when another thread holds the
  // mutex.
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    OrvaneTimer wait("interconv:lock-wait");
    lock.lock();
  }
  // Ownership of the lock moves to the caller, so the mutex stays held until the caller's object
  // goes out of scope.
  return lock;
}

} // namespace

// Members are initialized in the order of their declaration: the context is read from inputVal
// before the pointer is moved away, and the output shape is computed from the config and input
// already stored.
TTConvolutionInterleaved::TTConvolutionInterleaved(std::shared_ptr<const CTileTensor> inputVal,
                                                   const TTConvFilters& filtersVal)
    : he(inputVal->getHeContext()), input(std::move(inputVal)), filters(filtersVal), config(filtersVal.getConfig()),
      outputShape(config.computeOutputDimensions(input->getShape()))
{}

TTConvolutionInterleaved::~TTConvolutionInterleaved() = default;

CTileTensor TTConvolutionInterleaved::getConvolution()
{
  TimerSection timer("TTConvolutionInterleaved::getConvolution");
  // This has to run first, because it may replace input, and the loop below reads the input's
  // tiles and chain index.
  checkAndValidateChainIndexes();
  CTileTensor result(he, outputShape);
  const bool needMasks = config.needMasks(input->getShape());
  // A mutex can be neither copied nor moved, so the vector is created at its final size.
  std::vector<std::mutex> mutexes(outputShape.getNumUsedTiles());
  const int rowsDim = config.imageDims[0].dim;
  const int colsDim = config.imageDims[1].dim;
  {
    TimerSection loopTimer("interconv:loop1-main");
    const int numInputTiles = input->getNumUsedTiles();
    const int inputChainIndex = input->getChainIndex();
    const std::vector<int> outputExternal = outputShape.getExternalSizes();
    const bool hasFilterTiles = filters.getFilters() != nullptr;
    TTInterleavedTileMask mask(config);
    mask.init(outputShape);
    InterconvCacheScope cacheScope(filters);
    detail::runTileLoop(numInputTiles, input->shouldParallelize(), [&](int i) {
      TensorIterator inputTile = input->getExternalIterator();
      inputTile.setPos(i);
      const std::vector<int>& inputIndices = inputTile.getIndices();
      TensorIterator outputTile(outputExternal, true);
      // Dimensions other than rows, columns and filters keep the input tile's index, except where
      // the output has a single tile along them; there the index stays at its start and several
      // input tiles add into the same output tile.
      for (int j = 0; j < static_cast<int>(inputIndices.size()); ++j)
        if (outputExternal[j] != 1 && j != rowsDim && j != colsDim && j != config.filtersDim)
          outputTile.set(j, inputIndices[j]);
      CTileRotationCache rotations(input->getTileByFlatIndex(i));
      ImageDimRunInfo rows{config.imageDims[0], inputIndices[rowsDim]};
      ImageDimRunInfo cols{config.imageDims[1], inputIndices[colsDim]};
      TensorIterator filterPos = filters.getFiltersExternalIterator(inputTile);
      // A continue in this loop jumps to the condition, so filterPos.next() still advances when a
      // position is skipped.
      do {
        const std::vector<int>& fp = filterPos.getIndices();
        // With a filter of 3 rows and a padding of 1 before the image, the offsets are -1, 0 and
        // 1.
        rows.filterOffset = fp[0] - config.padding.getPadding(0, 0);
        if (!findOutputIndexAndInputRotation(0, rows))
          continue;
        cols.filterOffset = fp[1] - config.padding.getPadding(1, 0);
        if (!findOutputIndexAndInputRotation(1, cols))
          continue;
        outputTile.set(rowsDim, rows.outputIndex);
        outputTile.set(colsDim, cols.outputIndex);
        // The first two indices of a filter position are the kernel row and column, so the index
        // for an output dimension is found two places further on.
        if (hasFilterTiles && config.filtersDim >= 0)
          outputTile.set(config.filtersDim, fp[config.filtersDim + 2]);
        bool skip = false;
        bool owned = false;
        const Tile* filterTile =
            filters.getMaskedFilterTile(skip, owned, inputChainIndex, hasFilterTiles ? filterPos.getPos() : -1, mask,
                                        rows.filterOffset, cols.filterOffset, needMasks, outputTile.getPos());
        // Takes over the tile only when it was handed out as owned, since a tile that is not owned
        // must not be deleted here. It stands before the skip test so that an owned tile is
        // released on that path too.
        const std::unique_ptr<const Tile> ownedTile(owned ? filterTile : nullptr);
        if (skip)
          continue;
        const int o = outputTile.getPos();
        // rotateOffset turns steps along an axis into slots, so one rotation serves both axes: 2
        // row steps at offset 1 and 1 column step at offset 16 give 18 slots.
        const int rotation =
            rows.rotation * config.imageDims[0].rotateOffset + cols.rotation * config.imageDims[1].rotateOffset;
        addContributionToOutputTile(result.getTileByFlatIndexImpl(o), mutexes[o], rotations, filterTile, rotation);
      } while (filterPos.next());
    });
  }
  {
    TimerSection finishTimer("interconv:loop2-relin-rescale");
    // Tested before the result is marked as packed, so that an output tile no input reached ends
    // in an exception and not in a result with an empty tile.
    for (int o = 0; o < outputShape.getNumUsedTiles(); ++o)
      if (result.getTileByFlatIndex(o).isEmpty())
        throw std::logic_error("TTConvolutionInterleaved: output tile " + std::to_string(o) + " got no contribution");
    result.internalSetPacked();
    // Without a multiplication the output is a plain sum of rotated tiles, with no product to
    // relinearize or rescale.
    if (filters.requiresMultiplication(input->getShape()))
      result.relinearizeAndRescale();
  }
  if (config.sumOverChannels) {
    TimerSection sumTimer("interconv:sum-over-dim-channel");
    // Summing the finished tensor does this work once, not once for each product.
    for (int c : config.channelDims)
      result.sumOverDim(c);
  }
  if (config.imageDims[0].internalStride != 1 || config.imageDims[1].internalStride != 1) {
    TTShape split = result.getShape();
    config.splitShapeDueToInternalStrides(split);
    // Only the description of the layout changes here, and it must do so before the biases, which
    // are added to the tensor in its split shape.
    result.internalChangeMetadata(split);
  }
  if (filters.getBiases()) {
    TimerSection biasTimer("interconv:add-biases");
    filters.getBiases()->addTo(result);
  }
  return result;
}

// Works on tile indices only. With e = 4 and stride 2, input index 3 and filter offset 1 differ by
// 2, giving output index 1 and no rotation; input index 2 differs by 1 and contributes nothing.
bool TTConvolutionInterleaved::findOutputIndexAndInputRotation(int axis, ImageDimRunInfo& run) const
{
  const TTConvConfig::ImageDimInfo& info = config.imageDims[axis];
  const int e = input->getShape().getDim(info.dim).getExternalSize();
  const int diff = run.inputIndex - run.filterOffset;
  // An output of size 1 has only index 0, so the difference must be a multiple of e: with e = 4, a
  // difference of 1 is refused even at stride 1. The test also holds for negative differences, as
  // their remainder is zero exactly when they are multiples.
  const int divisor = info.outputSize == 1 ? e : info.stride;
  if (diff % divisor != 0)
    return false;
  run.outputIndex = MathUtils::mod(diff, e) / info.stride;
  if (run.outputIndex >= outputShape.getDim(info.dim).getExternalSize())
    return false;
  // Floor division matters for negative differences: input index 0 and offset 1 with e = 4 and
  // stride 1 give -1, hence output index 3 and rotation 1, because output 3 needs element 4, one
  // position further on in input tile 0. Truncating division would give rotation 0.
  run.rotation = -interconvFloorDiv(diff, e);
  return true;
}

void TTConvolutionInterleaved::addContributionToOutputTile(CTile& outputTile, std::mutex& mutex,
                                                           CTileRotationCache& cache, const Tile* filterTile,
                                                           int rotation) const
{
  CTile contribution(he);
  cache.rotate(contribution, rotation);
  if (filterTile != nullptr)
    contribution.multiplyTileRaw(*filterTile);
  const std::unique_lock<std::mutex> lock = interconvLock(mutex);
  // Emptiness must be tested under the lock: otherwise two threads could both find the tile empty,
  // and one contribution would overwrite the other. Threads arrive in no fixed order, so any of
  // them may be the first.
  if (outputTile.isEmpty())
    outputTile = std::move(contribution);
  else
    outputTile.addRaw(contribution);
}

void TTConvolutionInterleaved::checkAndValidateChainIndexes()
{
  {
    TimerSection bootstrapTimer("interconv:bootstrap");
    if (he.getAutomaticBootstrapping() && input->getChainIndex() == he.getMinChainIndexForBootstrapping() &&
        filters.requiresMultiplication(input->getShape())) {
      // The input is const and may be shared with the caller, so a copy is bootstrapped and the
      // member then points to it; the checks below already see its new chain index.
      auto copy = std::make_shared<CTileTensor>(*input);
      copy->bootstrap();
      input = std::move(copy);
    }
  }
  if (he.getTraits().getAutomaticallyManagesChainIndices() || !filters.getFilters())
    return;
  const int f = filters.getFilters()->getChainIndex();
  const int c = input->getChainIndex();
  const std::string padding = config.padding.toString(VERBOSITY_REGULAR);
  if (config.needMasks(input->getShape())) {
    // With masks, an input at 4 normally needs filters at 5. The exception covers an input already
    // at the top index, one above the bootstrapping floor: with floor 3 and top 4, filters at 5
    // cannot exist, so 4 is accepted for both.
    const bool accepted = f == c + 1 || (he.getAutomaticBootstrapping() && f == c && c == he.getTopChainIndex() &&
                                         c == he.getMinChainIndexForBootstrapping() + 1);
    if (!accepted)
      input->getShape().reportError("Interleaved convolution: padding " + padding +
                                        " requires masks, but filter.chainIndex != input.chainIndex+1, where "
                                        "filter.chainIndex is " +
                                        std::to_string(f) + " and input.chainIndex+1 is " + std::to_string(c + 1),
                                    -1);
  } else if (f != c) {
    input->getShape().reportError("Interleaved convolution: filter.chainIndex != input.chainIndex, where padding=" +
                                      padding + " does not require masks",
                                  -1);
  }
}

} // namespace orvane
