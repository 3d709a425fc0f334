// The saved form of PTileTensor and its loader.
#include "math/tile/PTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/TileLoader.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTTileMappingRepository.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Writes and reads the saved form of a plaintext tile tensor and registers the class with the tile
// loader under its name. Saving puts out the base part, then the raw values in LAZY_ENCODING mode,
// then the counted tiles when there are any, and loading has to read them in exactly that order.
// Loading fills a temporary and checks it against the shape before it touches this tensor, so a
// refused stream leaves the tensor as it was.
const bool pTileTensorLoaderRegistered = detail::registerTileLoader<PTileTensor>("PTileTensor");

// Returns the number of elements of a tensor of the given sizes, refusing more than INT_MAX.
int64_t pTileTensorElementCount(const std::vector<int>& sizes)
{
  int64_t n = 1;
  for (int s : sizes) {
    n *= s;
    // Testing after every factor keeps the 64-bit product from overflowing, since both factors are
    // at most INT_MAX. Sizes 65536 and 32768 give 2147483648, one above INT_MAX, and are refused.
    if (s < 0 || n > INT_MAX)
      throw std::runtime_error("PTileTensor.load: the saved shape holds too many elements");
  }
  return n;
}

} // namespace

void PTileTensor::saveImpl(std::ostream& stream) const
{
  if (isSleeping() && lazyMode == LAZY_LOADING && !isDebugEmpty()) {
    // The saved form of a sleeping tensor is its awake form, read from its file.
    PTileTensor awake(*this);
    // The copy is woken because saving is const; being awake, it skips this branch in the nested
    // call.
    awake.wakeup();
    awake.saveImpl(stream);
    return;
  }
  // The else branch below dereferences rawDataComplex without a test and relies on this check.
  always_assert((lazyMode != LAZY_ENCODING) || rawData || rawDataComplex);
  // In a debug-empty context a sleeping LAZY_LOADING tensor still holds its tiles.
  const bool withTiles = isPacked || (lazyMode == LAZY_LOADING && !tiles.empty());
  saveBasePart(stream, withTiles);
  if (lazyMode == LAZY_ENCODING) {
    BinIoUtils::writeBool(stream, isRawDataComplex);
    // The loader picks its branch by the flag just written, so the flag must agree with which of
    // the two raw values is set.
    if (rawData) {
      rawData->save(stream);
    } else {
      rawDataComplexShape.save(stream);
      rawDataComplex->save(stream);
    }
  }
  if (withTiles) {
    // The tile count, so that a loader refuses a shape that asks for another number of tiles.
    BinIoUtils::writeUint64(stream, tiles.getTiles().size());
    for (const PTile& t : tiles.getTiles())
      t.save(stream);
  }
}

void PTileTensor::loadImpl(std::istream& stream)
{
  PTileTensor tmp(*he);
  tmp.TileTensor::loadImpl(stream);
  if (tmp.lazyMode == LAZY_ENCODING) {
    // Called for its refusal alone: a sleeping tensor has no tiles to read, yet its shape must
    // still be one that can hold them.
    const int numTiles = tmp.checkedLoadedTileCount("PTileTensor.load");
    (void)numTiles;
    tmp.isRawDataComplex = BinIoUtils::readBool(stream);
    if (!stream)
      throw std::runtime_error("PTileTensor.load: unexpected end of stream");
    if (!tmp.isRawDataComplex) {
      const std::vector<int> sizes = tmp.shape.getOriginalSizes(false);
      auto raw = std::make_unique<DoubleTensor>();
      raw->load(stream, pTileTensorElementCount(sizes));
      // The sizes are compared in full because an equal element count is not enough: 2x6 and 3x4
      // both hold 12.
      if (raw->getShape() != sizes)
        throw std::runtime_error("PTileTensor.load: the raw values " + raw->getShapeAsString() +
                                 " do not match the shape " + tmp.shape.toString());
      tmp.rawData = std::move(raw);
    } else {
      TTShape complexShape;
      complexShape.load(stream);
      // The count of complex-packed dimensions is tested first, so the layout is derived only for
      // a shape that has exactly one.
      if (tmp.shape.getNumComplexPackedDims() != 1 ||
          complexShape != TTComplexPackUtils::createPreprocessedShapeForComplexPacking(tmp.shape))
        throw std::runtime_error("PTileTensor.load: the layout of the complex raw values " + complexShape.toString() +
                                 " does not match the shape " + tmp.shape.toString());
      const std::vector<int> sizes = complexShape.getOriginalSizes(false);
      auto raw = std::make_unique<ComplexTensor>();
      raw->load(stream, pTileTensorElementCount(sizes));
      if (raw->getShape() != sizes)
        throw std::runtime_error("PTileTensor.load: the complex raw values do not match their layout " +
                                 complexShape.toString());
      tmp.rawDataComplexShape = complexShape;
      tmp.rawDataComplex = std::move(raw);
    }
    // The slot table is not part of the stream; it is fetched again for the layout the raw values
    // use.
    if (orvaneInternalFlags().useTileMappingRepository && !isDebugEmpty())
      tmp.tileMapping =
          TTTileMappingRepository::get().getTileMapping(tmp.isRawDataComplex ? tmp.rawDataComplexShape : tmp.shape);
  }
  if (tmp.isPacked) {
    const int n = tmp.checkedLoadedTileCount("PTileTensor.load");
    const uint64_t stored = BinIoUtils::readUint64(stream);
    if (!stream)
      throw std::runtime_error("PTileTensor.load: unexpected end of stream");
    if (stored != static_cast<uint64_t>(n))
      throw std::runtime_error("PTileTensor.load: the saved shape " + tmp.shape.toString() + " asks for " +
                               std::to_string(n) + " tile" + (n == 1 ? "" : "s") + ", the saved tensor holds " +
                               std::to_string(stored));
    std::vector<PTile> loaded;
    // The reservation is capped so that a large count claims no memory up front; past 1024 the
    // vector grows as tiles really arrive.
    loaded.reserve(std::min(n, 1024));
    for (int i = 0; i < n; ++i) {
      PTile t(*he);
      t.load(stream);
      if (!stream)
        throw std::runtime_error("PTileTensor.load: unexpected end of stream");
      loaded.push_back(std::move(t));
    }
    tmp.tiles.assign(tmp.shape.getExternalSizes(), std::move(loaded));
  } else if (tmp.lazyMode == LAZY_LOADING) {
    throw std::runtime_error("PTileTensor.load: a sleeping LAZY_LOADING tensor holds no tiles; save it awake");
  }
  takeBaseFrom(tmp);
  tiles.swap(tmp.tiles);
  rawData = std::move(tmp.rawData);
  rawDataComplex = std::move(tmp.rawDataComplex);
  rawDataComplexShape = tmp.rawDataComplexShape;
  isRawDataComplex = tmp.isRawDataComplex;
  // The saved form carries no values id, so a loaded tensor starts with none.
  valsId = -1;
  tileMapping = std::move(tmp.tileMapping);
}

} // namespace orvane
