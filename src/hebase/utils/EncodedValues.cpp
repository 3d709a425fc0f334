/*
 * Refuses values that are NaN or infinite and describes the value of largest magnitude, for real
 * and complex spans alike. The refusals stop at the first offending index and throw; the
 * descriptions return text and leave the values untouched. An empty span passes the refusals and
 * is described as "no value".
 */
#include "hebase/utils/EncodedValues.h"

#include "hebase/utils/NumberText.h"

#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// encodedValuesRefusal returns the refusal of a value that is not finite at index i.
std::invalid_argument encodedValuesRefusal(std::size_t i, const std::string& value)
{
  return std::invalid_argument("encoded values are not finite: index " + std::to_string(i) + " holds " + value +
                               "; only finite values can be encrypted: remove or replace the missing and infinite "
                               "values");
}

// encodedValuesComplexText writes a complex value as Python does: (re+imj).
std::string encodedValuesComplexText(const std::complex<double>& v)
{
  const std::string im = formatNumber(v.imag());
  // A negative imaginary text brings its own sign: parts "1" and "-2" give (1-2j), while "1" and
  // "2" give (1+2j).
  return "(" + formatNumber(v.real()) + (im[0] == '-' ? "" : "+") + im + "j)";
}

} // namespace

void EncodedValues::refuseNonFinite(std::span<const double> vals)
{
  for (std::size_t i = 0; i < vals.size(); ++i)
    if (!std::isfinite(vals[i]))
      throw encodedValuesRefusal(i, formatNumber(vals[i]));
}

void EncodedValues::refuseNonFinite(std::span<const std::complex<double>> vals)
{
  for (std::size_t i = 0; i < vals.size(); ++i)
    if (!std::isfinite(vals[i].real()) || !std::isfinite(vals[i].imag()))
      throw encodedValuesRefusal(i, encodedValuesComplexText(vals[i]));
}

std::string EncodedValues::describeLargest(std::span<const double> vals)
{
  std::size_t at = 0;
  for (std::size_t i = 1; i < vals.size(); ++i)
    if (std::abs(vals[i]) > std::abs(vals[at]))
      at = i;
  return vals.empty() ? std::string("no value") : "index " + std::to_string(at) + " holds " + formatNumber(vals[at]);
}

std::string EncodedValues::describeLargest(std::span<const std::complex<double>> vals)
{
  std::size_t at = 0;
  for (std::size_t i = 1; i < vals.size(); ++i)
    if (std::abs(vals[i]) > std::abs(vals[at]))
      at = i;
  return vals.empty() ? std::string("no value")
                      : "index " + std::to_string(at) + " holds " + encodedValuesComplexText(vals[at]);
}

} // namespace orvane
