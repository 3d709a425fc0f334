#pragma once

#include "math/tensor/TensorImpl.h"

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class TensorIterator;
class Padding2d;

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
  void assertSameShape(const DoubleTensor& other, const std::string& title = "", int ignoreDim = -1) const;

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
  /// @throws std::invalid_argument "DoubleTensor.remove_dim: given dim is out of range." or
  ///         "DoubleTensor.remove_dim: given dim is not of size 1, this is not supported.".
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

  // ---- Slices and transforms ----

  /// Returns dim + order for a negative dim, else dim (so -1 names the last dimension).
  /// @throws assert_error "order >= 0" for a negative order.
  static int computeDim(int dim, int order);

  /// Returns the box [starts[i], ends[i]) along each axis axes[i], all of every other dimension.
  /// @throws assert_error "starts.size() == ends.size()", "starts.size() == axes.size()",
  ///         "!starts.empty()", "starts.size() <= order()", "axis >= 0", "axis < order()",
  ///         "starts.at(i) >= 0", "starts.at(i) < getDimSize(axis)",
  ///         "ends.at(i) <= getDimSize(axis)" or "starts.at(i) < ends.at(i)".
  DoubleTensor getMultiDimSlice(const std::vector<int>& starts, const std::vector<int>& ends,
                                const std::vector<int>& axes) const;

  /// Returns indices [startIndex, startIndex + sliceDepth) of dimension dim (negative dim counts
  /// from the end).
  /// @throws assert_error "dim < order()", "startIndex + sliceDepth <= getDimSize(dim)" or an
  ///         assertion of getMultiDimSlice (a sliceDepth of 0 fails "starts.at(i) < ends.at(i)").
  DoubleTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  /// Cuts dimension dim into consecutive pieces of sliceDepth indices (the last may be shorter).
  /// @throws assert_error "dim < order()", "dim >= 0" or "sliceDepth > 0".
  std::vector<std::shared_ptr<DoubleTensor>> getSlices(int dim, int sliceDepth) const;

  /// Writes slice into this tensor from index startIndex of dim, growing the dimension (with
  /// zeros) when the slice reaches beyond it; startIndex -1 appends. slice may be this tensor.
  /// @throws assert_error "dim < order()", "dim >= 0", "startIndex >= 0" or
  ///         "startIndex <= getDimSize(dim)".
  /// @throws std::invalid_argument (assertSameShape) when the shapes differ outside dim.
  void putSlice(int dim, int startIndex, const DoubleTensor& slice);

  /// Sets every element whose index along dim is index to value.
  /// @throws assert_error as getSlice(dim, index, 1).
  void fillSlice(int dim, int index, double value);

  /// Returns the concatenation of the slices along dim, in vector order.
  /// @throws assert_error "!slices.empty()", "dim < slices.at(0)->order()" or "dim >= 0".
  /// @throws std::invalid_argument for a null slice, or (assertSameShape) when the shapes differ
  ///         outside dim.
  static std::shared_ptr<DoubleTensor> joinSlices(const std::vector<std::shared_ptr<const DoubleTensor>>& slices,
                                                  int dim);

  /// Removes indices [startIndex, startIndex + sliceDepth) of dim; removing the whole dimension
  /// leaves an empty tensor of shape [0].
  /// @throws std::invalid_argument "dim does not exist." or "slice out of range".
  void removeSlice(int dim, int startIndex, int sliceDepth);

  /// Swaps two dimensions.
  /// @throws assert_error "order() >= 2".
  /// @throws std::out_of_range when dim1 or dim2 is not a dimension.
  void transpose(int dim1, int dim2);

  /// Rotates by one position every block of elements that share their indices in the dimensions
  /// below dim, the block ordered with dimension dim fastest: block position s moves to s + 1 and
  /// the last element to the block's first position.
  /// @throws assert_error "dim < order()" or "dim >= 0".
  void rotateAlongDim(int dim);

  /// Returns the sum of all elements, added in storage order (0 for no element).
  double sumOfElements() const;

  // ---- Convolution, pooling and batch normalisation ----
  // Images are [rows, columns, channels, batch]; filters [rows, columns, channels, filters].

  /// Computes the 2-D convolution of this image into result: result(r, c, k, b) is the sum over
  /// the filter window at (r * strideRows - up, c * strideCols - left) plus biases[k].
  /// @param result          Receives the output [output rows, output columns, channels, batch];
  ///                        untouched when the call throws. May be this tensor.
  /// @param filters         [rows, columns, channels, filters].
  /// @param biases          One value per output channel (flat position k), or none.
  /// @param padding         Zero padding around the image.
  /// @param sumOverChannels true: each filter sums over all channels; false: the single filter
  ///                        convolves each channel with its own channel (depthwise).
  /// @throws assert_error "order() == 4", "filters.order() == 4" or
  ///         "filters.getDimSize(2) == getDimSize(2)" (Expecting number of channels equal ...).
  /// @throws std::invalid_argument "Illegal padding", "Illegal stride", "Filter larger than the
  ///         padded image", a bias tensor with fewer elements than output channels, or "When
  ///         sumOverChannels=false only one filter is allowed. Supplied <n>".
  void calcConvolution(DoubleTensor& result, const DoubleTensor& filters, const std::optional<DoubleTensor>& biases,
                       int strideRows, int strideCols, const Padding2d& padding, bool sumOverChannels) const;

  /// Returns one convolution output (without bias) for the window whose unpadded top-left is
  /// (rowStart - padUp, colStart - padLeft); rows and columns outside the image count as zero.
  /// @throws assert_error "order() == 4", "filters.order() == 4", "batch >= 0",
  ///         "batch < getDimSize(3)", "outChannel >= 0" or a channel-count mismatch.
  double calcConvolutionForPixel(const DoubleTensor& filters, int rowStart, int colStart, int batch, int outChannel,
                                 int padLeft, int padUp, bool sumOverChannels) const;

  /// Computes sum or average pooling of this image into result (channels and batch kept); an
  /// average divides by the number of window positions inside the image.
  /// @param result Receives [output rows, output columns, channels, batch]; untouched when the
  ///               call throws. May be this tensor.
  /// @throws assert_error "order() == 4".
  /// @throws std::invalid_argument "Illegal padding", "Illegal stride", "Illegal kernel size",
  ///         "Pooling kernel larger than the padded image", or, for the average, "Pooling window
  ///         lies wholly in the padding".
  void calcPooling(DoubleTensor& result, bool average, int kernelRows, int kernelCols, int strideRows, int strideCols,
                   const Padding2d& padding) const;

  /// calcPooling with average false.
  void calcSumPooling(DoubleTensor& result, int kernelRows, int kernelCols, int strideRows, int strideCols,
                      const Padding2d& padding) const;

  /// calcPooling with average true.
  void calcAveragePooling(DoubleTensor& result, int kernelRows, int kernelCols, int strideRows, int strideCols,
                          const Padding2d& padding) const;

  /// Returns the sum (or average) of the window rows [rowStart, rowStart + kernelRows) and
  /// columns [colStart, colStart + kernelCols) that lie inside the image, of one channel and batch.
  /// @throws assert_error "order() == 4", "channel >= 0", "channel < getDimSize(2)", "batch >= 0"
  ///         or "batch < getDimSize(3)".
  /// @throws std::invalid_argument "Pooling window lies wholly in the padding" for an average of
  ///         a window without image positions.
  double calcPoolingForPixel(bool average, int kernelRows, int kernelCols, int rowStart, int colStart, int channel,
                             int batch) const;

  /// Normalises in place along dim: x becomes ((x - means[k]) * scales[k]) / sqrt(vars[k] +
  /// epsilon) + biases[k], with k the element's index along dim.
  /// @throws assert_error "order() > dim", "dim >= 0", "means.size() == numFeatures",
  ///         "vars.size() == numFeatures", "scales.size() == numFeatures" or
  ///         "biases.size() == numFeatures".
  void batchNorm(int dim, const std::vector<double>& means, const std::vector<double>& vars,
                 const std::vector<double>& scales, const std::vector<double>& biases, double epsilon);

  // ---- Element-wise arithmetic and matrix products ----

  /// this[p] = other[p] + this[p].
  /// @throws std::invalid_argument (assertSameShape) for another shape; nothing changes.
  void elementAdd(const DoubleTensor& other);

  /// this[p] = this[p] - other[p].
  /// @throws std::invalid_argument (assertSameShape) for another shape; nothing changes.
  void elementSub(const DoubleTensor& other);

  /// this[p] = other[p] * this[p].
  /// @throws std::invalid_argument (assertSameShape) for another shape; nothing changes.
  void elementMultiply(const DoubleTensor& other);

  /// this[p] = 1 / this[p].
  /// @throws std::runtime_error "Cannot apply element-wise inverse on a tensor with zero values"
  ///         when an element has absolute value at most 1e-10; nothing changes then.
  void elementInverse();

  /// This becomes this x other (2-D, batched along dimension 2, or mixed; see getMatrixMultiply).
  /// @throws assert_error as getMatrixMultiply; nothing changes then.
  void matrixMultiply(const DoubleTensor& other);

  /// This becomes other x this.
  /// @throws assert_error as getMatrixMultiply; nothing changes then.
  void matrixMultiplyLeft(const DoubleTensor& other);

  /// Sets res to this x other: res(i, j) = sum over k of this(i, k) * other(k, j), added in
  /// increasing k. An order-3 operand is a batch of matrices along dimension 2; an order-2
  /// operand is then used for every batch. res may be this or other.
  /// @throws assert_error "order() == 2", "other.order() == 2",
  ///         "getDimSize(1) == other.getDimSize(0)", or those of getMatrixMultiplyBatch.
  void getMatrixMultiply(const DoubleTensor& other, DoubleTensor& res) const;

  /// Sets res to the batch of products of the matrices along dimension 2 ([R, K, B] x [K, N, B]
  /// gives [R, N, B]); an order-2 other is used for every batch. res may be this or other.
  /// @throws assert_error "other.order() <= 3", "other.order() >= 2", "order() == 3",
  ///         "getDimSize(1) == other.getDimSize(0)" or "getDimSize(2) == other.getDimSize(2)".
  void getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& res) const;

  /// Adds an n x 1 column to every column of this n x 1 x m tensor.
  /// @throws assert_error "vector.order() == 2", "vector.getDimSize(1) == 1", "order() == 3",
  ///         "getDimSize(0) == vector.getDimSize(0)" or "getDimSize(1) == 1".
  void addVector(const DoubleTensor& vector);

  /// this[p] = this[p] + value.
  void addScalar(double value);

  /// this[p] = this[p] - value.
  void subtractScalar(double value);

  /// this[p] = this[p] * value; the elements are not visited when value is exactly 1.0.
  void multiplyScalar(double value);

  /// Multiplies every element by vals at the element's index along dim.
  /// @throws assert_error "order() > dim", "dim >= 0" or "vals.size() == getDimSize(dim)".
  void multiplyScalarsDimWise(int dim, const std::vector<double>& vals);

  /// Replaces every x by c0 + c1 x + c2 x x + ..., the powers formed by repeated multiplication
  /// and the terms added in increasing degree; no coefficients give zeros.
  void elementPolyEval(const std::vector<double>& coefficients);

  /// Replaces every element by 0 (for 0 and -0), 1 (positive) or -1 (negative or NaN).
  void sign();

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
  /// @throws std::invalid_argument on a shape mismatch, or "The tolerance eps is
  ///         NaN".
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
  void calculateError(const DoubleTensor& other, double& mse, double& maxAbsError, int& maxAbsErrorIndex,
                      double& maxRelError, int& maxRelErrorIndex) const;

  /// Returns the storage position of the largest element (last on ties); -1 when none.
  int argmax() const;

  /// Returns the largest absolute value, NaN ignored; 0 for an empty tensor.
  double maxAbs() const;

  /// Truncates every element toward zero to a 32-bit integer (saturated; NaN and -0 give 0).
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
  friend class DoubleTensorOperators;

  TensorImpl<double> impl;

  // storageSteps returns the step of each dimension in storage order.
  std::vector<std::ptrdiff_t> storageSteps() const;
};

/// Prints t with debugPrint("", 1, out).
std::ostream& operator<<(std::ostream& out, const DoubleTensor& t);

} // namespace orvane
