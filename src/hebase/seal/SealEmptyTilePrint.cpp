#include "hebase/seal/SealEmptyTilePrint.h"

#include "hebase/TileDebugPrint.h"

namespace orvane::detail {

void printEmptySealTile(std::ostream& out, const HeContext& he, const std::string& kind, const std::string& title,
                        Verbosity verbosity, double scale)
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // An empty object has no level: chain index -1, and it lives on the CPU.
  const int items = printTileHeader(out, he, kind, title, -1, scale, {DEVICE_CPU, 0});
  if (verbosity == VERBOSITY_LOW) {
    out << std::endl;
    return;
  }
  printTileValues(out, he, items, scale, {}, false);
}

} // namespace orvane::detail
