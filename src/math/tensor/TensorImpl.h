#pragma once

#include "hebase/utils/AssertError.h"

#include <complex>
#include <cstddef>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// TensorImpl is the value store of the plain tensors: an N-dimensional array of T kept in
/// storage order, dimension 0 varying fastest. Order 0 holds a single value, order 1 a vector
/// (possibly empty) and order 2 and above a dense array whose sizes are all at least 1.
/// It is a value type; copies are deep.
template <typename T>
class TensorImpl
{
public:
  /// Creates zeros of the given shape.
  /// @param shape Sizes, dimension 0 first; empty for a scalar.
  /// @throws std::invalid_argument for a negative size.
  /// @throws std::length_error (the tensor-extents message) for a size 0 in a shape of two or more
  ///         entries, and for an element count beyond the int range.
  explicit TensorImpl(const std::vector<int>& shape);

  /// Returns the number of elements: 1 for order 0.
  int size() const { return static_cast<int>(elems.size()); }

  /// Returns the number of dimensions.
  int getOrder() const { return static_cast<int>(shape.size()); }

  /// Returns the sizes of the dimensions, dimension 0 first.
  std::vector<int> getShape() const { return shape; }

  /// Returns the size of one dimension.
  /// @throws assert_error "order > 0" on order 0; "dim == 0" on order 1 for another dim.
  /// @throws std::out_of_range for a dim outside the order on order 2 and above.
  int getDimSize(int dim) const;

  /// Sets every element to val.
  void setVal(const T& val);

  /// Changes the shape keeping the storage order; a change of the element count pads with
  /// zeros or truncates at the end of storage order. Nothing changes when it throws.
  /// @param newShape        The new sizes.
  /// @param allowSizeChange Whether the element count may change.
  /// @throws std::runtime_error "Trying to reshape a tensor of shape ..." when the count differs
  ///         and allowSizeChange is false.
  /// @throws std::invalid_argument, std::length_error for an invalid new shape (as the constructor).
  void reshape(const std::vector<int>& newShape, bool allowSizeChange);

  /// Changes the shape keeping the storage order (storageOrder true, as the reshape above) or
  /// the row-major order (false: the elements are flattened row-major and refilled row-major).
  /// Nothing changes when it throws.
  /// @throws as the reshape above; assert_error "size() == vals.size()" for a row-major reshape
  ///         that changes the element count.
  void reshape(const std::vector<int>& newShape, bool allowSizeChange, bool storageOrder);

  /// Sets every element from a flat list in storage order (true) or row-major order (false, the
  /// last dimension fastest).
  /// @throws assert_error "size() == vals.size()" when the counts differ; nothing changes then.
  void init(const std::vector<T>& vals, bool storageOrder);

  /// Returns the elements in storage order (true) or row-major order (false).
  std::vector<T> getFlattened(bool storageOrder) const;

  /// Prints the title and ":" (when the title is not empty), "Tensor" with the shape, and, when
  /// verbosity is not 0 and the order is not 0, the elements at the print options' precision.
  /// The stream's format flags are restored; its precision stays changed.
  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  /// Returns the element at a storage position.
  /// @throws assert_error "i == 0" on order 0 for another position.
  /// @throws std::out_of_range for a position outside 0..size()-1.
  const T& at(int i) const
  {
    if (shape.empty())
      always_assert(i == 0);
    else if (i < 0 || i >= size())
      throwPosOutOfRange(i);
    return elems[static_cast<std::size_t>(i)];
  }
  T& at(int i) { return const_cast<T&>(std::as_const(*this).at(i)); }

  /// Returns the element at a full multi-index (one index per dimension).
  /// @throws assert_error "i == 0" / "sizeof...(is) == 0" on order 0 and 1;
  ///         "sizeof...(is) + 1 == shape.size()" on order 2 and above when the number of
  ///         indexes differs from the order.
  /// @throws std::out_of_range for an index outside its dimension.
  template <typename... Is>
  requires(sizeof...(Is) > 0) const T& at(int i, Is... is) const
  {
    if (shape.empty())
      always_assert(i == 0);
    if (shape.size() < 2)
      always_assert(sizeof...(is) == 0);
    always_assert(sizeof...(is) + 1 == shape.size());
    const int idx[] = {i, static_cast<int>(is)...};
    return elems[indexesToPos(idx)];
  }
  template <typename... Is>
  requires(sizeof...(Is) > 0) T& at(int i, Is... is) { return const_cast<T&>(std::as_const(*this).at(i, is...)); }

  /// Returns the elements in storage order (size() of them).
  T* data() { return elems.data(); }
  const T* data() const { return elems.data(); }

  /// Writes the shape (count and sizes) and the elements in storage order; returns the bytes
  /// written.
  std::streamoff save(std::ostream& out) const;

  /// Replaces the store with a saved one; nothing changes when it throws.
  /// @param in          Stream positioned at a saved store.
  /// @param maxElements Largest element count accepted.
  /// @param className   Name of the loading class, prefixed to the messages.
  /// @throws std::runtime_error for an order outside 0..100000 (readInt32Checked message), a
  ///         negative size, an element count above maxElements or a truncated stream.
  /// @throws std::length_error (the tensor-extents message) for a size 0 in order 2 and above.
  /// @return The number of bytes read.
  std::streamoff load(std::istream& in, long long maxElements, const char* className);

private:
  std::vector<T> elems; // every element in storage order; one for order 0
  std::vector<int> shape;

  // checkShape validates a shape and returns its element count (1 for an empty shape).
  static int checkShape(const std::vector<int>& shape);

  [[noreturn]] static void throwPosOutOfRange(int i);

  [[noreturn]] static void throwIndexOutOfRange(int dim, int index, int dimSize);

  // indexesToPos returns the storage position of a full multi-index, checking each index.
  std::size_t indexesToPos(const int* idx) const
  {
    std::size_t pos = 0;
    std::size_t step = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      if (static_cast<unsigned>(idx[k]) >= static_cast<unsigned>(shape[k]))
        throwIndexOutOfRange(static_cast<int>(k), idx[k], shape[k]);
      pos += static_cast<std::size_t>(idx[k]) * step;
      step *= static_cast<std::size_t>(shape[k]);
    }
    return pos;
  }
};

/// Writes the store: the scalar, the vector in the shortened bracket form of the print options,
/// or the tensor form for order 2 and above.
template <typename T>
std::ostream& operator<<(std::ostream& out, const TensorImpl<T>& t);

extern template class TensorImpl<double>;
extern template class TensorImpl<std::complex<double>>;
extern template std::ostream& operator<<(std::ostream&, const TensorImpl<double>&);
extern template std::ostream& operator<<(std::ostream&, const TensorImpl<std::complex<double>>&);

} // namespace orvane
