/*
 * Derives from two operand shapes and the stable operand's tile mapping how a broadcasting
 * element-wise operation or matrix product is laid out. The deductions for simple mappings share
 * one scheme: copy the stable packed-to-original mapping, walk the result's dimensions from the
 * left, rewrite each packed slot in the result's numbering and note beside it which dimension of
 * the other operand goes there. General mappings and diagonalized products work from asserted
 * shapes and mappings and search for no free slot. No state is kept between calls. Only
 * applyPermOnOther touches a tensor, following a permutation of the kind these plans carry.
 */
#include "ai/tc/BinaryBroadcastingUtils.h"

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/tc/NeuralNetUtils.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// bbuAlignedSize returns the size of dimension dim of a result of order n in shape s, right-aligned.
int bbuAlignedSize(const std::vector<int>& s, int n, int dim)
{
  // Requires n to be at least s.size(); the caller passes the larger of the two orders, so gap is
  // not negative.
  const int gap = n - static_cast<int>(s.size());
  return dim < gap ? 1 : s.at(dim - gap);
}

// bbuAppendAll appends every entry of src to dst.
void bbuAppendAll(std::vector<int>& dst, const std::vector<int>& src) { dst.insert(dst.end(), src.begin(), src.end()); }

} // namespace

void BinaryBroadcastingUtils::getInfoForOrigDim(const std::vector<int>& shape, int outputOrder, int dim, int& dimInOrig,
                                                int& size)
{
  const int gap = outputOrder - static_cast<int>(shape.size());
  // A negative gap would shift the lookup past the leading dimensions of shape and drop them
  // silently. For shape {4, 5} and order 3 the gap is 1: dim 0 gives (-1, 1) and dim 1 gives (0,
  // 4).
  always_assert(gap >= 0);
  if (dim < gap) {
    dimInOrig = -1;
    size = 1;
    return;
  }
  dimInOrig = dim - gap;
  size = shape.at(dimInOrig);
}

bool BinaryBroadcastingUtils::isMapped(const std::vector<std::optional<int>>& outputMapping, int dim)
{
  // The numbers compared must already be the result's. deduceMatMulInfo asks only after its main
  // loop, because before that a slot may still hold a dimension number of the stable operand.
  return std::any_of(outputMapping.begin(), outputMapping.end(),
                     [dim](const std::optional<int>& e) { return e.has_value() && *e == dim; });
}

// ---------------------------------------------------------------- element-wise

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfo(const TensorDimensionMapping& stableLayout,
                                                            const std::vector<int>& stableShape,
                                                            const std::vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (stableLayout.isGeneralMapping())
    throw std::runtime_error("not implemented for generalized");
  // Working copy that starts in the stable operand's numbering and is renumbered slot by slot.
  // Slots are looked up in stableLayout, not here, so half-renumbered entries do no harm; the copy
  // serves to tell which slots are free.
  std::vector<std::optional<int>> outputMapping = stableLayout.getPackedToOrigMapping();
  const int outputOrder = static_cast<int>(std::max(stableShape.size(), otherShape.size()));
  const int tileOrder = stableLayout.getOrder();
  if (tileOrder < outputOrder)
    throw std::runtime_error(
        "Cannot perform element-wise binary operation with broadcasting on tensors with result of order " +
        std::to_string(outputOrder) + " in a tile of order " + std::to_string(tileOrder));

  BinaryOpInfo info;
  // -1 marks a packed dimension on which no dimension of the other operand lands.
  info.permToApplyOnOther.assign(tileOrder, -1);
  // Example: stable {4, 5} mapped [0, 1, none] with other {3, 4, 5}. Result dim 0 is missing in
  // stable, so it takes free slot 2, which stable duplicates; dims 1 and 2 keep slots 0 and 1. The
  // output mapping and the permutation both become [1, 2, 0].
  for (int i = 0; i < outputOrder; ++i) {
    int dimInOrigStable = -1;
    int stableSize = 1;
    int dimInOrigOther = -1;
    int otherSize = 1;
    getInfoForOrigDim(stableShape, outputOrder, i, dimInOrigStable, stableSize);
    getInfoForOrigDim(otherShape, outputOrder, i, dimInOrigOther, otherSize);
    int p = -1;
    if (dimInOrigStable < 0) {
      // The result's order is the larger of the two, so a dimension absent from one shape must
      // exist in the other.
      always_assert(dimInOrigOther >= 0);
      p = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
      if (otherSize > 1)
        info.dimsToDupInStable.push_back(p);
    } else {
      p = stableLayout.origToPackedDim(dimInOrigStable);
      if (stableSize > 1 && otherSize == 1)
        info.dimsToDupInOther.push_back(p);
      else if (stableSize == 1 && otherSize > 1)
        info.dimsToDupInStable.push_back(p);
    }
    // Writing the entry at once also claims the slot, so the next search for a free one cannot
    // return it again.
    outputMapping.at(p) = i;
    info.permToApplyOnOther.at(p) = dimInOrigOther;
  }
  info.outputLayout = TensorDimensionMapping(outputMapping);
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceConstantOperandInfo(const TensorDimensionMapping& stableLayout,
                                                                const std::vector<int>& stableShape,
                                                                const std::vector<int>& constantShape)
{
  // On this path the permutation is left unset and the layout comes from the general deduction,
  // which sets otherLayout only for constants of one or two dimensions.
  if (stableLayout.isGeneralMapping())
    return deduceElementWiseInfoForGeneralized(stableLayout, stableShape, constantShape);
  BinaryOpInfo res = deduceElementWiseInfo(stableLayout, stableShape, constantShape);
  // The mapping must be built while the -1 entries still show where the constant has no dimension;
  // once the permutation is completed, that distinction is lost.
  res.otherLayout = TensorDimensionMapping::createFromPerm(res.permToApplyOnOther);
  MathUtils::fillPerm(res.permToApplyOnOther);
  return res;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(const TensorDimensionMapping& stableLayout,
                                                                          const std::vector<int>& stableShape,
                                                                          const std::vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (!stableLayout.isGeneralMapping())
    throw std::runtime_error("not generalized");
  always_assert(stableLayout.getOrigOrder() == 3);
  always_assert(stableLayout.getOrder() == 3);
  BinaryOpInfo info;
  always_assert(stableShape.size() == 3);
  info.outputLayout = stableLayout;
  if (otherShape.size() == 1) {
    // The other's only dimension runs along the stable's last one, spread over packed dims 2, 0.
    always_assert(otherShape.at(0) == stableShape.at(2));
    // Packed dim 1 carries the stable's middle dimension, which a one-dimensional operand lacks,
    // so its values are repeated there.
    info.dimsToDupInOther = {1};
    info.otherLayout = TensorDimensionMapping::createOriginalToPackedGeneral({{2, 0}}, 3);
  } else if (otherShape.size() == 2) {
    always_assert(otherShape.at(0) == stableShape.at(1));
    always_assert(otherShape.at(1) == stableShape.at(2));
    // Both sizes were just found equal to the stable's last two, and {1} and {2, 0} together use
    // all three packed dims, so nothing is duplicated.
    info.otherLayout = TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {2, 0}}, 3);
  } else {
    // The leading dimension occupies no packed dim, which is why its size must be 1 in both
    // shapes. With the middle sizes equal, only the last dimension can call for duplication, and
    // then along every packed dim it is spread over.
    always_assert(stableLayout.origToPackedDims(0).empty());
    always_assert(stableLayout.origToPackedDims(1) == std::vector<int>{1});
    always_assert(otherShape.size() == 3);
    always_assert(otherShape.at(1) == stableShape.at(1));
    always_assert(otherShape.at(0) == stableShape.at(0));
    always_assert(otherShape.at(0) == 1);
    if (otherShape.at(2) > stableShape.at(2))
      info.dimsToDupInStable = stableLayout.origToPackedDims(2);
    else if (otherShape.at(2) < stableShape.at(2))
      info.dimsToDupInOther = stableLayout.origToPackedDims(2);
  }
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(const TensorDimensionMapping& stableLayout,
                                                                             const std::vector<int>& stableShape,
                                                                             const std::vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (!stableLayout.isGeneralMapping())
    throw std::runtime_error("not generalized");
  BinaryOpInfo info;
  info.outputLayout = stableLayout;
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 3);
  // One original dimension may cover several packed dims, or none, so its whole list is appended.
  // Sizes 1 and 1 reach the assertion and pass; sizes 2 and 3 fail it, since neither can be
  // broadcast.
  for (int i = 0; i < 3; ++i) {
    if (stableShape[i] == 1 && otherShape[i] > 1)
      bbuAppendAll(info.dimsToDupInStable, stableLayout.origToPackedDims(i));
    else if (stableShape[i] > 1 && otherShape[i] == 1)
      bbuAppendAll(info.dimsToDupInOther, stableLayout.origToPackedDims(i));
    else
      always_assert(stableShape[i] == otherShape[i]);
  }
  return info;
}

// ---------------------------------------------------------------- matrix products

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfo(const TensorDimensionMapping& stableLayout,
                                                       const std::vector<int>& stableShape,
                                                       const std::vector<int>& otherShape, bool otherIsLeft,
                                                       MatMulMethod matMulMethod)
{
  if (matMulMethod == DIAGONALIZED_MAT_MAT)
    return deduceMatMulInfoForDiagonalizedMatMat(stableLayout, stableShape, otherShape, otherIsLeft);
  if (matMulMethod == DIAGONALIZED_MAT_VEC)
    return deduceMatMulInfoForDiagonalizedMatVec(stableLayout, stableShape, otherShape, otherIsLeft);

  always_assert(stableShape.size() >= 2);
  always_assert(otherShape.size() >= 2);
  std::vector<std::optional<int>> outputMapping = stableLayout.getPackedToOrigMapping();
  const int outputOrder = static_cast<int>(std::max(stableShape.size(), otherShape.size()));
  const int tileOrder = stableLayout.getOrder();
  // Passing this check does not ensure a fit: {3, 4} times {4, 5} has a result of order 2, but in
  // a tile of order 2 the search for a free slot throws, as the summed dimension needs a slot of
  // its own.
  if (tileOrder < outputOrder)
    throw std::runtime_error("Cannot matrix-multiply tensors with result of order " + std::to_string(outputOrder) +
                             " in a tile of order " + std::to_string(tileOrder));
  BinaryOpInfo info;
  info.permToApplyOnOther.assign(tileOrder, -1);

  // The stable operand's contracted dim, and its matrix dim that survives into the result.
  const int n = static_cast<int>(stableShape.size());
  // For stable x other the stable's columns are summed; for other x stable, its rows.
  info.sumDim = stableLayout.origToPackedDim(otherIsLeft ? n - 2 : n - 1);
  const int k = n - 2 + (otherIsLeft ? 1 : 0);
  // A surviving dimension of size 1 gives up its slot so that the other operand's own dimension
  // can use it. Thus {1, 4} times {4, 5} fits a tile mapped [0, 1]: the 5 columns take slot 0, and
  // the single row later lands on the summed slot 1, giving [1, 0].
  if (stableShape.at(k) == 1)
    outputMapping.at(stableLayout.origToPackedDim(k)).reset();

  const int stableOwn = otherIsLeft ? outputOrder - 1 : outputOrder - 2;
  const int otherOwn = otherIsLeft ? outputOrder - 2 : outputOrder - 1;
  // Batch dimensions of size 1 in both operands wait here until the summed slot is free, so they
  // do not use up slots that larger dimensions need.
  std::vector<int> deferred;
  // Example: stable {3, 4} mapped [0, 1, none] times {4, 5}. Slot 1 is summed, the 3 rows stay in
  // slot 0, which other duplicates, and the 5 columns take slot 2, which stable duplicates. After
  // the loop the output mapping is [0, none, 1] and the permutation [-1, 0, 1].
  for (int i = 0; i < outputOrder; ++i) {
    int dimInOrigStable = -1;
    int stableSize = 1;
    int dimInOrigOther = -1;
    int otherSize = 1;
    getInfoForOrigDim(stableShape, outputOrder, i, dimInOrigStable, stableSize);
    getInfoForOrigDim(otherShape, outputOrder, i, dimInOrigOther, otherSize);
    int p = -1;
    if (i < outputOrder - 2) {
      // A batch dim.
      if (dimInOrigStable < 0) {
        always_assert(dimInOrigOther >= 0);
        if (otherSize < 2) {
          deferred.push_back(i);
          continue;
        }
        p = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
        info.dimsToDupInStable.push_back(p);
      } else {
        p = stableLayout.origToPackedDim(dimInOrigStable);
        if (stableSize >= 2 && otherSize == 1) {
          info.dimsToDupInOther.push_back(p);
        } else if (stableSize == 1 && otherSize >= 2) {
          info.dimsToDupInStable.push_back(p);
        } else if (stableSize == 1 && otherSize == 1) {
          deferred.push_back(i);
          // Releasing the slot lets the other operand's own dimension move in later in this loop;
          // the batch dimension is placed again afterwards.
          outputMapping.at(p).reset();
          continue;
        }
      }
    } else if (i == stableOwn && stableSize >= 2) {
      p = stableLayout.origToPackedDim(dimInOrigStable);
      info.dimsToDupInOther.push_back(p);
    } else if (i == otherOwn && otherSize >= 2) {
      p = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
      info.dimsToDupInStable.push_back(p);
    } else {
      // An own dimension of size 1 needs no duplication and is given a leftover slot by the final
      // sweep.
      continue;
    }
    outputMapping.at(p) = i;
    // At the stable's own position, right alignment pairs it with the other's contracted
    // dimension, which belongs on the summed slot and is entered after the loop.
    if (i != stableOwn)
      info.permToApplyOnOther.at(p) = dimInOrigOther;
  }

  // The other operand's contracted dim lands on the summed dim, which the result does not keep.
  const int m = static_cast<int>(otherShape.size());
  info.permToApplyOnOther.at(info.sumDim) = otherIsLeft ? m - 1 : m - 2;
  // This must wait until the loop is over: while the entry is engaged, the free-slot searches
  // cannot hand the summed slot to a dimension of size 2 or more.
  outputMapping.at(info.sumDim).reset();

  for (int dim : deferred) {
    always_assert(!isMapped(outputMapping, dim));
    outputMapping.at(NeuralNetUtils::getFirstUnmappedLocation(outputMapping)) = dim;
  }
  for (int dim = 0; dim < outputOrder; ++dim) {
    if (isMapped(outputMapping, dim))
      continue;
    // Batch dimensions were mapped in the loop or deferred, so only the two matrix dimensions,
    // skipped for having size 1, can still be missing.
    always_assert(dim >= (outputOrder - 2));
    outputMapping.at(NeuralNetUtils::getFirstUnmappedLocation(outputMapping)) = dim;
  }
  info.outputLayout = TensorDimensionMapping(outputMapping);
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoForDiagonalizedMatVec(const TensorDimensionMapping& stableLayout,
                                                                            const std::vector<int>& stableShape,
                                                                            const std::vector<int>& otherShape,
                                                                            bool otherIsLeft)
{
  if (otherIsLeft)
    throw std::invalid_argument("DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 2);
  always_assert(stableLayout.getPackedToOrigMapping().at(0) == 2);
  BinaryOpInfo info;
  // Given to applyPermOnOther, this identity moves nothing but raises the order to four: {5, 7}
  // becomes {5, 7, 1, 1}.
  info.permToApplyOnOther = {0, 1, 2, 3};
  info.outputLayout = stableLayout;
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoForDiagonalizedMatMat(const TensorDimensionMapping& stableLayout,
                                                                            const std::vector<int>& stableShape,
                                                                            const std::vector<int>& otherShape,
                                                                            bool otherIsLeft)
{
  if (otherIsLeft)
    throw std::invalid_argument("DIAGONALIZED_MAT_MAT currently not supported when \"other\" is left");
  // The permutations below are fixed literals that mirror this reversed mapping, so another stable
  // layout would misalign the operands.
  always_assert(stableLayout == TensorDimensionMapping({2, 1, 0}));
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 2 || otherShape.size() == 3);
  BinaryOpInfo info;
  if (otherShape.size() == 2) {
    // Columns go to packed dim 0 and rows to packed dim 1, as in stable. Packed dim 2 holds the
    // stable's batch dimension, which a plain matrix lacks, hence the -1 and the duplication.
    info.permToApplyOnOther = {1, 0, -1};
    info.dimsToDupInOther = {2};
  } else {
    info.permToApplyOnOther = {2, 1, 0};
  }
  info.outputLayout = stableLayout;
  return info;
}

int BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(const std::vector<int>& a, const std::vector<int>& b)
{
  const int n = static_cast<int>(std::max(a.size(), b.size()));
  if (n < 3)
    return n + 1;
  // Mirrors the deferral in deduceMatMulInfo: {1, 3, 4} with {4, 5} gives 3, as the size-1 batch
  // dimension can share the summed slot, while {2, 3, 4} with {4, 5} gives 4.
  for (int i = 0; i <= n - 3; ++i)
    if (bbuAlignedSize(a, n, i) == 1 && bbuAlignedSize(b, n, i) == 1)
      return n;
  return n + 1;
}

// ---------------------------------------------------------------- plain other operand

void BinaryBroadcastingUtils::applyPermOnOther(DoubleTensor& other, const std::vector<int>& permToApplyOnOther)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // The assertion's text is part of the documented error, so the signed-unsigned warning is
  // silenced around it and no cast appears in the condition.
  always_assert(other.order() <= permToApplyOnOther.size());
#pragma GCC diagnostic pop
  const int length = static_cast<int>(permToApplyOnOther.size());
  // The order must grow before reordering, because entries may name the appended dimensions. With
  // permutation {2, 0, 1}, shape {4, 5} first becomes {4, 5, 1} and then {1, 4, 5}.
  if (other.order() < length)
    other.changeOrder(length);
  other.reorderDims(permToApplyOnOther);
}

} // namespace orvane
