/*
 * Keeps the elements of a tensor in one flat vector, dimension 0 fastest, beside a shape whose
 * product equals the element count. checkShape guards construction and reshaping, while load
 * repeats its tests with messages and a limit of its own. Row-major order exists only in transit:
 * init and getFlattened convert through StridedCopy, and the row-major reshape chains the two.
 * Both load and that reshape build their result apart and move it in last.
 */
#include "math/tensor/TensorImpl.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/StridedCopy.h"
#include "math/tensor/TensorUtils.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <string>

// Boost 1.74 writes "inline template<...>" in the uBLAS tensor headers, which GCC 12 rejects;
// an empty BOOST_UBLAS_INLINE makes them compile (the functions concerned are templates).
#ifndef BOOST_UBLAS_INLINE
#define BOOST_UBLAS_INLINE
#endif
#include <boost/numeric/ublas/tensor.hpp>

namespace orvane {

namespace {

// Largest order accepted when loading a saved store.
constexpr int MAX_LOADED_ORDER = 100000;

// Elements read per chunk while loading, so a corrupt count cannot allocate ahead of the data.
constexpr std::size_t LOAD_CHUNK = 1 << 16;

template <typename T>
void writeElements(std::ostream& out, const std::vector<T>& elems)
{
  // The bytes in memory are written as they are only on little-endian hosts; others go through
  // BinIoUtils one element at a time.
  if constexpr (std::endian::native == std::endian::little) {
    out.write(reinterpret_cast<const char*>(elems.data()), static_cast<std::streamsize>(elems.size() * sizeof(T)));
  } else {
    for (const T& v : elems) {
      if constexpr (std::is_same_v<T, double>)
        BinIoUtils::writeDouble(out, v);
      else
        BinIoUtils::writeComplex(out, v);
    }
  }
}

// readElements appends count elements in chunks; false when the stream ends first.
template <typename T>
bool readElements(std::istream& in, std::vector<T>& elems, std::size_t count)
{
  elems.reserve(std::min(count, LOAD_CHUNK));
  // A count of 100000 is read as 65536 and then 34464 elements. On failure elems already includes
  // the unfilled part of the last chunk, so the caller must discard it.
  while (elems.size() < count) {
    const std::size_t start = elems.size();
    const std::size_t n = std::min(count - start, LOAD_CHUNK);
    elems.resize(start + n);
    if constexpr (std::endian::native == std::endian::little) {
      in.read(reinterpret_cast<char*>(elems.data() + start), static_cast<std::streamsize>(n * sizeof(T)));
    } else {
      for (std::size_t i = start; i < start + n; ++i) {
        if constexpr (std::is_same_v<T, double>)
          elems[i] = BinIoUtils::readDouble(in);
        else
          elems[i] = BinIoUtils::readComplex(in);
      }
    }
    if (!in)
      return false;
  }
  return true;
}

} // namespace

template <typename T>
int TensorImpl<T>::checkShape(const std::vector<int>& shape)
{
  for (int s : shape)
    if (s < 0)
      throw std::invalid_argument("Negative dimension size in tensor shape " + TensorUtils::shapeToString(shape, -1));
  if (shape.size() >= 2)
    TensorUtils::toExtents(shape); // refuses a size 0
  // Starting at 1 gives the empty shape its single element, while the shape {0} gives 0, an empty
  // vector.
  long long count = 1;
  for (int s : shape) {
    count *= s;
    // Testing after each factor keeps the running count within int, so the next multiplication
    // cannot overflow long long.
    if (count > INT_MAX)
      throw std::length_error("Tensor shape " + TensorUtils::shapeToString(shape, -1) +
                              " has more elements than an int can count");
  }
  return static_cast<int>(count);
}

// elems is declared before shape, so checkShape runs before either member is built and before
// memory is requested.
template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape)
    : elems(static_cast<std::size_t>(checkShape(shape)), T(0)), shape(shape)
{}

template <typename T>
int TensorImpl<T>::getDimSize(int dim) const
{
  const int order = getOrder();
  always_assert(order > 0);
  if (order == 1)
    always_assert(dim == 0);
  // A negative dim turns into a huge unsigned value here, so at() rejects it like one that is too
  // large.
  return shape.at(static_cast<std::size_t>(dim));
}

template <typename T>
void TensorImpl<T>::setVal(const T& val)
{
  std::fill(elems.begin(), elems.end(), val);
}

template <typename T>
void TensorImpl<T>::reshape(const std::vector<int>& newShape, bool allowSizeChange)
{
  // The product saturates just above the int range, which no store can match.
  long long product = 1;
  bool hasZero = false;
  for (int s : newShape) {
    if (s < 0)
      checkShape(newShape); // refuses the negative size
    hasZero = hasZero || s == 0;
    // The shape {65536, 65536} would give 4294967296 and is held at 2147483648, one more than
    // size() can return. The cap also keeps long products from overflowing.
    product = std::min<long long>(product * std::max(s, 1), static_cast<long long>(INT_MAX) + 1);
  }
  if (hasZero)
    product = 0;
  // The count is compared before checkShape runs, so {0, 5} requested for 6 elements reports the
  // size mismatch and not the refused 0.
  if (!allowSizeChange && product != size())
    throw std::runtime_error("Trying to reshape a tensor of shape " + TensorUtils::shapeToString(getShape(), -1) +
                             " with " + std::to_string(size()) + " elements to a new shape " +
                             TensorUtils::shapeToString(newShape, -1) + " with " + std::to_string(product) +
                             " elements");
  const int newSize = checkShape(newShape);
  // Resizing first keeps the store unchanged should the allocation fail.
  elems.resize(static_cast<std::size_t>(newSize), T(0));
  shape = newShape;
}

template <typename T>
void TensorImpl<T>::reshape(const std::vector<int>& newShape, bool allowSizeChange, bool storageOrder)
{
  if (storageOrder) {
    reshape(newShape, allowSizeChange);
    return;
  }
  // The product saturates just above the int range; a negative size counts as 0, which the
  // refusals below report as an invalid shape.
  long long product = 1;
  for (int s : newShape)
    product = std::min<long long>(product * std::max(s, 0), static_cast<long long>(INT_MAX) + 1);
  if (product != size() && !allowSizeChange)
    reshape(newShape, false); // throws the size-mismatch error (or the invalid shape), changing nothing
  // The refill runs on a new store, so a change of the element count (which the row-major
  // order cannot express) fails its "size() == vals.size()" check with this store unchanged.
  TensorImpl<T> res(newShape);
  // With shape {2, 3} and storage a b c d e f, the row-major list is a c e b d f. Refilled as {3,
  // 2}, its rows are (a, c), (e, b) and (d, f), so storage becomes a e d c b f.
  res.init(getFlattened(false), false);
  *this = std::move(res);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares int with size_t

template <typename T>
void TensorImpl<T>::init(const std::vector<T>& vals, bool storageOrder)
{
  // The check must come before the copies below, which write to elems without any bound of their
  // own.
  always_assert(size() == vals.size());
  // Below order 2 both orders are the same sequence, so a plain copy serves either.
  if (storageOrder || shape.size() < 2)
    std::copy(vals.begin(), vals.end(), elems.begin());
  else
    StridedCopy::copy(vals.data(), elems.data(), shape, StridedCopy::rowMajorSteps(shape),
                      StridedCopy::colMajorSteps(shape));
}

#pragma GCC diagnostic pop

template <typename T>
std::vector<T> TensorImpl<T>::getFlattened(bool storageOrder) const
{
  if (storageOrder || shape.size() < 2)
    return elems;
  std::vector<T> res(elems.size());
  // For shape {2, 3} the source steps are {1, 2} and the result steps {3, 1}, so element (1, 0) is
  // read at position 1 and written at 3. init passes the same steps the other way round.
  StridedCopy::copy(elems.data(), res.data(), shape, StridedCopy::colMajorSteps(shape),
                    StridedCopy::rowMajorSteps(shape));
  return res;
}

template <typename T>
void TensorImpl<T>::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << vectorToString(shape) << std::endl;
  if (verbosity == 0 || shape.empty())
    return;
  const std::ios_base::fmtflags flags = out.flags();
  out.precision(getPrintOptions().precision);
  out << *this << std::endl;
  out.flags(flags);
}

template <typename T>
void TensorImpl<T>::throwPosOutOfRange(int i)
{
  throw std::out_of_range("Position " + std::to_string(i) + " out of range");
}

template <typename T>
void TensorImpl<T>::throwIndexOutOfRange(int dim, int index, int dimSize)
{
  throw std::out_of_range("Index " + std::to_string(index) + " of dimension " + std::to_string(dim) +
                          " outside its size " + std::to_string(dimSize));
}

template <typename T>
std::streamoff TensorImpl<T>::save(std::ostream& out) const
{
  // The result is a difference of stream positions; on a stream that cannot report them both calls
  // give -1 and the result is 0.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeDimIntVector(out, shape);
  writeElements(out, elems);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

template <typename T>
std::streamoff TensorImpl<T>::load(std::istream& in, long long maxElements, const char* className)
{
  const std::string prefix = std::string(className) + ".load: ";
  // The limit never exceeds INT_MAX, because size() reports the count as an int.
  maxElements = std::min<long long>(maxElements, INT_MAX);
  const std::streamoff start = in.tellg();
  std::vector<int> newShape = BinIoUtils::readDimIntVector(in, MAX_LOADED_ORDER);
  // The sizes are unreliable once the stream has failed, so this comes before they are used.
  if (!in)
    throw std::runtime_error(prefix + "unexpected end of stream");
  long long count = 1;
  for (int s : newShape) {
    if (s < 0)
      throw std::runtime_error(prefix + "negative dimension size " + std::to_string(s));
    count *= s;
    if (count > maxElements)
      throw std::runtime_error(prefix + "shape " + TensorUtils::shapeToString(newShape, -1) +
                               " has more elements than the maximum of " + std::to_string(maxElements));
  }
  // A 0 makes the count 0, which passes the limit above. It is refused here for order 2 and above,
  // while an order 1 store may be empty.
  if (newShape.size() >= 2)
    TensorUtils::toExtents(newShape); // refuses a size 0
  std::vector<T> newElems;
  if (!readElements(in, newElems, static_cast<std::size_t>(count)))
    throw std::runtime_error(prefix + "unexpected end of stream");
  // Everything that can be refused has been by now, and moving the vectors does not throw, so
  // elements and shape change together.
  elems = std::move(newElems);
  shape = std::move(newShape);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

template <typename T>
std::ostream& operator<<(std::ostream& out, const TensorImpl<T>& t)
{
  const std::vector<int> shape = t.getShape();
  if (shape.empty())
    return out << t.at(0);
  if (shape.size() == 1) {
    printVector(out, std::vector<T>(t.data(), t.data() + t.size()));
    return out;
  }
  namespace ublas = boost::numeric::ublas;
  const std::vector<std::size_t> ext = TensorUtils::toExtents(shape);
  // first_order also puts dimension 0 fastest, so the elements can be copied straight across
  // without reordering.
  ublas::tensor<T, ublas::first_order> ut{ublas::shape(ext)};
  std::copy(t.data(), t.data() + t.size(), ut.begin());
  // The operators declared in orvane hide the global one from an unqualified lookup, hence the
  // leading scope.
  return ::operator<<(out, ut);
}

// The header declares these instantiations extern, so another element type needs its own lines
// both there and here.
template class TensorImpl<double>;
template class TensorImpl<std::complex<double>>;
// The output operator is a template separate from the class, so instantiating the class does not
// cover it.
template std::ostream& operator<<(std::ostream&, const TensorImpl<double>&);
template std::ostream& operator<<(std::ostream&, const TensorImpl<std::complex<double>>&);

} // namespace orvane
