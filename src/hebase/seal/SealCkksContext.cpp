#include "hebase/seal/SealCkksContext.h"

#include "ckks/CkksEncoder.h"
#include "ckks/CoeffModulus.h"
#include "ckks/Context.h"
#include "ckks/Decryptor.h"
#include "ckks/Encryptor.h"
#include "ckks/EngineLimits.h"
#include "ckks/Evaluator.h"
#include "ckks/GaloisKeys.h"
#include "ckks/PolyPool.h"
#include "ckks/PublicKey.h"
#include "ckks/RelinKeys.h"
#include "ckks/Sampling.h"
#include "ckks/SecretKey.h"
#include "ckks/SecureWipe.h"
#include "hebase/AbstractBootstrapEvaluator.h"
#include "hebase/BootstrapEvaluatorHook.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Constants.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

const bool registered = HeContext::internalRegisterContext(new SealCkksContext());

// Largest bit count of one prime of the chain.
constexpr int MAX_PRIME_BITS = 60;

// The slot counts of the smallest and largest rings of the security table.
constexpr int64_t MIN_TABLE_SLOTS = 512;
constexpr int64_t MAX_TABLE_SLOTS = 16384;

// Deepest chain reported as feasible when no security table limits it.
constexpr int INSECURE_BEST_DEPTH = 30;

// The polynomial degree of a slot count (0 for a slot count no ring has).
int degreeOf(int numSlots) { return numSlots > 0 && numSlots <= INT_MAX / 2 ? 2 * numSlots : 0; }

// The refusal of a security level above 256, with the levels offered.
std::string levelAbove256Text(int requested)
{
  return "Security level above 256 not supported: requested " + std::to_string(requested) +
         "; the levels offered are 0 (insecure), 128, 192 and 256";
}

// Maps a requested security level to the level the context provides.
int mapSecurityLevel(int requested)
{
  if (requested == 0)
    return 0;
  if (requested <= 128)
    return 128;
  if (requested <= 192)
    return 192;
  if (requested <= 256)
    return 256;
  throw std::runtime_error(levelAbove256Text(requested));
}

// "<n> slots (ring degree <2n>)".
std::string slotsText(int64_t numSlots)
{
  return std::to_string(numSlots) + " slots (ring degree " + std::to_string(2 * numSlots) + ")";
}

// Bits the prime holding a ciphertext at chain index 0 needs above the scale: the engine encodes
// at a scale 2^f only below a modulus of at least f + 2 bits, one bit for the sign and one for
// values up to 1 in magnitude. That prime has f + i bits at every depth.
constexpr int MIN_INTEGER_PART_BITS = 2;

// The scale of a fresh ciphertext against encryption's noise. The noise of each coefficient
// grows as sigma * sqrt(N) for ring degree N, and decoding sums N coefficients into a slot, so
// the largest slot error times the scale grows as N: measured over 20 encryptions of every ring
// from degree 2 to 32768, it stayed between 0.4 N and 1.8 N. The scale of a chain with levels is
// its first level's prime, of f bits, so at least 2^(f - 1). The rule: 2^f >= 32 N, that is
// f >= log2(N) + 5. A fresh ciphertext of an accepted ring then decrypts within
// 2^-(f - log2(N) - 2), 1/8 at the threshold (measured there: at most 0.074 for depths 0 to 2);
// below it, values come back off by up to a whole unit and more.
constexpr int SCALE_BITS_ABOVE_DEGREE = 5;

// Bits of each outer prime of the chain: f + i, and one more at depth 0. There the first prime
// alone holds a fresh ciphertext, and an encoding whose largest magnitude times the scale reaches
// half of it decrypts wrapped, so the encoders refuse it: f + i bits would hold magnitudes only
// up to about 2^(i - 1), less a fraction of the prime's distance below 2^(f + i), and the engine's
// compact constants only up to 2^(i - 2). With the bit a fresh ciphertext holds up to about 2^i,
// as the first level of a deeper chain does, and every value below 2^(i - 1) fits. The special
// prime takes the bit too, so key switching adds no more noise than at other depths. Where the
// largest prime or the modulus budget (maxBits) has no room for two more bits, the chain keeps
// f + i: below 2^(i - 1) then fits all but the values within about 2N / 2^f of it.
int64_t outerPrimeBits(int64_t f, int64_t i, int64_t d, int64_t maxBits)
{
  const int64_t bits = f + i;
  if (d == 0 && bits + 1 <= MAX_PRIME_BITS && 2 * (bits + 1) <= maxBits)
    return bits + 1;
  return bits;
}

// Refusal of an integer part too narrow for the last prime to hold the scale; empty when it fits.
// The values that work follow it (workingChangesText): integer_part_precision 2 alone may be
// refused by the noise of a small scale.
std::string lastPrimeRoomText(const HeConfigRequirement& req)
{
  const int64_t f = req.fractionalPartPrecision;
  const int64_t i = req.integerPartPrecision;
  if (i >= MIN_INTEGER_PART_BITS)
    return "";
  return "integer part precision " + std::to_string(i) + " leaves no room above the scale 2^" + std::to_string(f) +
         " in the prime of " + std::to_string(f + i) + " bits (fractional_part_precision " + std::to_string(f) +
         " plus integer_part_precision " + std::to_string(i) +
         ") that holds a ciphertext at its last level: it needs " + std::to_string(MIN_INTEGER_PART_BITS) +
         " bits above the scale, for the sign and the integer part";
}

bool passesEveryCheck(const SealCkksContext& context, const HeConfigRequirement& req);

// Refusal of a scale too small against a fresh encryption's noise; empty when it is large enough.
// With an adviser, the least fractional part the ring takes is named as an argument only where it
// passes every check of the adviser's when applied alone: elsewhere the modulus budget or the
// primes refuse it, and the values that work follow (workingChangesText).
std::string freshNoiseText(const HeConfigRequirement& req, const SealCkksContext* adviser)
{
  const int64_t f = req.fractionalPartPrecision;
  const int64_t n = req.numSlots;
  int64_t degreeBits = 0;
  while ((int64_t{1} << degreeBits) < 2 * n)
    ++degreeBits;
  const int64_t least = degreeBits + SCALE_BITS_ABOVE_DEGREE;
  if (f >= least)
    return "";
  HeConfigRequirement alone = req;
  alone.fractionalPartPrecision = static_cast<int>(least);
  const bool nameArgument = adviser == nullptr || passesEveryCheck(*adviser, alone);
  return "fractional part precision " + std::to_string(f) + " gives a scale of 2^" + std::to_string(f) +
         ", too small against the noise of a fresh encryption at " + slotsText(n) +
         ", which grows with the ring degree: decrypted values would be off by up to about 2^" +
         std::to_string(degreeBits - f + 1) + "; " + slotsText(n) +
         (nameArgument ? " take fractional_part_precision " + std::to_string(least) + " or more"
                       : " need a scale of 2^" + std::to_string(least) + " or more") +
         " (log2 of the ring degree plus " + std::to_string(SCALE_BITS_ABOVE_DEGREE) + ")";
}

// Whether req passes every check of initialisation: the bounds and what the chain must hold. A
// requirement above the modulus budget is refused before its refusal text is written, so the
// searches of the advice below never nest.
bool passesEveryCheck(const SealCkksContext& context, const HeConfigRequirement& req)
{
  if (req.securityLevel != 0) {
    const int64_t maxBits = context.getMaxPolyModulusLength(req.securityLevel, degreeOf(req.numSlots));
    const int64_t needed =
        int64_t{req.fractionalPartPrecision} * (req.multiplicationDepth + 2) + 2 * int64_t{req.integerPartPrecision};
    if (maxBits == 0 || needed > maxBits)
      return false;
  }
  return context.isConfigRequirementFeasible(req) && context.getChainRefusal(req, false).empty();
}

// The nearest ring to req's, larger first at each distance, that passes every check with the
// fractional part raised as little as needed and the integer part raised to
// MIN_INTEGER_PART_BITS where it is below: the change as text ("num_slots 2048 together with
// fractional_part_precision 17"), empty when no ring does.
std::string otherRingText(const SealCkksContext& context, const HeConfigRequirement& req)
{
  const int64_t largest = static_cast<int64_t>(ckks::EncryptionParameters::MAX_DEGREE) / 2;
  HeConfigRequirement changed = req;
  changed.integerPartPrecision = std::max(req.integerPartPrecision, MIN_INTEGER_PART_BITS);
  const auto tryRing = [&](int64_t slots) {
    changed.numSlots = static_cast<int>(slots);
    for (int64_t f = req.fractionalPartPrecision; f + changed.integerPartPrecision <= MAX_PRIME_BITS; ++f) {
      changed.fractionalPartPrecision = static_cast<int>(f);
      if (passesEveryCheck(context, changed))
        return true;
    }
    return false;
  };
  bool found = false;
  for (int64_t up = 2 * int64_t{req.numSlots}, down = req.numSlots / 2; !found && (up <= largest || down >= 1);
       up *= 2, down /= 2)
    found = (up <= largest && tryRing(up)) || (down >= 1 && tryRing(down));
  if (!found)
    return "";
  std::vector<std::string> others;
  if (changed.fractionalPartPrecision != req.fractionalPartPrecision)
    others.push_back("fractional_part_precision " + std::to_string(changed.fractionalPartPrecision));
  if (changed.integerPartPrecision != req.integerPartPrecision)
    others.push_back("integer_part_precision " + std::to_string(changed.integerPartPrecision));
  std::string text = "num_slots " + std::to_string(changed.numSlots);
  for (std::size_t k = 0; k < others.size(); ++k)
    text += (k == 0 ? " together with " : " and ") + others[k];
  return text;
}

// Advice for precisions wider together than the largest prime: the nearest narrower fractional or
// integer part that passes every check with the other arguments as given; else the fractional part
// narrowed to fit, on the nearest ring that takes it (otherRingText). Empty when nothing does.
std::string narrowerPrecisionsText(const SealCkksContext& context, const HeConfigRequirement& req)
{
  std::vector<std::string> fixes;
  HeConfigRequirement changed = req;
  for (int64_t v = MAX_PRIME_BITS - req.integerPartPrecision; v >= ckks::COEFF_PRIME_BIT_COUNT_MIN; --v) {
    changed.fractionalPartPrecision = static_cast<int>(v);
    if (passesEveryCheck(context, changed)) {
      fixes.push_back("fractional_part_precision " + std::to_string(v));
      break;
    }
  }
  changed = req;
  for (int64_t v = MAX_PRIME_BITS - req.fractionalPartPrecision; v >= MIN_INTEGER_PART_BITS; --v) {
    changed.integerPartPrecision = static_cast<int>(v);
    if (passesEveryCheck(context, changed)) {
      fixes.push_back("integer_part_precision " + std::to_string(v));
      break;
    }
  }
  if (!fixes.empty()) {
    std::string list;
    for (const std::string& fix : fixes)
      list += (list.empty() ? std::string() : std::string(", ")) + fix;
    return "; each of these works with the other arguments as given: " + list;
  }
  changed = req;
  changed.integerPartPrecision = std::max(req.integerPartPrecision, MIN_INTEGER_PART_BITS);
  changed.fractionalPartPrecision = static_cast<int>(MAX_PRIME_BITS - changed.integerPartPrecision);
  if (changed.fractionalPartPrecision < ckks::COEFF_PRIME_BIT_COUNT_MIN)
    return "";
  if (changed.integerPartPrecision != req.integerPartPrecision && passesEveryCheck(context, changed))
    return "; integer_part_precision " + std::to_string(changed.integerPartPrecision) +
           " together with fractional_part_precision " + std::to_string(changed.fractionalPartPrecision) +
           " works with the other arguments as given";
  std::string ring = otherRingText(context, changed);
  if (ring.empty())
    return "";
  const auto add = [&ring](const std::string& change) {
    ring += (ring.find(" together with ") == std::string::npos ? " together with " : " and ") + change;
  };
  if (ring.find("fractional_part_precision") == std::string::npos)
    add("fractional_part_precision " + std::to_string(changed.fractionalPartPrecision));
  if (changed.integerPartPrecision != req.integerPartPrecision)
    add("integer_part_precision " + std::to_string(changed.integerPartPrecision));
  return "; " + ring + " works with the other arguments as given";
}

} // namespace

SealCkksContext::SealCkksContext()
{
  traits.setSupportsExplicitRescale(true);
  traits.setSupportsBootstrapUtils(true);
  traits.setUsesChainIndices(true);
  traits.setArithmeticRequiresDefaultScale(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsScaledEncoding(true);
  traits.setSupportsSecKeySeed(true);
  traits.setSupportsHandleTransparentCiphertexts(true);
}

SealCkksContext::~SealCkksContext()
{
  if (seedArray.has_value())
    ckks::secureWipe(std::span<uint64_t>(*seedArray));
}

void SealCkksContext::setSecretWeight(int weight)
{
  validateNotInit();
  if (weight < 0)
    throw std::invalid_argument("secret weight must not be negative, got " + std::to_string(weight));
  secretWeight = weight;
}

std::shared_ptr<HeContext> SealCkksContext::clone() const { return std::make_shared<SealCkksContext>(); }

std::string SealCkksContext::getLibraryName() const { return SEAL_LIBRARY_NAME; }

int64_t SealCkksContext::getMemoryPoolCapBytes() const
{
  return static_cast<int64_t>(ckks::POLY_POOL_MAX_RETAINED_BYTES);
}

int64_t SealCkksContext::getMemoryPoolMinBlockBytes() const { return static_cast<int64_t>(ckks::POLY_POOL_MIN_BYTES); }

std::string SealCkksContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

// ------------------------------------------------------------------ parameters

int SealCkksContext::getMaxPolyModulusLength(int level, int polyModulusDegree) const
{
  if (level == 0)
    return INT_MAX;
  if (level > 256)
    throw std::runtime_error(levelAbove256Text(level));
  const ckks::SecLevel row = level <= 128   ? ckks::SecLevel::TC128
                             : level <= 192 ? ckks::SecLevel::TC192
                                            : ckks::SecLevel::TC256;
  if (polyModulusDegree <= 0)
    return 0;
  return ckks::CoeffModulus::maxBitCount(static_cast<std::size_t>(polyModulusDegree), row);
}

bool SealCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return getFirstFailingBound(req).empty();
}

std::string SealCkksContext::getFirstFailingBound(const HeConfigRequirement& req, bool advise) const
{
  req.assertComplete();
  const int64_t f = req.fractionalPartPrecision;
  const int64_t i = req.integerPartPrecision;
  const int64_t d = req.multiplicationDepth;
  const int64_t n = req.numSlots;
  if (i < 0)
    return "integer part precision " + std::to_string(i) + " is negative: give integer_part_precision 0 or more";
  if (f < ckks::COEFF_PRIME_BIT_COUNT_MIN)
    return "fractional part precision " + std::to_string(f) + " is below the " +
           std::to_string(ckks::COEFF_PRIME_BIT_COUNT_MIN) +
           " bits of the smallest prime: give fractional_part_precision " +
           std::to_string(ckks::COEFF_PRIME_BIT_COUNT_MIN) + " to " + std::to_string(MAX_PRIME_BITS) +
           " (with integer_part_precision, " + std::to_string(MAX_PRIME_BITS) + " at most together)";
  if (f + i > MAX_PRIME_BITS) {
    const std::string text = "integer part precision " + std::to_string(i) + " plus fractional part precision " +
                             std::to_string(f) + " is " + std::to_string(f + i) + " bits, above the " +
                             std::to_string(MAX_PRIME_BITS) + " bits of the largest prime";
    return advise ? text + narrowerPrecisionsText(*this, req) : text;
  }
  // The engine builds rings of power-of-two degrees up to its maximum only.
  const int64_t maxDegree = static_cast<int64_t>(ckks::EncryptionParameters::MAX_DEGREE);
  if (n < 1 || (n & (n - 1)) != 0)
    return std::to_string(n) + " slots: the slot count must be a power of two";
  if (2 * n > maxDegree)
    return slotsText(n) + " exceed the largest ring, " + slotsText(maxDegree / 2);
  // The chain has d + 2 primes: two of f + i bits and d of f bits.
  const int64_t maxPrimes = static_cast<int64_t>(ckks::COEFF_MODULUS_COUNT_MAX);
  if (d + 2 > maxPrimes)
    return "multiplication depth " + std::to_string(d) + " needs " + std::to_string(d + 2) + " primes, above the " +
           std::to_string(maxPrimes) + " a chain holds (depth " + std::to_string(maxPrimes - 2) + ")";
  if (req.securityLevel == 0 && d > getInsecureMaxDepth(static_cast<int>(f)))
    return insecureDepthText(req);
  const int level = mapSecurityLevel(req.securityLevel);
  const std::string security = std::to_string(level) + "-bit security";
  const int64_t maxBits = getMaxPolyModulusLength(level, degreeOf(req.numSlots));
  if (maxBits == 0) {
    std::string text = slotsText(n) + " have no parameters at " + security;
    if (!advise)
      return text;
    // The range starts at the smallest ring where some requirement passes every check: depth 0,
    // the narrowest integer part and the smallest scale against the noise.
    for (int64_t slots = MIN_TABLE_SLOTS; slots <= MAX_TABLE_SLOTS; slots *= 2) {
      HeConfigRequirement least = req;
      least.numSlots = static_cast<int>(slots);
      least.multiplicationDepth = 0;
      least.integerPartPrecision = MIN_INTEGER_PART_BITS;
      least.bootstrappable = false;
      int64_t degreeBits = 0;
      while ((int64_t{1} << degreeBits) < 2 * slots)
        ++degreeBits;
      least.fractionalPartPrecision = static_cast<int>(degreeBits + SCALE_BITS_ABOVE_DEGREE);
      if (passesEveryCheck(*this, least)) {
        text += ": it offers " + slotsText(slots) + " to " + slotsText(MAX_TABLE_SLOTS);
        break;
      }
    }
    const std::string ring = otherRingText(*this, req);
    return ring.empty() ? text : text + "; " + ring + " works with the other arguments as given";
  }
  const int64_t neededBits = f * (d + 2) + 2 * i;
  if (neededBits > maxBits)
    return modulusBudgetText(req, neededBits, maxBits, security, advise);
  if (req.publicFunctions.rotate == CUSTOM_ROTATIONS)
    for (int step : req.publicFunctions.rotationSteps)
      if (std::abs(static_cast<int64_t>(step)) >= n)
        return "rotation step " + std::to_string(step) + " is out of range for " + std::to_string(n) +
               " slots: a step lies strictly between -" + std::to_string(n) + " and " + std::to_string(n);
  // No context of this type can bootstrap.
  if (req.bootstrappable)
    return "a SEAL_CKKS context cannot bootstrap; bootstrappable requirements run on the mockup context";
  return "";
}

std::string SealCkksContext::modulusBudgetText(const HeConfigRequirement& req, int64_t neededBits, int64_t maxBits,
                                               const std::string& security, bool advise) const
{
  const int64_t f = req.fractionalPartPrecision;
  const int64_t i = req.integerPartPrecision;
  const int64_t d = req.multiplicationDepth;
  std::string text = "multiplication depth " + std::to_string(d) + " with fractional part precision " +
                     std::to_string(f) + " and integer part precision " + std::to_string(i) + " needs " +
                     std::to_string(neededBits) + " modulus bits (" + std::to_string(f) + " x " +
                     std::to_string(d + 2) + " + 2 x " + std::to_string(i) + "), above the " + std::to_string(maxBits) +
                     " that " + slotsText(req.numSlots) + " allow at " + security;
  if (!advise)
    return text;
  // What works: the deepest chain that passes every check at these slots, and the smallest ring
  // that holds this depth, with the fractional part raised where its noise or primes need it.
  HeConfigRequirement shallower = req;
  for (int64_t depth = f > 0 ? (maxBits - 2 * i) / f - 2 : -1; depth >= 0; --depth) {
    shallower.multiplicationDepth = static_cast<int>(depth);
    if (passesEveryCheck(*this, shallower)) {
      text += "; depth " + std::to_string(depth) + " fits there";
      break;
    }
  }
  HeConfigRequirement larger = req;
  for (int64_t slots = 2 * static_cast<int64_t>(req.numSlots); slots <= MAX_TABLE_SLOTS; slots *= 2) {
    larger.numSlots = static_cast<int>(slots);
    if (passesEveryCheck(*this, larger))
      return text + "; " + std::to_string(slots) + " slots hold depth " + std::to_string(d);
  }
  const std::string ring = otherRingText(*this, req);
  return ring.empty() ? text : text + "; " + ring + " holds depth " + std::to_string(d);
}

std::string SealCkksContext::primeShortageText(const HeConfigRequirement& req, bool advise, bool fixedDepth) const
{
  const int64_t f = req.fractionalPartPrecision;
  const int64_t i = req.integerPartPrecision;
  const int64_t d = req.multiplicationDepth;
  const int64_t n = req.numSlots;
  // The chain: d primes of f bits for the levels and two of f + i bits at its ends, one bit more
  // at depth 0 (outerPrimeBits).
  const int64_t outer =
      outerPrimeBits(f, i, d, getMaxPolyModulusLength(mapSecurityLevel(req.securityLevel), degreeOf(req.numSlots)));
  struct PrimeSize
  {
    int64_t bits;
    int64_t needed;
  };
  // Distinct sizes: getChainRefusal has refused an integer part below MIN_INTEGER_PART_BITS first.
  const std::vector<PrimeSize> sizes{{f, d}, {outer, 2}};
  const std::size_t degree = static_cast<std::size_t>(2 * n);
  for (const PrimeSize& s : sizes) {
    if (s.needed == 0)
      continue;
    // Encryption's noise takes values up to the sampler's bound in every prime: a smaller prime
    // cannot hold them.
    const auto least = static_cast<std::uint64_t>(ckks::GAUSSIAN_BOUND) + 1;
    const bool belowNoise = (int64_t{1} << (s.bits - 1)) < static_cast<int64_t>(least);
    const auto found = static_cast<int64_t>(
        ckks::CoeffModulus::countPrimes(degree, static_cast<int>(s.bits), static_cast<std::size_t>(s.needed), least));
    if (found >= s.needed)
      continue;
    const std::string fBits = "fractional_part_precision " + std::to_string(f);
    const std::string why =
        s.bits == f ? "one for each level of multiplication depth " + std::to_string(d) + ", of " + fBits + " bits"
                    : "the two outer primes, of " + fBits + " plus integer_part_precision " + std::to_string(i) +
                          (outer > f + i ? " plus 1 bits (at depth 0 the first holds a fresh ciphertext and its sign)"
                                         : " bits");
    std::string text =
        slotsText(n) + " have " + std::to_string(found) + (found == 1 ? " prime of " : " primes of ") +
        std::to_string(s.bits) + " bits that are 1 modulo " + std::to_string(2 * degree) +
        (belowNoise ? " and above " + std::to_string(least - 1) + " (the largest value of encryption's noise)"
                    : std::string()) +
        ", and the chain needs " + std::to_string(s.needed) + " (" + why + ")";
    return advise ? text + workingChangesText(req, "finds enough", fixedDepth) : text;
  }
  return "";
}

std::string SealCkksContext::workingChangesText(const HeConfigRequirement& req, const std::string& lacking,
                                                bool fixedDepth) const
{
  const int64_t f = req.fractionalPartPrecision;
  const int64_t i = req.integerPartPrecision;
  const int64_t d = req.multiplicationDepth;
  const int64_t n = req.numSlots;
  // One argument changed at a time: the nearest value that passes every bound.
  std::vector<std::string> fixes;
  const auto firstWorking = [&](const char* name, int HeConfigRequirement::*field, const std::vector<int>& values) {
    for (int v : values) {
      HeConfigRequirement changed = req;
      changed.*field = v;
      if (getFirstFailingBound(changed).empty() && getChainRefusal(changed, false).empty()) {
        fixes.push_back(std::string(name) + " " + std::to_string(v));
        return;
      }
    }
  };
  std::vector<int> larger;
  for (int64_t v = f + 1; v + i <= MAX_PRIME_BITS; ++v)
    larger.push_back(static_cast<int>(v));
  firstWorking("fractional_part_precision", &HeConfigRequirement::fractionalPartPrecision, larger);
  larger.clear();
  for (int64_t v = i + 1; f + v <= MAX_PRIME_BITS; ++v)
    larger.push_back(static_cast<int>(v));
  firstWorking("integer_part_precision", &HeConfigRequirement::integerPartPrecision, larger);
  std::vector<int> smaller;
  for (int64_t v = d - 1; v >= 0 && !fixedDepth; --v)
    smaller.push_back(static_cast<int>(v));
  firstWorking("multiplication_depth", &HeConfigRequirement::multiplicationDepth, smaller);
  smaller.clear();
  for (int64_t v = n / 2; v >= 1; v /= 2)
    smaller.push_back(static_cast<int>(v));
  firstWorking("num_slots", &HeConfigRequirement::numSlots, smaller);
  if (fixes.empty() && i < MIN_INTEGER_PART_BITS) {
    // The integer part must widen in any case: the nearest fractional part that works with it.
    HeConfigRequirement widened = req;
    widened.integerPartPrecision = MIN_INTEGER_PART_BITS;
    for (int64_t v = f; v + MIN_INTEGER_PART_BITS <= MAX_PRIME_BITS; ++v) {
      widened.fractionalPartPrecision = static_cast<int>(v);
      if (getFirstFailingBound(widened).empty() && getChainRefusal(widened, false).empty())
        return "; integer_part_precision " + std::to_string(MIN_INTEGER_PART_BITS) +
               " together with fractional_part_precision " + std::to_string(v) +
               " works with the other arguments as given";
    }
  }
  if (fixes.empty()) {
    const std::string ring = otherRingText(*this, req);
    if (!ring.empty())
      return "; " + ring + " works with the other arguments as given";
    if (fixedDepth)
      return "; no change of fractional_part_precision, integer_part_precision or num_slots alone " + lacking +
             ", nor of num_slots together with the precisions: give a smaller integer_part_precision";
    return "; no change of fractional_part_precision, integer_part_precision, multiplication_depth or num_slots "
           "alone " +
           lacking +
           ", nor of num_slots together with the precisions: give a smaller multiplication_depth or "
           "integer_part_precision";
  }
  std::string list;
  for (const std::string& fix : fixes)
    list += (list.empty() ? std::string() : std::string(", ")) + fix;
  return "; each of these works with the other arguments as given: " + list;
}

std::string SealCkksContext::getChainRefusal(const HeConfigRequirement& req, bool advise, bool fixedDepth) const
{
  std::string text = lastPrimeRoomText(req);
  if (text.empty())
    text = freshNoiseText(req, advise ? this : nullptr);
  if (!text.empty())
    return advise ? text + workingChangesText(req, "works", fixedDepth) : text;
  return primeShortageText(req, advise, fixedDepth);
}

int SealCkksContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  if (req.multiplicationDepth < 0)
    throw std::invalid_argument("multiplication depth must not be negative, got " +
                                std::to_string(req.multiplicationDepth));
  const int64_t maxBits = getMaxPolyModulusLength(req.securityLevel, degreeOf(req.numSlots));
  const int64_t i = req.integerPartPrecision;
  int64_t byModulus = (maxBits - 2 * i) / (req.multiplicationDepth + 2);
  // An insecure requirement has no modulus budget, but may not hold more levels than the largest
  // ring at 128-bit security: d levels of f bits.
  if (req.securityLevel == 0 && req.multiplicationDepth > 0)
    byModulus = std::min<int64_t>(byModulus, getLargestRingModulusBits() / req.multiplicationDepth);
  return static_cast<int>(std::min<int64_t>(MAX_PRIME_BITS - i, byModulus));
}

int SealCkksContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  if (req.securityLevel == 0)
    return std::min(INSECURE_BEST_DEPTH, getInsecureMaxDepth(req.fractionalPartPrecision));
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument("fractional part precision must be positive, got " +
                                std::to_string(req.fractionalPartPrecision));
  const int64_t maxBits = getMaxPolyModulusLength(req.securityLevel, degreeOf(req.numSlots));
  const int64_t q = (maxBits - 2 * static_cast<int64_t>(req.integerPartPrecision)) / req.fractionalPartPrecision;
  return q >= 2 ? static_cast<int>(q - 2) : -1;
}

ckks::EncryptionParameters SealCkksContext::genParams(int polyModulusDegree, int fractionalPartPrecision,
                                                      int multiplicationDepth, int integerPartPrecision) const
{
  if (polyModulusDegree <= 0)
    throw std::invalid_argument("poly_modulus_degree is invalid");
  // The engine holds at most COEFF_MODULUS_COUNT_MAX primes; refuse before listing them.
  if (multiplicationDepth > static_cast<int>(ckks::COEFF_MODULUS_COUNT_MAX) - 2)
    throw std::invalid_argument("bit_sizes is invalid");
  const int outer = static_cast<int>(outerPrimeBits(fractionalPartPrecision, integerPartPrecision, multiplicationDepth,
                                                    getMaxPolyModulusLength(securityLevel, polyModulusDegree)));
  std::vector<int> bitSizes{outer};
  for (int j = 0; j < multiplicationDepth; ++j)
    bitSizes.push_back(fractionalPartPrecision);
  bitSizes.push_back(outer);
  const std::size_t n = static_cast<std::size_t>(polyModulusDegree);
  return ckks::EncryptionParameters(n, ckks::CoeffModulus::create(n, bitSizes));
}

// ------------------------------------------------------------------ initialisation

int SealCkksContext::getLargestRingModulusBits() const
{
  return getMaxPolyModulusLength(128, 2 * getMaxSupportedNumSlots());
}

int SealCkksContext::getInsecureMaxDepth(int fractionalPartPrecision) const
{
  return fractionalPartPrecision > 0 ? getLargestRingModulusBits() / fractionalPartPrecision : INT_MAX;
}

std::string SealCkksContext::insecureDepthText(const HeConfigRequirement& req) const
{
  const int64_t f = req.fractionalPartPrecision;
  const int64_t d = req.multiplicationDepth;
  return "multiplication depth " + std::to_string(d) + " needs " + std::to_string(d) + " levels of " +
         std::to_string(f) + " bits (" + std::to_string(d * f) + " bits), but the largest ring (degree " +
         std::to_string(2 * getMaxSupportedNumSlots()) + ") holds " + std::to_string(getLargestRingModulusBits()) +
         " bits at the 128-bit security level, " + std::to_string(getInsecureMaxDepth(static_cast<int>(f))) +
         " such levels; an insecure requirement may not ask for more";
}

void SealCkksContext::initImpl(const HeConfigRequirement& req)
{
  const std::string bound = getFirstFailingBound(req, true);
  if (!bound.empty())
    throw std::runtime_error(notFeasibleText(bound));
  // What the chain must hold beyond the bounds of feasibility: each of these would fail later, in
  // the engine's search for primes or at the first encryption, or decrypt far off.
  const std::string refusal = getChainRefusal(req, true);
  if (!refusal.empty())
    throw std::runtime_error(notFeasibleText(refusal));
  securityLevel = mapSecurityLevel(req.securityLevel);
  HeContext::initImpl(req);
  setDefaultScale(std::ldexp(1.0, req.fractionalPartPrecision));
  const ckks::EncryptionParameters parms =
      genParams(2 * req.numSlots, req.fractionalPartPrecision, req.multiplicationDepth, req.integerPartPrecision);
  initHelper(parms, getPublicFunctions());
  initBootstrap();
}

void SealCkksContext::initAndSaveOrLoad(const HeConfigRequirement& req)
{
  signature = "context_SEAL_KEY_DEG" + std::to_string(2 * req.numSlots) + "_MID" +
              std::to_string(req.fractionalPartPrecision) + "_EXT" + std::to_string(req.integerPartPrecision) + "_D" +
              std::to_string(req.multiplicationDepth) + (req.securityLevel <= 0 ? "_INSEC" : "_SEC");
  init(req);
}

// ------------------------------------------------------------------ factories

std::shared_ptr<AbstractBootstrapEvaluator>
SealCkksContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  const BootstrapEvaluatorMaker maker = findBootstrapEvaluatorMaker(getContextFileHeaderCode());
  if (maker == nullptr)
    return HeContext::createAbstractBootstrapEvaluator(config);
  return maker(*this, config);
}

std::shared_ptr<AbstractCiphertext> SealCkksContext::createAbstractCipher() const
{
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> SealCkksContext::createAbstractPlain() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> SealCkksContext::getEncoder() const
{
  return std::make_shared<SealCkksEncoder>(*this);
}

// ------------------------------------------------------------------ properties

bool SealCkksContext::hasSecretKey() const { return secretKey != nullptr; }

int SealCkksContext::slotCount() const { return static_cast<int>(getSealContext().slotCount()); }

int SealCkksContext::getTopChainIndex() const { return static_cast<int>(getSealContext().topChainIndex()); }

const ckks::Context& SealCkksContext::getSealContext() const
{
  if (sealContext == nullptr)
    validateInit();
  if (sealContext == nullptr)
    throw std::runtime_error("HE context has not been initialized yet");
  return *sealContext;
}

const ckks::Evaluator& SealCkksContext::getEvaluator() const
{
  getSealContext();
  return *evaluator;
}

const ckks::CkksEncoder& SealCkksContext::getCkksEncoder() const
{
  getSealContext();
  return *encoder;
}

const ckks::EncryptionParameters& SealCkksContext::getEncryptionParameters() const
{
  getSealContext();
  return *encryptionParams;
}

} // namespace orvane
