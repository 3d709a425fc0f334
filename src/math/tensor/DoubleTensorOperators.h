#pragma once

#include "math/tensor/DoubleTensor.h"

#include <optional>
#include <vector>

namespace orvane {

/// DoubleTensorOperators gives DoubleTensor the array operators of neural-network graphs:
/// element-wise arithmetic and matrix products with numpy-style broadcasting, reductions,
/// squeeze and unsqueeze, expand and gather. Shapes are aligned at their last dimension, a
/// shorter shape gets leading dimensions of size 1, and a size-1 dimension repeats along the
/// other operand's size. Results written into res may be one of the operands.
class DoubleTensorOperators
{
public:
  DoubleTensorOperators() = delete;

  /// res = a + b with broadcasting.
  /// @throws as broadcastingElementWiseBinaryOp.
  static void broadcastingAdd(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res);

  /// res = a - b with broadcasting.
  /// @throws as broadcastingElementWiseBinaryOp.
  static void broadcastingSub(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res);

  /// res = a * b with broadcasting.
  /// @throws as broadcastingElementWiseBinaryOp.
  static void broadcastingMul(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res);

  /// res = op(a, b) element by element with broadcasting (a's element first).
  /// @throws assert_error "order > 1" when both operands have order below 2.
  /// @throws std::runtime_error "Cannot add/multiply tensors of shapes ..." for incompatible sizes
  ///         or an operand with no element.
  static void broadcastingElementWiseBinaryOp(const DoubleTensor& a, const DoubleTensor& b,
                                              double (*op)(const double&, const double&), DoubleTensor& res);

  /// Returns the broadcast output shape of an element-wise operation (isMatMul false) or of a
  /// matrix product over the last two dimensions (isMatMul true).
  /// @throws assert_error "order > 1", "shape1.size() > 1" or "shape2.size() > 1".
  /// @throws std::runtime_error "Cannot multiply two matrices of shapes ..." when the inner sizes
  ///         differ, "Cannot add/multiply tensors of shapes ..." for incompatible batch sizes or
  ///         an operand with no element.
  static std::vector<int> calcMatBroadcastingOutputShape(const std::vector<int>& shape1, const std::vector<int>& shape2,
                                                         bool isMatMul);

  /// Returns the indexes of operand t that the output position indexes reads: the last
  /// t.order() output indexes, 0 in every size-1 dimension of t and in zeroDim when given.
  /// @throws assert_error "res.size() == shape.size()" when indexes is shorter than t's order.
  /// @throws std::out_of_range for a zeroDim outside t's order.
  static std::vector<int> modifyBroadcastingIndexes(const std::vector<int>& indexes, const std::vector<int>& outShape,
                                                    const DoubleTensor& t, std::optional<int> zeroDim);

  /// res = mat1 x mat2 over the last two dimensions, the batch dimensions broadcast.
  /// @throws as calcMatBroadcastingOutputShape with isMatMul true.
  static void broadcastingMatMul(const DoubleTensor& mat1, const DoubleTensor& mat2, DoubleTensor& res);

  /// Sums over dimension dim (increasing index); keepDims false removes the dimension.
  /// Nothing changes when it throws.
  /// @throws assert_error "dim < dt.order()", "dim >= 0", or "shape.size() >= 2" without keepDims
  ///         on an order-1 tensor.
  static void reduceSum(DoubleTensor& dt, int dim, bool keepDims);

  /// Mean over dimension dim; keepDims false removes the dimension.
  /// @throws as reduceSum.
  static void reduceMean(DoubleTensor& dt, int dim, bool keepDims);

  /// Sums dt down to shape: leading dimensions beyond shape's order are summed away, then every
  /// dimension whose target size is 1. Nothing changes when it throws.
  /// @throws assert_error "shape.size() >= 2" when the leading dimensions cannot be removed, or
  ///         "dt.getShape() == shape" when the result would not have the target shape.
  static void reduceSumToShape(DoubleTensor& dt, const std::vector<int>& shape);

  /// Removes dimensions of size 1: the given axes, or every one for no axes.
  /// @throws std::runtime_error as modifySqueezeAxes.
  static void squeeze(DoubleTensor& dt, const std::vector<int>& axes);

  /// Returns the entries of inputShape whose positions are not in axes.
  static std::vector<int> getSqueezeOutputShape(const std::vector<int>& axes, const std::vector<int>& inputShape);

  /// Returns the squeeze axes normalised (negative counts from the end); for no axes, every
  /// dimension of size 1 in increasing order.
  /// @throws std::runtime_error "Illegal axis <a> for squeeze with input <shape>" for an axis out
  ///         of range, and with ", dimension size is not 1" for a dimension whose size is not 1.
  static std::vector<int> modifySqueezeAxes(const std::vector<int>& axes, const std::vector<int>& inputShape);

  /// Inserts dimensions of size 1 at the given output axes.
  /// @throws std::runtime_error as modifyUnsqueezeAxes.
  static void unsqueeze(DoubleTensor& dt, const std::vector<int>& axes);

  /// Returns inputShape with a 1 inserted at each axis in the given order.
  /// @throws std::runtime_error "Illegal axis <a> for unsqueeze with input of order <r>" when an
  ///         axis lies beyond the shape built so far.
  static std::vector<int> getUnsqueezeOutputShape(const std::vector<int>& axes, const std::vector<int>& inputShape);

  /// Returns the unsqueeze axes normalised against the output order and sorted.
  /// @throws std::runtime_error "Empty axes were provided to Unsqueeze", "Illegal axis <a> for
  ///         unsqueeze with input of order <r>" (r the output order), or "Repeated axis <a> for
  ///         unsqueeze" when two axes name the same output dimension.
  static std::vector<int> modifyUnsqueezeAxes(const std::vector<int>& axes, const std::vector<int>& inputShape);

  /// Broadcasts dt against shape: the result has the broadcast shape and dt's values, repeated.
  /// @throws as broadcastingElementWiseBinaryOp.
  static void expand(DoubleTensor& dt, const std::vector<int>& shape);

  /// Replaces dt by the slices along axis picked by the values of indices (numpy's take): the
  /// result's shape is dt's sizes before axis, indices' sizes, dt's sizes after axis. Negative
  /// indices count from the end. Nothing changes when it throws.
  /// @throws assert_error "order > 0", "axis < order", "axis >= -order", "index == int(index)",
  ///         "index >= -axisDimSize" or "index < axisDimSize".
  static void gather(DoubleTensor& dt, const DoubleTensor& indices, int axis);

private:
  // broadcastingApply is broadcastingElementWiseBinaryOp for any callable op.
  template <typename Op>
  static void broadcastingApply(const DoubleTensor& a, const DoubleTensor& b, Op op, DoubleTensor& res);
};

} // namespace orvane
