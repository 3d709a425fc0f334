#pragma once

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "math/TensorImpl.h"

namespace orvane {

class TensorIterator;

/// DoubleTensor is the plain N-dimensional tensor of doubles: inputs, weights, reference results
/// and decrypted results. Elements are stored with dimension 0 varying fastest (storage order);
/// operations taking or giving a flat list say by storageOrder whether the list is in storage
/// order (true) or row-major order (false, last dimension fastest, numpy's default).
/// It is a value type: copies copy all elements.
class DoubleTensor
{
public:
  /// Largest element count that load accepts by default.
  static constexpr long long DEFAULT_MAX_LOAD_ELEMENTS = INT_MAX;

  /// Creates an empty tensor: shape {0}, order 1, size 0.
  DoubleTensor() : impl({0}) {}

  /// Creates zeros of the given shape.
  /// @throws std::invalid_argument for a negative size.
  /// @throws std::length_error for a size 0 in a shape of two or more entries.
  explicit DoubleTensor(const std::vector<int>& shape) : impl(shape) {}
  DoubleTensor(std::initializer_list<int> shape) : impl(std::vector<int>(shape)) {}

  /// Returns the number of dimensions.
  int order() const { return impl.getOrder(); }
  /// Returns the number of elements (1 for order 0).
  int size() const { return impl.size(); }
  /// Returns the size of dimension dim.
  /// @throws assert_error "order > 0" on order 0; std::out_of_range for a dim outside the order.
  int getDimSize(int dim) const { return impl.getDimSize(dim); }

  /// Returns the element at a storage position, or at a full multi-index.
  /// @throws assert_error for a number of indexes other than the order.
  /// @throws std::out_of_range for an index outside its dimension.
  template <typename... Is>
  double& at(Is... is)
  {
    return impl.at(is...);
  }
  template <typename... Is>
  const double& at(Is... is) const
  {
    return impl.at(is...);
  }

  // ---- Construction and initialisation ----

  /// Sets every element from a flat list.
  /// @param vals         size() values.
  /// @param storageOrder true: vals in storage order; false: in row-major order.
  /// @throws assert_error "size() == vals.size()" when the counts differ.
  void init(const std::vector<double>& vals, bool storageOrder = true);

  /// Gives the tensor a new shape and sets every element from a flat list. Nothing changes when
  /// it throws.
  /// @throws assert_error "size() == vals.size()" when vals does not hold one value per element.
  /// @throws std::invalid_argument, std::length_error for an invalid shape.
  void init(const std::vector<int>& shape, const std::vector<double>& vals, bool storageOrder = true);

  /// Gives the tensor a new shape with every element val.
  /// @throws std::invalid_argument, std::length_error for an invalid shape.
  void init(const std::vector<int>& shape, double val);

  /// Fills an order-2 tensor by rows: element (row, col) = matrix[row][col]. The shape is not
  /// changed, and nothing changes when it throws.
  /// @throws assert_error "order() == 2", "getDimSize(0) == matrix.size()" or
  ///         "getDimSize(1) == matrix.at(row).size()".
  void init(const std::vector<std::vector<double>>& matrix);

  /// Fills with reproducible pseudo-random values: every call gives the same values for the same
  /// size and arguments. An element is 0 with probability sparseRate, otherwise uniform in
  /// [min, max).
  /// @throws assert_error "sparseRate >= 0 && sparseRate <= 1" or "min <= max".
  void initRandom(double min, double max, double sparseRate);

  /// initRandom(-0.5, 0.5, 0).
  void initRandom() { initRandom(-0.5, 0.5, 0); }

  // ---- Shape ----

  /// Returns the sizes of the dimensions, dimension 0 first.
  std::vector<int> getShape() const { return impl.getShape(); }

  /// Returns the shape as text, e.g. [2,3].
  std::string getShapeAsString() const;

  /// Checks that other has the same order and sizes (ignoring dimension ignoreDim; -1 for none).
  /// @throws std::invalid_argument "<title>: Tensors shape mismatch: ..." on a mismatch.
  void assertSameShape(const DoubleTensor& other, const std::string& title = "",
                       int ignoreDim = -1) const;

  /// Changes the shape keeping the storage order (storageOrder true) or the row-major order
  /// (false). Nothing changes when it throws.
  /// @param allowSizeChange Whether the element count may change (storage order only: the
  ///        store pads with zeros or truncates at its end).
  /// @throws std::runtime_error "Trying to reshape a tensor ..." when the count differs and
  ///         allowSizeChange is false.
  /// @throws assert_error "size() == vals.size()" for a row-major reshape that changes the count.
  void reshape(const std::vector<int>& newShape, bool allowSizeChange = false, bool storageOrder = true);
  void reshape(std::initializer_list<int> newShape, bool allowSizeChange = false, bool storageOrder = true)
  {
    reshape(std::vector<int>(newShape), allowSizeChange, storageOrder);
  }

  /// reshape(newShape, allowSizeChange, false): keeps the row-major order.
  void reshapeLastOrder(const std::vector<int>& newShape, bool allowSizeChange = false)
  {
    reshape(newShape, allowSizeChange, false);
  }

  /// Returns the elements in storage order (true) or row-major order (false).
  std::vector<double> getFlattened(bool storageOrder = true) const;

  /// Re-lays the tensor out over dstIt's shape: dstIt walks from where it stands and, through
  /// its targets, moves srcIt over this tensor's shape; each destination position takes the
  /// element at srcIt's position, or 0 while srcIt is invalid.
  void reshapeByIterators(TensorIterator& dstIt, TensorIterator& srcIt);

  /// Permutes the dimensions: new dimension i is old dimension dimMap[i] (numpy's transpose).
  /// @throws std::out_of_range for an entry outside the order or more entries than dimensions.
  /// @throws std::invalid_argument when dimMap is not a permutation of all dimensions.
  void reorderDims(const std::vector<int>& dimMap);

  /// Inserts a dimension of the given size before dim, holding the old values at index 0 and
  /// zeros elsewhere.
  /// @throws assert_error "order() >= dim" or "dim >= 0".
  void addDim(int dim, int size);

  /// Crops or zero-pads dimension dim at its end to newSize.
  /// @throws assert_error "order() > dim" or "dim >= 0".
  void resizeDim(int dim, int newSize);

  /// Removes a dimension of size 1.
  /// @throws std::invalid_argument "DoubleTensor::removeDim - given dim is out of range." or
  ///         "DoubleTensor::removeDim - given dim is not of size 1, this is not supported.".
  void removeDim(int dim);

  /// Copies the slice at index 0 of dim over the whole dimension.
  /// @throws assert_error "order() > dim" or "dim >= 0".
  void duplicateOverDim(int dim);

  // ---- Reductions ----

  /// Replaces every line along dim by reduceFunc of its values; dim keeps size 1.
  /// @throws assert_error "order() > dim" or "dim >= 0".
  void reduceDim(int dim, double (*reduceFunc)(const std::vector<double>&));

  /// Replaces every line along dim by the index of its minimum (first on ties; -1 when none).
  void argMinOverDim(int dim);

  /// Replaces every line along dim by its sum.
  void sumOverDim(int dim);

  // ---- Persistence ----

  /// Writes the shape (count and sizes) and the elements in storage order.
  /// @return The number of bytes written.
  int64_t save(std::ostream& stream) const;

  /// Reads a tensor written by save, replacing this one; nothing changes when it throws.
  /// @param maxElements Largest element count accepted.
  /// @throws std::runtime_error for an order outside 0..100000, a negative size, more elements
  ///         than maxElements or a truncated stream.
  /// @throws std::length_error for a size 0 in a shape of two or more entries.
  /// @return The number of bytes read.
  int64_t load(std::istream& stream, long long maxElements = DEFAULT_MAX_LOAD_ELEMENTS);

  // ---- Printing and comparison ----

  /// Prints the title line (when not empty), "Tensor" with the shape, and, when verbosity is
  /// not 0 and the order is not 0, the elements.
  void debugPrint(const std::string& title = "", int verbosity = 1, std::ostream& out = std::cout) const;

  /// Prints the tensor as a table when it has at most two non-trivial dimensions, otherwise
  /// (or when it has no element) with debugPrint("", 2, out).
  /// @throws std::invalid_argument for an order-0 tensor.
  void nicePrint(std::ostream& out = std::cout, bool printHeader = true) const;

  /// Prints an order-2 tensor as a table of right-aligned cells.
  /// @throws std::invalid_argument "Expecting a 2 dimensional tensor as input" for another order.
  void printDoubleTable(std::ostream& out = std::cout, bool printHeader = true) const;

  /// Returns the places of the entries greater than 1, ascending.
  static std::vector<int> getNonTrivialDims(const std::vector<int>& shape);
  std::vector<int> getNonTrivialDims() const { return getNonTrivialDims(getShape()); }

  /// Returns the dimensions to print as rows and columns of a table (empty when not printable).
  /// @throws std::invalid_argument for an empty shape.
  static std::vector<int> getDimsFor2dArrayPrint(const std::vector<int>& shape);

  /// Checks the shape; a 0 in shape matches any size.
  /// @throws std::runtime_error "Expecting shape ... but found ..." on a mismatch.
  void assertShapeEquals(const std::vector<int>& shape) const;

  /// Compares element by element with an absolute (or relative) tolerance; eps < 0 skips the
  /// check. Returns the mean squared error.
  /// @throws std::invalid_argument on a shape mismatch.
  /// @throws std::runtime_error "Assert Equals Failed" on the first difference beyond eps (after
  ///         printing a report to standard output).
  double assertEquals(const DoubleTensor& other, const std::string& title = "", double eps = 1e-5,
                      bool relative = false) const;

  /// Returns the mean squared error against other; prints it when title is not empty.
  /// @param maxMse Largest accepted error; negative to skip the check.
  /// @throws std::invalid_argument on a shape mismatch.
  /// @throws std::runtime_error "<title> MSE too large: ..." when the error exceeds maxMse or is
  ///         not a number, and "<title> MSE undefined: no elements to compare" for empty tensors
  ///         (both only when maxMse >= 0).
  double testMse(const DoubleTensor& other, const std::string& title = "", double maxMse = -1) const;

  /// Computes the error statistics of this (computed) tensor against other (expected).
  /// @throws std::invalid_argument when other has fewer elements.
  void calculateError(const DoubleTensor& other, double& mse, double& maxAbsError,
                      int& maxAbsErrorIndex, double& maxRelError, int& maxRelErrorIndex) const;

  /// Returns the storage position of the largest element (last on ties); -1 when none.
  int argmax() const;

  /// Returns the largest absolute value, NaN ignored; 0 for an empty tensor.
  double maxAbs() const;

  /// Truncates every element toward zero to a 32-bit integer.
  void castToInt();

  /// Turns every element into 0 when it equals 0, else 1.
  void castToBool();

  /// Reshapes to two dimensions: the sizes before axis and from axis on, multiplied.
  /// @throws assert_error "axis <= order()" or "axis >= 0".
  void flatten(int axis, bool storageOrder = true);

  /// Sets the order by appending or removing trailing dimensions of size 1.
  /// @throws assert_error "numDims > 0" or "newShape.back() == 1".
  void changeOrder(int numDims);

private:
  TensorImpl<double> impl;

  // storageSteps returns the step of each dimension in storage order.
  std::vector<std::ptrdiff_t> storageSteps() const;
};

/// Prints t with debugPrint("", 1, out).
std::ostream& operator<<(std::ostream& out, const DoubleTensor& t);

} // namespace orvane
