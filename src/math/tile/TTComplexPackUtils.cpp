/*
 * Two ways lead from real values to encoded complex slots. In the first,
 * complexPackingPreprocessing folds the tensor and swaps the complex-packed dimension for an
 * ordinary one, and encodeComplex then fills the tiles from the folded tensor by the preprocessed
 * shape. In the second, encode walks the slots of the still complex-packed shape and reads both
 * reals straight from the tensor, and decode retraces that pairing. Tiles are handled one per loop
 * iteration, each with its own slot vector. validateDimValues and isCompatible only judge
 * dimensions and touch no tensor data.
 */
#include "math/tile/TTComplexPackUtils.h"

#include "hebase/Encoder.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTIterator.h"
#include "math/tile/TTShape.h"
#include "math/tile/TTTileMapping.h"

#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (!dim.getIsComplexPacked())
    return;
  if (dim.isInterleaved())
    throw std::invalid_argument("complex-packing currently does not support the interleaved mode");
  // Without duplication a slot takes two different elements, so the size must be even: 6 values
  // fill 3 slots, while 5 would leave the last imaginary part without an element. Sizes below 1
  // pass.
  if (dim.getNumDuplicated() == 1) {
    if (dim.getOriginalSize() >= 1 && dim.getOriginalSize() % 2 == 1)
      throw std::invalid_argument("complex-packing currently supports only even number of values");
  } else if (dim.getNumDuplicated() % 2 != 0) {
    throw std::invalid_argument("complex-packing currently supports only even number of duplicated values");
  }
}

bool TTComplexPackUtils::isCompatible(const TTDim& a, const TTDim& b, ActionType actionType)
{
  const bool ca = a.getIsComplexPacked();
  const bool cb = b.getIsComplexPacked();
  if (!ca && !cb)
    return true;
  switch (actionType) {
  case ADDITIVE_ACTION_TYPE: return ca && cb;
  case MULTIPLICATIVE_ACTION_TYPE: {
    // The case of neither being packed has already returned, so equality means both are. Their
    // product would mix the values, as (a + bi)(c + di) has the real part ac - bd, whereas a real
    // factor w keeps aw and bw apart.
    if (ca == cb)
      return false;
    const TTDim& packed = ca ? a : b;
    const TTDim& other = ca ? b : a;
    return packed.getNumDuplicated() < 2 && other.isFullyDuplicated();
  }
  default: return false;
  }
}

TTShape TTComplexPackUtils::createPreprocessedShapeForComplexPacking(const TTShape& shape)
{
  TTShape res(shape);
  const int d = shape.getComplexPackedDim();
  const TTDim& packed = shape.getDim(d);
  const int duplicatedSlots = packed.getNumDuplicatedSlots();
  const int originalSizeSlots = packed.getOriginalSizeSlots();
  // The ordinary dimension over the folded values, in the same slots and tiles.
  TTDim plain(originalSizeSlots, packed.getTileSize(), duplicatedSlots, packed.getAreUnusedSlotsUnknown());
  if (packed.isDiagonalized())
    plain.setDiagonalized(true, packed.getDiagonalizedBlockSize(), packed.getDiagonalizedDimIndex());
  res.getDim(d) = plain;
  if (res.getNumUsedTiles() != shape.getNumUsedTiles())
    throw std::runtime_error("Original shape " + shape.toString() + " and result shape " + res.toString() +
                             " has mismatching tile numbers: " + std::to_string(shape.getNumUsedTiles()) + " vs " +
                             std::to_string(res.getNumUsedTiles()));
  return res;
}

int TTComplexPackUtils::getPackingBlockSize(const TTShape& shape)
{
  const int d = shape.getComplexPackedDim();
  if (d < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no complex packed dimension", -1);
  int blockSize = shape.getDim(d).getTileSize();
  if (shape.isDiagonalized() && d == 0) {
    if (blockSize > 1)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only supported for tile "
                        "size=1",
                        -1);
    blockSize *= shape.getTileSizes().at(1);
    // The first tile size is 1 here, so blockSize is now the second one, and a fold takes two
    // blocks at a time. With a second tile size of 8, an original size of 32 passes (32 % 16 = 0)
    // and 24 is refused (24 % 16 = 8).
    if (shape.getDim(0).getOriginalSize() % (2 * blockSize) != 0)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only supported for "
                        "original size which is a multiple of twice the tile sizes of the first two dimensions",
                        -1);
  }
  return blockSize;
}

void TTComplexPackUtils::complexPackingPreprocessing(const TTShape& shape, const DoubleTensor& t, TTShape& outShape,
                                                     ComplexTensor& outTensor)
{
  const int blockSize = getPackingBlockSize(shape);
  TTShape preprocessed = createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor folded = ComplexTensor::createPacked(t, shape.getComplexPackedDim(), blockSize);
  // Both outputs are assigned only after both results exist, so a throw above leaves them
  // untouched. It also lets outShape be the same object as shape, whose complex-packed dimension
  // has been read by now.
  outShape = preprocessed;
  outTensor = std::move(folded);
}

void TTComplexPackUtils::encodeComplex(PTileTensor& res, const TTShape& shape, const Encoder& encoder,
                                       const ComplexTensor& t, int chainIndex,
                                       const std::shared_ptr<const TTTileMapping>& mapping, bool fillValues)
{
  detail::runTileLoop(shape.getNumUsedTiles(), true, [&](int i) {
    std::vector<std::complex<double>> vals;
    if (fillValues)
      TTEncoder::extractTileValues(vals, t, shape, i, mapping);
    encoder.encode(res.tiles[i], vals, chainIndex);
  });
}

void TTComplexPackUtils::encode(PTileTensor& res, const DoubleTensor& t, const Encoder& encoder, int chainIndex,
                                bool fillValues)
{
  const TTShape& shape = res.shape;
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() > 1;
  detail::runTileLoop(shape.getNumUsedTiles(), true, [&](int i) {
    std::vector<std::complex<double>> vals;
    if (fillValues) {
      vals.assign(shape.getNumSlotsInTile(), std::complex<double>(0));
      TTIterator it(shape);
      it.setTile(i);
      do {
        // In a do-while loop, continue jumps to the condition, so nextInTile still advances; the
        // unused slot keeps the 0 it was given above.
        if (!it.isUsed())
          continue;
        const double x = t.at(it.getOriginalPos());
        // Elements 3 and 5 give the slot 3 + 5i; a duplicated 3 gives 3 + 3i, and no imaginary
        // position is looked up.
        const double y = duplicated ? x : t.at(it.getOriginalComplexPackedImaginaryPos());
        vals[it.getInternalPos()] = {x, y};
      } while (it.nextInTile());
    }
    encoder.encode(res.tiles[i], vals, chainIndex);
  });
  res.isPacked = true;
}

void TTComplexPackUtils::decode(DoubleTensor& res, const PTileTensor& src, const Encoder& encoder)
{
  src.validatePacked();
  const TTShape& shape = src.getShape();
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() > 1;
  detail::runTileLoop(shape.getNumUsedTiles(), true, [&](int i) {
    const std::vector<std::complex<double>> vals = encoder.decodeComplex(src.getTileByFlatIndex(i));
    TTIterator it(shape);
    it.setTile(i);
    // This return ends only the current tile's iteration. A tile whose first slot is unused is
    // skipped whole, so the loop below starts on a used slot.
    if (!it.isUsed())
      return;
    do {
      const std::complex<double>& v = vals.at(it.getInternalPos());
      res.at(it.getOriginalPos()) = v.real();
      // Along a duplicated dimension encode stored x in both parts, so the real part alone
      // restores it.
      if (!duplicated)
        res.at(it.getOriginalComplexPackedImaginaryPos()) = v.imag();
    } while (it.nextUsedInTile());
  });
}

} // namespace orvane
