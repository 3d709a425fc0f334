#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// PrintUtils holds the helpers that compose debug descriptions; numbers follow
/// getPrintOptions(). None adds a newline unless stated.
class PrintUtils
{
public:
  /// Prints the object name, then (for a non-empty title) a blank if the name is
  /// not empty, the title and ":".
  static void printTitle(std::ostream& out, const std::string& objectName, const std::string& title);

  /// Prints 53 "=" and a newline, and flushes.
  static void printSeparator(std::ostream& out);

  /// Prints a separator, the printTitle text and a newline, then a second separator.
  static void printLargeTitle(std::ostream& out, const std::string& objectName, const std::string& title);

  /// Prints val in the notation and precision of getPrintOptions(), leaving out's settings unchanged.
  static void printDouble(std::ostream& out, double val);

  /// Prints "(re,im)", or only the real part when printComplexNumbers is off.
  static void printComplex(std::ostream& out, const std::complex<double>& val);

  /// Returns "true" or "false".
  static std::string boolToString(bool val);

  /// Returns "CPU" for DEVICE_CPU, otherwise "GPU_" and the device index.
  static std::string deviceToString(const std::pair<DeviceType, int>& device);

  /// Prints the first numPrintedElements and last numPrintedLastElements values, " ... " between.
  static void printComplexArray(std::ostream& out, const std::vector<std::complex<double>>& vals);

  /// Prints "Factored (by <factor>): " and the array of every value times factor.
  static void printFactoredComplexArray(std::ostream& out, const std::vector<std::complex<double>>& vals,
                                        double factor);

  /// Returns the next lower verbosity; VERBOSITY_NONE stays.
  static Verbosity lowerVerbosity(Verbosity verbosity);

  /// Prints "<title>: N=.., mean=.., meanSquares=.., maxMag=.., minMag=.." and a newline,
  /// numbers in out's own format.
  static void printDoubleArrayProfile(std::ostream& out, const std::string& title, const std::vector<double>& vals);
};

/// Returns the text of an integer vector (a shape, a group of indexes).
/// Not indexed: "[", the first numPrintedElements entries separated by ",", then, unless full and
/// when there are more than numPrintedElements + numPrintedLastElements entries, " ... " and the
/// last numPrintedLastElements entries each after a blank, then "]"; a short vector reads [2,3].
/// Indexed: " [i]=value" for each entry, separated by one blank, shortened by the same rule.
/// @param v           The entries.
/// @param withIndexes Whether to write the indexed form.
/// @param full        Whether to write every entry.
std::string vectorToString(const std::vector<int>& v, bool withIndexes = false, bool full = false);

/// Returns the text of a string vector in the non-indexed form of vectorToString: "[a,b]",
/// shortened by the print options unless full.
std::string vectorToString(const std::vector<std::string>& v, bool full = false);

/// Returns the coordinates of the element at a flat row-major position (the last dimension varies
/// fastest) of a tensor of the given extents: "[i, j, k]", "[]" when there are no extents.
/// @param flat  The position, below the product of the extents.
/// @param shape The extents, each positive.
std::string flatIndexToString(int64_t flat, const std::vector<int64_t>& shape);

/// Returns the text of a non-finite value: "nan" (whatever its sign), "inf" or "-inf".
std::string nonFiniteToString(double value);

/// Writes a vector in the shortened bracket form of the print options, elements in out's current
/// formatting (complex numbers as "(re,im)"): "[", the first numPrintedElements values separated
/// by ",", " ... " when n - numPrintedLastElements > numPrintedElements, then each value from
/// max(numPrintedElements, n - numPrintedLastElements) on after a blank, "]". Five values with
/// the default options read [0,1,2,3 4].
void printVectorAbbreviated(std::ostream& out, const std::vector<double>& vals);
void printVectorAbbreviated(std::ostream& out, const std::vector<std::complex<double>>& vals);

/// Writes a vector in the shortened bracket form; the same as printVectorAbbreviated.
void printVector(std::ostream& out, const std::vector<double>& vals);
void printVector(std::ostream& out, const std::vector<std::complex<double>>& vals);

} // namespace orvane
