/*
 * Builds the complete homomorphic operations from the raw ones a backend provides, adding timing,
 * checks, relinearization and rescaling. Scalar operations encode their value into a plaintext and
 * then go through the plaintext operations, so they follow the same path. The window sums, the
 * removal of imaginary parts and the re-randomising of transparent ciphertexts are composed from
 * clone, rotate, add and multiply. Operations work in place, so code that still needs the old
 * value clones it first.
 */
#include "hebase/AbstractCiphertext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"
#include "hebase/RotateAndSum.h"
#include "hebase/TileDebugPrint.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/OrvaneTimer.h"

#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

void assertComplexSupport(const HeContext& he)
{
  if (!he.getTraits().getSupportsComplexNumbers())
    throw std::runtime_error("HeContext does not support operations with complex numbers.");
}

} // namespace

// he is a plain pointer. Without shareContextOwnership, heOwner is null and the context must
// outlive this ciphertext.
AbstractCiphertext::AbstractCiphertext(const HeContext& he, bool shareContextOwnership)
    : he(&he), heOwner(shareContextOwnership ? he.getSharedOwner() : nullptr)
{}

AbstractCiphertext::AbstractCiphertext(const AbstractCiphertext& src) = default;

AbstractCiphertext& AbstractCiphertext::operator=(const AbstractCiphertext& src) = default;

AbstractCiphertext::~AbstractCiphertext() = default;

// The static object makes the returned reference valid for later use, and the ciphertexts that
// rely on this default share it.
const AbstractCiphertext::CompleteFormSections& AbstractCiphertext::completeFormSections() const
{
  static const CompleteFormSections none{};
  return none;
}

// Addition leaves the scale as it is, so no rescale follows, unlike in multiply.
void AbstractCiphertext::add(const AbstractCiphertext& other)
{
  const TimerSection section(completeFormSections().add);
  addRaw(other);
}

void AbstractCiphertext::sub(const AbstractCiphertext& other)
{
  const TimerSection section(completeFormSections().sub);
  subRaw(other);
}

void AbstractCiphertext::multiply(const AbstractCiphertext& other)
{
  const TimerSection section(completeFormSections().multiply);
  // Both checks come before multiplyRaw, so if either throws, this ciphertext has not been
  // multiplied yet.
  validateOperand(other);
  validateRescale();
  multiplyRaw(other);
  // The raw product of two ciphertexts has an extra component, which relinearize removes. rescale
  // then brings down the scale, which the product has raised.
  relinearize();
  rescale();
}

void AbstractCiphertext::addPlain(const AbstractPlaintext& other)
{
  const TimerSection section(completeFormSections().addPlain);
  addPlainRaw(other);
}

void AbstractCiphertext::subPlain(const AbstractPlaintext& other)
{
  const TimerSection section(completeFormSections().subPlain);
  subPlainRaw(other);
}

// A product with a plaintext adds no ciphertext component, so there is no relinearize step here.
void AbstractCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  const TimerSection section(completeFormSections().multiplyPlain);
  validateOperand(other);
  validateRescale();
  multiplyPlainRaw(other);
  rescale();
}

void AbstractCiphertext::square()
{
  const TimerSection section(completeFormSections().square);
  validateRescale();
  squareRaw();
  relinearize();
  rescale();
}

void AbstractCiphertext::rescale() { rescaleRaw(); }

void AbstractCiphertext::conjugate() { conjugateRaw(); }

// Applies op to a plaintext filled with value at this chain index, through a fresh encoder
// placed on this ciphertext's device.
template <class T, class Op>
static void applyScalar(AbstractCiphertext& c, const T& value, Op op)
{
  const HeContext& he = c.getHeContext();
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  const Device dev = c.getCurrentDevice();
  // The plaintext has to be on the same device as the ciphertext it is combined with.
  enc->setDefaultDevice(dev.first, dev.second);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  // Encoding at the ciphertext's own chain index lets the two operands match. The scale is left to
  // the encoder's default.
  enc->encode(*p, value, c.getChainIndex());
  op(*p);
}

void AbstractCiphertext::addScalar(int scalar)
{
  TimerSection t("AbstractCiphertext::addScalar(int)");
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { addPlain(p); });
}

void AbstractCiphertext::addScalar(double scalar)
{
  TimerSection t("AbstractCiphertext::addScalar(double)");
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { addPlain(p); });
}

void AbstractCiphertext::addScalar(const std::complex<double>& scalar)
{
  TimerSection t("AbstractCiphertext::addScalar(complex)");
  assertComplexSupport(getHeContext());
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { addPlain(p); });
}

void AbstractCiphertext::multiplyScalar(int scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(int)");
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { multiplyPlain(p); });
}

void AbstractCiphertext::multiplyScalar(double scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(double)");
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { multiplyPlain(p); });
}

void AbstractCiphertext::multiplyScalar(const std::complex<double>& scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(complex)");
  assertComplexSupport(getHeContext());
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { multiplyPlain(p); });
}

// Goes through multiplyPlainRaw, so neither the checks nor the rescale of multiplyPlain run, and
// the caller has to rescale when it needs to. Several raw products can thus be summed before a
// single rescale.
void AbstractCiphertext::multiplyScalarRaw(double scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(double)");
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { multiplyPlainRaw(p); });
}

void AbstractCiphertext::multiplyScalarRaw(const std::complex<double>& scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(complex)");
  assertComplexSupport(getHeContext());
  applyScalar(*this, scalar, [this](const AbstractPlaintext& p) { multiplyPlainRaw(p); });
}

void AbstractCiphertext::multiplyImaginaryUnit()
{
  TimerSection t("AbstractCiphertext::multiplyImaginaryUnit");
  assertComplexSupport(getHeContext());
  // Encodes a full vector with i in each slot, and so costs a plaintext multiplication with its
  // rescale.
  const std::vector<std::complex<double>> units(slotCount(), std::complex<double>(0, 1));
  applyScalar(*this, units, [this](const AbstractPlaintext& p) { multiplyPlain(p); });
}

// Uses z + conj(z) = 2 Re(z): 3+4i plus 3-4i gives 6, and halving gives 3. Without complex support
// there is no imaginary part to remove, so the ciphertext is left alone. The halving includes a
// rescale.
void AbstractCiphertext::nullifyImaginaryPart()
{
  TimerSection t("AbstractCiphertext::nullifyImaginaryPart");
  if (!getHeContext().getTraits().getSupportsComplexNumbers())
    return;
  // conjugate works in place, so it runs on a clone and this ciphertext keeps z for the addition.
  std::shared_ptr<AbstractCiphertext> conj = doClone();
  conj->conjugate();
  add(*conj);
  multiplyScalar(0.5);
}

int AbstractCiphertext::getSize() const
{
  throw std::runtime_error("CTile.get_size is not implemented for this class of ciphertext");
}

void AbstractCiphertext::innerSum(int n) { innerSum(1, n, false); }

void AbstractCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TimerSection t("AbstractCiphertext::innerSum");
  detail::rotateAndSum(*this, rot1, rot2, reverse);
}

void AbstractCiphertext::remod(int chainIndex)
{
  throw std::runtime_error("remod operation not implemented for this class of ciphertext");
}

// Sums n neighbouring slots by reading the bits of n from the top: each bit doubles the window,
// and a set bit then extends it by one. For n = 6 (binary 110) the window grows 1, 2, 3, 6.
void AbstractCiphertext::sumExpBySquaringLeftToRight(int n)
{
  // A window of no slot has no sum: refused rather than left unchanged as if summed.
  if (n <= 0)
    throw std::invalid_argument("CTile.sum_exp_by_squaring_left_to_right: n must be positive, got " +
                                std::to_string(n));
  TimerSection t("AbstractCiphertext::sumExpBySquaringLeftToRight");
  std::vector<int> bits; // least significant first, up to the highest set bit
  for (int v = n; v > 0; v >>= 1)
    bits.push_back(v & 1);
  // The unsummed original, needed each time a set bit adds a single slot.
  const std::shared_ptr<AbstractCiphertext> saved = doClone();
  int w = 1; // length of the window summed so far
  // Starts below the highest bit, which the initial window of 1 already accounts for. For n = 1
  // the loop does not run.
  for (int i = static_cast<int>(bits.size()) - 2; i >= 0; --i) {
    std::shared_ptr<AbstractCiphertext> rotated = doClone();
    // Rotating by the window length places the copy's window directly after this one, so no slot
    // is counted twice.
    rotated->rotate(w);
    add(*rotated);
    w *= 2;
    if (bits[i] == 1) {
      // Shifting the sum by one frees the first position of the window, which the saved original
      // then fills.
      rotate(1);
      add(*saved);
      w += 1;
    }
  }
}

// Sums the same window from the lowest bit up. This ciphertext keeps doubling its window while acc
// collects the windows of the set bits below the highest. For n = 7, acc covers 1 and then 3 slots
// while this one reaches 4, and the last step joins them to 7.
void AbstractCiphertext::sumExpBySquaringRightToLeft(int n)
{
  if (n <= 0)
    throw std::invalid_argument("CTile.sum_exp_by_squaring_right_to_left: n must be positive, got " +
                                std::to_string(n));
  TimerSection t("AbstractCiphertext::sumExpBySquaringRightToLeft");
  if (n == 1)
    return;
  // Stays null until a set bit is met, so for a power of two there is nothing to join at the end.
  std::shared_ptr<AbstractCiphertext> acc;
  int w = 1; // length of the window this ciphertext sums
  // Stops at v = 1, because the highest bit is represented by this ciphertext's own window.
  for (int v = n; v > 1; v >>= 1) {
    if (v & 1) {
      if (!acc) {
        acc = doClone();
      } else {
        // The current window goes first and the collected one is moved behind it by w. This must
        // happen before the doubling below changes both the window and w.
        std::shared_ptr<AbstractCiphertext> next = doClone();
        std::shared_ptr<AbstractCiphertext> shifted = acc->doClone();
        shifted->rotate(w);
        next->add(*shifted);
        acc = next;
      }
    }
    std::shared_ptr<AbstractCiphertext> rotated = doClone();
    rotated->rotate(w);
    add(*rotated);
    w *= 2;
  }
  // acc is rotated past the w slots summed here, so the two windows adjoin without overlapping.
  if (acc) {
    acc->rotate(w);
    add(*acc);
  }
}

// A decoded value is the stored number divided by the scale, so dividing the scale by factor
// multiplies the value without touching the encrypted data: with factor 4, a 3 reads as 12. No
// chain index is used up. factor must be positive for the scale to remain so.
void AbstractCiphertext::multiplyByChangingScale(double factor)
{
  TimerSection t("AbstractCiphertext::multiplyByChangingScale");
  setScale(getScale() / factor);
}

void AbstractCiphertext::encryptZeroIfTransparent()
{
  TimerSection t("AbstractCiphertext::encryptZeroIfTransparent");
  if (!isTransparent())
    return;
  TimerSection inner("AbstractCiphertext::encryptZeroIfTransparent - isTransparent True");
  // Adding a fresh encryption of zero re-randomises the ciphertext without changing
  // its value (replacing it would lose whatever the transparent ciphertext holds).
  const HeContext& he = getHeContext();
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  const Device dev = getCurrentDevice();
  enc->setDefaultDevice(dev.first, dev.second);
  // Scale and chain index are taken from this ciphertext so that the encrypted zero can be added
  // to it directly.
  enc->setDefaultScale(getScale());
  std::shared_ptr<AbstractCiphertext> zero = he.createAbstractCipher();
  enc->encodeEncrypt(*zero, 0, getChainIndex());
  add(*zero);
}

// Goes one index down and leaves any check of the lower bound to setChainIndex.
void AbstractCiphertext::reduceChainIndex() { setChainIndex(getChainIndex() - 1); }

void AbstractCiphertext::setChainIndex(const AbstractCiphertext& other) { setChainIndex(other.getChainIndex()); }

void AbstractCiphertext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  OrvaneTimer timer("AbstractCiphertext::debugPrint");
  const HeContext& he = getHeContext();
  const int items = detail::printTileHeader(out, he, "CTile", title, getChainIndex(), getScale(), getCurrentDevice());
  // The summary only, up to the regular verbosity (that of << and of Python's repr): the
  // decrypted values are shown only when asked for explicitly, at a detailed verbosity.
  if (verbosity <= VERBOSITY_REGULAR) {
    out << std::endl;
    return;
  }
  // A mockup skips both key checks below and goes straight to printing values.
  const bool mockup = he.getTraits().getIsMockup();
  // With several parties the values are not decrypted here, and a marker is printed instead.
  if (!mockup && he.isMultiParty()) {
    out << " MULTI KEY" << std::endl;
    return;
  }
  if (!mockup && !he.hasSecretKey()) {
    out << " NO SECRET KEY" << std::endl;
    return;
  }
  if (mockup)
    out << " (MOCKUP)" << std::endl;
  // Reached only at a verbosity above regular, as this decrypts the whole ciphertext.
  detail::printTileValues(out, he, items, getScale(), he.getEncoder()->decryptDecodeComplex(*this), true);
}

} // namespace orvane
