#include "ai/completely_random_forest/CrfSampleUtils.h"

#include "math/tensor/DoubleTensor.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// crfNonFiniteError returns the refusal of the non-finite value v at (row, col) of the tensor.
std::invalid_argument crfNonFiniteError(const std::string& name, double v, int row, int col)
{
  std::ostringstream out;
  out << "The given " << name << " tensor holds the non-finite value " << v << " in row #" << row << ", column #" << col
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

std::string CrfSampleUtils::integralToString(double v)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(0) << (v == 0 ? 0.0 : v); // no "-0"
  return out.str();
}

} // namespace orvane
