/*
 * Screens plaintext samples, adds up a row's values over a set of columns, and words the refusals,
 * keeping no state between calls. The shape check comes first, since the functions taking a raw
 * row pointer index it by column with no bounds check. Flattening then rejects NaN and infinities,
 * so those functions can work on the rows without testing again. The tensor overload of the sum
 * skips this route and tests each value as it reads it.
 */
#include "ai/completely_random_forest/CrfSampleUtils.h"

#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// crfNonFiniteError returns the refusal of the non-finite value v at (row, col) of the tensor.
std::invalid_argument crfNonFiniteError(const std::string& who, const std::string& name, double v, int row, int col)
{
  std::ostringstream out;
  if (!who.empty())
    out << who << ": ";
  out << "The given " << name << " tensor holds the non-finite value " << v << " in row " << row << ", column " << col
      << "." << CrfSampleUtils::NON_FINITE_FIX;
  return std::invalid_argument(out.str());
}

} // namespace

std::vector<double> CrfSampleUtils::getFiniteRows(const DoubleTensor& t, const std::string& name,
                                                  const std::string& who)
{
  std::vector<double> rows = t.getFlattened(false);
  // Any order other than 2 counts as one column, so the refusal gives the flat index as the row.
  // With 3 columns, index 7 is row 2, column 1. A tensor with 0 columns has no values, so the
  // divisions by cols below never run.
  const int cols = t.order() == 2 ? t.getDimSize(1) : 1;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!std::isfinite(rows[i]))
      throw crfNonFiniteError(who, name, rows[i], static_cast<int>(i / cols), static_cast<int>(i % cols));
  return rows;
}

std::string CrfSampleUtils::describeSamplesShapeFix(const std::vector<int>& shape, int numCols, const std::string& name)
{
  const std::string cols = std::to_string(numCols);
  // The text ends without a full stop because callers continue the sentence, one with "." and the
  // other with a further clause.
  std::string res = " Give " + name + " as rows of " + cols + " one-hot columns, shape [samples, " + cols + "]";
  if (shape.size() == 1)
    res += " (" + name + ".reshape(1, -1) for one sample)";
  else if (shape.size() > 2)
    res += " (" + name + ".reshape(len(" + name + "), -1))";
  else if (shape.empty())
    res += " (" + name + ".reshape(1, -1))";
  return res;
}

void CrfSampleUtils::requireSamplesShape(const std::vector<int>& shape, int numCols, const std::string& who)
{
  const std::string head = who.empty() ? std::string() : who + ": ";
  if (shape.size() != 2)
    throw std::invalid_argument(head + "Two dimensional input tensor is expected. The given input tensor has " +
                                std::to_string(shape.size()) + " dimensions." +
                                describeSamplesShapeFix(shape, numCols, "x") + ".");
  // Reading shape[1] relies on the order check above having thrown for shorter shapes.
  if (shape[1] != numCols)
    throw std::invalid_argument(
        head + "The given samples tensor has an invalid number of columns. The Given samples has " +
        std::to_string(shape[1]) + ", while " + std::to_string(numCols) + " columns are expected." +
        describeSamplesShapeFix(shape, numCols, "x") + ", the columns of the predictors the forest was trained on.");
}

double CrfSampleUtils::truncatedSum(const double* row, const std::vector<int>& columns)
{
  double sum = 0;
  // Truncating at each step differs from truncating the final total: 0.6 and 0.6 give 0, not 1.
  // Order matters too: 1 then -0.5 gives 0, while -0.5 then 1 gives 1.
  for (int c : columns)
    sum = std::trunc(sum + row[c]);
  return sum;
}

double CrfSampleUtils::truncatedSum(const DoubleTensor& samples, int s, const std::set<int>& columns)
{
  double sum = 0;
  for (int c : columns) {
    const double v = samples.at(s, c);
    // Tested before the addition, since a NaN would stay in the running sum and the position would
    // be lost.
    if (!std::isfinite(v))
      throw crfNonFiniteError("", "samples", v, s, c);
    sum = std::trunc(sum + v);
  }
  return sum;
}

int CrfSampleUtils::countOnes(const double* row, const std::set<int>& columns, const std::string& prefix, int sample,
                              int predictor, const std::string& fix)
{
  int ones = 0;
  for (int c : columns) {
    // The comparisons are exact, so 0.999 is refused, and so is NaN, which differs from 0.
    if (row[c] == 1) {
      ++ones;
    } else if (row[c] != 0) {
      std::ostringstream out;
      out << prefix << "Sample " << sample << ", predictor " << predictor << ": column " << c << " holds "
          << InputValueCheck::valueToString(row[c]) << ", while each column must hold 0 or 1 (one-hot)." << fix;
      throw std::invalid_argument(out.str());
    }
  }
  return ones;
}

std::string CrfSampleUtils::describeOneHotRefusal(const std::string& prefix, const double* row,
                                                  const std::set<int>& columns, int sample, int predictor,
                                                  const std::string& fix)
{
  constexpr std::size_t shown = 8;
  std::vector<int> held;
  // Collects every nonzero column, beyond the display limit, because the remainder count needs the
  // full size.
  for (int c : columns)
    if (row[c] != 0)
      held.push_back(c);
  std::ostringstream out;
  out << prefix << "Sample " << sample << ", predictor " << predictor << ": ";
  if (held.empty())
    out << "none of its columns holds a value other than 0";
  // " and " precedes the last column only if all fit: 10 held columns print 8 separated by commas,
  // then " and 2 more columns".
  for (std::size_t i = 0; i < held.size() && i < shown; ++i) {
    if (i > 0)
      out << (i + 1 == held.size() ? " and " : ", ");
    out << "column " << held[i] << " holds " << InputValueCheck::valueToString(row[held[i]]);
  }
  if (held.size() > shown)
    out << " and " << held.size() - shown << " more columns hold values other than 0";
  out << ", while exactly one of the predictor's columns should hold 1 and the others 0." << fix;
  return out.str();
}

} // namespace orvane
