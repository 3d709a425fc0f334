/*
 * Implements the plaintext tile over a backend plaintext created by the context. Arithmetic with a
 * ciphertext is turned round: the tile hands itself to the matching plain operation of the target
 * CTile, which does the work. Operations between two plaintext tiles check first that both share a
 * context.
 */
#include "hebase/PTile.h"

#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TileLoader.h"

namespace orvane {

namespace {

const bool ptileLoaderRegistered = detail::registerTileLoader<PTile>("PTile");

} // namespace

PTile::PTile(const HeContext& he) : BackendTile(he.createAbstractPlain()) {}

PTile::PTile(const PTile& src) = default;

PTile::PTile(PTile&& src) noexcept = default;

PTile& PTile::operator=(const PTile& src) = default;

PTile& PTile::operator=(PTile&& src) noexcept = default;

PTile::~PTile() = default;

void PTile::saveImpl(std::ostream& stream) const { impl->save(stream); }

// The caller owns the returned object and must delete it.
PTile* PTile::cloneRaw() const { return new PTile(*this); }

// Called through the Tile base, this selects the plaintext form of addition without the caller
// knowing the tile's kind.
void PTile::addTo(CTile& target) const { target.addPlain(*this); }

void PTile::addToRaw(CTile& target) const { target.addPlainRaw(*this); }

void PTile::subFrom(CTile& target) const { target.subPlain(*this); }

void PTile::subFromRaw(CTile& target) const { target.subPlainRaw(*this); }

void PTile::multiplyToRaw(CTile& target) const { target.multiplyPlainRaw(*this); }

void PTile::multiplyTo(CTile& target) const { target.multiplyPlain(*this); }

bool PTile::isAllZeroes() const { return impl->isAllZeroes(); }

void PTile::multiplyPlain(const PTile& other)
{
  // Must precede the backend call, which receives the other tile's bare implementation.
  requireSameContext(other.getHeContext());
  impl->multiplyPlain(*other.impl);
}

void PTile::reencode(PTile& result, int chainIndex) const
{
  requireSameContext(result.getHeContext());
  Encoder enc(getHeContext());
  // Values pass through decoded slots, and the complex route keeps imaginary parts that doubles
  // cannot hold.
  if (getHeContext().getTraits().getSupportsComplexNumbers())
    enc.encode(result, enc.decodeComplex(*this), chainIndex);
  else
    enc.encode(result, enc.decodeDouble(*this), chainIndex);
}

} // namespace orvane
