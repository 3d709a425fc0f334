/*
 * Simulates ciphertext operations by checking chain indexes and counting, without slot values. An
 * operation with a check validates first, then counts itself, then updates its bookkeeping, so a
 * refused one is not counted. The context's traits steer the checks: when it manages chain indexes
 * itself, mismatched operands pass, and when it exposes none, getChainIndex gives -1 and rescaling
 * is not checked.
 */
#include "hebase/mockup/EmptyCiphertext.h"

#include "hebase/AbstractPlaintext.h"
#include "hebase/LevelCheck.h"
#include "hebase/RotateAndSum.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace orvane {

EmptyCiphertext::EmptyCiphertext(const EmptyContext& he) : TrackingCiphertext(he), emptyContext(he) {}

EmptyCiphertext::EmptyCiphertext(const EmptyCiphertext& src) = default;

EmptyCiphertext::~EmptyCiphertext() = default;

std::shared_ptr<AbstractCiphertext> EmptyCiphertext::doClone() const
{
  // An index of -1 means either that none was set yet or that the context exposes none; such
  // copies go uncounted.
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::make_shared<EmptyCiphertext>(*this);
}

std::streamoff EmptyCiphertext::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  TrackingCiphertext::save(stream);
  BinIoUtils::writeBool(stream, initialized);
  return stream.tellp() - start;
}

std::streamoff EmptyCiphertext::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  const int oldChainIndex = getStoredChainIndex();
  try {
    TrackingCiphertext::load(stream);
    initialized = BinIoUtils::readBool(stream);
  } catch (...) {
    // The base class may already have stored a new chain index when the read fails, so the old one
    // is put back; initialized changes only once its byte has been read.
    storeChainIndex(oldChainIndex);
    throw;
  }
  return stream.tellg() - start;
}

void EmptyCiphertext::validateCompatibility(const AbstractCiphertext& other) const
{
  // -1 is compared like any other index: two operands without one match, whereas 5 against 4
  // throws.
  if (!emptyContext.getTraits().getAutomaticallyManagesChainIndices() && getChainIndex() != other.getChainIndex())
    throw std::invalid_argument("mismatching chain indexes");
}

void EmptyCiphertext::validateCompatibility(const AbstractPlaintext& other) const
{
  if (!emptyContext.getTraits().getAutomaticallyManagesChainIndices() && getChainIndex() != other.getChainIndex())
    throw std::invalid_argument("mismatching chain indexes");
}

void EmptyCiphertext::validateRescale() const
{
  if (!emptyContext.getTraits().getSupportsExplicitChainIndices())
    return;
  // One level must remain: index 1 passes, index 0 is refused.
  LevelCheck::require(emptyContext, getStoredChainIndex(), 1, "CTile.rescale");
}

void EmptyCiphertext::addRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::ADD_RAW);
}

void EmptyCiphertext::subRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::SUB_RAW);
}

void EmptyCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
  // A product of two ciphertexts has three polynomials until relinearize brings it back to two;
  // multiplying by a plaintext adds none, so multiplyPlainRaw has no such step.
  holdPolys(3);
}

void EmptyCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
}

void EmptyCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
}

void EmptyCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::squareRaw()
{
  increaseOpCounter(RunStats::SQUARE_RAW);
  holdPolys(3);
}

void EmptyCiphertext::multiplyScalar(int scalar) { increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW); }

void EmptyCiphertext::multiplyImaginaryUnit() { increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT); }

void EmptyCiphertext::relinearize()
{
  increaseOpCounter(RunStats::RELINEARIZE);
  holdPolys(2);
}

void EmptyCiphertext::rescaleRaw()
{
  validateRescale();
  increaseOpCounter(RunStats::RESCALE_RAW);
  reduceChainIndex();
}

void EmptyCiphertext::conjugateRaw() { increaseOpCounter(RunStats::CONJUGATE); }

void EmptyCiphertext::negate() { increaseOpCounter(RunStats::NEGATE); }

void EmptyCiphertext::rotate(int n) { increaseRotationCounter(n); }

void EmptyCiphertext::innerSum(int rot1, int rot2, bool reverse) { detail::rotateAndSum(*this, rot1, rot2, reverse); }

void EmptyCiphertext::setChainIndex(int ci)
{
  // Set ahead of the early return, so that isEmpty turns false even in a context without explicit
  // chain indexes.
  initialized = true;
  if (!emptyContext.getTraits().getSupportsExplicitChainIndices())
    return;
  const int chainIndex = getStoredChainIndex();
  // An index may fall or stay but not rise, except from -1, which accepts the whole range. With a
  // top of 10 and a stored 7, both 7 and 5 are accepted, while 8, 11 and -1 throw.
  if (ci < 0 || ci > emptyContext.getTopChainIndex() || (chainIndex != -1 && chainIndex < ci))
    throw std::invalid_argument("Given chain index is out of range or higher than current");
  const int abortAt = emptyContext.getChainIndexToAbort();
  // With abortAt at 3, setting 4 does nothing and setting 3 raises the flag; it is not raised
  // again while it is up.
  if (abortAt != -1 && ci <= abortAt && !emptyContext.wasAbortFlagRaised())
    emptyContext.raiseAbortFlag();
  storeChainIndex(ci);
  emptyContext.addChainIndex(ci);
}

int EmptyCiphertext::getChainIndex() const
{
  return emptyContext.getTraits().getSupportsExplicitChainIndices() ? getStoredChainIndex() : -1;
}

int EmptyCiphertext::slotCount() const { return emptyContext.slotCount(); }

void EmptyCiphertext::multiplyByChangingScale(double factor) { throw std::runtime_error("Not implemented"); }

} // namespace orvane
