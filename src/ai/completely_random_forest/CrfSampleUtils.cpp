#include "ai/completely_random_forest/CrfSampleUtils.h"

#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// crfNonFiniteError returns the refusal of the non-finite value v at (row, col) of the tensor.
std::invalid_argument crfNonFiniteError(const std::string& name, double v, int row, int col)
{
  std::ostringstream out;
  out << "The given " << name << " tensor holds the non-finite value " << v << " in row " << row << ", column " << col
      << ".";
  return std::invalid_argument(out.str());
}

} // namespace

std::vector<double> CrfSampleUtils::getFiniteRows(const DoubleTensor& t, const std::string& name)
{
  std::vector<double> rows = t.getFlattened(false);
  const int cols = t.order() == 2 ? t.getDimSize(1) : 1;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!std::isfinite(rows[i]))
      throw crfNonFiniteError(name, rows[i], static_cast<int>(i / cols), static_cast<int>(i % cols));
  return rows;
}

double CrfSampleUtils::truncatedSum(const double* row, const std::set<int>& columns)
{
  double sum = 0;
  for (int c : columns)
    sum = std::trunc(sum + row[c]);
  return sum;
}

double CrfSampleUtils::truncatedSum(const double* row, const std::vector<int>& columns)
{
  double sum = 0;
  for (int c : columns)
    sum = std::trunc(sum + row[c]);
  return sum;
}

double CrfSampleUtils::truncatedSum(const DoubleTensor& samples, int s, const std::set<int>& columns)
{
  double sum = 0;
  for (int c : columns) {
    const double v = samples.at(s, c);
    if (!std::isfinite(v))
      throw crfNonFiniteError("samples", v, s, c);
    sum = std::trunc(sum + v);
  }
  return sum;
}

std::string CrfSampleUtils::describeOneHotRefusal(const std::string& prefix, const double* row,
                                                  const std::set<int>& columns, int sample, int predictor)
{
  constexpr std::size_t shown = 8;
  std::vector<int> held;
  for (int c : columns)
    if (row[c] != 0)
      held.push_back(c);
  std::ostringstream out;
  out << prefix << "Sample " << sample << ", predictor " << predictor << ": ";
  if (held.empty())
    out << "none of its columns holds a value other than 0";
  for (std::size_t i = 0; i < held.size() && i < shown; ++i) {
    if (i > 0)
      out << (i + 1 == held.size() ? " and " : ", ");
    out << "column " << held[i] << " holds " << InputValueCheck::valueToString(row[held[i]]);
  }
  if (held.size() > shown)
    out << " and " << held.size() - shown << " more columns hold values other than 0";
  out << ", while exactly one of the predictor's columns should hold 1 and the others 0.";
  return out.str();
}

} // namespace orvane
