#pragma once

#include "math/tensor/DoubleTensor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane_onnx {
class TensorProto;
}

namespace orvane {

/// OnnxTensorDecoder turns an ONNX tensor (an initializer or a Constant's value) into a
/// DoubleTensor: the typed field of FLOAT, INT32, INT64, DOUBLE and UINT64 tensors when it holds
/// values, else the little-endian raw bytes of any of the eleven accepted types. Every count is
/// checked before anything is allocated, and every value must be finite: the tensors are weights,
/// and a NaN or infinite weight would turn every prediction into NaN.
class OnnxTensorDecoder
{
public:
  /// Largest element count of one decoded or computed tensor.
  static constexpr int64_t MAX_TENSOR_ELEMENTS = int64_t{1} << 26;

  OnnxTensorDecoder() = delete;

  /// Returns the dims of tensor, checked: each in [0, 2147483647].
  /// @param owner Names the tensor in messages.
  /// @throws std::runtime_error "Tensor <owner> declares dimension <i> of size <d>, outside
  ///         [0,2147483647]".
  static std::vector<int> getCheckedDims(const orvane_onnx::TensorProto& tensor, const std::string& owner);

  /// Returns the element count of shape as a 64-bit product (1 for no dimension), refusing one
  /// above MAX_TENSOR_ELEMENTS.
  /// @throws std::runtime_error "<what> <owner> would hold <n> elements, above the limit of
  ///         67108864" (the product saturates instead of overflowing).
  static int64_t getCheckedCount(const std::vector<int64_t>& shape, const std::string& what, const std::string& owner);

  /// Decodes tensor into out (row-major ONNX order into the tensor's own layout). out is written
  /// only on success.
  /// @param owner Names the tensor in messages.
  /// @param perm  Empty, or a permutation of the dims: out's dimension i is the tensor's dimension
  ///              perm[i] (as DoubleTensor::reorderDims, without the copy).
  /// @param user  The node that uses the tensor, named in the non-finite refusal when not empty.
  /// @throws std::runtime_error the dims and count errors above, "Bad data type <t> for a
  ///         tensor. Expecting one of the following types: ...", "Tensor <owner> has a dimension
  ///         of size 0", "Error when parsing tensor: tensor declares a shape with <n> values but
  ///         the actual number of values found is <m>", or "Tensor <owner> used by node <user>
  ///         holds nan at element [<i>, <j>, ...], while only finite weights can be used" (or inf,
  ///         -inf; no element for a scalar) for the first such value in the file's row-major order,
  ///         its coordinates in the tensor's own dims.
  /// @throws std::invalid_argument for a perm that is not a permutation of the dims.
  static void decode(const orvane_onnx::TensorProto& tensor, DoubleTensor& out, const std::string& owner,
                     const std::vector<int>& perm = {}, const std::string& user = "");

  /// Releases the memory of tensor's values (typed fields and raw bytes); name, type and dims stay.
  static void releaseValues(orvane_onnx::TensorProto& tensor);
};

} // namespace orvane
