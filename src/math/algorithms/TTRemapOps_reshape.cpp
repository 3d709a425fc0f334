// Reshape, flatten and change of interleaving of encrypted tile tensors, each one permutation.
#include "math/algorithms/TTRemapOps.h"

#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tensor/TensorIterator.h"

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// reshapeText writes a vector in full as "[a,b,c]".
std::string reshapeText(const std::vector<int>& v) { return vectorToString(v, false, true); }

// reshapeRequireDistinct refuses a dimensions mapping that names one dimension twice.
void reshapeRequireDistinct(const std::vector<int>& mapping, const std::string& which)
{
  // A set drops repeats, so a smaller size than the mapping's reveals a duplicate: [0,2,0] gives 2
  // against 3.
  const std::set<int> distinct(mapping.begin(), mapping.end());
  if (distinct.size() != mapping.size())
    throw std::invalid_argument("Illegal reshape " + which + " dimensions mapping " + reshapeText(mapping) +
                                ", a dimension is mapped more than once");
}

} // namespace

// Entry k of each mapping names the tile tensor dimension that holds logical dimension k. Both
// logical shapes are walked in the same order, set by colMajor, and the elements are paired by
// rank. If the first index runs fastest, reshaping [2,3] into [3,2] sends the element of rank 4
// from (0,2) to (1,1).
CTileTensor TTRemapOps::getReshape(const CTileTensor& ctt, const std::vector<int>& dstOrigShape,
                                   const std::vector<int>& srcDimsMapping, const std::vector<int>& dstDimsMapping,
                                   bool colMajor, double factor)
{
  TimerSection timer("TTRemapOps::getReshape");
  ctt.validatePacked();
  const TTShape shape(ctt.getShape());
  const int n = shape.getNumDims();
  if (shape.isDiagonalized())
    shape.reportError("Currently reshape is not supported for diagonalized shapes", -1);
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("Currently reshape is not supported for shapes with complex-packed dimensions", -1);
  if (static_cast<int>(dstOrigShape.size()) > n)
    shape.reportError("Cannot reshape into original shape of " + reshapeText(dstOrigShape) +
                          ", not enough dimensions in packed tile tensor",
                      -1);
  int64_t product = 1;
  // Signs are checked before the product is formed, because the count alone would not catch them:
  // [-2,-3] multiplies to 6 just like [2,3].
  for (int size : dstOrigShape)
    if (size < 1)
      throw std::runtime_error(
          "Cannot reshape into non-positive dimension size, the destination original shape provided is " +
          reshapeText(dstOrigShape));
  for (int size : dstOrigShape)
    product *= size;
  if (product != shape.getNumOriginalSlots())
    shape.reportError("Reshape must keep the same number of original slots, the destination original shape "
                      "provided is " +
                          reshapeText(dstOrigShape),
                      -1);
  // The position map visits only index 0 of an unmapped dimension, so elements at its other
  // indexes would be lost.
  const std::set<int> mappedSrc(srcDimsMapping.begin(), srcDimsMapping.end());
  for (int i = 0; i < n; ++i)
    if (mappedSrc.count(i) == 0 && shape.getDim(i).getOriginalSize() != 1)
      shape.reportError("Illegal reshape source dimensions mapping " + reshapeText(srcDimsMapping) +
                            ", all dimensions that are not mapped from an original dimension must have original "
                            "size of 1",
                        i);
  if (dstDimsMapping.size() != dstOrigShape.size())
    throw std::runtime_error("Illegal reshape destination dimensions mapping " + reshapeText(dstDimsMapping) +
                             ", order does not equal the order of the destination shape " + reshapeText(dstOrigShape));
  // A mapping that names a dimension twice would write two logical indexes into one coordinate.
  reshapeRequireDistinct(srcDimsMapping, "source");
  reshapeRequireDistinct(dstDimsMapping, "destination");
  for (int d : dstDimsMapping)
    shape.validateDimExists(d);
  // Sizes are collected in mapping order, not in tile tensor order, because the source iterator
  // walks the logical shape.
  std::vector<int> srcSizes;
  for (int d : srcDimsMapping) {
    shape.validateDimExists(d);
    srcSizes.push_back(shape.getDim(d).getOriginalSize());
  }

  const bool sameSizes = (!srcSizes.empty() && srcSizes == dstOrigShape) || (srcSizes.empty() && dstOrigShape.empty());
  // Equal sizes under equal mappings leave each element where it is, so a copy is enough, and a
  // product is spent only when factor differs from 1.
  if (sameSizes && srcDimsMapping == dstDimsMapping) {
    CTileTensor res(ctt);
    if (!MathUtils::isEqual(factor, 1, 1e-10))
      res.multiplyScalar(factor);
    return res;
  }

  // The result keeps the number of dimensions, the tile sizes and the interleaved flags of the
  // input; only original sizes change. A dimension that no destination entry names gets size 1.
  TTShape target;
  for (int i = 0; i < n; ++i) {
    const TTDim& from = shape.getDim(i);
    int size = 1;
    // At most one k can match, since repeated destinations were refused above.
    for (size_t k = 0; k < dstDimsMapping.size(); ++k)
      if (dstDimsMapping[k] == i)
        size = dstOrigShape[k];
    TTDim dim(size, from.getTileSize(), 1, false, from.isInterleaved(), false);
    // The external size is kept only while the original size is unchanged, as the old number of
    // tiles was tied to the old number of elements.
    if (from.isInterleaved() && size == from.getOriginalSize())
      dim.setInterleavedExternalSize(from.getExternalSize());
    target.addDim(dim);
  }

  PositionMap map;
  TensorIterator srcIt(srcSizes, colMajor);
  TensorIterator dstIt(dstOrigShape, colMajor);
  bool more = true;
  // The two iterators advance in step. Their sizes multiply to the same count, which the checks
  // above ensure, so they run out together and each source element gets one destination.
  // Coordinates of unmapped dimensions stay 0.
  while (more) {
    std::vector<int> srcPos(n, 0);
    std::vector<int> dstPos(n, 0);
    for (size_t k = 0; k < srcDimsMapping.size(); ++k)
      srcPos[srcDimsMapping[k]] = srcIt.getIndices()[k];
    for (size_t k = 0; k < dstDimsMapping.size(); ++k)
      dstPos[dstDimsMapping[k]] = dstIt.getIndices()[k];
    map.emplace(std::move(dstPos), std::move(srcPos));
    const bool srcMoved = srcIt.next();
    const bool dstMoved = dstIt.next();
    more = srcMoved && dstMoved;
  }
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, map, target, factor).getPermutation(res, "TTRemapOps::getReshape");
  return res;
}

// Reduces the source to two logical dimensions, split at axis, and hands over to getReshape. Sizes
// [2,3,4] with axis 1 give [2,12]. Since the new shape has two entries, getReshape also requires
// dstDimsMapping to have two and the tile tensor to have at least two dimensions.
CTileTensor TTRemapOps::getFlatten(const CTileTensor& ctt, int axis, const std::vector<int>& srcDimsMapping,
                                   const std::vector<int>& dstDimsMapping, bool colMajor, double factor)
{
  TimerSection timer("TTRemapOps::getFlatten");
  ctt.validatePacked();
  const int m = static_cast<int>(srcDimsMapping.size());
  if (axis < 0)
    throw std::runtime_error("Illegal flatten axis " + std::to_string(axis) + ", axis cannot be negative");
  if (axis > m)
    throw std::runtime_error("Illegal flatten axis " + std::to_string(axis) +
                             ", axis cannot be greater than the order of the original shape, defined by the source "
                             "dimensions mapping to be " +
                             std::to_string(m));
  const TTShape& shape = ctt.getShape();
  // Starting from 1 covers both ends of the range: axis 0 gives [1,24] for sizes [2,3,4], and axis
  // 3 gives [24,1].
  int before = 1;
  int after = 1;
  for (int k = 0; k < m; ++k) {
    shape.validateDimExists(srcDimsMapping[k]);
    (k < axis ? before : after) *= shape.getDim(srcDimsMapping[k]).getOriginalSize();
  }
  return getReshape(ctt, {before, after}, srcDimsMapping, dstDimsMapping, colMajor, factor);
}

// Changes how elements are spread over tiles while their logical positions stay the same, which is
// why the permutator gets a target shape and no position map. In externalSizes, -1 leaves a
// dimension as it is, so an interleaved one stays interleaved; another value makes the dimension
// interleaved with that many tiles.
CTileTensor TTRemapOps::getModifyInterleavedDims(const CTileTensor& ctt, const std::vector<int>& externalSizes,
                                                 double factor)
{
  TimerSection timer("TTRemapOps::getModifyInterleavedDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently modify interleaved dims is not supported for diagonalized shapes", -1);
  if (static_cast<int>(externalSizes.size()) != shape.getNumDims())
    shape.reportError("Interleaved external sizes info should be of the same order as the current shape", -1);
  TTShape target(shape);
  // The target describes a freshly permuted tensor, so it must not inherit the input's marks for
  // unknown unused slots.
  target.clearUnknowns();
  for (int i = 0; i < target.getNumDims(); ++i) {
    if (externalSizes[i] == -1)
      continue;
    target.getDim(i).setInterleaved(true, 1);
    target.getDim(i).setInterleavedExternalSize(externalSizes[i]);
  }
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, target, factor).getPermutation(res, "TTRemapOps::getModifyInterleavedDims");
  return res;
}

} // namespace orvane
