#pragma once

#include <string>
#include <vector>

namespace orvane {

/// IntVectorPrinter writes integer vectors (shapes, index groups) in the shortened forms of the
/// print options.
class IntVectorPrinter
{
public:
  /// Returns the text of an integer vector.
  /// Not indexed: "[", the first numPrintedElements entries separated by ",", then, unless full
  /// and when there are more than numPrintedElements + numPrintedLastElements entries, " ... "
  /// and the last entries each after a blank, then "]" (a short vector reads like [2,3]).
  /// Indexed: " [i]=value" for each entry, separated by one blank.
  static std::string toString(const std::vector<int>& v, bool withIndexes = false, bool full = false);
};

} // namespace orvane
