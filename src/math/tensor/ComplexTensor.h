#pragma once

#include "math/tensor/TensorImpl.h"

#include <climits>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;

/// ComplexTensor is the plain N-dimensional tensor of complex doubles, used mainly for complex
/// packing: two real values share one complex slot. Elements are stored with dimension 0 varying
/// fastest; the row-major order is available through filling and flattening, as for DoubleTensor.
/// It is a value type.
class ComplexTensor
{
public:
  /// Largest element count that load accepts by default.
  static constexpr long long DEFAULT_MAX_LOAD_ELEMENTS = INT_MAX;

  /// Creates an empty tensor: shape {0}, order 1, no element.
  ComplexTensor() : impl({0}) {}

  /// Creates zeros of the given shape.
  /// @throws std::invalid_argument for a negative size.
  /// @throws std::length_error for a size 0 in a shape of two or more entries.
  explicit ComplexTensor(const std::vector<int>& shape) : impl(shape) {}
  ComplexTensor(std::initializer_list<int> shape) : impl(std::vector<int>(shape)) {}

  /// Returns the number of dimensions.
  int order() const { return impl.getOrder(); }
  /// Returns the number of elements (1 for order 0).
  int size() const { return impl.size(); }
  /// Returns the size of dimension dim.
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  /// Returns the sizes of the dimensions, dimension 0 first.
  std::vector<int> getShape() const { return impl.getShape(); }

  /// Returns the element at a storage position, or at a full multi-index.
  /// @throws assert_error for a number of indexes other than the order.
  /// @throws std::out_of_range for an index outside its dimension.
  template <typename... Is>
  std::complex<double>& at(Is... is)
  {
    return impl.at(is...);
  }
  template <typename... Is>
  const std::complex<double>& at(Is... is) const
  {
    return impl.at(is...);
  }

  /// Sets every element from a flat list in storage order (true) or row-major order (false).
  /// @throws assert_error "size() == vals.size()" when the counts differ.
  void init(const std::vector<std::complex<double>>& vals, bool storageOrder = true);

  /// Gives the tensor a new shape and sets every element from a flat list. Nothing changes when
  /// it throws.
  /// @throws assert_error "size() == vals.size()" when vals does not hold one value per element.
  void init(const std::vector<int>& shape, const std::vector<std::complex<double>>& vals, bool storageOrder = true);

  /// Changes the shape keeping the storage order (true) or the row-major order (false).
  /// Nothing changes when it throws.
  /// @throws std::runtime_error "Trying to reshape a tensor ..." when the count differs and
  ///         allowSizeChange is false.
  /// @throws assert_error "size() == vals.size()" for a row-major reshape that changes the count.
  void reshape(const std::vector<int>& shape, bool allowSizeChange = false, bool storageOrder = true);
  void reshape(std::initializer_list<int> shape, bool allowSizeChange = false, bool storageOrder = true)
  {
    reshape(std::vector<int>(shape), allowSizeChange, storageOrder);
  }

  /// reshape(shape, allowSizeChange, false): keeps the row-major order.
  void reshapeLastOrder(const std::vector<int>& shape, bool allowSizeChange = false)
  {
    reshape(shape, allowSizeChange, false);
  }

  /// Returns the elements in storage order (true) or row-major order (false).
  std::vector<std::complex<double>> getFlattened(bool storageOrder = true) const;

  /// Folds t along dim: blocks of blockSize values become alternately the real and the imaginary
  /// parts of blockSize complex values; a trailing part of at most blockSize values stands alone
  /// with imaginary part 0.
  /// @throws std::invalid_argument for a blockSize below 1.
  /// @throws std::out_of_range for a dim outside t's order.
  static ComplexTensor createPacked(const DoubleTensor& t, int dim, int blockSize);

  /// Unfolds a tensor made by createPacked into a real tensor whose dimension dim has size newSize.
  /// @throws std::out_of_range for a dim outside the order.
  /// @throws std::invalid_argument for a blockSize below 1.
  /// @throws assert_error "dstLogicalInd < newShape.at(packedDim)" when newSize is too small.
  DoubleTensor unpack(int dim, int blockSize, int newSize) const;

  /// Writes the shape (count and sizes) and the elements (real, imaginary) in storage order.
  /// @return The number of bytes written.
  int64_t save(std::ostream& out) const;

  /// Reads a tensor written by save, replacing this one; nothing changes when it throws.
  /// @param maxElements Largest element count accepted.
  /// @throws std::runtime_error for an order outside 0..100000, a negative size, more elements
  ///         than maxElements or a truncated stream.
  /// @throws std::length_error for a size 0 in a shape of two or more entries.
  /// @return The number of bytes read.
  int64_t load(std::istream& in, long long maxElements = DEFAULT_MAX_LOAD_ELEMENTS);

  /// Prints the title line (when not empty), "Tensor" with the shape, and, when verbosity is not
  /// 0 and the order is not 0, the elements.
  void debugPrint(const std::string& title = "", int verbosity = 1, std::ostream& out = std::cout) const;

private:
  TensorImpl<std::complex<double>> impl;
};

/// Prints t with debugPrint("", 1, out).
std::ostream& operator<<(std::ostream& out, const ComplexTensor& t);

} // namespace orvane
