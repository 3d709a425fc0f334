/*
 * Checks that a shape is validly diagonalized and derives from its first two tile sizes the block
 * layout and step count that the matrix-vector product runs on; validation comes first in the
 * constructor because the derived values rest on it.
 */
#include "math/tile/TTDiagUtils.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>

namespace orvane {

TTDiagUtils::TTDiagUtils(const TTShape& shapeVal) : shape(shapeVal)
{
  validateShape(shape);
  tileSizes = {shape.getDim(0).getTileSize(), shape.getDim(1).getTileSize()};
  blockDims = {tileSizes[0] * tileSizes[1], tileSizes[1]};
  tilesInBlock = tileSizes[1];
  // Rounding up lets G * G steps cover every diagonal: t1 = 8 gives G = 3, so 9 step pairs for 8
  // tiles, and the product loops must skip indexes from 8 on.
  numBabySteps = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tileSizes[1]))));
  // A second tile size of 0 would give 0 steps, and computeLogicalInTile divides by this number.
  always_assert(numBabySteps >= 1);
}

void TTDiagUtils::validateShape(const TTShape& shape)
{
  if (!shape.isDiagonalized())
    shape.reportError("Internal error: TTDiagUtils::validate called on shape without diag", -1);
  const TTDim& d0 = shape.getDim(0);
  const TTDim& d1 = shape.getDim(1);
  if (d0.isInterleaved() || d1.isInterleaved())
    shape.reportError("Diagonal shapes must not have interleaved flags in their first two dimensions", -1);
  if (d0.getNumDuplicated() > 1 || d1.getNumDuplicated() > 1)
    shape.reportError("Diagonal shaped must not have duplications in the first two dimensions", -1);
}

void TTDiagUtils::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "TTDiagUtils", title);
  out << std::endl;
  out << "Diagonalized matrix shape: " << shape << std::endl;
  out << "On dims 0,1:"
      << " tile sizes [" << tileSizes[0] << "," << tileSizes[1] << "], "
      << " block size [" << blockDims[0] << "," << blockDims[1] << "], "
      << " tiles in block: " << tilesInBlock << std::endl;
}

} // namespace orvane
