/*
 * Simulates ciphertext arithmetic slot by slot on clear values, with the chain index kept in the
 * tracking base. A binary Raw operation casts its operand, checks device, value count and chain
 * index, counts itself, and only then changes the values and reports them through trackValues.
 * Rescaling and setChainIndex move the index and leave the values alone. The validateOperand and
 * validateRescale hooks offer the same checks separately, so that a caller can run them before
 * starting an operation made of several steps.
 */
#include "hebase/mockup/MockupCiphertext.h"

#include "hebase/LevelCheck.h"
#include "hebase/RotateAndSum.h"
#include "hebase/TimerSection.h"
#include "hebase/mockup/MockupBody.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/OrvaneTimer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

void checkSameDevice(const Device& mine, const Device& other)
{
  if (mine != other)
    throw std::runtime_error("Operands are not in the same device (CPU / GPU).");
}

// The value counts must agree and, unless the backend manages them, the chain indexes.
void checkSizesAndChainIndexes(const HeContext& he, std::size_t size, std::size_t otherSize, int chainIndex,
                               int otherChainIndex, const char* otherKind)
{
  // The arithmetic loops index both vectors by this ciphertext's size, so a shorter operand would
  // be read past its end without this check.
  if (size != otherSize)
    throw std::invalid_argument("mismatching sizes. 'this' size: " + std::to_string(size) +
                                ", while 'other' size: " + std::to_string(otherSize));
  // Operands at chain indexes 5 and 3 are refused here, but accepted when the context manages
  // chain indexes automatically.
  if (!he.getTraits().getAutomaticallyManagesChainIndices() && chainIndex != otherChainIndex)
    throw std::invalid_argument(
        "MockupCiphertext: mismatching chain indexes. This ciphertext: " + std::to_string(chainIndex) + ", other " +
        otherKind + ": " + std::to_string(otherChainIndex));
}

} // namespace

MockupCiphertext::MockupCiphertext(const MockupContext& he) : TrackingCiphertext(he), mockupContext(he) {}

// Memberwise copying duplicates the value vector and binds the copy to the same context, which
// must therefore outlive both objects.
MockupCiphertext::MockupCiphertext(const MockupCiphertext& src) = default;

MockupCiphertext::~MockupCiphertext() = default;

std::shared_ptr<AbstractCiphertext> MockupCiphertext::doClone() const
{
  TimerSection t("MockupCiphertext::doClone");
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::make_shared<MockupCiphertext>(*this);
}

std::streamoff MockupCiphertext::save(std::ostream& stream) const
{
  OrvaneTimer timer("MockupCiphertext::save");
  const std::streampos start = stream.tellp();
  // The base part comes first because load reads it first, and the body follows directly with no
  // separator.
  TrackingCiphertext::save(stream);
  detail::saveMockupBody(stream, scale, vals);
  return stream.tellp() - start;
}

std::streamoff MockupCiphertext::load(std::istream& stream)
{
  OrvaneTimer timer("MockupCiphertext::load");
  const std::streampos start = stream.tellg();
  // The old index is taken before the base load overwrites it. The rollback uses storeChainIndex
  // because setChainIndex refuses to raise an index and would also report to the context.
  // trackValues runs last, since it needs both the loaded index and the loaded values.
  const int oldChainIndex = getStoredChainIndex();
  detail::loadMockupObject(
      stream, scale, vals, [&] { TrackingCiphertext::load(stream); }, [&] { trackValues(); },
      [&] { storeChainIndex(oldChainIndex); });
  return stream.tellg() - start;
}

void MockupCiphertext::validateSameDevice(const AbstractCiphertext& other) const
{
  checkSameDevice(getCurrentDevice(), other.getCurrentDevice());
}

void MockupCiphertext::validateSameDevice(const AbstractPlaintext& other) const
{
  checkSameDevice(getCurrentDevice(), other.getCurrentDevice());
}

void MockupCiphertext::validateCompatibility(const MockupCiphertext& other) const
{
  validateSameDevice(other);
  checkSizesAndChainIndexes(getHeContext(), vals.size(), other.vals.size(), getChainIndex(), other.getChainIndex(),
                            "ciphertext");
}

void MockupCiphertext::validateCompatibility(const MockupPlaintext& other) const
{
  validateSameDevice(other);
  checkSizesAndChainIndexes(getHeContext(), vals.size(), other.rawVals.size(), getChainIndex(), other.getChainIndex(),
                            "plaintext");
}

const AbstractCiphertext::CompleteFormSections& MockupCiphertext::completeFormSections() const
{
  // Built once on the first call and then shared by all ciphertexts, so the returned reference
  // stays valid after this object is gone.
  static const CompleteFormSections sections{.add = "MockupCiphertext::add",
                                             .sub = "MockupCiphertext::sub",
                                             .multiply = "MockupCiphertext::multiply",
                                             .addPlain = "MockupCiphertext::addPlain",
                                             .subPlain = "MockupCiphertext::subPlain",
                                             .multiplyPlain = "MockupCiphertext::multiplyPlain",
                                             .square = "MockupCiphertext::square"};
  return sections;
}

void MockupCiphertext::validateOperand(const AbstractCiphertext& other) const
{
  // The device is compared before the cast, so a foreign ciphertext on another device gives the
  // device error rather than std::bad_cast.
  validateSameDevice(other);
  validateCompatibility(dynamic_cast<const MockupCiphertext&>(other));
}

void MockupCiphertext::validateOperand(const AbstractPlaintext& other) const
{
  validateCompatibility(dynamic_cast<const MockupPlaintext&>(other));
}

void MockupCiphertext::validateRescale() const
{
  // Without explicit chain indexes getChainIndex() returns -1, which says nothing about the levels
  // left, so there is nothing to check.
  if (!getHeContext().getTraits().getSupportsExplicitChainIndices())
    return;
  // The tile layer refuses first (LevelCheck); this is the backend's own line behind it.
  LevelCheck::require(getHeContext(), getChainIndex(), 1, "CTile.rescale");
}

// Passes the visible index, not the stored one. While value tracking is on, an index of -1 makes
// the context throw std::out_of_range; with tracking off the call returns at once.
void MockupCiphertext::trackValues() const { mockupContext.updateSeenValues(vals, getChainIndex()); }

void MockupCiphertext::addRaw(const AbstractCiphertext& other)
{
  OrvaneTimer timer("MockupCiphertext::addRaw");
  const auto& o = dynamic_cast<const MockupCiphertext&>(other);
  validateSameDevice(o);
  validateCompatibility(o);
  // Counted after the checks, so a refused operand leaves the statistics untouched. The sum keeps
  // this ciphertext's scale; the operands' scales are not compared.
  increaseOpCounter(RunStats::ADD_RAW);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] += o.vals[i];
  trackValues();
}

void MockupCiphertext::subRaw(const AbstractCiphertext& other)
{
  OrvaneTimer timer("MockupCiphertext::subRaw");
  const auto& o = dynamic_cast<const MockupCiphertext&>(other);
  validateSameDevice(o);
  validateCompatibility(o);
  increaseOpCounter(RunStats::SUB_RAW);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] -= o.vals[i];
  trackValues();
}

// The product keeps its chain index and scale: two operands at index 3 give a result at index 3
// until rescaleRaw lowers it to 2.
void MockupCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  OrvaneTimer timer("MockupCiphertext::multiplyRaw");
  const auto& o = dynamic_cast<const MockupCiphertext&>(other);
  validateSameDevice(o);
  validateCompatibility(o);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] *= o.vals[i];
  trackValues();
}

void MockupCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  OrvaneTimer timer("MockupCiphertext::addPlainRaw");
  const auto& p = dynamic_cast<const MockupPlaintext&>(other);
  // This overload compares the devices first, so no separate device check is needed before the
  // plaintext's values are read.
  validateCompatibility(p);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] += p.rawVals[i];
  trackValues();
}

void MockupCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  OrvaneTimer timer("MockupCiphertext::subPlainRaw");
  const auto& p = dynamic_cast<const MockupPlaintext&>(other);
  validateCompatibility(p);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] -= p.rawVals[i];
  trackValues();
}

void MockupCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  OrvaneTimer timer("MockupCiphertext::multiplyPlainRaw");
  const auto& p = dynamic_cast<const MockupPlaintext&>(other);
  validateSameDevice(p);
  validateCompatibility(p);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] *= p.rawVals[i];
  trackValues();
}

// There is no second operand to validate, and the operation has its own counter instead of sharing
// the one of multiplyRaw.
void MockupCiphertext::squareRaw()
{
  OrvaneTimer timer("MockupCiphertext::squareRaw");
  increaseOpCounter(RunStats::SQUARE_RAW);
  for (auto& v : vals)
    v *= v;
  trackValues();
}

void MockupCiphertext::multiplyScalar(int scalar)
{
  TimerSection t("MockupCiphertext::multiplyScalar(int)");
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  // Both parts are scaled separately, which avoids a full complex product: (1, 2) times 3 gives
  // (3, 6). The operation shares the counter of plaintext products.
  const long double k = scalar;
  for (auto& v : vals)
    v = {v.real() * k, v.imag() * k};
  trackValues();
}

void MockupCiphertext::multiplyImaginaryUnit()
{
  TimerSection t("MockupCiphertext::multiplyImaginaryUnit()");
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
  // Multiplying by i swaps the parts and negates the new real one, so (3, 4) becomes (-4, 3);
  // magnitudes stay the same.
  const std::complex<long double> unit(0, 1);
  for (auto& v : vals)
    v *= unit;
  trackValues();
}

// Clear values have no extra ciphertext component to reduce after a product, so the operation is
// only counted.
void MockupCiphertext::relinearize() { increaseOpCounter(RunStats::RELINEARIZE); }

void MockupCiphertext::rescaleRaw()
{
  // Must precede the counter and the index change, so that a rescale at chain index 0 leaves no
  // trace. When chain indexes are hidden the rescale is still counted, but setChainIndex then
  // returns without effect.
  validateRescale();
  increaseOpCounter(RunStats::RESCALE_RAW);
  setChainIndex(getChainIndex() - 1);
}

void MockupCiphertext::conjugateRaw()
{
  OrvaneTimer timer("MockupCiphertext::conjugate");
  for (auto& v : vals)
    v = std::conj(v);
  trackValues();
}

void MockupCiphertext::negate()
{
  OrvaneTimer timer("MockupCiphertext::negate");
  increaseOpCounter(RunStats::NEGATE);
  for (auto& v : vals)
    v = -v;
  trackValues();
}

void MockupCiphertext::rotate(int n)
{
  OrvaneTimer timer("MockupCiphertext::rotate");
  // Comes before the values move, so an exception from the counter leaves them in place. A
  // rotation of an empty ciphertext is counted too.
  increaseRotationCounter(n);
  const int64_t size = static_cast<int64_t>(vals.size());
  if (size == 0)
    return;
  // A left rotation by k equals a left rotation by k mod size; a right one by -k likewise.
  int64_t left = static_cast<int64_t>(n) % size;
  // The remainder keeps the sign of n. With 8 slots, n = -3 gives -3 and then 5, and a left
  // rotation by 5 is a right rotation by 3; n = 11 gives 3. No tracking follows, because
  // reordering cannot change the largest magnitude.
  if (left < 0)
    left += size;
  std::rotate(vals.begin(), vals.begin() + left, vals.end());
}

void MockupCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  OrvaneTimer timer("MockupCiphertext::innerSum");
  detail::rotateAndSum(*this, rot1, rot2, reverse);
}

void MockupCiphertext::setChainIndex(int ci)
{
  if (!getHeContext().getTraits().getSupportsExplicitChainIndices())
    return;
  const int chainIndex = getStoredChainIndex();
  // The index can only fall or stay: from 4, setting 2 works and setting 5 throws. A new
  // ciphertext stores -1, so it cannot get its first index here.
  if (ci < 0 || ci > mockupContext.getTopChainIndex() || ci > chainIndex)
    throw std::invalid_argument("Given chain index is out of range or higher than current. Given CI= " +
                                std::to_string(ci) + " current CI= " + std::to_string(chainIndex));
  storeChainIndex(ci);
  // The unchanged values are reported again because limits are kept per chain index, and these
  // values now count against the one for ci.
  mockupContext.updateSeenValues(vals, ci);
  mockupContext.addChainIndex(ci);
}

int MockupCiphertext::getChainIndex() const
{
  return getHeContext().getTraits().getSupportsExplicitChainIndices() ? getStoredChainIndex() : -1;
}

// Comes from the context rather than from vals, so an empty ciphertext also reports the full slot
// count.
int MockupCiphertext::slotCount() const { return mockupContext.slotCount(); }

void MockupCiphertext::multiplyByChangingScale(double factor)
{
  OrvaneTimer timer("MockupCiphertext::multiplyByChangingScale");
  // Only the values change: with factor 2, (1, 3) becomes (2, 6) while getScale() returns what it
  // did before. No run counter is raised here.
  const long double f = factor;
  for (auto& v : vals)
    v = {v.real() * f, v.imag() * f};
  trackValues();
}

} // namespace orvane
