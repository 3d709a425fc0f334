#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include "hebase/utils/PrintOptions.h"

namespace orvane {

namespace {
std::string formatDouble(double val)
{
  const PrintOptions& opts = getPrintOptions();
  std::ostringstream s;
  if (!opts.useScientificNotation)
    s << std::fixed;
  s << std::setprecision(opts.precision) << val;
  return s.str();
}

void printElement(std::ostream& out, std::size_t i, const std::complex<double>& val)
{
  if (i > 0)
    out << " ";
  if (getPrintOptions().printIndexes)
    out << i << ":";
  PrintUtils::printComplex(out, val);
}
} // namespace

void PrintUtils::printTitle(std::ostream& out, const std::string& objectName, const std::string& title)
{
  out << objectName;
  if (title.empty())
    return;
  if (!objectName.empty())
    out << " ";
  out << title << ":";
}

void PrintUtils::printSeparator(std::ostream& out) { out << std::string(53, '=') << std::endl; }

void PrintUtils::printLargeTitle(std::ostream& out, const std::string& objectName, const std::string& title)
{
  printSeparator(out);
  printTitle(out, objectName, title);
  out << "\n";
  printSeparator(out);
}

void PrintUtils::printDouble(std::ostream& out, double val) { out << formatDouble(val); }

void PrintUtils::printComplex(std::ostream& out, const std::complex<double>& val)
{
  if (!getPrintOptions().printComplexNumbers) {
    printDouble(out, val.real());
    return;
  }
  out << "(" << formatDouble(val.real()) << "," << formatDouble(val.imag()) << ")";
}

std::string PrintUtils::boolToString(bool val) { return val ? "true" : "false"; }

std::string PrintUtils::deviceToString(const std::pair<DeviceType, int>& device)
{
  if (device.first == DEVICE_CPU)
    return "CPU";
  return "GPU_" + std::to_string(device.second);
}

void PrintUtils::printComplexArray(std::ostream& out, const std::vector<std::complex<double>>& vals)
{
  const PrintOptions& opts = getPrintOptions();
  const long long size = static_cast<long long>(vals.size());
  const long long n = std::max(0, opts.numPrintedElements);
  const long long m = opts.numPrintedLastElements;
  for (long long i = 0; i < std::min(n, size); ++i)
    printElement(out, i, vals[i]);
  long long next = n;
  if (size - m > n) {
    out << " ... ";
    next = size - m;
  }
  for (long long i = next; i < size; ++i)
    printElement(out, i, vals[i]);
}

void PrintUtils::printFactoredComplexArray(std::ostream& out, const std::vector<std::complex<double>>& vals,
                                           double factor)
{
  out << "Factored (by ";
  printDouble(out, factor);
  out << "): ";
  std::vector<std::complex<double>> factored(vals);
  for (std::complex<double>& v : factored)
    v *= factor;
  printComplexArray(out, factored);
}

Verbosity PrintUtils::lowerVerbosity(Verbosity verbosity)
{
  return verbosity == VERBOSITY_NONE ? VERBOSITY_NONE : static_cast<Verbosity>(verbosity - 1);
}

void PrintUtils::printDoubleArrayProfile(std::ostream& out, const std::string& title, const std::vector<double>& vals)
{
  const std::size_t n = vals.size();
  double sum = 0, sumSquares = 0, maxMag = 0;
  double minMag = n == 0 ? 0 : std::abs(vals[0]);
  for (double v : vals) {
    sum += v;
    sumSquares += v * v;
    maxMag = std::max(maxMag, std::abs(v));
    minMag = std::min(minMag, std::abs(v));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double mean = n == 0 ? nan : sum / n;
  const double meanSquares = n == 0 ? nan : sumSquares / n;
  out << title << ": N=" << n << ", mean=" << mean << ", meanSquares=" << meanSquares << ", maxMag=" << maxMag
      << ", minMag=" << minMag << "\n";
}

} // namespace orvane
