// The debug print and the integrity check of CTileTensor: both decrypt through the tile-tensor
// encoder and delegate to the plaintext form.
#include "math/tile/CTileTensor.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace orvane {

void CTileTensor::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he->getTraits();
  PrintUtils::printTitle(out, "CTileTensor", title);
  out << " " << shape;
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
  out << " packed=" << isPacked;
  // A tensor that is neither packed nor sleeping has no chain index to report, and getChainIndex
  // would fail its packed check, so this part is left out.
  if (isPacked || isSleeping()) {
    if (traits.getSupportsExplicitChainIndices())
      out << " CI=" << getChainIndex();
    // Shown as a base 2 logarithm: a scale of 1024 prints as 10. It is read from tile 0, so a
    // sleeping tensor prints none.
    if (isPacked && traits.getSupportsScaledEncoding())
      out << " logscale=" << std::log(tiles[0].getScale()) / std::log(2.0) << " ";
    out << " tiles=" << getNumUsedTiles();
  }
  if (isPacked) {
    // The stream belongs to the caller, so its format is saved and put back after the memory
    // figure, which needs fixed notation with three decimals. 536870912 bytes print as 0.500.
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << " memory=" << std::fixed << std::setprecision(3)
        << static_cast<double>(getEstimatedMemoryUsageBytes()) / (1 << 30) << " GB";
    out.flags(flags);
    out.precision(precision);
  }
  out << std::endl;
  if (!isPacked || verbosity < VERBOSITY_DETAILED)
    return;

  const bool mockup = traits.getIsMockup();
  // A multi-party context hides the content even when a secret key is present. A mockup context
  // goes on to the printing branch with or without a key.
  if (he->isMultiParty() && !mockup) {
    out << "MULTI KEY - content hidden" << std::endl;
  } else if (he->hasSecretKey() || mockup) {
    if (mockup)
      out << "(MOCKUP)" << std::endl;
    PTileTensor plain(*he);
    TTEncoder(*he).decrypt(plain, *this);
    plain.debugPrintContent(out);
  } else {
    out << "NO SECRET KEY - content hidden" << std::endl;
  }
  // The branches above do not return, so at the highest verbosity the tile list is printed even
  // where the decrypted content was hidden.
  if (verbosity < VERBOSITY_EXTRA_DETAILED)
    return;
  out << std::endl << "Tile Tensor Tiles:" << std::endl;
  // The iterator already stands on the first tile, so the body runs before next is called; its
  // flat position selects the tile.
  TensorIterator it = getExternalIterator();
  do {
    out << indicesToString(it.getIndices()) << std::endl;
    tiles[it.getPos()].debugPrint("Tile index " + std::to_string(it.getPos()), VERBOSITY_REGULAR, out);
  } while (it.next());
}

double CTileTensor::assertIntegrity(double epsilon) const
{
  validatePacked();
  // Compared before decrypting, because the decryption relies on the tiles being arranged as the
  // shape says.
  if (tiles.getExtents() != shape.getExternalSizes()) {
    std::ostringstream extents;
    extents << "[";
    for (size_t i = 0; i < tiles.getExtents().size(); ++i)
      extents << (i > 0 ? "," : "") << tiles.getExtents()[i];
    extents << "]";
    throw std::runtime_error("External tensor extents " + extents.str() + " mismatch shape " +
                             shape.toString(VERBOSITY_REGULAR));
  }
  const TTEncoder encoder(*he);
  // Must come before the decryption: noise added on purpose would otherwise count as error against
  // epsilon in the plaintext check.
  encoder.getEncoder().setDecryptAddedNoiseEnabled(false);
  PTileTensor plain(*he);
  encoder.decrypt(plain, *this);
  return plain.assertIntegrity(epsilon);
}

} // namespace orvane
