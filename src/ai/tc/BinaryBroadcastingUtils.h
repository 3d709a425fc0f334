#pragma once

#include "ai/tc/BinaryOpInfo.h"

#include <optional>
#include <vector>

namespace orvane {

class DoubleTensor;
class TensorDimensionMapping;

/// BinaryBroadcastingUtils holds the static rules by which a two-operand network operation lays
/// its operands out on tiles. One operand, the stable one, keeps the tile layout in which it
/// arrives; the deductions say how the other operand's dimensions land on the stable layout's
/// packed dimensions, which packed dimensions either operand duplicates, which one a matrix
/// product sums over, and how the result's dimensions map (a BinaryOpInfo).
///
/// Shapes are original sizes, right-aligned as numpy broadcasting aligns them: for a result of
/// order R, result dimension i is dimension i - (R - n) of a shape of order n, and a shape without
/// that dimension counts as size 1. Sizes that differ while both exceed 1 are not checked here
/// (node validation guarantees broadcast-compatible shapes). Failed internal conditions raise
/// assert_error with the condition's text.
class BinaryBroadcastingUtils
{
public:
  BinaryBroadcastingUtils() = delete;

  /// Returns the plan of an element-wise operation under a simple stable mapping.
  /// @throws assert_error "!stableShape.empty()", "!otherShape.empty()", "dimInOrigOther >= 0";
  ///         std::runtime_error "not implemented for generalized" for a general mapping, "Cannot
  ///         perform element-wise binary operation with broadcasting on tensors with result of
  ///         order <R> in a tile of order <T>" when the tile has fewer dimensions than the result,
  ///         "Internal: NeuralNetUtils: no unmapped dimensions left"; the mapping constructor's
  ///         errors for a result mapping that maps a dimension twice or leaves one unmapped.
  static BinaryOpInfo deduceElementWiseInfo(const TensorDimensionMapping& stableLayout,
                                            const std::vector<int>& stableShape, const std::vector<int>& otherShape);

  /// Returns the plan of an element-wise operation of an encrypted operand under a general
  /// mapping (three original and three packed dimensions) with a plain other operand of one,
  /// two or three dimensions.
  /// @throws std::runtime_error "not generalized" for a simple mapping; assert_error with the
  ///         failing condition for a layout or shape outside that case.
  static BinaryOpInfo deduceElementWiseInfoForGeneralized(const TensorDimensionMapping& stableLayout,
                                                          const std::vector<int>& stableShape,
                                                          const std::vector<int>& otherShape);

  /// Returns the plan of an element-wise operation of an encrypted operand with a network
  /// constant: deduceElementWiseInfo, or deduceElementWiseInfoForGeneralized under a general
  /// mapping; the constant's mapping (otherLayout) is taken from the permutation before it is
  /// completed with the dimensions the constant lacks.
  /// @throws the two deductions' errors.
  static BinaryOpInfo deduceConstantOperandInfo(const TensorDimensionMapping& stableLayout,
                                                const std::vector<int>& stableShape,
                                                const std::vector<int>& constantShape);

  /// Returns the plan of an element-wise operation of two encrypted operands of three dimensions
  /// under one general mapping.
  /// @throws std::runtime_error "not generalized" for a simple mapping; assert_error
  ///         "stableShape.size() == 3", "otherShape.size() == 3", "stableShape[i] == otherShape[i]".
  static BinaryOpInfo deduceElementWiseInfoForBinGeneralized(const TensorDimensionMapping& stableLayout,
                                                             const std::vector<int>& stableShape,
                                                             const std::vector<int>& otherShape);

  /// Returns the plan of a matrix product, other x stable when otherIsLeft, else stable x other
  /// (shapes [..., rows, cols]); the diagonalized methods hand over to their own deductions.
  /// @throws assert_error "stableShape.size() >= 2", "otherShape.size() >= 2", "dimInOrigOther >=
  ///         0", "!isMapped(outputMapping, dim)", "dim >= (outputOrder - 2)"; std::runtime_error
  ///         "Cannot matrix-multiply tensors with result of order <R> in a tile of order <T>";
  ///         the errors of the diagonalized deductions.
  static BinaryOpInfo deduceMatMulInfo(const TensorDimensionMapping& stableLayout, const std::vector<int>& stableShape,
                                       const std::vector<int>& otherShape, bool otherIsLeft, MatMulMethod matMulMethod);

  /// Returns the plan of a diagonalized matrix-vector product (stable [., ., .] with its dim 2 in
  /// packed dim 0, other of two dimensions on the right).
  /// @throws std::invalid_argument "DIAGONALIZED_MAT_VEC currently not supported when \"other\" is
  ///         left"; assert_error "stableShape.size() == 3", "otherShape.size() == 2",
  ///         "stableLayout.getPackedToOrigMapping().at(0) == 2".
  static BinaryOpInfo deduceMatMulInfoForDiagonalizedMatVec(const TensorDimensionMapping& stableLayout,
                                                            const std::vector<int>& stableShape,
                                                            const std::vector<int>& otherShape, bool otherIsLeft);

  /// Returns the plan of a diagonalized matrix-matrix product (stable mapped [2, 1, 0], other of
  /// two or three dimensions on the right).
  /// @throws std::invalid_argument "DIAGONALIZED_MAT_MAT currently not supported when \"other\" is
  ///         left"; assert_error "stableLayout == TensorDimensionMapping({2, 1, 0})",
  ///         "stableShape.size() == 3", "otherShape.size() == 2 || otherShape.size() == 3".
  static BinaryOpInfo deduceMatMulInfoForDiagonalizedMatMat(const TensorDimensionMapping& stableLayout,
                                                            const std::vector<int>& stableShape,
                                                            const std::vector<int>& otherShape, bool otherIsLeft);

  /// Right alignment: sets dimInOrig to the dimension of shape that result dimension dim of a
  /// result of order outputOrder falls on (-1 when shape has none) and size to its size (1 then).
  /// @throws assert_error "gap >= 0" when shape has more dimensions than the result;
  ///         std::out_of_range beyond shape.
  static void getInfoForOrigDim(const std::vector<int>& shape, int outputOrder, int dim, int& dimInOrig, int& size);

  /// Returns whether some engaged entry of outputMapping equals dim.
  static bool isMapped(const std::vector<std::optional<int>>& outputMapping, int dim);

  /// Returns the least tile order that a broadcasting matrix product of shapes a and b needs.
  /// With n the larger order: n + 1 when n < 3; otherwise n when some leading dimension (all but
  /// the last two, right-aligned, a missing dimension counting 1) has size 1 in both shapes, where
  /// the summed dimension can live, else n + 1.
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& a, const std::vector<int>& b);

  /// Prepares a plain other operand: appends trailing dimensions of size 1 up to the length of
  /// permToApplyOnOther, then reorders so that new dimension p is old dimension
  /// permToApplyOnOther[p]. Every entry must name a dimension (callers complete -1 entries first).
  /// @throws assert_error "other.order() <= permToApplyOnOther.size()"; DoubleTensor::reorderDims'
  ///         errors for an entry that is not part of a permutation.
  static void applyPermOnOther(DoubleTensor& other, const std::vector<int>& permToApplyOnOther);
};

} // namespace orvane
