/*
 * Supplies the plaintext behaviour that does not depend on a scheme: binding to a context, chain
 * index shortcuts, refusals for optional operations, and debug printing. The shortcuts go through
 * the virtual setChainIndex(int), so a backend's own handling applies to them too. Printing
 * decodes through the context's encoder and needs no decryption.
 */
#include "hebase/AbstractPlaintext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/TileDebugPrint.h"
#include "hebase/utils/OrvaneTimer.h"

#include <stdexcept>
#include <vector>

namespace orvane {

AbstractPlaintext::AbstractPlaintext(const HeContext& he, bool shareContextOwnership)
    : he(&he), heOwner(shareContextOwnership ? he.getSharedOwner() : nullptr)
{}

AbstractPlaintext::AbstractPlaintext(const AbstractPlaintext& src) = default;

AbstractPlaintext& AbstractPlaintext::operator=(const AbstractPlaintext& src) = default;

AbstractPlaintext::~AbstractPlaintext() = default;

bool AbstractPlaintext::isAllZeroes() const { throw std::runtime_error("not implemented"); }

void AbstractPlaintext::multiplyPlain(const AbstractPlaintext& other)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::rotate(int n) { throw std::runtime_error("not implemented yet."); }

void AbstractPlaintext::reduceChainIndex() { setChainIndex(getChainIndex() - 1); }

void AbstractPlaintext::setChainIndex(const AbstractPlaintext& other) { setChainIndex(other.getChainIndex()); }

void AbstractPlaintext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // Created after the early return, so a silenced call does not start a timer.
  OrvaneTimer timer("AbstractPlaintext::debugPrint");
  const HeContext& he = getHeContext();
  const int items = detail::printTileHeader(out, he, "PTile", title, getChainIndex(), getScale(), getCurrentDevice());
  // Low verbosity ends the header line here and returns before the decoding below.
  if (verbosity == VERBOSITY_LOW) {
    out << std::endl;
    return;
  }
  detail::printTileValues(out, he, items, getScale(), he.getEncoder()->decodeComplex(*this), false);
}

} // namespace orvane
