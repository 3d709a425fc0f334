// Reordering the dimensions of an encrypted tile tensor, by metadata, by the masked move of one
// dimension into another, or by the permutator.
#include "math/algorithms/TTRemapOps.h"

#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <set>
#include <source_location>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// reorderFailCheck raises the assert_error of a condition whose text is not the expression
// written in the code.
[[noreturn]] void reorderFailCheck(const char* condition, const char* function,
                                   std::source_location loc = std::source_location::current())
{
  // The default value of loc is evaluated where this helper is called, so the reported file and
  // line are the caller's. The function name has to be passed in, because __func__ here would name
  // the helper itself.
  always_assert_fail(condition, detail::assertSourceFile(loc.file_name()), loc.line(), function);
}

// reorderIsOne returns whether factor is 1 within the relative tolerance of the metadata road.
bool reorderIsOne(double factor) { return MathUtils::isEqual(factor, 1, 1e-10); }

} // namespace

// Entry i of dimOrder names the source dimension whose contents land in position i: with order
// [2,1,0], original sizes [4,1,7] become [7,1,4]. This method insists on a full permutation, so no
// -1 gets through, and then leaves the work to getReorderDimsAndModifyTileLayout.
CTileTensor TTRemapOps::getReorderDims(const CTileTensor& ctt, const std::vector<int>& dimOrder, double factor)
{
  TimerSection timer("TTRemapOps::getReorderDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int n = shape.getNumDims();
  // A permutation of 0 .. n - 1: n entries naming every dimension (so none twice, none -1).
  bool isPermutation = static_cast<int>(dimOrder.size()) == n;
  std::vector<bool> named(n, false);
  for (int d : dimOrder)
    if (d >= 0 && d < n)
      named[d] = true;
  for (int i = 0; i < n; ++i)
    isPermutation = isPermutation && named[i];
  if (!isPermutation)
    throw std::invalid_argument("New order of dimensions must include all the dimensions of the tile tensor");

  // Tile sizes stay in place; interleaving travels with the contents.
  TTShape layout(shape.getTileSizes());
  for (int i = 0; i < n; ++i) {
    const TTDim& from = shape.getDim(dimOrder[i]);
    layout.getDim(i).setInterleaved(from.isInterleaved(), 1);
    // Only a dimension that keeps its position carries its external size over. A moved one may
    // meet a different tile size, for which the old number of tiles need not fit.
    if (from.isInterleaved() && dimOrder[i] == i)
      layout.getDim(i).setInterleavedExternalSize(from.getExternalSize());
  }
  return getReorderDimsAndModifyTileLayout(ctt, dimOrder, layout, factor, false);
}

// Here -1 in dimOrder asks for a new dimension of original size 1, and a source dimension may be
// left out if its original size is 1. Sizes [1,5,3] with order [2,-1,1] become [3,1,5]. If order
// and layout fit, getMoveDim does the work; otherwise, or when alwaysUsePermutator is set, a
// position map goes to TTPermutator.
CTileTensor TTRemapOps::getReorderDimsAndModifyTileLayout(const CTileTensor& ctt, const std::vector<int>& dimOrder,
                                                          const TTShape& newTileLayout, double factor,
                                                          bool alwaysUsePermutator)
{
  TimerSection timer("TTRemapOps::getReorderDimsAndModifyTileLayout");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently reorder dims is not supported for diagonalized shapes", -1);
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("Currently reorder dims is not supported for shapes with complex-packed dimensions", -1);
  always_assert(newTileLayout.getNumSlotsInTile() == ctt.getShape().getNumSlotsInTile());
  // The layout contributes tile sizes and interleaving; the original sizes are derived below from
  // ctt and dimOrder.
  always_assert(newTileLayout.areAllDimsIncomplete());
  always_assert(!newTileLayout.isDiagonalized());
  always_assert(newTileLayout.getNumComplexPackedDims() == 0);
  if (static_cast<int>(dimOrder.size()) != newTileLayout.getNumDims())
    reorderFailCheck("dimOrder.size() == newTileLayout.getNumDims()", __func__);

  std::set<int> mappedDims;
  for (int dim : dimOrder) {
    if (dim == -1)
      continue;
    always_assert(mappedDims.count(dim) == 0);
    always_assert(dim >= 0);
    always_assert(dim < ctt.getShape().getNumDims());
    mappedDims.insert(dim);
  }
  // Leaving out a dimension with more than one index would send several elements to the same
  // destination.
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (mappedDims.count(i) == 0)
      always_assert(ctt.getShape().getDim(i).getOriginalSize() == 1);

  std::vector<int> newOrigSizes(dimOrder.size());
  for (int i = 0; i < newTileLayout.getNumDims(); ++i) {
    const int newOrigSize = dimOrder[i] == -1 ? 1 : shape.getDim(dimOrder[i]).getOriginalSize();
    newOrigSizes[i] = newOrigSize;
    // An external size of -1 is left open. A stated one may not exceed the original size: 3
    // elements cannot occupy 4 tiles.
    if (newTileLayout.getDim(i).getExternalSize() != -1)
      always_assert(newTileLayout.getDim(i).getExternalSize() <= newOrigSize);
  }

  if (!alwaysUsePermutator) {
    int src = -1;
    int dst = -1;
    if (reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst))
      return getMoveDim(ctt, dimOrder, newTileLayout, factor);
  }

  TTShape target = newTileLayout.getIncompleteTileSizesAndInterleaved();
  target.setOriginalSizes(newOrigSizes, true);
  // The map leads from destination to source. A coordinate dropped from p belongs to a dimension
  // of size 1, so distinct sources give distinct keys and emplace discards nothing. With order
  // [2,-1,1], source [0,4,2] goes to [2,0,4].
  PositionMap map;
  TensorIterator it(shape.getOriginalSizes(false), true);
  std::vector<int> dest(dimOrder.size());
  do {
    const std::vector<int>& p = it.getIndices();
    for (size_t i = 0; i < dimOrder.size(); ++i)
      dest[i] = dimOrder[i] == -1 ? 0 : p[dimOrder[i]];
    map.emplace(dest, p);
  } while (it.next());
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, map, target, factor).getPermutation(res, "TTRemapOps::getReorderDimsAndModifyTileLayout");
  return res;
}

// Decides whether getMoveDim can do the reordering. It returns true with src and dst both -1 when
// every dimension stays in place, and true with both set when two dimensions trade places and
// isShapeValidForMoveDim accepts one direction. Both outputs are reset first, so a false result
// leaves them at -1.
bool TTRemapOps::reorderFitsMoveDim(const TTShape& shape, const std::vector<int>& dimOrder,
                                    const TTShape& newTileLayout, int& src, int& dst)
{
  src = -1;
  dst = -1;
  if (shape.getTileSizes() != newTileLayout.getTileSizes())
    return false;
  std::vector<int> perm(dimOrder);
  MathUtils::fillPerm(perm);
  if (shape.getNumDims() == 0)
    return true;
  std::vector<int> moved;
  for (int dim = 0; dim < shape.getNumDims(); ++dim) {
    always_assert(perm.at(dim) != -1);
    if (perm[dim] != dim) {
      moved.push_back(dim);
      continue;
    }
    const TTDim& from = shape.getDim(dim);
    // With a single index, the interleaved flag does not change where the element belongs, so
    // getMoveDim may simply relabel it. A larger dimension must already agree with the layout,
    // since changing it means moving elements.
    if (from.getOriginalSize() == 1)
      continue;
    const TTDim& to = newTileLayout.getDim(dim);
    if (from.isInterleaved() != to.isInterleaved())
      return false;
    if (to.isInterleaved() && to.getExternalSize() != -1 && to.getExternalSize() != from.getExternalSize())
      return false;
  }
  if (moved.empty())
    return true;
  // Two displaced dimensions of a permutation can only be swapped with each other. A cycle such as
  // [1,2,0] displaces three and is left to the permutator.
  if (moved.size() != 2)
    return false;
  // Either dimension of the pair may hold the contents, so both directions are tried. If both
  // qualify, the lower dimension becomes src.
  if (isShapeValidForMoveDim(shape, moved[0], moved[1])) {
    src = moved[0];
    dst = moved[1];
    return true;
  }
  if (isShapeValidForMoveDim(shape, moved[1], moved[0])) {
    src = moved[1];
    dst = moved[0];
    return true;
  }
  return false;
}

// The destination must have one index, and hold either one copy or a full duplication, because
// getMoveDim calls duplicateOverDim on it unless it is already full. The order of the arguments
// matters: the test is not symmetric.
bool TTRemapOps::isShapeValidForMoveDim(const TTShape& shape, int src, int dst)
{
  shape.validateDimExists(src);
  shape.validateDimExists(dst);
  const TTDim& srcDim = shape.getDim(src);
  const TTDim& dstDim = shape.getDim(dst);
  return srcDim.getNumDuplicated() == 1 && dstDim.getOriginalSize() == 1 &&
         (dstDim.getNumDuplicated() == 1 || dstDim.isFullyDuplicated()) && !dstDim.getAreUnusedSlotsUnknown();
}

// Moves src into dst by spreading, masking and summing. Take src holding x0, x1, x2: after
// duplication along dst, position (i, j) holds xi; the mask keeps factor * xi where i equals j;
// the sum over src leaves factor * xj at index j of dst.
CTileTensor TTRemapOps::getMoveDim(const CTileTensor& ctt, const std::vector<int>& dimOrder,
                                   const TTShape& newTileLayout, double factor)
{
  TimerSection timer("TTRemapOps::getMoveDim");
  ctt.validatePacked();
  const TTShape shape(ctt.getShape());
  int src = -1;
  int dst = -1;
  // This check also fills src and dst, on which everything below depends.
  always_assert(reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst));
  // A move by a mask, or a factor other than 1, consumes one level: refused before the
  // duplications when none is left (automatic bootstrapping refreshes in the product).
  const HeContext& he = ctt.getHeContext();
  if (((src != -1 && dst != -1) || !reorderIsOne(factor)) && !he.getAutomaticBootstrapping())
    LevelCheck::require(he, ctt.getChainIndex(), 1, "TTRemapOps.get_reorder_dims_and_modify_tile_layout");

  // The dimensions that stay: only flags of dimensions of original size 1 may change.
  CTileTensor res(ctt);
  TTShape resShape(shape);
  for (int i = 0; i < resShape.getNumDims(); ++i) {
    if (i == src || i == dst)
      continue;
    const TTDim& resDim = resShape.getDim(i);
    const bool interleaved = newTileLayout.getDim(i).isInterleaved();
    if (resDim.isInterleaved() == interleaved)
      continue;
    // Holds because reorderFitsMoveDim has already turned down a differing flag on a staying
    // dimension with more than one index.
    always_assert(resDim.getOriginalSize() == 1);
    resShape.getDim(i).setInterleaved(interleaved, 1);
  }
  res.internalChangeMetadata(resShape);

  if (src == -1 || dst == -1) {
    always_assert(src == -1 && dst == -1);
    // Skipping the product for a factor of 1 keeps a pure relabelling from consuming a level, in
    // line with the level check above.
    if (!reorderIsOne(factor))
      res.multiplyScalar(factor);
    return res;
  }
  always_assert(src != dst);

  // The mask: factor on the diagonal of (src, dst), broadcast over every other dimension.
  const int d = shape.getDim(src).getOriginalSize();
  TTShape maskShape;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    if (i == src) {
      maskShape.addDim(res.getShape().getDim(src));
    } else if (i == dst) {
      TTDim maskDim(newTileLayout.getDim(dst));
      maskDim.setOriginalSize(d, true);
      maskShape.addDim(maskDim);
      // The mask picks a different index of dst for each element, so a copy must be present at all
      // of them. Once dst is fully duplicated its slots are alike, and its interleaved flag can
      // change without moving data.
      if (!res.getShape().getDim(dst).isFullyDuplicated())
        res.duplicateOverDim(dst);
      TTShape dupShape(res.getShape());
      dupShape.getDim(dst).setInterleaved(newTileLayout.getDim(dst).isInterleaved(), 1);
      res.internalChangeMetadata(dupShape);
    } else {
      const TTDim& layoutDim = newTileLayout.getDim(i);
      maskShape.addDim(
          TTDim(1, layoutDim.getTileSize(), layoutDim.getTileSize(), false, layoutDim.isInterleaved(), false));
    }
  }
  maskShape.clearUnknowns();

  DoubleTensor diagonal(std::vector<int>{d, d});
  for (int k = 0; k < d; ++k)
    diagonal.at(k, k) = factor;
  // The matrix equals its own transpose, so it fits whether src comes before or after dst. For src
  // 1 and dst 3 of four dimensions with d = 3, the sizes become [1,3,1,3].
  diagonal.reshape(maskShape.getOriginalSizes(false));
  PTileTensor mask(res.getHeContext());
  TTEncoder(res.getHeContext()).encode(mask, maskShape, diagonal, res.getChainIndex());
  res.multiplyPlainAndSum(mask, src);

  // After the sum src has one index left, so taking over the layout's flag moves nothing.
  TTShape finalShape(res.getShape());
  finalShape.getDim(src).setInterleaved(newTileLayout.getDim(src).isInterleaved(), 1);
  res.internalChangeMetadata(finalShape);
  return res;
}

} // namespace orvane
