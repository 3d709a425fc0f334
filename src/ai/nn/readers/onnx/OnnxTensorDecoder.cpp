/*
 * Converts a serialized ONNX tensor into a DoubleTensor in stages: the dims are checked, then the
 * permutation, the element count, and the number of values actually stored. Storage for the result
 * is allocated only after those checks pass. One shared fill loop then copies the values, taking
 * them from a getter chosen by data type, reordering them and watching for non-finite ones in the
 * same pass. The result is moved to the caller last, so a refusal at any stage leaves the caller's
 * tensor as it was.
 */
#include "ai/nn/readers/onnx/OnnxTensorDecoder.h"

#include "ai/nn/readers/onnx/onnx.pb.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace orvane {

namespace {

// decoderReadLe reads one little-endian value of type T at p.
template <typename T>
T decoderReadLe(const char* p)
{
  // The bytes are copied out rather than read through a cast pointer, because p can point anywhere
  // in a byte string and need not be aligned for T.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    std::reverse(bytes, bytes + sizeof(T));
  T res;
  std::memcpy(&res, bytes, sizeof(T));
  return res;
}

// DecoderNonFinite is the value of a tensor that is not finite at the lowest row-major position pos
// (pos is the element count when every value is finite).
struct DecoderNonFinite
{
  // Counted in the source tensor's order, not in the order of the filled tensor, so it can be
  // turned into coordinates of the dims as the file declares them.
  int64_t pos;
  double value = 0;
};

// decoderFillRowMajor fills t, whose dimension j is dimension perm[j] of shape, from get(i), i the
// position in ONNX's row-major order over shape, and returns its first value that is not finite.
// t is written in its own storage order (dimension 0 fastest); a transposed matrix is then also
// read in order.
template <typename Get>
DecoderNonFinite decoderFillRowMajor(DoubleTensor& t, const std::vector<int>& shape, const std::vector<int>& perm,
                                     int64_t count, Get get)
{
  // Starting at count makes any real position smaller, so the first bad value found always
  // replaces it, and a result still equal to count means that none was found.
  DecoderNonFinite first{count};
  const auto put = [&](int64_t pos, int64_t src) {
    const double v = get(src);
    // The walk does not visit src in increasing order, so the lowest bad position has to be kept
    // by comparison. In a 2x3 matrix with bad values at src 1 and src 3, src 3 is met first and
    // src 1 then replaces it.
    if (!std::isfinite(v) && src < first.pos)
      first = {src, v};
    t.at(static_cast<int>(pos)) = v;
  };
  const int order = static_cast<int>(shape.size());
  // With no dimension or a single one, both orders coincide, so positions map one to one. A scalar
  // has count 1 and takes this path too.
  if (order <= 1) {
    for (int64_t i = 0; i < count; ++i)
      put(i, i);
    return first;
  }
  // The row-major step of each source dimension, then of each dimension of t.
  std::vector<int64_t> srcStep(order, 1);
  // Filled from the last dimension back, as the last one varies fastest in row-major order: shape
  // {2,3,4} gives steps {12,4,1}.
  for (int d = order - 2; d >= 0; --d)
    srcStep[d] = srcStep[d + 1] * shape[d + 1];
  std::vector<int64_t> step(order);
  std::vector<int> size(order);
  for (int j = 0; j < order; ++j) {
    step[j] = srcStep[perm[j]];
    size[j] = shape[perm[j]];
  }
  // An odometer over t's dimensions, with dimension 0 turning fastest. It keeps src in step by
  // additions alone. For shape {2,3} with the identity permutation, step is {3,1} and src runs 0,
  // 3, 1, 4, 2, 5; with perm {1,0} step is {1,3} and src runs 0 to 5 in order.
  std::vector<int> idx(order, 0);
  int64_t src = 0;
  for (int64_t pos = 0; pos < count; ++pos) {
    put(pos, src);
    for (int j = 0; j < order; ++j) {
      if (++idx[j] < size[j]) {
        src += step[j];
        break;
      }
      // The digit is at its last value, having added its step size-1 times. Taking that back
      // returns src to this digit's zero before the carry moves on to the next dimension.
      src -= step[j] * (size[j] - 1);
      idx[j] = 0;
    }
  }
  return first;
}

// decoderNonFiniteError returns the refusal of the value bad of a tensor of the given shape, named
// by its coordinates: a NaN or infinite weight would turn every prediction into NaN.
std::runtime_error decoderNonFiniteError(const std::string& owner, const std::string& user,
                                         const std::vector<int>& shape, const DecoderNonFinite& bad)
{
  // bad.pos is a row-major position, so it must be unfolded with the tensor's declared shape and
  // not the permuted one. Position 3 of a 2x3 tensor is row 1, column 0.
  const std::vector<int64_t> extents(shape.begin(), shape.end());
  const std::string where = shape.empty() ? "" : " at element " + flatIndexToString(bad.pos, extents);
  return std::runtime_error("Tensor " + owner + (user.empty() ? "" : " used by node " + user) + " holds " +
                            nonFiniteToString(bad.value) + where + ", while only finite weights can be used");
}

// decoderRawWidth returns the byte width of one raw element of dataType, 0 for a type not read.
std::size_t decoderRawWidth(int dataType)
{
  switch (dataType) {
  case orvane_onnx::TensorProto::UINT8:
  case orvane_onnx::TensorProto::INT8:
  case orvane_onnx::TensorProto::BOOL: return 1;
  case orvane_onnx::TensorProto::UINT16:
  case orvane_onnx::TensorProto::INT16: return 2;
  case orvane_onnx::TensorProto::FLOAT:
  case orvane_onnx::TensorProto::INT32:
  case orvane_onnx::TensorProto::UINT32: return 4;
  case orvane_onnx::TensorProto::INT64:
  case orvane_onnx::TensorProto::DOUBLE:
  case orvane_onnx::TensorProto::UINT64: return 8;
  default: return 0;
  }
}

// decoderRawValue returns raw element i of dataType as a double.
double decoderRawValue(int dataType, const char* raw, int64_t i)
{
  // Must accept exactly the types to which decoderRawWidth gives a width, with the same strides,
  // since the caller derives the element count from that width. 64-bit integers beyond 2^53 are
  // rounded to the nearest double.
  switch (dataType) {
  case orvane_onnx::TensorProto::FLOAT: return decoderReadLe<float>(raw + i * 4);
  case orvane_onnx::TensorProto::UINT8:
  case orvane_onnx::TensorProto::BOOL: return decoderReadLe<uint8_t>(raw + i);
  case orvane_onnx::TensorProto::INT8: return decoderReadLe<int8_t>(raw + i);
  case orvane_onnx::TensorProto::UINT16: return decoderReadLe<uint16_t>(raw + i * 2);
  case orvane_onnx::TensorProto::INT16: return decoderReadLe<int16_t>(raw + i * 2);
  case orvane_onnx::TensorProto::INT32: return decoderReadLe<int32_t>(raw + i * 4);
  case orvane_onnx::TensorProto::UINT32: return decoderReadLe<uint32_t>(raw + i * 4);
  case orvane_onnx::TensorProto::INT64: return static_cast<double>(decoderReadLe<int64_t>(raw + i * 8));
  case orvane_onnx::TensorProto::DOUBLE: return decoderReadLe<double>(raw + i * 8);
  default: // UINT64, the only other type with a width
    return static_cast<double>(decoderReadLe<uint64_t>(raw + i * 8));
  }
}

std::string decoderBadTypeMessage(int dataType)
{
  using T = orvane_onnx::TensorProto;
  return "Bad data type " + std::to_string(dataType) +
         " for a tensor. Expecting one of the following types: onnx.TensorProto.FLOAT (" + std::to_string(T::FLOAT) +
         "), TensorProto.DOUBLE (" + std::to_string(T::DOUBLE) + "), TensorProto.BOOL (" + std::to_string(T::BOOL) +
         "), TensorProto.UINT8 (" + std::to_string(T::UINT8) + "), TensorProto.INT8 (" + std::to_string(T::INT8) +
         "), TensorProto.UINT16 (" + std::to_string(T::UINT16) + "), TensorProto.INT16 (" + std::to_string(T::INT16) +
         "), TensorProto.UINT32 (" + std::to_string(T::UINT32) + "), TensorProto.INT32 (" + std::to_string(T::INT32) +
         "), TensorProto.UINT64 (" + std::to_string(T::UINT64) + "), TensorProto.INT64 (" + std::to_string(T::INT64) +
         ")";
}

} // namespace

std::vector<int> OnnxTensorDecoder::getCheckedDims(const orvane_onnx::TensorProto& tensor, const std::string& owner)
{
  // The range is tested on the 64-bit value before narrowing to int; a cast first could turn a
  // huge dimension into a small plausible one.
  std::vector<int> res;
  res.reserve(tensor.dims_size());
  for (int i = 0; i < tensor.dims_size(); ++i) {
    const int64_t d = tensor.dims(i);
    if (d < 0 || d > INT_MAX)
      throw std::runtime_error("Tensor " + owner + " declares dimension " + std::to_string(i) + " of size " +
                               std::to_string(d) + ", outside [0,2147483647]");
    res.push_back(static_cast<int>(d));
  }
  return res;
}

int64_t OnnxTensorDecoder::getCheckedCount(const std::vector<int64_t>& shape, const std::string& what,
                                           const std::string& owner)
{
  int64_t count = 1;
  for (int64_t d : shape) {
    // Dividing first detects an overflow without performing it: for three dimensions of 2147483647
    // the third step saturates. The test for 0 avoids a division by zero and lets a zero dimension
    // bring the count back to 0, even after saturation.
    if (d != 0 && count > INT64_MAX / d)
      count = INT64_MAX;
    else
      count *= d;
  }
  if (count > MAX_TENSOR_ELEMENTS)
    throw std::runtime_error(what + " " + owner + " would hold " + std::to_string(count) +
                             " elements, above the limit of " + std::to_string(MAX_TENSOR_ELEMENTS));
  return count;
}

void OnnxTensorDecoder::decode(const orvane_onnx::TensorProto& tensor, DoubleTensor& out, const std::string& owner,
                               const std::vector<int>& permutation, const std::string& user)
{
  const std::vector<int> shape = getCheckedDims(tensor, owner);
  std::vector<int> perm = permutation;
  if (perm.empty()) {
    perm.resize(shape.size());
    std::iota(perm.begin(), perm.end(), 0);
  }
  // Sorting a permutation of n dims must give 0, 1, ..., n-1, so a duplicate, a gap, a negative
  // entry or a wrong length is caught here. {0,0,1} fails at index 1. This has to come before perm
  // is used to index shape below.
  std::vector<int> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int>(i) || sorted.size() != shape.size())
      throw std::invalid_argument("Tensor " + owner + " of " + std::to_string(shape.size()) +
                                  " dimensions cannot be reordered by " + vectorToString(perm, false, true));
  std::vector<int> outShape(shape.size());
  for (std::size_t j = 0; j < shape.size(); ++j)
    outShape[j] = shape[perm[j]];
  const int64_t declared = getCheckedCount(std::vector<int64_t>(shape.begin(), shape.end()), "Tensor", owner);
  // A one-dimensional tensor of size 0 is let through and decodes to an empty result, provided
  // that no values are stored for it.
  if (shape.size() > 1 && declared == 0)
    throw std::runtime_error("Tensor " + owner + " has a dimension of size 0");

  // The typed field of the type when it holds values, else the raw bytes.
  const int type = tensor.data_type();
  int64_t found = 0;
  // Types without a case, such as INT8 or BOOL, leave found at 0 and so go on to the raw bytes.
  switch (type) {
  case orvane_onnx::TensorProto::FLOAT: found = tensor.float_data_size(); break;
  case orvane_onnx::TensorProto::INT32: found = tensor.int32_data_size(); break;
  case orvane_onnx::TensorProto::INT64: found = tensor.int64_data_size(); break;
  case orvane_onnx::TensorProto::DOUBLE: found = tensor.double_data_size(); break;
  case orvane_onnx::TensorProto::UINT64: found = tensor.uint64_data_size(); break;
  default: break;
  }
  const bool typed = found > 0;
  if (!typed) {
    const std::size_t width = decoderRawWidth(type);
    if (width == 0)
      throw std::runtime_error(decoderBadTypeMessage(type));
    // Safe to divide, as the zero width of an unsupported type has thrown just above.
    found = static_cast<int64_t>(tensor.raw_data().size() / width);
  }
  // This equality is what keeps the getters below within the stored values, as they read positions
  // 0 to declared-1 without a bounds check of their own.
  if (found != declared)
    throw std::runtime_error("Error when parsing tensor: tensor declares a shape with " + std::to_string(declared) +
                             " values but the actual number of values found is " + std::to_string(found));

  DoubleTensor res(outShape);
  // Each getter gets its own instance of the fill loop, so the typed cases choose the type once
  // and not per element. The narrowing of i to int is harmless, since declared is at most
  // MAX_TENSOR_ELEMENTS, 2^26.
  const auto fill = [&](auto get) { return decoderFillRowMajor(res, shape, perm, declared, get); };
  DecoderNonFinite bad{declared};
  if (typed) {
    switch (type) {
    case orvane_onnx::TensorProto::FLOAT:
      bad = fill([&](int64_t i) { return double{tensor.float_data(int(i))}; });
      break;
    case orvane_onnx::TensorProto::INT32:
      bad = fill([&](int64_t i) { return double(tensor.int32_data(int(i))); });
      break;
    case orvane_onnx::TensorProto::INT64:
      bad = fill([&](int64_t i) { return double(tensor.int64_data(int(i))); });
      break;
    case orvane_onnx::TensorProto::DOUBLE: bad = fill([&](int64_t i) { return tensor.double_data(int(i)); }); break;
    // Only UINT64 can arrive here, because typed is true for just the five types counted above.
    default: bad = fill([&](int64_t i) { return double(tensor.uint64_data(int(i))); }); break;
    }
  } else {
    const char* raw = tensor.raw_data().data();
    bad = fill([&](int64_t i) { return decoderRawValue(type, raw, i); });
  }
  if (bad.pos < declared)
    throw decoderNonFiniteError(owner, user, shape, bad);
  out = std::move(res);
}

void OnnxTensorDecoder::releaseValues(orvane_onnx::TensorProto& tensor)
{
  // Swapping with an empty temporary hands it the buffer, which is freed when the temporary dies
  // at the end of the statement. Clearing the field would keep its capacity allocated.
  google::protobuf::RepeatedField<float>().Swap(tensor.mutable_float_data());
  google::protobuf::RepeatedField<int32_t>().Swap(tensor.mutable_int32_data());
  google::protobuf::RepeatedField<int64_t>().Swap(tensor.mutable_int64_data());
  google::protobuf::RepeatedField<double>().Swap(tensor.mutable_double_data());
  google::protobuf::RepeatedField<uint64_t>().Swap(tensor.mutable_uint64_data());
  // Releasing passes ownership of the string to the caller, who has to delete it.
  if (tensor.has_raw_data())
    delete tensor.release_raw_data();
}

} // namespace orvane
