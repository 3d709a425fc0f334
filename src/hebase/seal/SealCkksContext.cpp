#include "hebase/seal/SealCkksContext.h"

#include "ckks/CkksEncoder.h"
#include "ckks/CoeffModulus.h"
#include "ckks/Context.h"
#include "ckks/Decryptor.h"
#include "ckks/Encryptor.h"
#include "ckks/EngineLimits.h"
#include "ckks/Evaluator.h"
#include "ckks/GaloisKeys.h"
#include "ckks/PublicKey.h"
#include "ckks/RelinKeys.h"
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
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

const bool registered = HeContext::internalRegisterContext(new SealCkksContext());

// Largest bit count of one prime of the chain.
constexpr int MAX_PRIME_BITS = 60;

// Deepest chain reported as feasible when no security table limits it.
constexpr int INSECURE_BEST_DEPTH = 30;

// The polynomial degree of a slot count (0 for a slot count no ring has).
int degreeOf(int numSlots) { return numSlots > 0 && numSlots <= INT_MAX / 2 ? 2 * numSlots : 0; }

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
  throw std::runtime_error("Security level above 256 not supported");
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

std::string SealCkksContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

// ------------------------------------------------------------------ parameters

int SealCkksContext::getMaxPolyModulusLength(int level, int polyModulusDegree) const
{
  if (level == 0)
    return INT_MAX;
  if (level > 256)
    throw std::runtime_error("Security level above 256 not supported");
  const ckks::SecLevel row = level <= 128   ? ckks::SecLevel::TC128
                             : level <= 192 ? ckks::SecLevel::TC192
                                            : ckks::SecLevel::TC256;
  if (polyModulusDegree <= 0)
    return 0;
  return ckks::CoeffModulus::maxBitCount(static_cast<std::size_t>(polyModulusDegree), row);
}

bool SealCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  req.assertComplete();
  const int64_t f = req.fractionalPartPrecision;
  const int64_t i = req.integerPartPrecision;
  const int64_t d = req.multiplicationDepth;
  if (f + i > MAX_PRIME_BITS)
    return false;
  // The engine builds rings of power-of-two degrees up to its maximum only.
  const int64_t n = req.numSlots;
  if (n < 1 || (n & (n - 1)) != 0 || 2 * n > static_cast<int64_t>(ckks::EncryptionParameters::MAX_DEGREE))
    return false;
  // The chain has d + 2 primes: two of f + i bits and d of f bits.
  if (d + 2 > static_cast<int64_t>(ckks::COEFF_MODULUS_COUNT_MAX))
    return false;
  if (req.securityLevel == 0 && d > getInsecureMaxDepth(req.fractionalPartPrecision))
    return false;
  const int64_t maxBits = getMaxPolyModulusLength(req.securityLevel, degreeOf(req.numSlots));
  if (f * (d + 2) + 2 * i > maxBits)
    return false;
  // No context of this type can bootstrap.
  return !req.bootstrappable;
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
  const int64_t byModulus = (maxBits - 2 * i) / (req.multiplicationDepth + 2);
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
  const int outer = integerPartPrecision + fractionalPartPrecision;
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

void SealCkksContext::refuseDepthBeyondLargestRing(const HeConfigRequirement& req) const
{
  if (req.securityLevel != 0 || req.multiplicationDepth <= getInsecureMaxDepth(req.fractionalPartPrecision))
    return;
  const int64_t f = req.fractionalPartPrecision;
  const int64_t d = req.multiplicationDepth;
  throw std::runtime_error("Given configuration requirement is not feasible: multiplication depth " +
                           std::to_string(d) + " needs " + std::to_string(d) + " levels of " + std::to_string(f) +
                           " bits (" + std::to_string(d * f) + " bits), but the largest ring (degree " +
                           std::to_string(2 * getMaxSupportedNumSlots()) + ") holds " +
                           std::to_string(getLargestRingModulusBits()) + " bits at the 128-bit security level, " +
                           std::to_string(getInsecureMaxDepth(req.fractionalPartPrecision)) +
                           " such levels; an insecure requirement may not ask for more");
}

void SealCkksContext::initImpl(const HeConfigRequirement& req)
{
  req.assertComplete();
  // Before the general check, for a refusal with its figures: no key is made.
  refuseDepthBeyondLargestRing(req);
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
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
