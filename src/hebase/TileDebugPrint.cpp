/*
 * Writes the debug dump of a tile in two calls on one stream. printTileHeader prints the title and
 * the items that the context's traits allow, leaving the line open. printTileValues continues that
 * line and then prints the values. The count returned by the first call must go into the second,
 * because it decides whether a comma is due.
 */
#include "hebase/TileDebugPrint.h"

#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>

namespace orvane::detail {

namespace {

// Writes "," before every item but the first and counts the item.
void separate(std::ostream& out, int& items)
{
  if (items++ > 0)
    out << ",";
}

} // namespace

int printTileHeader(std::ostream& out, const HeContext& he, const std::string& kind, const std::string& title,
                    int chainIndex, double scale, const Device& device)
{
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, kind, title);
  int items = 0;
  if (traits.getSupportsExplicitChainIndices()) {
    separate(out, items);
    out << " CI=" << chainIndex;
  }
  if (traits.getSupportsScaledEncoding()) {
    separate(out, items);
    out << " logscale=" << std::log2(scale);
  }
  if (traits.getSupportsGpu()) {
    separate(out, items);
    out << " current device=" << (device.first == DEVICE_CPU ? "CPU" : "GPU") << device.second;
  }
  return items;
}

void printTileValues(std::ostream& out, const HeContext& he, int items, double scale,
                     const std::vector<std::complex<double>>& vals, bool printMaxAsDouble)
{
  double maxVal = 0;
  for (const auto& v : vals)
    maxVal = std::max(maxVal, std::abs(v));
  // With scale 1024 and a largest magnitude of 4 this prints log2(4096) = 12. With no values, or
  // only zeros, maxVal stays 0 and the logarithm is minus infinity.
  if (he.getTraits().getSupportsScaledEncoding()) {
    separate(out, items);
    out << " bit usage=" << std::log2(scale * maxVal);
  }
  if (items > 0)
    out << ",";
  out << " max value=";
  if (printMaxAsDouble)
    PrintUtils::printDouble(out, maxVal);
  else
    out << maxVal;
  out << std::endl;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
}

} // namespace orvane::detail
