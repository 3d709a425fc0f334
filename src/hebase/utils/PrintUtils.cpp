/*
 * Formats numbers, vectors, titles and a few enums for debug prints, reading the process-wide
 * print options anew at each call. Long vectors are cut to entries from both ends: the
 * vectorToString overloads share shortenedRange, while printVectorAbbreviated and
 * printComplexArray work out their own cut. printDouble and printComplex apply the precision and
 * notation options; the bracketed vectors and the array profile use whatever format the output
 * stream has.
 */
#include "hebase/utils/PrintUtils.h"

#include "hebase/utils/PrintOptions.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace orvane {

namespace {
std::string formatDouble(double val)
{
  const PrintOptions& opts = getPrintOptions();
  std::ostringstream s;
  // With precision 3, 1234.5 gives "1.23e+03" in the general format and "1234.500" in fixed. The
  // local stream keeps these settings off the caller's.
  if (!opts.useScientificNotation)
    s << std::fixed;
  s << std::setprecision(opts.precision) << val;
  return s.str();
}

// ShortenedRange is the part of an n-entry vector that the print options show: entries
// [0, head), then, when shortened, " ... " and entries [tailStart, n).
struct ShortenedRange
{
  std::size_t head;
  std::size_t tailStart;
  bool shortened;
};

ShortenedRange shortenedRange(std::size_t n, bool full)
{
  const PrintOptions& opts = getPrintOptions();
  const long long first = std::max(0, opts.numPrintedElements);
  const long long last = std::max(0, opts.numPrintedLastElements);
  const long long size = static_cast<long long>(n);
  // Signed arithmetic keeps a short vector from wrapping below zero. With the defaults 4 and 1, 10
  // entries give head 4 and tailStart 9, while 5 entries are shown whole.
  if (full || size - last <= first)
    return {n, n, false};
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(std::max(first, size - last)), true};
}

// writeBracketed writes "[", the shown entries separated by "," (head) or by a blank (tail), "]".
template <typename T>
void writeBracketed(std::ostream& out, const std::vector<T>& vals, bool full)
{
  const ShortenedRange r = shortenedRange(vals.size(), full);
  out << "[";
  for (std::size_t i = 0; i < r.head; ++i)
    out << (i > 0 ? "," : "") << vals[i];
  if (r.shortened) {
    // The dots and the tail entry each bring a blank, so 0 to 9 print as "[0,1,2,3 ...  9]".
    out << " ... ";
    for (std::size_t i = r.tailStart; i < vals.size(); ++i)
      out << " " << vals[i];
  }
  out << "]";
}

// writeVector writes the print options' bracket form of a value vector: the first
// numPrintedElements values separated by ",", " ... " when values are left out, then every value
// from max(numPrintedElements, n - numPrintedLastElements) on, each after a blank.
template <typename T>
void writeVector(std::ostream& out, const std::vector<T>& vals)
{
  const PrintOptions& opts = getPrintOptions();
  const long long n = static_cast<long long>(vals.size());
  const long long first = std::max(0, opts.numPrintedElements);
  const long long last = opts.numPrintedLastElements;
  out << "[";
  for (long long i = 0; i < std::min(first, n); ++i)
    out << (i > 0 ? "," : "") << vals[i];
  if (n - last > first)
    out << " ... ";
  // Starting no earlier than first keeps head values from being repeated. Five values with the
  // defaults 4 and 1 need no dots, yet the last one comes from this loop: "[0,1,2,3 4]".
  for (long long i = std::max(first, n - last); i < n; ++i)
    out << (i > 0 ? " " : "") << vals[i];
  out << "]";
}

void printElement(std::ostream& out, std::size_t i, const std::complex<double>& val)
{
  if (i > 0)
    out << " ";
  // The index is the position in the full array, so entries after a gap keep their true numbers.
  if (getPrintOptions().printIndexes)
    out << i << ":";
  PrintUtils::printComplex(out, val);
}
} // namespace

void PrintUtils::printTitle(std::ostream& out, const std::string& objectName, const std::string& title)
{
  out << objectName;
  // Without a title the object name stands alone, with no colon.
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
  // The device number matters for a GPU only: number 1 gives "GPU_1".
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
  // Without a gap the second loop goes on right after the head, so 5 values with 4 and 1 print in
  // full; with 10 values it jumps to entry 9.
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
  // Scaling works on a copy, so the caller's values stay unchanged.
  std::vector<std::complex<double>> factored(vals);
  for (std::complex<double>& v : factored)
    v *= factor;
  printComplexArray(out, factored);
}

Verbosity PrintUtils::lowerVerbosity(Verbosity verbosity)
{
  // The lowest level is kept, so repeated lowering stops there.
  return verbosity == VERBOSITY_NONE ? VERBOSITY_NONE : static_cast<Verbosity>(verbosity - 1);
}

void PrintUtils::printDoubleArrayProfile(std::ostream& out, const std::string& title, const std::vector<double>& vals)
{
  const std::size_t n = vals.size();
  double sum = 0, sumSquares = 0, maxMag = 0;
  // Starts from the first value, since a start at 0 would hide every larger minimum. For 3 and -4
  // the profile shows mean -0.5, meanSquares 12.5, maxMag 4 and minMag 3.
  double minMag = n == 0 ? 0 : std::abs(vals[0]);
  for (double v : vals) {
    sum += v;
    sumSquares += v * v;
    maxMag = std::max(maxMag, std::abs(v));
    minMag = std::min(minMag, std::abs(v));
  }
  // An empty vector has no mean and prints NaN for both means, but 0 for both magnitudes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double mean = n == 0 ? nan : sum / n;
  const double meanSquares = n == 0 ? nan : sumSquares / n;
  out << title << ": N=" << n << ", mean=" << mean << ", meanSquares=" << meanSquares << ", maxMag=" << maxMag
      << ", minMag=" << minMag << "\n";
}

std::string vectorToString(const std::vector<int>& v, bool withIndexes, bool full)
{
  std::ostringstream out;
  if (!withIndexes) {
    writeBracketed(out, v, full);
    return out.str();
  }
  const ShortenedRange r = shortenedRange(v.size(), full);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The gap is marked once, at its first index, and the rest of it is skipped; in an uncut
    // vector head equals the size, so this never applies.
    if (i >= r.head && i < r.tailStart) {
      if (i == r.head)
        out << " ...";
      continue;
    }
    if (i > 0)
      out << " ";
    out << " [" << i << "]=" << v[i];
  }
  return out.str();
}

std::string vectorToString(const std::vector<std::string>& v, bool full)
{
  std::ostringstream out;
  writeBracketed(out, v, full);
  return out.str();
}

std::string flatIndexToString(int64_t flat, const std::vector<int64_t>& shape)
{
  // The coordinates, from the last dimension to the first.
  std::vector<int64_t> index(shape.size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    // The last dimension varies fastest: index 7 in shape 2 by 4 gives 7 % 4 = 3, then 7 / 4 = 1,
    // so "[1, 3]". Sizes must not be zero, as they are divisors; an empty shape gives "[]".
    index[d] = flat % shape[d];
    flat /= shape[d];
  }
  std::string res = "[";
  for (std::size_t d = 0; d < index.size(); ++d)
    res += (d == 0 ? "" : ", ") + std::to_string(index[d]);
  return res + "]";
}

// Callers must pass a NaN or an infinity, since finite values are not told apart here.
std::string nonFiniteToString(double value) { return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"); }

void printVectorAbbreviated(std::ostream& out, const std::vector<double>& vals) { writeVector(out, vals); }

void printVectorAbbreviated(std::ostream& out, const std::vector<std::complex<double>>& vals)
{
  writeVector(out, vals);
}

// Shortened by the print options too, despite the plainer name.
void printVector(std::ostream& out, const std::vector<double>& vals) { printVectorAbbreviated(out, vals); }

void printVector(std::ostream& out, const std::vector<std::complex<double>>& vals)
{
  printVectorAbbreviated(out, vals);
}

} // namespace orvane
