// Complex packing of a dimension (two tiles in the real and imaginary parts of one), and the
// concatenation of two tensors along a dimension of size 1 by the same means.
#include "math/algorithms/TTRemapOps.h"

#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/tensor/TensorIterator.h"

#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// complexTileAt returns the flat index of the tile at cords, coordinate dim replaced by index.
int complexTileAt(const std::vector<int>& external, std::vector<int> cords, int dim, int index)
{
  // cords is taken by value, so replacing one coordinate leaves the index vector of the caller's
  // iterator untouched.
  cords[dim] = index;
  return PermutationUtils::cordsToFlat(external, cords, true);
}

} // namespace

// The packed tensor is built beside ctt and replaces it only at the end, so a refused layout
// leaves ctt as it was. For example, 5 tiles along dim become 3: tiles 0 and 1, tiles 2 and 3, and
// tile 4 alone.
void TTRemapOps::compressDimensionByComplexPacking(CTileTensor& ctt, int dim, bool conjugate)
{
  TimerSection timer("compressDimensionByComplexPacking");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int packed = shape.getComplexPackedDim();
  // The imaginary part of a tile has room for one further tile, so a layout packed along another
  // dimension is refused as well, not just one packed along dim.
  if (packed >= 0)
    shape.reportError("The tileTensor to be compressed is already "
                      "complex packed in dimension " +
                          std::to_string(packed),
                      packed);
  TTShape newShape(shape);
  newShape.getDim(dim).setIsComplexPacked(true);

  CTileTensor res(ctt.getHeContext(), newShape);
  const std::vector<int> oldExternal = shape.getExternalSizes();
  // The walk runs over the packed tiles, so getPos() addresses res directly. Source tiles need a
  // flat index over the old external sizes, because the strides differ: with sizes [5, 2] packed
  // to [3, 2] along dimension 0, packed tile (1, 1) is flat 4, while its even source tile (2, 1)
  // is flat 7.
  TensorIterator it(newShape.getExternalSizes(), true);
  do {
    const std::vector<int>& cords = it.getIndices();
    const int k = cords[dim];
    CTile& tile = res.getTileByFlatIndexImpl(it.getPos());
    const CTile& even = ctt.getTileByFlatIndex(complexTileAt(oldExternal, cords, dim, 2 * k));
    if (2 * k + 1 < oldExternal[dim]) {
      tile = ctt.getTileByFlatIndex(complexTileAt(oldExternal, cords, dim, 2 * k + 1));
      tile.multiplyImaginaryUnit();
      // Negating after the multiplication by i gives even - i * odd, which for real values is the
      // conjugate of the usual packing.
      if (conjugate)
        tile.negate();
      tile.add(even);
    } else {
      tile = even;
    }
  } while (it.next());
  res.internalSetPacked();
  ctt = std::move(res);
}

// Separates the parts with one conjugate per packed tile. A slot holding 3 + 4i gives 6 in the
// even tile and (-8i) * i = 8 in the odd one, or 3 and 4 with divideByTwo. A tensor packed with
// conjugate set comes back with its odd tiles negated, since nothing here reverses that sign.
void TTRemapOps::uncompressComplexPackedDimension(CTileTensor& ctt, int dim, bool divideByTwo)
{
  TimerSection timer("uncompressComplexPackedDimension");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (!shape.getDim(dim).getIsComplexPacked())
    shape.reportError("Dimension " + std::to_string(dim) + " is not complex packed", dim);
  TTShape newShape(shape);
  newShape.getDim(dim).setIsComplexPacked(false);

  CTileTensor res(ctt.getHeContext(), newShape);
  const std::vector<int> newExternal = newShape.getExternalSizes();
  TensorIterator it(shape.getExternalSizes(), true);
  do {
    const std::vector<int>& cords = it.getIndices();
    const int k = cords[dim];
    const CTile& x = ctt.getTileByFlatIndex(it.getPos());
    const CTile y = x.getConjugate();
    // Tile 2k: x + conj(x), twice the real part.
    CTile& even = res.getTileByFlatIndexImpl(complexTileAt(newExternal, cords, dim, 2 * k));
    even = x;
    even.add(y);
    if (divideByTwo)
      even.multiplyScalar(0.5);
    // With an odd number of unpacked tiles the last packed tile has no partner: for 5 tiles, k = 2
    // would write tile 5, which does not exist. In a do-while loop, continue still evaluates
    // it.next(), so the walk goes on.
    if (2 * k + 1 >= newExternal[dim])
      continue;
    // Tile 2k + 1: (conj(x) - x) * i, twice the imaginary part.
    CTile& odd = res.getTileByFlatIndexImpl(complexTileAt(newExternal, cords, dim, 2 * k + 1));
    odd = y;
    odd.sub(x);
    odd.multiplyImaginaryUnit();
    if (divideByTwo)
      odd.multiplyScalar(0.5);
  } while (it.next());
  res.internalSetPacked();
  ctt = std::move(res);
}

void TTRemapOps::concatenateUsingComplexPacking(CTileTensor& ctt1, const CTileTensor& ctt2, int dim)
{
  ctt1.validatePacked();
  ctt2.validatePacked();
  requireSameContext(ctt1.getHeContext(), ctt2.getHeContext());
  const TTShape& shape = ctt1.getShape();
  if (shape != ctt2.getShape())
    shape.reportError("Shape1 and shape2 are not equal", ctt2.getShape());
  // Checking ctt1 is enough, because the shapes were just found equal.
  const int packed = shape.getComplexPackedDim();
  if (packed >= 0)
    shape.reportError("The given CTileTensors are already complex packed", packed);
  if (shape.getDim(dim).getOriginalSize() != 1)
    shape.reportError("The dimension to concatenate along must have an original size "
                      "of 1.",
                      dim);
  // The tile-tensor encoder reads a complex-packed dimension of tile size t in blocks of t: index
  // 1 in the real part of slot 1, not in the imaginary part of slot 0, unless t is 1.
  if (shape.getDim(dim).getTileSize() != 1)
    shape.reportError("The dimension to concatenate along must have a tile "
                      "size of 1",
                      dim);
  TTShape newShape(shape);
  newShape.getDim(dim).setOriginalSize(2).setIsComplexPacked(true);

  // ctt2 is constant, so a copy is multiplied by i. The addition runs while both tensors still
  // have the same layout; only then does the metadata declare size 2. The number of tiles stays
  // the same, as index 0 lies in the real parts and index 1 in the imaginary parts.
  CTileTensor res(ctt2);
  res.multiplyImaginaryUnit();
  res.add(ctt1);
  res.internalChangeMetadata(newShape);
  ctt1 = std::move(res);
}

void TTRemapOps::deconcatenateUsingComplexPacking(CTileTensor& ctt1, CTileTensor& ctt2, int dim, bool divideByTwo)
{
  ctt1.validatePacked();
  const TTShape& shape = ctt1.getShape();
  const TTDim& packedDim = shape.getDim(dim);
  if (!packedDim.getIsComplexPacked())
    shape.reportError("The given dimension is not complex packed", dim);
  if (packedDim.getOriginalSize() != 2)
    shape.reportError("The dimension to deconcatenate must have an "
                      "original size of 2",
                      dim);
  if (packedDim.getTileSize() != 1)
    shape.reportError("The dimension to deconcatenate must have a tile "
                      "size of 1",
                      dim);
  TTShape newShape(shape);
  newShape.getDim(dim).setIsComplexPacked(false).setOriginalSize(1);

  // The conjugate is taken once and serves both results: y - ctt1, times i, is twice the imaginary
  // part, and y + ctt1 is twice the real part. Both are computed under the packed layout that ctt1
  // still has, before newShape is applied.
  const CTileTensor y = ctt1.getConjugate();
  CTileTensor imaginary(y);
  imaginary.sub(ctt1);
  imaginary.multiplyImaginaryUnit();
  CTileTensor real(y);
  real.add(ctt1);
  imaginary.internalChangeMetadata(newShape);
  real.internalChangeMetadata(newShape);
  if (divideByTwo) {
    real.multiplyScalar(0.5);
    imaginary.multiplyScalar(0.5);
  }
  // ctt1 is overwritten last, after both results have been derived from it.
  ctt2 = std::move(imaginary);
  ctt1 = std::move(real);
}

} // namespace orvane
