// Concatenation of two encrypted tile tensors along one dimension.
#include "math/algorithms/TTRemapOps.h"

#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/TTIterator.h"

#include <string>
#include <vector>

namespace orvane {

namespace {

// concatSourceTile returns the flat index, in a tensor of external sizes srcExternal, of the tile
// at cords with coordinate dim replaced by dimIndex. A dimension of one tile gives index 0: a
// dimension that the other input holds fully duplicated broadcasts its single tile.
int concatSourceTile(const std::vector<int>& srcExternal, std::vector<int> cords, int dim, int dimIndex)
{
  cords[dim] = dimIndex;
  for (size_t i = 0; i < cords.size(); ++i)
    if (srcExternal[i] == 1)
      cords[i] = 0;
  return PermutationUtils::cordsToFlat(srcExternal, cords, true);
}

// concatPartMap returns the map that moves one input into the concatenation: every position of
// the result's original sizes whose index along dim lies in [offset, offset + size) takes the
// input element at that index minus offset; along a dimension of original size 1 in the input
// (broadcast over the other input's size) it takes index 0.
PositionMap concatPartMap(const TTShape& resultShape, const TTShape& inputShape, int dim, int offset)
{
  std::vector<int> sizes = resultShape.getOriginalSizes(false);
  const std::vector<int> inputSizes = inputShape.getOriginalSizes(false);
  sizes[dim] = inputSizes[dim];
  PositionMap res;
  TensorIterator it(sizes, true);
  do {
    std::vector<int> src = it.getIndices();
    std::vector<int> dest = src;
    dest[dim] += offset;
    for (size_t i = 0; i < src.size(); ++i)
      if (inputSizes[i] == 1)
        src[i] = 0;
    res.emplace(std::move(dest), std::move(src));
  } while (it.next());
  return res;
}

} // namespace

void TTRemapOps::validateConcatenateShapes(const TTShape& a, const TTShape& b, int dim)
{
  if (a.getNumDims() != b.getNumDims())
    a.reportError("Cannot concatenate, shapes have different number of dimensions", b);
  if (dim >= a.getNumDims())
    a.reportError("Cannot concatenate, dimension " + std::to_string(dim) + " does not exist in shape", -1);
  if (a.isDiagonalized())
    a.reportError("Currently concat is not supported for diagonalized shapes", -1);
  if (b.isDiagonalized())
    b.reportError("Currently concat is not supported for diagonalized shapes", -1);
  a.validateDimExists(dim);
  b.validateDimExists(dim);
  const std::string duplicated = "Cannot concatenate, concatenation dimension cannot be duplicated";
  if (a.getDim(dim).getNumDuplicated() > 1)
    a.reportError(duplicated, dim);
  if (b.getDim(dim).getNumDuplicated() > 1)
    b.reportError(duplicated, dim);
  // The tiles of a complex-packed dimension hold two indexes per slot: assembling them as tiles of
  // an ordinary dimension would misplace every element.
  const std::string complexPacked = "Cannot concatenate, concatenation dimension cannot be complex packed";
  if (a.getDim(dim).getIsComplexPacked())
    a.reportError(complexPacked, dim);
  if (b.getDim(dim).getIsComplexPacked())
    b.reportError(complexPacked, dim);
  if (a.getDim(dim).getTileSize() != b.getDim(dim).getTileSize())
    a.reportError("Cannot concatenate, shapes do not have the same tile size", dim, b.getDim(dim));
  for (int i = 0; i < a.getNumDims(); ++i)
    if (i != dim && !a.getDim(i).isCompatible(b.getDim(i), ADDITIVE_ACTION_TYPE))
      a.reportError("Cannot concatenate, shapes are not compatible", i, b.getDim(i));
}

TTShape TTRemapOps::getConcatenateResultShape(const TTShape& a, const TTShape& b, int dim, int newOriginalSize)
{
  validateConcatenateShapes(a, b, dim);
  TTShape res(a);
  for (int i = 0; i < res.getNumDims(); ++i)
    if (i != dim)
      res.getDim(i).applyCompatibilityAdjustments(b.getDim(i), ADDITIVE_ACTION_TYPE);
  const TTDim& dimA = a.getDim(dim);
  const TTDim& dimB = b.getDim(dim);
  res.getDim(dim) = TTDim(newOriginalSize, dimA.getTileSize(), 1, dimB.getAreUnusedSlotsUnknown(),
                          dimA.isInterleaved() || dimB.isInterleaved(), false);
  return res;
}

CTileTensor TTRemapOps::getConcatenate(const CTileTensor& a, const CTileTensor& b, int dim)
{
  TimerSection timer("TTRemapOps::getConcatenate");
  a.validatePacked();
  b.validatePacked();
  // The tiles of b are copied into a tensor of a's context: both must be one context.
  requireSameContext(a.getHeContext(), b.getHeContext());
  validateConcatenateShapes(a.getShape(), b.getShape(), dim);
  const TTDim& dimA = a.getShape().getDim(dim);
  const TTDim& dimB = b.getShape().getDim(dim);
  if (dimA.isInterleaved() || dimB.isInterleaved())
    return getConcatenateInterleaved(a, b, dim);

  const int l1 = dimA.getOriginalSize();
  const int l2 = dimB.getOriginalSize();
  const int shift = l1 % dimA.getTileSize();

  // b moved by shift positions along dim, so that its elements continue a's last tile.
  CTileTensor shifted(b.getHeContext());
  if (shift != 0) {
    PositionMap map;
    TTIterator it(b.getShape());
    do {
      do {
        if (!it.isUsed())
          continue;
        const std::vector<int>& cords = it.getLogicalPos();
        std::vector<int> dest = cords;
        dest[dim] += shift;
        map.emplace(std::move(dest), cords);
      } while (it.nextInTile());
    } while (it.nextTile());
    TTShape target(b.getShape());
    target.clearUnknowns();
    target.getDim(dim).setOriginalSize(shift + l2, false);
    TTPermutator(b, map, target, 1).getPermutation(shifted, "TTRemapOps::getConcatenate");
  }

  // a's unused slots along dim receive b's first elements (or, aligned, lie in no result tile
  // but must not stay unknown behind b's tiles).
  const bool clearA = dimA.getAreUnusedSlotsUnknown();
  const CTileTensor clearedA = clearA ? a.getClearUnknowns() : CTileTensor(a.getHeContext());
  return buildConcatenateResult(clearA ? clearedA : a, shift != 0 ? shifted : b, dim, shift == 0, l1 + l2);
}

CTileTensor TTRemapOps::buildConcatenateResult(const CTileTensor& a, const CTileTensor& b, int dim, bool aligned,
                                               int newOriginalSize)
{
  const TTShape layout = getConcatenateResultShape(a.getShape(), b.getShape(), dim, newOriginalSize);
  CTileTensor res(a.getHeContext(), layout);
  const std::vector<int> externalA = a.getShape().getExternalSizes();
  const std::vector<int> externalB = b.getShape().getExternalSizes();
  const int lastA = externalA[dim] - 1;
  // b's tile k along dim goes to result tile firstB + k.
  const int firstB = aligned ? lastA + 1 : lastA;
  TensorIterator it(layout.getExternalSizes(), true);
  do {
    const std::vector<int>& cords = it.getIndices();
    const int c = cords[dim];
    CTile& tile = res.getTileByFlatIndexImpl(it.getPos());
    if (c <= lastA)
      tile = a.getTileByFlatIndex(concatSourceTile(externalA, cords, dim, c));
    if (c >= firstB) {
      const CTile& fromB = b.getTileByFlatIndex(concatSourceTile(externalB, cords, dim, c - firstB));
      if (c <= lastA)
        tile.add(fromB);
      else
        tile = fromB;
    }
  } while (it.next());
  res.internalSetPacked();
  res.alignChainIndexes();
  return res;
}

CTileTensor TTRemapOps::getConcatenateInterleaved(const CTileTensor& a, const CTileTensor& b, int dim)
{
  TimerSection timer("TTRemapOps::getConcatenateInterleaved");
  const int l1 = a.getShape().getDim(dim).getOriginalSize();
  const int l2 = b.getShape().getDim(dim).getOriginalSize();
  TTShape layout = getConcatenateResultShape(a.getShape(), b.getShape(), dim, l1 + l2);
  layout.clearUnknowns();
  CTileTensor res(a.getHeContext());
  TTPermutator(a, concatPartMap(layout, a.getShape(), dim, 0), layout, 1)
      .getPermutation(res, "TTRemapOps::getConcatenate");
  CTileTensor second(b.getHeContext());
  TTPermutator(b, concatPartMap(layout, b.getShape(), dim, l1), layout, 1)
      .getPermutation(second, "TTRemapOps::getConcatenate");
  res.add(second);
  return res;
}

} // namespace orvane
