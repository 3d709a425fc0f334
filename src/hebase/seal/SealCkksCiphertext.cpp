/*
 * Performs the operations of one CKKS ciphertext by passing its engine ciphertext to the context's
 * evaluator, and keeps scale and chain index consistent around those calls. The raw products also
 * reword the engine's scale refusal at chain index 0; the complete forms belong to the base class
 * and take their section names and level checks from here. With accurate scaling, rescale and
 * setChainIndex(int) keep a ciphertext that is on the accurate scale there, level after level.
 * Scale and level are read from the engine ciphertext, while keys and accurate scales come from
 * the context.
 */
#include "hebase/seal/SealCkksCiphertext.h"

#include "ckks/Context.h"
#include "ckks/Evaluator.h"
#include "ckks/Ntt.h"
#include "ckks/Plaintext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// 2^-52: the relative tolerance within which a scale counts as the accurate one.
constexpr double CIPHER_SCALE_EPSILON = 2.220446049250313e-16;

// Converts an operand of this backend (std::bad_cast for another backend's). The tile layer
// has already refused an operand of another context.
const SealCkksCiphertext& asSeal(const AbstractCiphertext& other)
{
  return dynamic_cast<const SealCkksCiphertext&>(other);
}

const SealCkksPlaintext& asSeal(const AbstractPlaintext& other)
{
  return dynamic_cast<const SealCkksPlaintext&>(other);
}

// Refuses an operation of the tile layer that needs a level at chain index 0, in the words of
// the tile layer's refusal (LevelCheck): the backend's own checks are a second line behind it.
[[noreturn]] void throwNoLevelLeft(const HeContext& he, const char* operation)
{
  // The 1 is the number of levels needed and the 0 the chain index of the input, as in "needs 1
  // level, but its input is at chain index 0".
  throw std::invalid_argument(LevelCheck::text(he, operation, 1, 0));
}

// Ends the refusals of an operation whose key the context lacks: a loaded context holds only the
// keys it was saved with.
constexpr const char* SEAL_SAVED_KEYS_TEXT = "; a context saved with save_to_buffer(public_functions) or "
                                             "save_to_file(file_name, public_functions) keeps only the keys named "
                                             "there";

// Whether e is the engine's refusal of a product whose scale does not fit.
bool isScaleOutOfBounds(const std::invalid_argument& e) { return std::string(e.what()) == "scale out of bounds"; }

} // namespace

// Holds the context by reference, so the context must outlive every ciphertext made from it.
SealCkksCiphertext::SealCkksCiphertext(const SealCkksContext& he) : AbstractCiphertext(he), he(he) {}

SealCkksCiphertext::SealCkksCiphertext(const SealCkksCiphertext& src) = default;

SealCkksCiphertext::~SealCkksCiphertext() = default;

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::doClone() const
{
  OrvaneTimer timer("SealCkksCipher::doClone");
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::streamoff SealCkksCiphertext::save(std::ostream& stream) const
{
  OrvaneTimer timer("SealCkksCipher::save");
  // Scale and level are part of the engine ciphertext, so this class has nothing further to write.
  return static_cast<std::streamoff>(cipher.save(stream, ckks::ComprMode::none));
}

std::streamoff SealCkksCiphertext::load(std::istream& stream)
{
  OrvaneTimer timer("SealCkksCipher::load");
  return static_cast<std::streamoff>(cipher.load(he.getSealContext(), stream));
}

// ------------------------------------------------------------------ arithmetic

const AbstractCiphertext::CompleteFormSections& SealCkksCiphertext::completeFormSections() const
{
  // Built once, on the first call, and shared by all ciphertexts. The designated initialisers must
  // stay in the order in which the struct declares its members.
  static const CompleteFormSections sections{.add = "SealCkksCipher::add",
                                             .sub = "SealCkksCipher::sub",
                                             .multiply = "SealCkksCipher::multiply",
                                             .addPlain = "SealCkksCipher::addPlain",
                                             .subPlain = "SealCkksCipher::subPlain",
                                             .multiplyPlain = "SealCkksCipher::multiplyPlain",
                                             .square = "SealCkksCipher::square"};
  return sections;
}

// A complete product rescales, which no ciphertext at chain index 0 can: refused before the
// product changes anything.
void SealCkksCiphertext::validateOperand(const AbstractCiphertext& other) const
{
  // One operand at index 0 is enough to refuse, because the product would sit at that level and
  // have no prime left to drop.
  if (getChainIndex() == 0 || other.getChainIndex() == 0)
    throwNoLevelLeft(he, "CTile.multiply");
}

void SealCkksCiphertext::validateOperand(const AbstractPlaintext& other) const
{
  // Looks at the ciphertext's index only. multiplyScalar(double) ends in multiplyPlain, which is
  // why its refusal carries this name too.
  if (getChainIndex() == 0)
    throwNoLevelLeft(he, "CTile.multiply_plain");
}

void SealCkksCiphertext::validateRescale() const
{
  if (getChainIndex() == 0)
    throwNoLevelLeft(he, "CTile.rescale");
}

void SealCkksCiphertext::square()
{
  if (getChainIndex() == 0)
    throwNoLevelLeft(he, "CTile.square");
  AbstractCiphertext::square();
}

void SealCkksCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSection section("SealCkksCipher::addRaw");
  const SealCkksCiphertext& o = asSeal(other);
  OrvaneTimer timer("SEAL::add");
  he.getEvaluator().addInPlace(cipher, o.cipher);
}

void SealCkksCiphertext::subRaw(const AbstractCiphertext& other)
{
  const SealCkksCiphertext& o = asSeal(other);
  OrvaneTimer timer("SEAL::sub");
  he.getEvaluator().subInPlace(cipher, o.cipher);
}

void SealCkksCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  const SealCkksCiphertext& o = asSeal(other);
  OrvaneTimer timer("SEAL::multiply");
  try {
    // The scales multiply: two operands at 2^40 give 2^80, which cannot fit at chain index 0,
    // where a single prime of at most 60 bits remains.
    he.getEvaluator().multiplyInPlace(cipher, o.cipher);
  } catch (const std::invalid_argument& e) {
    if (!isScaleOutOfBounds(e))
      throw;
    // With both operands above index 0 the scales themselves are too large, not the level too low,
    // so the engine's own error goes on unchanged.
    if (getChainIndex() != 0 && o.getChainIndex() != 0)
      throw;
    throwNoLevelLeft(he, "CTile.multiply_raw");
  }
}

void SealCkksCiphertext::squareRaw()
{
  OrvaneTimer timer("SEAL::square");
  try {
    he.getEvaluator().squareInPlace(cipher);
  } catch (const std::invalid_argument& e) {
    if (!isScaleOutOfBounds(e) || getChainIndex() != 0)
      throw;
    throwNoLevelLeft(he, "CTile.square_raw");
  }
}

void SealCkksCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  const SealCkksPlaintext& p = asSeal(other);
  OrvaneTimer timer("SealCkksCipher::addPlainRaw");
  he.getEvaluator().addPlainInPlace(cipher, p.getPlaintext());
}

void SealCkksCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  const SealCkksPlaintext& p = asSeal(other);
  OrvaneTimer timer("SealCkksCipher::subPlainRaw");
  he.getEvaluator().subPlainInPlace(cipher, p.getPlaintext());
}

void SealCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  const SealCkksPlaintext& p = asSeal(other);
  OrvaneTimer timer("SealCkksCipher::multiplyPlainRaw");
  try {
    he.getEvaluator().multiplyPlainInPlace(cipher, p.getPlaintext());
  } catch (const std::invalid_argument& e) {
    // Callers inside this class do not rely on this translation: multiplyScalar(int) multiplies at
    // scale 1, which leaves the scale as it was, and setChainIndex(int) raises the scale only from
    // index 1 or higher.
    if (!isScaleOutOfBounds(e) || getChainIndex() != 0)
      throw;
    throwNoLevelLeft(he, "CTile.multiply_plain_raw");
  }
}

void SealCkksCiphertext::multiplyScalar(int scalar)
{
  TimerSection section("SealCkksCipher::multiplyScalar(int)");
  // For magnitudes 1 to 6, what remains above the largest power of two is 0, 1 or 2, itself a
  // multiple met while doubling, so one saved copy is enough. For 7 the remainder would be 3,
  // which doubling never produces. Zero takes the plaintext path below.
  if (scalar != 0 && scalar >= -4 && scalar <= 6) {
    // A few doublings and one addition: no prime is consumed and the scale stays.
    int n = scalar;
    if (n < 0) {
      negate();
      n = -n;
    }
    const int b = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(n)));
    ckks::Ciphertext spare;
    // At the top of each pass the ciphertext holds e times its starting value. For 6, b is 4: the
    // pass at e = 1 makes 2c, the pass at e = 2 saves 2c and makes 4c, and the final addition
    // gives 6c. For 1 the loop does not run.
    for (int e = 1; e < b; e *= 2) {
      // The copy has to be taken before the doubling, while the ciphertext still holds n - b times
      // the start.
      if (e == n - b)
        spare = cipher;
      add(*this);
    }
    // When n is a power of two nothing was saved and spare is still empty, so it must not be
    // added.
    if (n > b)
      he.getEvaluator().addInPlace(cipher, spare);
    return;
  }
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  // getEncoder makes a new encoder on each call, so this scale affects no other user of the
  // context.
  encoder->setDefaultScale(1.0);
  encoder->encode(*plain, static_cast<double>(scalar), getChainIndex());
  // The raw product suffices: at plaintext scale 1 the ciphertext's scale does not grow, so there
  // is nothing to rescale.
  multiplyPlainRaw(*plain);
}

void SealCkksCiphertext::multiplyScalar(double scalar)
{
  TimerSection section("SealCkksCipher::multiplyScalar(double)");
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  // Encoding at the ciphertext's own chain index makes the levels match. It also runs before
  // multiplyPlain's level check, so a scalar the encoder refuses is reported first, even at chain
  // index 0.
  encoder->encode(*plain, scalar, getChainIndex());
  multiplyPlain(*plain);
}

void SealCkksCiphertext::relinearize()
{
  OrvaneTimer timer("SEAL::relinearize");
  // Brings a product of 3 polynomials back to 2, the size that rotate and conjugateRaw require.
  he.getEvaluator().relinearizeInPlace(cipher, he.getRelinKeys());
}

void SealCkksCiphertext::rescaleRaw()
{
  OrvaneTimer timer("SEAL::rescaleRaw");
  he.getEvaluator().rescaleToNextInPlace(cipher);
}

void SealCkksCiphertext::rescale()
{
  OrvaneTimer timer("SEAL::rescale");
  // Index and scale are read before rescaleRaw because it changes both, and the power-of-two
  // branch needs the size of the prime being dropped, the one at c.
  const int c = getChainIndex();
  const double s = getScale();
  rescaleRaw();
  if (he.getUseAccurateScaling()) {
    // A product of operands at the accurate scale of c lands, up to rounding, on the
    // accurate scale of c - 1; other scales stay as the division left them.
    if (followsAccurateScaling())
      alignWithAccurateScaling();
    return;
  }
  // Without accurate scaling scales stay powers of two, whatever the primes' true values.
  setScale(s / std::ldexp(1.0, he.getBitCountAtChainIndex(c)));
}

void SealCkksCiphertext::conjugateRaw()
{
  OrvaneTimer timer("SEAL::conjugate");
  // Conjugation and rotation keys come from the same Galois key set, so having that set does not
  // prove that conjugation is possible; the policy is asked first.
  if (he.getPublicFunctions().conjugate == ConjugationSupport::FALSE)
    throw std::invalid_argument("Conjugation needs a conjugation key, and the context holds none. Create the context "
                                "with one: set its HeConfigRequirement's public_functions.conjugate to "
                                "ConjugationSupport.DEFAULT (the default) or ConjugationSupport.TRUE" +
                                std::string(SEAL_SAVED_KEYS_TEXT));
  he.getEvaluator().complexConjugateInPlace(cipher, he.getGalKeys());
}

void SealCkksCiphertext::multiplyImaginaryUnit()
{
  OrvaneTimer timer("SealCkksCipher::multiplyImaginaryUnit");
  // The monomial X^(N/2) takes the value zeta^(5^j N/2) = i^(5^j) = i at every slot root
  // (5^j = 1 mod 4) and -i at their conjugates, so multiplying by it is an exact product by i.
  const ckks::LevelData& level = he.getSealContext().level(cipher.levelId());
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  ckks::Plaintext monomial;
  monomial.resize(level.id(), n, k);
  std::fill(monomial.data(), monomial.data() + monomial.coeffCount(), 0);
  // The buffer holds one block of n words per prime, and the coefficient 1 has residue 1 under
  // each of them. With n = 8 and two primes, words 4 and 12 are set.
  for (std::size_t j = 0; j < k; ++j)
    monomial.data()[j * n + n / 2] = 1;
  // The product is taken pointwise in NTT form, so the monomial has to be transformed under every
  // prime of the level first.
  ckks::nttNegacyclicHarvey(std::span<uint64_t>(monomial.data(), monomial.coeffCount()), level.ring());
  // Scale 1 leaves the ciphertext's scale unchanged, so no rescale has to follow.
  monomial.setScale(1.0);
  he.getEvaluator().multiplyPlainInPlace(cipher, monomial);
}

void SealCkksCiphertext::negate()
{
  OrvaneTimer timer("SealCkksCipher::negate");
  he.getEvaluator().negateInPlace(cipher);
}

void SealCkksCiphertext::rotate(int n)
{
  OrvaneTimer timer("SealCkksCipher::rotate");
  switch (he.getPublicFunctions().rotate) {
  case NO_ROTATIONS:
    throw std::runtime_error("This SealCkksContext does not support rotations: the context holds no rotation keys. "
                             "Create the context with rotation keys: keep its HeConfigRequirement's "
                             "public_functions.rotate at RotationSetType.DEFAULT_ROTATIONS (the default), or set it to "
                             "RotationSetType.CUSTOM_ROTATIONS with the steps needed (set_rotation_steps)" +
                             std::string(SEAL_SAVED_KEYS_TEXT));
  case DEFAULT_ROTATIONS: {
    OrvaneTimer step("SEAL::rotate");
    // A single call passes n whole; splitting it into the steps that have keys is left to the
    // engine.
    he.getEvaluator().rotateInPlace(cipher, n, he.getGalKeys());
    return;
  }
  case CUSTOM_ROTATIONS: {
    std::vector<int> steps;
    // The whole decomposition is found before the first rotation, so a refusal leaves the
    // ciphertext as it was.
    if (!he.composeRotate(n, steps))
      throw std::runtime_error("The used SealCKKSContext does not support the required rotation. The rotation by " +
                               std::to_string(n) + " is not composed of the context's rotation steps (" +
                               PublicFunctions::rotationStepsText(he.getPublicFunctions().rotationSteps) +
                               "). Create the context with steps that compose it: its HeConfigRequirement's "
                               "public_functions.set_rotation_steps with the step itself or steps that add up to "
                               "it, or RotationSetType.DEFAULT_ROTATIONS, whose steps compose every rotation" +
                               SEAL_SAVED_KEYS_TEXT);
    const ckks::GaloisKeys& keys = he.getGalKeys();
    // Each step is a separate engine rotation with its own key. With steps 1 and 4, a rotation by
    // 5 takes two of them.
    for (int s : steps) {
      OrvaneTimer step("SEAL::rotate");
      he.getEvaluator().rotateInPlace(cipher, s, keys);
    }
    return;
  }
  }
  // Reached only for a policy value outside the three cases, since each of those returns or
  // throws.
  throw std::runtime_error("Unknown rotation policy " + std::to_string(he.getPublicFunctions().rotate));
}

// ------------------------------------------------------------------ chain index and scale

int SealCkksCiphertext::getChainIndex() const { return he.getChainIndexOfLevel(cipher.levelId()); }

void SealCkksCiphertext::setChainIndex(const ckks::LevelId& levelId)
{
  if (cipher.levelId() == levelId)
    return;
  OrvaneTimer timer("SEAL::mod_switch_to");
  const ckks::LevelData& current = he.getSealContext().level(cipher.levelId());
  // Switching drops primes without dividing the message, so the scale stays as it is, unlike in
  // rescaleRaw.
  if (current.next() != nullptr && current.next()->id() == levelId)
    he.getEvaluator().modSwitchToNextInPlace(cipher);
  else
    he.getEvaluator().modSwitchToInPlace(cipher, levelId);
}

void SealCkksCiphertext::setChainIndex(int target)
{
  TimerSection section("SealCkksCipher::setChainIndex(int)");
  const int current = getChainIndex();
  // An empty ciphertext has index -1 and therefore fails here for every target from 0 up.
  if (current < target)
    throw std::runtime_error("can only set the chain index down the prime chain, and asked to go from " +
                             std::to_string(current) + " to " + std::to_string(target));
  if (target < 0)
    throw std::runtime_error("cannot set the chain index below zero, and asked to set to " + std::to_string(target));
  if (target == current)
    return;
  // A ciphertext off the accurate scale is lowered by plain modulus switching below and keeps its
  // scale.
  if (he.getUseAccurateScaling() && followsAccurateScaling()) {
    // Raise the scale to a^2 (a the accurate scale of target + 1), drop to target + 1 and
    // rescale: the result sits at target with a^2 / p(target+1), its accurate scale.
    const double a = he.getAccurateScale(target + 1);
    // Going from index 3 to 1, a is the accurate scale of 2. The factor a * a / s brings scale s
    // to a^2 while still at index 3; the switch goes to 2, and the rescale drops that level's
    // prime to arrive at 1. From an adjacent index the switch does nothing.
    multiplyByOneWithScale(a * a / getScale());
    setChainIndex(he.getParmsId(target + 1));
    rescaleRaw();
    // Removes the rounding left by the floating-point products and the division, so the next
    // followsAccurateScaling test still passes.
    alignWithAccurateScaling();
    return;
  }
  setChainIndex(he.getParmsId(target));
}

void SealCkksCiphertext::remod(int chainIndex)
{
  TimerSection section("SealCkksCipher::remod");
  const int current = getChainIndex();
  if (current != 0)
    throw std::invalid_argument("remod needs a ciphertext at chain index 0, got chain index " +
                                std::to_string(current));
  // Index 0 itself is an accepted target. Ruling out negative values here also keeps the cast to
  // an unsigned type below meaningful.
  if (chainIndex < 0 || chainIndex > he.getTopChainIndex())
    throw std::invalid_argument("remod target chain index " + std::to_string(chainIndex) + " is outside 0 ... " +
                                std::to_string(he.getTopChainIndex()));
  he.getEvaluator().raiseModulusInPlace(cipher, static_cast<std::size_t>(chainIndex));
}

bool SealCkksCiphertext::followsAccurateScaling() const
{
  always_assert(he.getUseAccurateScaling());
  const double s = getScale();
  const double a = he.getAccurateScale(getChainIndex());
  // Near 2^40 the tolerance is about 2^-12, the gap between neighbouring doubles there, so only an
  // equal or adjacent value passes. Rounding gathered over several levels would fail, which is why
  // callers realign after each step.
  return std::abs(s - a) < CIPHER_SCALE_EPSILON * std::max({1.0, std::abs(s), std::abs(a)});
}

void SealCkksCiphertext::alignWithAccurateScaling()
{
  always_assert(he.getUseAccurateScaling());
  // Changes only the recorded scale, not the polynomials. It is correct only when the two scales
  // differ by rounding: recording half the true scale would double every decoded value.
  setScale(he.getAccurateScale(getChainIndex()));
}

void SealCkksCiphertext::multiplyByOneWithScale(double x)
{
  always_assert(he.getUseAccurateScaling());
  OrvaneTimer timer("SealCkksCiphertext::multiplyByOneWithScale");
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  encoder->setDefaultScale(x);
  encoder->encode(*plain, 1, getChainIndex());
  // Uses the raw product because a rescale would undo the raised scale; setChainIndex(int)
  // rescales later, at the level it chooses.
  multiplyPlainRaw(*plain);
}

// ------------------------------------------------------------------ properties

int SealCkksCiphertext::slotCount() const { return he.slotCount(); }

bool SealCkksCiphertext::isTransparent() const
{
  OrvaneTimer timer("SealCkksCiphertext::isTransparent");
  return cipher.isTransparent();
}

int64_t SealCkksCiphertext::getEstimatedMemoryUsageBytes() const
{
  // A polynomial has 2 x slots coefficients of 8 bytes for each of its chain index + 1 primes,
  // hence the 16. With 8192 slots at index 2 that is 393216 bytes, or 786432 for two polynomials.
  // Widening first keeps the product out of int range limits.
  const int64_t perPoly = static_cast<int64_t>(slotCount()) * (getChainIndex() + 1) * 16;
  return perPoly * static_cast<int64_t>(cipher.size());
}

} // namespace orvane
