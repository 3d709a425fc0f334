/*
 * Works out which slots of an output tile receive a real image element for a given filter offset.
 * The layout is walked once to store the positions in the first tile and the offset of each tile;
 * a mask is then built by adding the two for each slot and testing the sum. Initialization must
 * come first, and doing it again replaces both tables.
 */
#include "math/algorithms/TTInterleavedTileMask.h"

#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/TTConvConfig.h"
#include "math/tile/TTIterator.h"

namespace orvane {

TTInterleavedTileMask::TTInterleavedTileMask(const TTConvConfig& configVal) : config(configVal) {}

TTInterleavedTileMask::~TTInterleavedTileMask() = default;

void TTInterleavedTileMask::init(const TTShape& shapeVal)
{
  shape = shapeVal;
  firstTilePositions.clear();
  tileOffsets.clear();
  const int rowsDim = config.imageDims[0].dim;
  const int colsDim = config.imageDims[1].dim;
  TTIterator it(shape);
  firstTilePositions.reserve(config.getHeContext().slotCount());
  do {
    const std::vector<int>& pos = it.getLogicalPos();
    firstTilePositions.emplace_back(pos[rowsDim], pos[colsDim]);
  } while (it.nextInTile());
  tileOffsets.reserve(shape.getNumUsedTiles());
  // Goes on with the same iterator, so it relies on the first walk having ended back at slot 0 of
  // the first tile. With 4 interleaved row tiles, the first tile holds rows 0, 4, 8 and tile 3 has
  // offset 3, giving rows 3, 7, 11.
  do {
    const std::vector<int>& pos = it.getLogicalPos();
    tileOffsets.emplace_back(pos[rowsDim], pos[colsDim]);
  } while (it.nextTile());
}

bool TTInterleavedTileMask::genMask(std::vector<int>& mask, int rowOffset, int colOffset, int outputTile) const
{
  mask.clear();
  mask.reserve(firstTilePositions.size());
  const TTConvConfig::ImageDimInfo& rows = config.imageDims[0];
  const TTConvConfig::ImageDimInfo& cols = config.imageDims[1];
  const int inRows = config.inputShape.getDim(rows.dim).getOriginalSize();
  const int inCols = config.inputShape.getDim(cols.dim).getOriginalSize();
  const int outRows = shape.getDim(rows.dim).getOriginalSize();
  const int outCols = shape.getDim(cols.dim).getOriginalSize();
  const auto [r0, c0] = tileOffsets.at(outputTile);
  bool anyZero = false;
  for (const auto& [ri, ci] : firstTilePositions) {
    const int g = r0 + ri;
    const int h = c0 + ci;
    // (g, h) is the output position of the slot and (x, y) the image element it needs: with stride
    // 2 and row offset -1, output row 0 needs row -1 and gets 0, while row 1 needs row 1 and can
    // be valid.
    const int x = rowOffset + g * rows.stride;
    const int y = colOffset + h * cols.stride;
    const bool valid = g % rows.internalStride == 0 && g < outRows && x >= 0 && x < inRows &&
                       h % cols.internalStride == 0 && h < outCols && y >= 0 && y < inCols;
    mask.push_back(valid ? 1 : 0);
    anyZero = anyZero || !valid;
  }
  return anyZero;
}

void TTInterleavedTileMask::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // Shows the two stored tables and no mask; a slot's position is the sum of its line in the first
  // table and its tile's line in the second.
  PrintUtils::printTitle(out, "InterleavedTileMask", title);
  out << std::endl << "First tile: " << std::endl;
  for (const auto& [r, c] : firstTilePositions)
    out << "\t" << r << "," << c << std::endl;
  out << "Offsets: " << std::endl;
  for (const auto& [r, c] : tileOffsets)
    out << "\t" << r << "," << c << std::endl;
}

} // namespace orvane
