/*
 * Prints, compares and converts a DoubleTensor. For printing, nicePrint chooses two dimensions,
 * reshapes a copy into a table and hands it to printDoubleTable, or falls back to debugPrint when
 * no table fits. The comparison methods walk both data arrays by flat storage index, so they check
 * shapes or element counts before reading. The casts overwrite the elements in place, while
 * flatten and changeOrder alter only how the same elements are divided into dimensions.
 */
#include "math/tensor/DoubleTensor.h"

#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/TensorUtils.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <iomanip>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

std::string toFixed6(double v)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(6) << v;
  return out.str();
}

} // namespace

void DoubleTensor::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  impl.debugPrint(title, verbosity, out);
}

std::ostream& operator<<(std::ostream& out, const DoubleTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

// Returns the indices of dimensions larger than 1, in ascending order. A size of 0 is left out
// just like a size of 1, so callers must test for an empty tensor separately, as nicePrint does.
std::vector<int> DoubleTensor::getNonTrivialDims(const std::vector<int>& shape)
{
  std::vector<int> res;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] > 1)
      res.push_back(static_cast<int>(i));
  return res;
}

// Picks the dimensions that serve as rows and columns, in ascending order. An empty result means
// that three or more dimensions exceed 1 and no flat table exists; {1, 3, 1, 4} gives {1, 3}.
std::vector<int> DoubleTensor::getDimsFor2dArrayPrint(const std::vector<int>& shape)
{
  const int n = static_cast<int>(shape.size());
  if (n == 0)
    throw std::invalid_argument("internal error: can't compute 2d array dims for empty shape");
  if (n == 1)
    return {0};
  if (n == 2)
    return {0, 1};
  const std::vector<int> nt = getNonTrivialDims(shape);
  if (nt.size() == 2)
    return nt;
  // The single long dimension is paired with the last one, or with the one before it when it is
  // itself last. So {1, 5, 1} gives {1, 2}, a 5 x 1 column, and {1, 1, 5} gives {1, 2}, a 1 x 5
  // row.
  if (nt.size() == 1)
    return nt[0] == n - 1 ? std::vector<int>{n - 2, n - 1} : std::vector<int>{nt[0], n - 1};
  if (nt.empty())
    return {n - 2, n - 1};
  return {};
}

void DoubleTensor::nicePrint(std::ostream& out, bool printHeader) const
{
  if (order() == 2) {
    printDoubleTable(out, printHeader);
    return;
  }
  const std::vector<int> shape = getShape();
  const std::vector<int> dims = getDimsFor2dArrayPrint(shape);
  // An empty vector has no table (a table cannot have a size-0 side).
  if (dims.empty() || size() == 0) {
    debugPrint("", 2, out);
    return;
  }
  // The other dimensions have size 1 and dims ascend, so a storage-order reshape keeps every
  // element at its row and column.
  DoubleTensor table(*this);
  // A one-dimensional tensor is shown as a single row.
  if (dims.size() == 1)
    table.reshape({1, shape[dims[0]]}, false, true);
  else
    table.reshape({shape[dims[0]], shape[dims[1]]}, false, true);
  table.printDoubleTable(out, printHeader);
}

void DoubleTensor::printDoubleTable(std::ostream& out, bool printHeader) const
{
  if (order() != 2)
    throw std::invalid_argument("Expecting a 2 dimensional tensor as input");
  if (printHeader)
    out << "Tensor" << vectorToString(getShape()) << std::endl;
  const int cellWidth = getPrintOptions().tableCellWidth;
  for (int i = 0; i < getDimSize(0); ++i) {
    for (int j = 0; j < getDimSize(1); ++j) {
      // A width set with setw lasts for one formatted output only, so it has to be set again for
      // each cell.
      out << std::right << std::setw(cellWidth);
      PrintUtils::printDouble(out, impl.at(i, j));
    }
    out << std::endl;
  }
}

void DoubleTensor::assertShapeEquals(const std::vector<int>& shape) const
{
  TensorUtils::assertShapeEquals(shape, getShape(), 0);
}

// Returns the mean squared difference and, when eps is zero or more, throws at the first element
// outside the tolerance. A negative eps turns the element checks off and leaves just the shape
// check and the result.
double DoubleTensor::assertEquals(const DoubleTensor& other, const std::string& title, double eps, bool relative) const
{
  // A NaN tolerance would skip every comparison (as a negative one does) and pass anything.
  if (std::isnan(eps))
    throw std::invalid_argument("The tolerance eps is NaN");
  assertSameShape(other, title, -1);
  const double* a = impl.data();
  const double* b = other.impl.data();
  double sum = 0;
  for (int k = 0; k < size(); ++k) {
    const double d = a[k] - b[k];
    if (eps >= 0) {
      // NaN needs its own test because comparing it with eps is false. Two infinities of the same
      // sign also end up here, since their difference is NaN.
      const bool fail = std::isnan(d) || (relative ? !MathUtils::isEqual(a[k], b[k], eps) : std::abs(d) > eps);
      if (fail) {
        const std::ios_base::fmtflags flags = std::cout.flags();
        std::cout.precision(8);
        std::cout << "Error in checking diff:" << std::endl
                  << title << ", at index " << k << ", this value: " << a[k] << ", other value: " << b[k]
                  << ", diff: " << std::abs(d) << ", epsilon: " << eps << std::endl;
        std::cout.flags(flags);
        throw std::runtime_error("Assert Equals Failed");
      }
    }
    sum += d * d;
  }
  return sum / size();
}

// A negative maxMse means no limit: the error is only returned, and printed if title is not empty.
double DoubleTensor::testMse(const DoubleTensor& other, const std::string& title, double maxMse) const
{
  assertSameShape(other, "", -1);
  const double* a = impl.data();
  const double* b = other.impl.data();
  double sum = 0;
  for (int k = 0; k < size(); ++k)
    sum += (a[k] - b[k]) * (a[k] - b[k]);
  // With no elements this is 0.0 / 0, which is NaN; the checked branch below therefore handles the
  // empty case first.
  const double mse = sum / size();
  if (!title.empty())
    std::cout << title << " MSE: " << mse << std::endl;
  if (maxMse >= 0) {
    // An empty comparison or a NaN error proves nothing: both fail a checked comparison.
    if (size() == 0)
      throw std::runtime_error(title + " MSE undefined: no elements to compare");
    if (std::isnan(mse) || mse > maxMse)
      throw std::runtime_error(title + " MSE too large: " + toFixed6(mse) + ", max-allowed: " + toFixed6(maxMse));
  }
  return mse;
}

// Only the element count is checked, not the shape: the first size() elements of both tensors are
// paired in storage order, and extra elements of other are ignored.
void DoubleTensor::calculateError(const DoubleTensor& other, double& mse, double& maxAbsError, int& maxAbsErrorIndex,
                                  double& maxRelError, int& maxRelErrorIndex) const
{
  if (other.size() < size())
    throw std::invalid_argument("DoubleTensor.calculate_error: other tensor has fewer elements (" +
                                std::to_string(other.size()) + ") than this one (" + std::to_string(size()) + ")");
  const double* a = impl.data();
  const double* b = other.impl.data();
  mse = 0;
  // Starting below zero lets the first element set the index even when its difference is 0, so two
  // equal tensors report index 0 for the absolute error.
  maxAbsError = -1;
  maxRelError = -1;
  for (int k = 0; k < size(); ++k) {
    if (!std::isfinite(a[k]) && std::isfinite(b[k])) {
      maxAbsError = DBL_MAX;
      maxRelError = DBL_MAX;
      maxAbsErrorIndex = k;
      maxRelErrorIndex = k;
      return;
    }
    const double d = a[k] - b[k];
    mse += d * d;
    if (std::abs(d) > maxAbsError) {
      maxAbsError = std::abs(d);
      maxAbsErrorIndex = k;
    }
    const double r = MathUtils::getRelativeError(a[k], b[k]);
    if (r > maxRelError) {
      maxRelError = r;
      maxRelErrorIndex = k;
    }
  }
  mse /= size();
}

// Returns the storage index of the largest element, the last one on ties: {3, 5, 5} gives 2. The
// result is -1 for an empty tensor and when no element reaches -DBL_MAX, as with all NaN.
int DoubleTensor::argmax() const
{
  if (size() == 0)
    return -1;
  const double* a = impl.data();
  int best = -1;
  double bestVal = -DBL_MAX;
  // This test is false for NaN, which would otherwise become bestVal and make every later
  // comparison false. For {NaN, 2} the search starts from -DBL_MAX and returns 1.
  if (a[0] >= -DBL_MAX) {
    best = 0;
    bestVal = a[0];
  }
  for (int k = 1; k < size(); ++k)
    if (a[k] >= bestVal) {
      best = k;
      bestVal = a[k];
    }
  return best;
}

// NaN elements are skipped: the first is replaced by 0 and later ones fail the comparison, so a
// tensor of only NaN gives 0.
double DoubleTensor::maxAbs() const
{
  if (size() == 0)
    return 0;
  const double* a = impl.data();
  double best = std::isnan(a[0]) ? 0 : std::abs(a[0]);
  for (int k = 1; k < size(); ++k)
    if (std::abs(a[k]) >= best)
      best = std::abs(a[k]);
  return best;
}

void DoubleTensor::castToInt()
{
  double* a = impl.data();
  for (int k = 0; k < size(); ++k) {
    // Truncation toward zero, saturated to the int range (NaN gives 0); adding 0 turns a
    // negative zero (from -0.5, say) into the integer 0.
    const double t = std::trunc(a[k]);
    // NaN is handled first because std::clamp must not be given one.
    if (std::isnan(t))
      a[k] = 0;
    else
      a[k] = std::clamp(t, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)) + 0.0;
  }
}

// Anything that does not equal zero becomes 1, including NaN; negative zero equals zero and
// becomes 0.
void DoubleTensor::castToBool()
{
  double* a = impl.data();
  for (int k = 0; k < size(); ++k)
    a[k] = a[k] == 0 ? 0 : 1;
}

// Makes the tensor two-dimensional by multiplying the sizes before axis into the rows and the rest
// into the columns. Shape {2, 3, 4} gives {2, 12} at axis 1, {1, 24} at axis 0 and {24, 1} at axis
// 3, as an empty range multiplies to 1.
void DoubleTensor::flatten(int axis, bool storageOrder)
{
  always_assert(axis <= order());
  always_assert(axis >= 0);
  const std::vector<int> shape = getShape();
  const int before = std::accumulate(shape.begin(), shape.begin() + axis, 1, std::multiplies<int>());
  const int after = std::accumulate(shape.begin() + axis, shape.end(), 1, std::multiplies<int>());
  reshape({before, after}, false, storageOrder);
}

// Adds or drops trailing dimensions of size 1, so the element count stays the same. Shape {5, 1,
// 1} becomes {5, 1} for 2 and {5, 1, 1, 1} for 4, while dropping a larger dimension fails the
// assertion.
void DoubleTensor::changeOrder(int numDims)
{
  always_assert(numDims > 0);
  if (numDims == order())
    return;
  std::vector<int> newShape = getShape();
  while (static_cast<int>(newShape.size()) > numDims) {
    always_assert(newShape.back() == 1);
    newShape.pop_back();
  }
  newShape.resize(static_cast<std::size_t>(numDims), 1);
  impl.reshape(newShape, false);
}

} // namespace orvane
