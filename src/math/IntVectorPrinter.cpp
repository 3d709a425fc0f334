/*
 * Writes an integer vector as text, shortening long ones to a head and a tail whose lengths come
 * from the shared print options.
 */
#include "math/IntVectorPrinter.h"

#include <algorithm>
#include <sstream>

#include "hebase/utils/PrintOptions.h"

namespace orvane {

std::string IntVectorPrinter::toString(const std::vector<int>& v, bool withIndexes, bool full)
{
  const PrintOptions& opts = getPrintOptions();
  const int n = static_cast<int>(v.size());
  const bool shorten = !full && n > opts.numPrintedElements + opts.numPrintedLastElements;
  const int head = shorten ? std::max(0, opts.numPrintedElements) : n;
  // Entries from head up to tailStart are left out: with 10 entries and option values 3 and 2,
  // head is 3 and tailStart 8, so entries 3 to 7 are skipped.
  const int tailStart = shorten ? std::max(opts.numPrintedElements, n - opts.numPrintedLastElements) : n;
  std::ostringstream out;
  if (withIndexes) {
    for (int i = 0; i < n; ++i) {
      if (i >= head && i < tailStart) {
        if (i == head)
          out << " ...";
        continue;
      }
      if (i > 0)
        out << " ";
      out << " [" << i << "]=" << v[i];
    }
    return out.str();
  }
  out << "[";
  for (int i = 0; i < head; ++i)
    out << (i > 0 ? "," : "") << v[i];
  if (shorten) {
    out << " ... ";
    for (int i = tailStart; i < n; ++i)
      out << " " << v[i];
  }
  out << "]";
  return out.str();
}

} // namespace orvane
